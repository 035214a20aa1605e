/*
 * Turns the start of a text into a bounded integer under the caller's rule. zebReadNumber gathers
 * an unsigned magnitude through digitOf, applies the sign and fits the result to the rule's range;
 * zebReadInt32 takes the same path and narrows the outcome. No state is kept between calls.
 */
#include "text/number.h"

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The value of c as a digit of base, or -1.
int digitOf(char c, int base) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    // The base decides here: 'F' gives 15, a digit in base 16 but -1 in base 10.
    return d < base ? d : -1;
}

// Far beyond every range a rule can give, and far from the end of uint64:
// a magnitude that reaches it stays there.
constexpr uint64_t kSaturated = uint64_t{1} << 62;

}  // namespace

bool zebReadNumber(const char *text, size_t n, const ZebNumberRule &rule, int64_t *value) {
    if (text == nullptr || value == nullptr) return false;
    // Positions from n on read as a terminator, so both loops below stop without one in the text.
    auto at = [&](size_t i) { return i < n ? text[i] : '\0'; };
    const uint64_t base = static_cast<uint64_t>(rule.base);
    size_t i = 0;
    if (rule.formatted)
        while (at(i) != '\0' && isSpace(at(i))) ++i;
    if (at(i) == '\0') return false;
    bool negative = false;
    if (rule.formatted && (at(i) == '+' || at(i) == '-')) {
        negative = at(i) == '-';
        ++i;
    }
    uint64_t magnitude = 0;
    for (; at(i) != '\0'; ++i) {
        int d = digitOf(at(i), rule.base);
        if (d < 0) {
            if (rule.formatted) break;  // the number ends here
            return false;
        }
        if (magnitude < kSaturated) magnitude = magnitude * base + static_cast<uint64_t>(d);
        if (magnitude > kSaturated) magnitude = kSaturated;
    }
    const int64_t signedValue =
        negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    int64_t result = signedValue;
    // "3000000000" becomes 2147483647 under kZebFormattedInt32; under kZebDigitsInt32 the
    // difference makes the call fail.
    if (signedValue < rule.min) result = rule.min;
    if (signedValue > rule.max) result = rule.max;
    if (result != signedValue && !rule.clamp) return false;
    *value = result;
    return true;
}

bool zebReadInt32(const char *text, size_t n, const ZebNumberRule &rule, int32_t *value) {
    int64_t number = 0;
    // The local number keeps *value untouched on failure.
    if (value == nullptr || !zebReadNumber(text, n, rule, &number)) return false;
    *value = static_cast<int32_t>(number);
    return true;
}
