// The canary password and Secret texts of the secrets tests, and the
// template that carries the texts: whatever holds one of them where it must
// not (a log, a block given back) is found by searching for it.
#pragma once

#include "e2e/e2e.h"

namespace e2e {

inline const char *const kCanaryPassword = "Canary-Pw-7f3e9!";
inline const char *const kCanarySecrets[] = {"CANARY-SECRET-1", "CANARY-SECRET-2"};  // at most 16 characters

// Adds template "T1" with two keys and the two canary Secret texts.
inline LicenseAttributes &addCanaryTemplate(Group &group) {
    LicenseAttributes &t = group.add("T1");
    setInt(t, ATTR_NUM_OF_KEYS, 2);
    setText(t, ATTR_SECRET_INFO, kCanarySecrets[0], 0);
    setText(t, ATTR_SECRET_INFO, kCanarySecrets[1], 1);
    return t;
}

}  // namespace e2e
