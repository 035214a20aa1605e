/*
 * Turns the outcome of a subcommand into output and an exit status. A success goes to standard
 * output only; a failure or usage error puts a line for people on standard error and, with --json,
 * an error document on standard output as well, so a program reading JSON gets a document either
 * way. Messages for the terminal pass through printable(), documents through dump().
 */
#include "report.h"

#include <cstdio>
#include <iostream>

namespace zebcli {

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // A plain char may be signed, and a byte such as 0xC3 would then be negative and count as
        // below 0x20. As unsigned it passes, so UTF-8 letters stay whole.
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '\n' || c == '\t' || c == '\r') out += ' ';
        else if (u < 0x20 || u == 0x7f) out += '?';
        else out += c;
    }
    // A text ending in a line break would otherwise end in a space.
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::string dump(const nlohmann::json &document) {
    // With the default handler, a message holding invalid UTF-8 would make this throw instead of
    // being reported.
    return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

int Report::success(const nlohmann::json &document, const std::string &readable) const {
    if (json_) std::cout << dump(document) << '\n';
    else std::cout << readable;
    std::cout.flush();
    return kExitOk;
}

int Report::failure(const zeb::Failure &failure) const {
    std::string message = printable(failure.message());
    std::cerr << "zeb " << command_ << ": " << failure.code() << ' ' << failure.name();
    if (!message.empty()) std::cerr << ": " << message;
    std::cerr << (failure.retryable() ? " (trying again may help)" : "") << '\n';
    if (json_) {
        nlohmann::json error = {{"code", failure.code()},
                                {"name", failure.name()},
                                {"retryable", failure.retryable()},
                                {"message", std::string(failure.message())}};
        std::cout << dump({{"error", error}}) << '\n';
    }
    return failure.retryable() ? kExitRetry : kExitFailed;
}

int Report::usage(const std::string &message) const {
    std::cerr << "zeb " << command_ << ": " << printable(message) << '\n';
    if (json_) std::cout << dump({{"error", {{"usage", message}}}}) << '\n';
    return kExitUsage;
}

}  // namespace zebcli
