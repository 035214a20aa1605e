// What every operation's handler works with: the store, the clock, the
// source of identifiers and the licence signer; the answers and refusals
// they give. Handlers see request bodies (the Data text of a request) and
// give answer bodies; the envelope and the connection are not theirs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lib/xml_tree.h"
#include "store/store.h"

namespace zebsrv {

class LicenceSigner;

// The server's refusal codes: all outside the client library's 10001 to
// 10035, each with one fixed message (the README lists them).
enum Refusal : int {
    kAuthenticationFailed = 20001,
    kUserLockedOut = 20002,
    kMalformedRequest = 20003,
    kUnknownOperation = 20004,
    kInvalidTemplateGroup = 20010,
    kInvalidActivationTerms = 20011,
    kInvalidText = 20012,
    kUnknownAuthorizationCode = 20020,
    kWindowNotOpen = 20021,
    kWindowClosed = 20022,
    kNoActivationsLeft = 20023,
    kLockCodesMissSelector = 20024,
    kInvalidLockCodes = 20025,
    kInvalidListRequest = 20030,
    kInvalidGroupName = 20031,
    kStoreBusy = 20090,
    kStoreUnavailable = 20091,
    kInternalError = 20099,
};

const char *refusalMessage(int code);

// The refusal that answers a failed store call.
int refusalFor(const Status &status);

// Days since 1970-01-01 of a civil date (any day count: 31 February is
// 3 March), and back.
int64_t daysFromCivil(int year, int month, int day);
void civilFromDays(int64_t days, int *year, int *month, int *day);
// YYYYMMDD of a day number.
int64_t compactDate(int64_t days);

struct Clock {
    std::optional<int64_t> fixedDay;  // --now: the day the server takes as today
    int64_t nowSeconds() const;       // the real time (lockouts)
    int64_t today() const;            // fixedDay, or the real day (UTC)
};

// Salts, session identifiers and authorization codes: random, or with a
// seed reproducible from it (salts and identifiers count per process; codes
// count in the store, so that instances on one store never repeat one).
class IdSource {
public:
    explicit IdSource(std::optional<uint64_t> seed = std::nullopt) : seed_(seed) {}
    bool salt(std::string *out);        // base64 of 20 bytes: 28 characters
    bool sessionId(std::string *out);   // 32 hexadecimal characters
    // 29 characters: five groups of five of A-Z and 2-7, joined by '-'.
    Status authCode(Store &store, std::string *out);
    bool seeded() const { return seed_.has_value(); }

private:
    bool bytes(const char *purpose, uint64_t counter, unsigned char *out, size_t n) const;
    std::optional<uint64_t> seed_;
    std::atomic<uint64_t> saltCount_{0}, sessionCount_{0};
};

struct ServerContext {
    Store *store = nullptr;
    Clock clock;
    IdSource *ids = nullptr;
    LicenceSigner *signer = nullptr;
    LockoutPolicy lockout;
};

// The answer body of one handled request, and the code it carries (0 for
// success), for the log.
struct Answer {
    int errorCode = 0;
    std::string body;
};

// A refusal answer: root, ErrorCode and ErrMsg (base64 of the message).
Answer refuse(const char *root, int code);

// Request fields. decodedChild: the base64 text of the one child of that
// name, decoded (false when missing, doubled, not base64, or holding
// elements); decimal: a signed decimal int with nothing else.
bool decodedChild(const XmlNode &parent, const char *name, std::string *out);
bool decodedAttribute(const XmlNode &node, const char *name, std::string *out);
bool decimal(const std::string &text, int64_t min, int64_t max, int64_t *out);
// "0x" followed by 1 to 8 hexadecimal digits (either case).
bool hexNumber(const std::string &text, uint32_t *out);
std::string hexText(uint32_t value);  // "0x%x"

}  // namespace zebsrv
