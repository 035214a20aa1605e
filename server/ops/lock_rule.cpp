/*
 * Turns the templates' lock attributes into one selector for the group and tests submitted lock
 * codes against it. Each template is read on its own and joined into the server side, the client
 * side or both, according to its mode. The functions keep no state, so the selector query and
 * licence generation get the same result from the same templates.
 */
#include "ops/lock_rule.h"

#include <algorithm>
#include <bit>

#include "ops/context.h"

namespace zebsrv {

namespace {

// A value that is not a 32-bit decimal is passed over as if absent.
int64_t intAttribute(const TemplateRecord &t, const char *name) {
    for (const auto &[n, v] : t.attributes) {
        int64_t value = 0;
        if (n == name && decimal(v, INT32_MIN, INT32_MAX, &value)) return value;
    }
    return 0;
}

// "0x%x:0x%x:%d" as the attribute holds it; Reqd 0x1 when absent.
void criteria(const TemplateRecord &t, uint32_t *reqd, uint32_t *floating, uint32_t *min) {
    *reqd = 1;
    *floating = 0;
    *min = 0;
    // "0x3:0xc:5" gives Reqd 0x3, Float 0xc and Min 2, because Float has only two bits; an
    // uncapped Min of 5 could not be met by any code. A value that does not parse leaves the three
    // outputs as they were.
    for (const auto &[n, v] : t.attributes) {
        if (n != "LocalReqLockCrit") continue;
        size_t a = v.find(':'), b = a == std::string::npos ? a : v.find(':', a + 1);
        uint32_t r = 0, f = 0;
        int64_t m = 0;
        if (b == std::string::npos || !hexNumber(v.substr(0, a), &r) ||
            !hexNumber(v.substr(a + 1, b - a - 1), &f) || !decimal(v.substr(b + 1), 0, INT32_MAX, &m))
            return;
        *reqd = r;
        *floating = f;
        *min = static_cast<uint32_t>(std::min<int64_t>(m, std::popcount(f)));
    }
}

void join(SideSelector *side, int count, uint32_t reqd, uint32_t floating, uint32_t min) {
    side->count = std::max(side->count, count);
    side->reqd |= reqd;
    side->floating |= floating;
    side->min = std::max(side->min, min);
}

// With Reqd 0x1, Float 0x6 and Min 1, criteria 0x3 match, but 0x1 has no Float bit and 0x6 lacks
// the Reqd bit. A count of 0 is met by an empty list.
bool sideSatisfied(const SideSelector &side, const std::vector<LockCode> &codes) {
    int matching = 0;
    for (const LockCode &c : codes) {
        if ((c.criteria & side.reqd) != side.reqd) continue;
        if (static_cast<uint32_t>(std::popcount(c.criteria & side.floating)) < side.min) continue;
        ++matching;
    }
    return matching >= side.count;
}

}  // namespace

LockSelector selectorFor(const std::vector<TemplateRecord> &templates) {
    LockSelector s;
    for (const TemplateRecord &t : templates) {
        const int64_t mode = intAttribute(t, "LockMode");
        uint32_t reqd, floating, min;
        criteria(t, &reqd, &floating, &min);
        if (mode & 1) {
            int n = static_cast<int>(std::clamp<int64_t>(intAttribute(t, "NumOfSrv"), 1, 11));
            join(&s.server, n, reqd, floating, min);
        }
        if (mode & 2) {
            int n = static_cast<int>(std::clamp<int64_t>(intAttribute(t, "NumOfNLClients"), 1, 7));
            join(&s.client, n, reqd, floating, min);
        }
        // Site entries are asked for whatever the lock mode, so this stays outside both tests.
        s.subnets = std::max(s.subnets,
                             static_cast<int>(std::clamp<int64_t>(intAttribute(t, "NumOfSubnet"), 0, 7)));
    }
    return s;
}

bool satisfies(const LockSelector &selector, const LockCodes &codes) {
    return sideSatisfied(selector.server, codes.server) && sideSatisfied(selector.client, codes.client) &&
           static_cast<int>(codes.sites.size()) >= selector.subnets;
}

// The letters keep the three lists apart, and entries stay in the order sent. Licence digests
// cover this text, so changing its form changes the digests of equal codes.
std::string canonicalLockCodes(const LockCodes &codes) {
    std::string out;
    for (const LockCode &c : codes.server) out += "S" + hexText(c.criteria) + "=" + c.code + "\n";
    for (const LockCode &c : codes.client) out += "C" + hexText(c.criteria) + "=" + c.code + "\n";
    for (const std::string &s : codes.sites) out += "N" + s + "\n";
    return out;
}

}  // namespace zebsrv
