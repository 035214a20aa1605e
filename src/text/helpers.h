// Small text helpers. The checks return 0 when the text passes, 1 when not.
#pragma once

void wZEBToUpper(char *text);
int wZEBCheckDecimal(const char *text);
// Upper-cases text in place, drops a leading "0X", then checks for hex.
int wZEBCheckHex(char *text);
// 0 when at least one character was replaced, 1 when none was found.
int wZEBReplaceChar(char *text, char from, char to);
// 1 when text is empty or spaces (code 32) only, else 0.
int wZEBIsBlank(const char *text);
