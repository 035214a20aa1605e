/*
 * Gives the request handlers their shared tools: refusals, dates, identifiers and strict readers
 * for text fields. The readers report bad input by returning false, and the handler picks the
 * refusal code; a failed store call gets its code from refusalFor. In both cases refuse builds the
 * XML answer, with the text from refusalMessage. IdSource draws salts, session ids and
 * authorization codes through bytes, which is random without a seed and repeatable with one. Its
 * salt and session counters live in the object, while the counter for codes comes from the store.
 */
#include "ops/context.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "lib/handshake.h"

namespace zebsrv {

const char *refusalMessage(int code) {
    switch (static_cast<Refusal>(code)) {
    case kAuthenticationFailed: return "Authentication failed.";
    case kUserLockedOut: return "Too many failed logins: the user is locked out for five minutes.";
    case kMalformedRequest: return "The request is malformed.";
    case kUnknownOperation: return "The operation is not known to this server.";
    case kInvalidTemplateGroup: return "The template group is invalid.";
    case kInvalidActivationTerms: return "The activation terms are invalid.";
    case kInvalidText: return "A comment or customer reference is too long or invalid.";
    case kUnknownAuthorizationCode: return "The authorization code is not known.";
    case kWindowNotOpen: return "The authorization code's activation period has not begun.";
    case kWindowClosed: return "The authorization code's activation period has ended.";
    case kNoActivationsLeft: return "The authorization code has no activations left.";
    case kLockCodesMissSelector: return "The lock codes do not satisfy the lock selector.";
    case kInvalidLockCodes: return "The lock codes are invalid.";
    case kInvalidListRequest: return "The authorization list request is invalid.";
    case kInvalidGroupName: return "The template group name is invalid.";
    case kStoreBusy: return "The licence store is busy; try again.";
    case kStoreUnavailable: return "The licence store is unavailable.";
    case kInternalError: return "Internal server error.";
    }
    return "Internal server error.";
}

// Meant for a status that is not ok, since Ok would also come out as kInternalError. Exists does
// too, so handleAuthCode tests for it before calling this.
int refusalFor(const Status &status) {
    switch (status.code) {
    case StoreCode::Busy: return kStoreBusy;
    case StoreCode::Unavailable: return kStoreUnavailable;
    case StoreCode::NotFound: return kUnknownAuthorizationCode;
    case StoreCode::LimitReached: return kNoActivationsLeft;
    case StoreCode::Ok:
    case StoreCode::Exists:
    case StoreCode::Failed: break;
    }
    return kInternalError;
}

// Howard Hinnant's civil-date algorithms.
int64_t daysFromCivil(int year, int month, int day) {
    // Years are counted from March so that the leap day comes last; January and February belong to
    // the year before.
    int64_t y = static_cast<int64_t>(year) - (month <= 2);
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t mp = (month + 9) % 12;
    const int64_t doy = (153 * mp + 2) / 5 + 1 - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the number of days from 1 March of year 0 to 1 January 1970. That day has era 4
    // and doe 135080, so 584388 + 135080 - 719468 gives 0.
    return era * 146097 + doe - 719468 + (day - 1);
}

// Inverse of daysFromCivil: day 0 gives 1970, 1, 1.
void civilFromDays(int64_t z, int *year, int *month, int *day) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = yoe + era * 400;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    *year = static_cast<int>(y + (m <= 2));
    *month = static_cast<int>(m);
    *day = static_cast<int>(d);
}

// Day 0 becomes 19700101; from year 0 on, these numbers sort as the dates do.
int64_t compactDate(int64_t days) {
    int y, m, d;
    civilFromDays(days, &y, &m, &d);
    return static_cast<int64_t>(y) * 10000 + m * 100 + d;
}

int64_t Clock::nowSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t Clock::today() const {
    // A fixed day replaces the date only; nowSeconds still follows the system clock.
    if (fixedDay) return *fixedDay;
    int64_t s = nowSeconds();
    // Rounds down before 1970 too: second -1 gives (-1 - 86399) / 86400 = -1, where plain division
    // would give day 0.
    return s >= 0 ? s / 86400 : (s - 86399) / 86400;
}

bool IdSource::bytes(const char *purpose, uint64_t counter, unsigned char *out, size_t n) const {
    if (!seed_) {
        size_t done = 0;
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // runs until out is full.
        while (done < n) {
            ssize_t got = getrandom(out + done, n - done, 0);
            if (got < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            done += static_cast<size_t>(got);
        }
        return true;
    }
    // Reproducible: SHA-256 of seed, purpose and counter.
    const std::string input = std::to_string(*seed_) + ":" + purpose + ":" + std::to_string(counter);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A SHA-256 digest has 32 bytes, which limits n with a seed; the callers here ask for 20, 16
    // and 25. The purpose keeps equal counters apart: seed 7 hashes "7:salt:1" and "7:session:1".
    if (n > 32 || EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return false;
    std::memcpy(out, digest, n);
    return true;
}

bool IdSource::salt(std::string *out) {
    unsigned char raw[20];
    if (!bytes("salt", ++saltCount_, raw, sizeof raw)) return false;
    *out = base64Encode(std::string(reinterpret_cast<const char *>(raw), sizeof raw));
    return true;
}

bool IdSource::sessionId(std::string *out) {
    unsigned char raw[16];
    if (!bytes("session", ++sessionCount_, raw, sizeof raw)) return false;
    static const char hex[] = "0123456789abcdef";
    out->clear();
    for (unsigned char b : raw) {
        *out += hex[b >> 4];
        *out += hex[b & 15];
    }
    return true;
}

Status IdSource::authCode(Store &store, std::string *out) {
    int64_t counter = 0;
    // The counter matters only with a seed. It comes from the store, so a second IdSource with the
    // same seed carries on from the store's count.
    if (seed_) {
        Status st = store.nextCounter("code", &counter);
        if (!st.ok()) return st;
    }
    // 125 bits from 25 base32 characters.
    unsigned char raw[25];
    if (!bytes("code", static_cast<uint64_t>(counter), raw, sizeof raw))
        return Status{StoreCode::Failed, "no random bytes"};
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    out->clear();
    // The mask keeps five bits, and since 256 is a multiple of 32, random bytes make each
    // character equally likely: byte 33 gives index 1, a B. The dashes make five groups of five.
    for (int i = 0; i < 25; ++i) {
        if (i > 0 && i % 5 == 0) *out += '-';
        *out += alphabet[raw[i] & 31];
    }
    return Status::success();
}

// The root goes into the XML unescaped, so it must be a valid element name; the message is sent in
// base64.
Answer refuse(const char *root, int code) {
    Answer a;
    a.errorCode = code;
    a.body = std::string("<") + root + "><ErrorCode>" + std::to_string(code) + "</ErrorCode><ErrMsg>" +
             base64Encode(refusalMessage(code)) + "</ErrMsg></" + root + ">";
    return a;
}

bool decodedChild(const XmlNode &parent, const char *name, std::string *out) {
    const XmlNode *child = parent.only(name);
    return child && child->children.empty() && child->attributes.empty() &&
           base64Decode(child->text, out);
}

bool decodedAttribute(const XmlNode &node, const char *name, std::string *out) {
    const std::string *value = node.attribute(name);
    return value && base64Decode(*value, out);
}

// Takes digits with an optional minus, but no plus sign or spaces, and writes out only on success.
bool decimal(const std::string &text, int64_t min, int64_t max, int64_t *out) {
    if (text.empty() || text.size() > 19) return false;
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) return false;
    int64_t v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
        // Checked after each digit, so v * 10 cannot overflow. Numbers beyond 2^40 are refused
        // even if max is larger.
        if (v > (int64_t{1} << 40)) return false;
    }
    if (text[0] == '-') v = -v;
    if (v < min || v > max) return false;
    *out = v;
    return true;
}

// At most eight digits may follow the prefix, so the shift drops no bits: 0x7ff runs through 7,
// 127 and 2047.
bool hexNumber(const std::string &text, uint32_t *out) {
    if (text.size() < 3 || text.size() > 10 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return false;
    uint32_t v = 0;
    for (size_t i = 2; i < text.size(); ++i) {
        char c = text[i];
        int d = c >= '0' && c <= '9' ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) return false;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    *out = v;
    return true;
}

// The longest text, 0xffffffff, takes 11 bytes with its terminator. hexNumber reads this form
// back.
std::string hexText(uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%x", value);
    return buffer;
}

}  // namespace zebsrv
