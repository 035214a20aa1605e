// Readers of zeb's option values that CLI11 cannot check alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dwipapi32w.hpp"

namespace zebcli {

// "CRIT:CODE": lock criteria in decimal or 0x hexadecimal (32 bits), then the
// lock code (a hexadecimal number or a text, see zeb::LockCode).
std::optional<zeb::LockCode> parseLockOption(std::string_view text);

struct Date {
    int day, month, year;
};
// "YYYY-MM-DD", a real calendar day.
std::optional<Date> parseIsoDate(std::string_view text);
// Today in local time.
Date today();

}  // namespace zebcli
