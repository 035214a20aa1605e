// Small in-place text helpers shared by the configuration, the socket layer,
// the XML reader and the response parsers. A null text is treated as a text
// that fails every check and has nothing to change.
#include "text/helpers.h"

#include <cstring>

void wZEBToUpper(char *text) {
    if (text == nullptr) return;
    for (char *p = text; *p != '\0'; ++p)
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
}

int wZEBCheckDecimal(const char *text) {
    if (text == nullptr || *text == '\0') return 1;
    for (const char *p = text; *p != '\0'; ++p)
        if (*p < '0' || *p > '9') return 1;
    return 0;
}

int wZEBCheckHex(char *text) {
    if (text == nullptr) return 1;
    wZEBToUpper(text);
    // The caller keeps the normalised form: upper case, no "0X".
    if (text[0] == '0' && text[1] == 'X')
        std::memmove(text, text + 2, std::strlen(text + 2) + 1);
    if (*text == '\0') return 1;
    for (const char *p = text; *p != '\0'; ++p) {
        bool digit = *p >= '0' && *p <= '9';
        bool letter = *p >= 'A' && *p <= 'F';
        if (!digit && !letter) return 1;
    }
    return 0;
}

int wZEBReplaceChar(char *text, char from, char to) {
    if (text == nullptr) return 1;
    int replaced = 1;
    for (char *p = text; *p != '\0'; ++p) {
        if (*p == from) {
            *p = to;
            replaced = 0;
        }
    }
    return replaced;
}

int wZEBIsBlank(const char *text) {
    if (text == nullptr) return 1;
    for (const char *p = text; *p != '\0'; ++p)
        if (*p != ' ') return 0;
    return 1;
}
