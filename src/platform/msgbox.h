// Stand-in for the modal message box of trace level 1: writes the caption
// and the text to standard error and returns at once (a library inside a
// server process has nobody to dismiss a box).
#pragma once

void zebMessageBox(const char *text, const char *caption);

// Test seam: routes message boxes to hook; null restores standard error.
typedef void (*ZebMessageBoxHook)(const char *text, const char *caption);
void zebSetMessageBoxHook(ZebMessageBoxHook hook);
