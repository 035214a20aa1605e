// The password of a session: ZEB_PASSWORD, or a prompt on the terminal
// without echo. Never an argument.
#pragma once

#include <optional>
#include <string>

namespace zebcli {

// The password, or none when there is neither ZEB_PASSWORD nor a terminal
// (or the prompt was ended with end-of-file).
std::optional<std::string> readPassword(const std::string &user);

// Overwrites a secret before its memory is given back.
void wipe(std::string &secret);

}  // namespace zebcli
