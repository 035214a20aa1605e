/*
 * Turns option text into checked values, giving nullopt for text that does not fit instead of a
 * partial result. Both parsers read their numbers through readNumber, which accepts a field only
 * when it is used up to its last character. today supplies the same Date form from the clock.
 */
#include "arguments.h"

#include <charconv>
#include <cstdint>
#include <ctime>

namespace zebcli {

namespace {

template <class T>
bool readNumber(std::string_view text, T &out, int base) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<zeb::LockCode> parseLockOption(std::string_view text) {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view criteria = text.substr(0, colon), code = text.substr(colon + 1);
    uint32_t value = 0;
    // "0x" alone is too short for hexadecimal, so it is read as decimal and fails at the x.
    bool hex = criteria.size() > 2 && criteria[0] == '0' && (criteria[1] == 'x' || criteria[1] == 'X');
    if (!(hex ? readNumber(criteria.substr(2), value, 16) : readNumber(criteria, value, 10))) return std::nullopt;
    // Hexadecimal may use all 32 bits, so 0x80000000 becomes the lowest int32_t; decimal stops at
    // 2147483647.
    if (!hex && value > static_cast<uint32_t>(INT32_MAX)) return std::nullopt;
    if (code.empty()) return std::nullopt;
    return zeb::LockCode{static_cast<int32_t>(value), std::string(code)};
}

std::optional<Date> parseIsoDate(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    Date d{};
    if (!readNumber(text.substr(0, 4), d.year, 10) || !readNumber(text.substr(5, 2), d.month, 10) ||
        !readNumber(text.substr(8, 2), d.day, 10))
        return std::nullopt;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be checked before it indexes kDays.
    if (d.month < 1 || d.month > 12 || d.day < 1) return std::nullopt;
    bool leap = (d.year % 4 == 0 && d.year % 100 != 0) || d.year % 400 == 0;
    int days = kDays[d.month - 1] + (d.month == 2 && leap ? 1 : 0);
    if (d.day > days) return std::nullopt;
    return d;
}

Date today() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return Date{local.tm_mday, local.tm_mon + 1, local.tm_year + 1900};
}

}  // namespace zebcli
