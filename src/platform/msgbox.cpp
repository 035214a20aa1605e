// Message box stand-in: one line on standard error, never blocking.
#include "platform/msgbox.h"

#include <atomic>
#include <cstdio>

namespace {
std::atomic<ZebMessageBoxHook> gHook{nullptr};
}

void zebMessageBox(const char *text, const char *caption) {
    // Loaded once, so the null test and the call use the same hook even if another thread resets
    // it meanwhile.
    ZebMessageBoxHook hook = gHook.load(std::memory_order_acquire);
    if (hook != nullptr) {
        hook(text, caption);
        return;
    }
    // Passing null for %s is undefined, so empty text replaces it.
    std::fprintf(stderr, "%s: %s\n", caption != nullptr ? caption : "", text != nullptr ? text : "");
    std::fflush(stderr);
}

void zebSetMessageBoxHook(ZebMessageBoxHook hook) { gHook.store(hook, std::memory_order_release); }
