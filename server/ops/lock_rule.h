// The lock selector of an authorization, derived from its templates, and
// the test that a licence generation's lock codes satisfy it.
//
// Rule, per template (attributes absent count as 0):
//   LockMode bit 0 (1 or 3): server locked, needing max(1, NumOfSrv) server
//     lock codes (at most 11); bit 1 (2 or 3): client locked, needing
//     max(1, NumOfNLClients) client lock codes (at most 7).
//   LocalReqLockCrit first:second:count gives Reqd (criteria bits every
//     lock code must have), Float (criteria bits of which a lock code must
//     have at least Min) and Min (at most the bits in Float); a template
//     without it asks Reqd 0x1, Float 0, Min 0.
//   NumOfSubnet site licence entries (0 to 7).
// For the group: the largest count, Reqd and Float joined (OR), the largest
// Min, over the templates that lock that side.
// The selector is a minimum: more lock codes than asked, or codes with more
// criteria bits, satisfy it; fewer matching codes do not.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/store.h"

namespace zebsrv {

struct SideSelector {
    int count = 0;
    uint32_t reqd = 0, floating = 0, min = 0;
};

struct LockSelector {
    SideSelector server, client;
    int subnets = 0;
};

struct LockCode {
    uint32_t criteria = 0;
    std::string code;  // as sent: "0x..." or "*..."
};

struct LockCodes {
    std::vector<LockCode> server, client;
    std::vector<std::string> sites;
};

LockSelector selectorFor(const std::vector<TemplateRecord> &templates);
bool satisfies(const LockSelector &selector, const LockCodes &codes);

// The lock codes in one canonical text (for digests).
std::string canonicalLockCodes(const LockCodes &codes);

}  // namespace zebsrv
