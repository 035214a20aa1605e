// The one reader of numbers in texts. Every caller states its rule: the
// base, the range, whether a value beyond the range is clamped to it or
// refused, and whether the text is read as formatted input reads it.
#pragma once

#include <cstddef>
#include <cstdint>

struct ZebNumberRule {
    int base;         // 10 or 16 (either case of letter)
    int64_t min;      // the range of values
    int64_t max;
    bool clamp;       // beyond the range: clamped to it (true) or refused
    // Formatted input: leading white space is skipped, a sign is taken, the
    // digits run to the first other character, and a text without a digit
    // reads as 0. Otherwise the whole text is digits and nothing else.
    bool formatted;
};

// Digits only, 0 to INT32_MAX; anything else is refused.
inline constexpr ZebNumberRule kZebDigitsInt32 = {10, 0, INT32_MAX, false, false};
// As the runtime's atoi and formatted input read an int: clamped to int32.
inline constexpr ZebNumberRule kZebFormattedInt32 = {10, INT32_MIN, INT32_MAX, true, true};

// Reads the number in the first n characters of text (fewer when a
// terminator comes first). False, leaving *value as it is, for a null text,
// a text with nothing to read (empty; white space only under a formatted
// rule), a character that is not a digit of the base under a strict rule,
// and a value beyond the range that the rule does not clamp.
bool zebReadNumber(const char *text, size_t n, const ZebNumberRule &rule, int64_t *value);

// The same for a rule whose range lies within int32.
bool zebReadInt32(const char *text, size_t n, const ZebNumberRule &rule, int32_t *value);
