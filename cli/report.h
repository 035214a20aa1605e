// How zeb reports: readable text or one JSON document on standard output,
// failures on standard error, and the exit status.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "dwipapi32w.hpp"

namespace zebcli {

// Exit statuses, documented in the README and in `zeb --help`.
enum ExitStatus {
    kExitOk = 0,         // the call succeeded
    kExitFailed = 1,     // the call failed; making it again will not help
    kExitUsage = 2,      // a wrong option, argument or input file; nothing was sent
    kExitRetry = 75      // the call failed in a way that trying again can cure
};

class Report {
public:
    Report(std::string command, bool json) : command_(std::move(command)), json_(json) {}

    // Prints the outcome of a successful call: the document with --json,
    // else the readable text.
    int success(const nlohmann::json &document, const std::string &readable) const;
    // Prints a failed call; the status says whether a retry can help.
    int failure(const zeb::Failure &failure) const;
    // Prints a usage error: a wrong argument or input; nothing was sent.
    int usage(const std::string &message) const;

private:
    std::string command_;
    bool json_;
};

// A text from outside (the server, a file) made safe for a terminal:
// control characters never reach it.
std::string printable(std::string_view text);

// One JSON document as text; bytes that are not UTF-8 are replaced.
std::string dump(const nlohmann::json &document);

}  // namespace zebcli
