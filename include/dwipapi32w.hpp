/*
 * dwipapi32w.hpp - C++20 interface of the licence-generation server's client
 * library, header-only, over dwipapi32w.h alone.
 *
 *     auto session = zeb::Session::open("licence.example", {"basic", "alice", password});
 *     if (!session) { report(session.error()); return; }
 *     auto count = session.value().licenseCount("Group1");
 *
 * Every call returns a zeb::Result: the value, or a zeb::Failure with the
 * result code, its name, whether calling again can succeed, and the text of
 * the failure (the session's last error text, or the reason this header
 * refused the arguments before any call). Nothing throws unless the caller
 * asks: Result::value() on a failure throws zeb::Error. Running out of memory
 * is reported as ZEB_NO_MEMORY.
 *
 * The library keeps one session per process: opening a Session discards the
 * one opened before it, whose calls then fail with ZEB_INVALID_HANDLE. A
 * Session must not be used by two threads at once.
 */
#ifndef DWIPAPI32W_HPP
#define DWIPAPI32W_HPP

#include <dwipapi32w.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zeb {

/* ---- Result codes ------------------------------------------------------ */

/* The name of a result code ("ZEB_INVALID_PARAMETER"); "server error" for a
 * code that the server sent. */
constexpr const char *codeName(ResultCode code) noexcept {
    // Only values within the enumeration's range may be converted to it.
    if (code < ZEB_SUCCESS || code > ZEB_VERSION_MISMATCH) return "server error";
    switch (static_cast<ZebResultCode>(code)) {
    case ZEB_SUCCESS: return "ZEB_SUCCESS";
    case ZEB_INVALID_HANDLE: return "ZEB_INVALID_HANDLE";
    case ZEB_INVALID_AUTH_ID: return "ZEB_INVALID_AUTH_ID";
    case ZEB_NO_MEMORY: return "ZEB_NO_MEMORY";
    case ZEB_RESOURCE_BUSY: return "ZEB_RESOURCE_BUSY";
    case ZEB_FILE_NOT_FOUND: return "ZEB_FILE_NOT_FOUND";
    case ZEB_FILE_READ_ERROR: return "ZEB_FILE_READ_ERROR";
    case ZEB_FILE_CLOSE_ERROR: return "ZEB_FILE_CLOSE_ERROR";
    case ZEB_INVALID_XML: return "ZEB_INVALID_XML";
    case ZEB_BUFFER_TOO_SMALL: return "ZEB_BUFFER_TOO_SMALL";
    case ZEB_INVALID_TEMPLATE_FIELD: return "ZEB_INVALID_TEMPLATE_FIELD";
    case ZEB_WRONG_DATA_TYPE: return "ZEB_WRONG_DATA_TYPE";
    case ZEB_INVALID_DATE: return "ZEB_INVALID_DATE";
    case ZEB_INVALID_LOCAL_LOCK_CRIT: return "ZEB_INVALID_LOCAL_LOCK_CRIT";
    case ZEB_INVALID_INDEX: return "ZEB_INVALID_INDEX";
    case ZEB_INVALID_SERVER_DATA: return "ZEB_INVALID_SERVER_DATA";
    case ZEB_UNKNOWN_HOST: return "ZEB_UNKNOWN_HOST";
    case ZEB_SOCKET_ERROR: return "ZEB_SOCKET_ERROR";
    case ZEB_UNDEFINED_PROTOCOL: return "ZEB_UNDEFINED_PROTOCOL";
    case ZEB_NO_SERVER: return "ZEB_NO_SERVER";
    case ZEB_SEND_ERROR: return "ZEB_SEND_ERROR";
    case ZEB_READ_SIZE_ERROR: return "ZEB_READ_SIZE_ERROR";
    case ZEB_SELECT_ERROR: return "ZEB_SELECT_ERROR";
    case ZEB_STREAM_SEND_ERROR: return "ZEB_STREAM_SEND_ERROR";
    case ZEB_INIT_FAILED: return "ZEB_INIT_FAILED";
    case ZEB_CLEANUP_FAILED: return "ZEB_CLEANUP_FAILED";
    case ZEB_INVALID_PARAMETER: return "ZEB_INVALID_PARAMETER";
    case ZEB_INVALID_ACTIVATION_START: return "ZEB_INVALID_ACTIVATION_START";
    case ZEB_INVALID_ACTIVATION_DURATION: return "ZEB_INVALID_ACTIVATION_DURATION";
    case ZEB_INVALID_ACTIVATION_COUNT: return "ZEB_INVALID_ACTIVATION_COUNT";
    case ZEB_FAILED: return "ZEB_FAILED";
    case ZEB_INTERNAL_ERROR: return "ZEB_INTERNAL_ERROR";
    case ZEB_NOT_INITIALIZED: return "ZEB_NOT_INITIALIZED";
    case ZEB_SERVER_TIMEOUT: return "ZEB_SERVER_TIMEOUT";
    case ZEB_LANGUAGE_NOT_SUPPORTED: return "ZEB_LANGUAGE_NOT_SUPPORTED";
    case ZEB_VERSION_MISMATCH: return "ZEB_VERSION_MISMATCH";
    }
    return "server error";
}

/* Whether the same call, made again, can succeed: the failure lay in
 * resources or in reaching the server (on a new session: after a failed
 * exchange the session's connection may hold a late answer), not in the
 * arguments, the credentials or the server's data. A code that the server
 * sent is not judged here; the server documents its codes. */
constexpr bool isRetryable(ResultCode code) noexcept {
    switch (code) {
    case ZEB_NO_MEMORY:
    case ZEB_RESOURCE_BUSY:
    case ZEB_SOCKET_ERROR:
    case ZEB_NO_SERVER:
    case ZEB_SEND_ERROR:
    case ZEB_READ_SIZE_ERROR:
    case ZEB_SELECT_ERROR:
    case ZEB_STREAM_SEND_ERROR:
    case ZEB_SERVER_TIMEOUT:
        return true;
    default:
        return false;
    }
}

/* A failed call: its code and its text, kept without allocation. */
class Failure {
public:
    Failure() noexcept = default;
    explicit Failure(ResultCode code, std::string_view text = {}) noexcept : code_(code) {
        size_t n = text.size() < sizeof text_ - 1 ? text.size() : sizeof text_ - 1;
        if (n > 0) std::memcpy(text_, text.data(), n);
        text_[n] = '\0';
    }

    ResultCode code() const noexcept { return code_; }
    const char *name() const noexcept { return codeName(code_); }
    bool retryable() const noexcept { return isRetryable(code_); }
    /* The session's last error text after a call on a session, else the
     * reason why the call was refused (may be empty). */
    std::string_view message() const noexcept { return text_; }

private:
    friend class Session;
    ResultCode code_ = ZEB_FAILED;
    char text_[513] = {};
};

/* Thrown only by Result::value() on a failure. */
class Error : public std::exception {
public:
    explicit Error(const Failure &failure) noexcept : failure_(failure) {
        std::snprintf(what_, sizeof what_, "%d %s%s%.*s", static_cast<int>(failure.code()),
                      failure.name(), failure.message().empty() ? "" : ": ",
                      static_cast<int>(failure.message().size()), failure.message().data());
    }
    const char *what() const noexcept override { return what_; }
    const Failure &failure() const noexcept { return failure_; }

private:
    Failure failure_;
    char what_[600];
};

/* The value of a call or its failure. */
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) noexcept(std::is_nothrow_move_constructible_v<T>) : state_(std::move(value)) {}
    Result(Failure failure) noexcept : state_(std::move(failure)) {}

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    /* The value; throws zeb::Error on a failure. */
    T &value() & { check(); return std::get<0>(state_); }
    const T &value() const & { check(); return std::get<0>(state_); }
    /* By value, so that `for (auto &x : call().value())` outlives the call. */
    T value() && { check(); return std::get<0>(std::move(state_)); }
    T *operator->() noexcept { return std::get_if<0>(&state_); }
    const T *operator->() const noexcept { return std::get_if<0>(&state_); }

    /* The failure; a call that succeeded gives ZEB_SUCCESS. */
    const Failure &error() const noexcept {
        static const Failure success(ZEB_SUCCESS);
        const Failure *failure = std::get_if<1>(&state_);
        return failure != nullptr ? *failure : success;
    }

private:
    void check() const {
        if (!ok()) throw Error(std::get<1>(state_));
    }
    std::variant<T, Failure> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() noexcept = default;
    Result(Failure failure) noexcept : failed_(true), failure_(failure) {}

    bool ok() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return ok(); }
    void value() const {
        if (failed_) throw Error(failure_);
    }
    const Failure &error() const noexcept { return failure_; }

private:
    bool failed_ = false;
    Failure failure_{ZEB_SUCCESS};
};

namespace detail {

/* A length argument of the C interface: texts longer than any limit stay too
 * long for the library's own check. */
inline int32_t length(std::string_view text) noexcept {
    return text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())
               ? std::numeric_limits<int32_t>::max()
               : static_cast<int32_t>(text.size());
}

/* Copies text into a fixed field with its terminator; false when it does not
 * fit or holds a NUL (the field would silently cut it). */
inline bool copyField(char *field, size_t width, std::string_view text) noexcept {
    if (text.size() >= width || text.find('\0') != std::string_view::npos) return false;
    std::memset(field, 0, width);
    if (!text.empty()) std::memcpy(field, text.data(), text.size());
    return true;
}

inline void wipe(void *memory, size_t size) noexcept {
    volatile unsigned char *p = static_cast<volatile unsigned char *>(memory);
    while (size-- > 0) *p++ = 0;
}

/* Runs body, turning an allocation failure into ZEB_NO_MEMORY. */
template <class F>
auto guarded(F &&body) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return Failure(ZEB_NO_MEMORY);
    } catch (const std::length_error &) {
        return Failure(ZEB_NO_MEMORY);
    }
}

/* Counts every open, so that a Session discarded by a later open knows it. */
inline std::atomic<std::uint64_t> &openGeneration() noexcept {
    static std::atomic<std::uint64_t> generation{0};
    return generation;
}

}  // namespace detail

/* ---- Licence attributes ------------------------------------------------ */

enum class AttributeKind {
    Integer,       /* any 32-bit integer */
    Count,         /* an integer of 0 or more */
    Text,          /* at most 511 characters */
    Date,          /* month/day/year */
    LockCriteria,  /* first mask:second mask:count */
    Secret         /* seven slots of at most 16 characters */
};

constexpr const char *kindName(AttributeKind kind) noexcept {
    switch (kind) {
    case AttributeKind::Integer: return "integer";
    case AttributeKind::Count: return "integer";
    case AttributeKind::Text: return "text";
    case AttributeKind::Date: return "date";
    case AttributeKind::LockCriteria: return "lock criteria";
    case AttributeKind::Secret: return "secrets";
    }
    return "";
}

struct AttributeInfo {
    int32_t id;
    const char *name;  /* the element name in the request */
    AttributeKind kind;
    const char *limits;
};

inline constexpr const char *kAnyInteger = "any 32-bit integer";
inline constexpr std::array<AttributeInfo, ZEB_ATTRIBUTE_COUNT> kAttributes{{
    {ATTR_ADDITIVE, "Additive", AttributeKind::Integer, kAnyInteger},
    {ATTR_LOCK_MODE, "LockMode", AttributeKind::Integer, kAnyInteger},
    {ATTR_HOLDING_CRIT, "HoldingCrit", AttributeKind::Integer, kAnyInteger},
    {ATTR_SHARING_CRIT, "SharingCrit", AttributeKind::Integer, kAnyInteger},
    {ATTR_CLOCK_TAMPER_FLAG, "ClockTamperFlag", AttributeKind::Integer, kAnyInteger},
    {ATTR_NUM_OF_SRV, "NumOfSrv", AttributeKind::Integer, kAnyInteger},
    {ATTR_NUM_OF_NL_CLIENTS, "NumOfNLClients", AttributeKind::Integer, kAnyInteger},
    {ATTR_NUM_OF_KEYS, "NumOfKeys", AttributeKind::Integer, kAnyInteger},
    {ATTR_SOFT_LIMIT, "SoftLimit", AttributeKind::Integer, kAnyInteger},
    {ATTR_NUM_OF_SUBNET, "NumOfSubnet", AttributeKind::Integer, kAnyInteger},
    {ATTR_SHARE_LIMIT, "ShareLimit", AttributeKind::Integer, kAnyInteger},
    {ATTR_KEY_LIFE_UNITS, "KeyLifeUnits", AttributeKind::Integer, kAnyInteger},
    {ATTR_KEY_LIFETIME, "KeyLifetime", AttributeKind::Integer, kAnyInteger},
    {ATTR_KEY_HOLD_UNIT, "KeyHoldUnit", AttributeKind::Integer, kAnyInteger},
    {ATTR_KEY_HOLD_TIME, "KeyHoldTime", AttributeKind::Integer, kAnyInteger},
    {ATTR_SECRET_INFO, "SecretInfo", AttributeKind::Secret, "slots 0 to 6, each at most 16 characters"},
    {ATTR_VENDOR_INFO, "VendorInfo", AttributeKind::Text, "at most 511 characters"},
    {ATTR_LICENSE_TYPE, "LicenseType", AttributeKind::Integer, kAnyInteger},
    {ATTR_TRIAL_DAYS_COUNT, "TrialDaysCount", AttributeKind::Integer, kAnyInteger},
    {ATTR_NUMERIC_TYPE, "NumericType", AttributeKind::Integer, kAnyInteger},
    {ATTR_IS_REDUNDANT, "IsRedundant", AttributeKind::Integer, kAnyInteger},
    {ATTR_MAJORITY_RULE, "MajorityRule", AttributeKind::Integer, kAnyInteger},
    {ATTR_IS_COMMUTER, "IsCommuter", AttributeKind::Integer, kAnyInteger},
    {ATTR_MAX_CHECKOUT_DAYS, "MaxCheckoutDays", AttributeKind::Integer, kAnyInteger},
    {ATTR_LOG_ENCRYPT_LEVEL, "LogEncryptLevel", AttributeKind::Integer, kAnyInteger},
    {ATTR_CAPACITY_FLAG, "CapacityFlag", AttributeKind::Integer, kAnyInteger},
    {ATTR_CAPACITY_UNITS, "CapacityUnits", AttributeKind::Integer, kAnyInteger},
    {ATTR_CAPACITY, "Capacity", AttributeKind::Integer, kAnyInteger},
    {ATTR_GRACE_FLAG, "GraceFlag", AttributeKind::Integer, kAnyInteger},
    {ATTR_GRACE_DAYS, "GraceDays", AttributeKind::Integer, kAnyInteger},
    {ATTR_GRACE_HOURS, "GraceHours", AttributeKind::Integer, kAnyInteger},
    {ATTR_OD_FLAG, "ODFlag", AttributeKind::Integer, kAnyInteger},
    {ATTR_OD_HOURS, "ODHours", AttributeKind::Integer, kAnyInteger},
    {ATTR_OD_USERS, "ODUsers", AttributeKind::Integer, kAnyInteger},
    {ATTR_OD_USERS_IS_PERCENT, "ODUsersIsPercent", AttributeKind::Integer, kAnyInteger},
    {ATTR_LOCAL_REQ_FLAG, "LocalReqFlag", AttributeKind::Integer, kAnyInteger},
    {ATTR_LOCAL_REQ_LOCK_CRIT, "LocalReqLockCrit", AttributeKind::LockCriteria,
     "MASK:MASK:COUNT, decimal or 0x hexadecimal, masks at most 0x7ff"},
    {ATTR_START_DATE, "StartDate", AttributeKind::Date, "month/day/year, year of four digits"},
    {ATTR_END_DATE, "EndDate", AttributeKind::Date, "month/day/year, year of four digits"},
    {ATTR_TRIAL_ELAPSED_HOURS, "TrialElapsedHours", AttributeKind::Count, "0 or more"},
    {ATTR_PLAIN_VENDOR_INFO, "PlainVendorInfo", AttributeKind::Text, "at most 511 characters"},
}};

/* The attribute of an element name or identifier; null when there is none. */
constexpr const AttributeInfo *findAttribute(std::string_view name) noexcept {
    for (const AttributeInfo &info : kAttributes)
        if (name == info.name) return &info;
    return nullptr;
}
constexpr const AttributeInfo *findAttribute(int32_t id) noexcept {
    return id >= 0 && id < ZEB_ATTRIBUTE_COUNT ? &kAttributes[static_cast<size_t>(id)] : nullptr;
}

/* An attribute's value as the library renders it: integers as numbers, every
 * other kind as its text. */
using AttributeValue = std::variant<int32_t, std::string>;

/* An attribute of a template record as the library renders it, set or not
 * (slot: the Secret slot). */
inline Result<AttributeValue> readAttribute(const LicenseAttributes &record, int32_t id, int32_t slot = 0) noexcept {
    return detail::guarded([&]() -> Result<AttributeValue> {
        LicenseAttributeValue value;
        std::memset(&value, 0, sizeof value);
        value.index = slot;
        ResultCode rc = KVDOzebGetLicenseAttribute(&record, &id, &value);
        if (rc != ZEB_SUCCESS) return Failure(rc);
        if (value.type == ATTR_TYPE_INTEGER) return AttributeValue(value.value.intValue);
        value.value.stringValue[sizeof value.value.stringValue - 1] = '\0';
        return AttributeValue(std::string(value.value.stringValue));
    });
}

/* One licence template, filled through the library's attribute routines. A
 * refused value changes nothing in the template. */
class Template {
public:
    /* A cleared template named name (1 to 55 characters). */
    static Result<Template> create(std::string_view name) noexcept {
        Template t;
        if (KVDOzebInitLicenseAttributes(&t.record_) != ZEB_SUCCESS) return Failure(ZEB_INTERNAL_ERROR);
        t.record_.size = ZEB_TEMPLATE_SIZE;
        if (name.empty() || !detail::copyField(t.record_.templateName, sizeof t.record_.templateName, name))
            return Failure(ZEB_INVALID_PARAMETER, "a template name has 1 to 55 characters");
        return t;
    }

    Result<void> set(std::string_view attribute, int32_t value) noexcept {
        const AttributeInfo *info = findAttribute(attribute);
        return info != nullptr ? set(*info, value) : Result<void>(unknown(attribute));
    }
    Result<void> set(std::string_view attribute, std::string_view text) noexcept {
        const AttributeInfo *info = findAttribute(attribute);
        return info != nullptr ? set(*info, text) : Result<void>(unknown(attribute));
    }
    Result<void> set(int32_t id, int32_t value) noexcept {
        const AttributeInfo *info = findAttribute(id);
        return info != nullptr ? set(*info, value) : Result<void>(unknown(id));
    }
    Result<void> set(int32_t id, std::string_view text) noexcept {
        const AttributeInfo *info = findAttribute(id);
        return info != nullptr ? set(*info, text) : Result<void>(unknown(id));
    }
    Result<void> set(std::string_view attribute, const char *text) noexcept {
        return set(attribute, std::string_view(text != nullptr ? text : ""));
    }
    Result<void> set(int32_t id, const char *text) noexcept {
        return set(id, std::string_view(text != nullptr ? text : ""));
    }
    /* One Secret slot (0 to 6). Writing a slot ends the list of secrets
     * after it, so write them in order from slot 0. */
    Result<void> setSecret(int32_t slot, std::string_view text) noexcept {
        LicenseAttributeValue value;
        if (!textValue(value, text)) return refused(kAttributes[ATTR_SECRET_INFO], ZEB_INVALID_PARAMETER);
        value.index = slot;
        return store(kAttributes[ATTR_SECRET_INFO], value);
    }

    /* An attribute as the library renders it, set or not. */
    Result<AttributeValue> get(std::string_view attribute, int32_t slot = 0) const noexcept {
        const AttributeInfo *info = findAttribute(attribute);
        if (info == nullptr) return unknown(attribute);
        return get(info->id, slot);
    }
    Result<AttributeValue> get(int32_t id, int32_t slot = 0) const noexcept { return readAttribute(record_, id, slot); }

    std::string_view name() const noexcept { return record_.templateName; }
    const LicenseAttributes &record() const noexcept { return record_; }

private:
    Template() noexcept { std::memset(&record_, 0, sizeof record_); }

    static Failure unknown(std::string_view attribute) noexcept {
        char text[160];
        std::snprintf(text, sizeof text, "no licence attribute is named \"%.*s\"",
                      static_cast<int>(attribute.size() < 64 ? attribute.size() : 64), attribute.data());
        return Failure(ZEB_INVALID_TEMPLATE_FIELD, text);
    }
    static Failure unknown(int32_t id) noexcept {
        char text[80];
        std::snprintf(text, sizeof text, "no licence attribute has the identifier %d", static_cast<int>(id));
        return Failure(ZEB_INVALID_PARAMETER, text);
    }
    static Failure refused(const AttributeInfo &info, ResultCode code) noexcept {
        char text[200];
        std::snprintf(text, sizeof text, "%s takes %s: %s", info.name,
                      info.kind == AttributeKind::Count ? "an integer" : kindName(info.kind), info.limits);
        return Failure(code, text);
    }
    static bool textValue(LicenseAttributeValue &value, std::string_view text) noexcept {
        std::memset(&value, 0, sizeof value);
        value.type = ATTR_TYPE_STRING;
        return detail::copyField(value.value.stringValue, sizeof value.value.stringValue, text);
    }

    Result<void> set(const AttributeInfo &info, int32_t number) noexcept {
        LicenseAttributeValue value;
        std::memset(&value, 0, sizeof value);
        value.type = ATTR_TYPE_INTEGER;
        value.value.intValue = number;
        return store(info, value);
    }
    Result<void> set(const AttributeInfo &info, std::string_view text) noexcept {
        if (info.kind == AttributeKind::Secret) return setSecret(0, text);
        LicenseAttributeValue value;
        if (!textValue(value, text)) return refused(info, ZEB_INVALID_PARAMETER);
        return store(info, value);
    }
    /* The library raises an attribute's flag even when it refuses the value;
     * a refused value here leaves the template as it was. */
    Result<void> store(const AttributeInfo &info, const LicenseAttributeValue &value) noexcept {
        LicenseAttributes before;
        std::memcpy(&before, &record_, sizeof before);
        int32_t id = info.id;
        ResultCode rc = KVDOzebSetLicenseAttribute(&record_, &id, &value);
        if (rc == ZEB_SUCCESS) return {};
        std::memcpy(&record_, &before, sizeof record_);
        return refused(info, rc);
    }

    LicenseAttributes record_;
};

/* A group of 1 to 40 templates for an authorization request. */
class TemplateGroup {
public:
    /* An empty group named name (1 to 51 characters). */
    static Result<TemplateGroup> create(std::string_view name) noexcept {
        TemplateGroup group;
        group.record_.reset(new (std::nothrow)::TemplateGroup);
        if (!group.record_) return Failure(ZEB_NO_MEMORY);
        std::memset(group.record_.get(), 0, sizeof(::TemplateGroup));
        group.record_->size = static_cast<int32_t>(sizeof(::TemplateGroup));
        if (name.empty() || !detail::copyField(group.record_->groupName, sizeof group.record_->groupName, name))
            return Failure(ZEB_INVALID_PARAMETER, "a group name has 1 to 51 characters");
        return group;
    }

    Result<void> add(const Template &t) noexcept {
        if (record_->templateCount >= ZEB_MAX_TEMPLATES)
            return Failure(ZEB_INVALID_PARAMETER, "a group holds at most 40 templates");
        std::memcpy(&record_->templates[record_->templateCount++], &t.record(), sizeof(LicenseAttributes));
        return {};
    }

    std::string_view name() const noexcept { return record_->groupName; }
    int32_t count() const noexcept { return record_->templateCount; }
    const ::TemplateGroup &record() const noexcept { return *record_; }

private:
    TemplateGroup() noexcept = default;
    std::unique_ptr<::TemplateGroup> record_;
};

/* ---- Session records --------------------------------------------------- */

struct Credentials {
    std::string authnType = "basic";  /* at most 64 characters */
    std::string user;                 /* at most 64 characters */
    std::string password;             /* at most 128 bytes */
};

/* Activation terms of an authorization code. */
struct Activation {
    int32_t day = 0, month = 0, year = 0;  /* start date */
    int32_t duration = 0;                  /* days, 1 to 65535 */
    int32_t count = 0;                     /* activations, 1 to 65535 */
};

/* What an authorization or a generation request may add. */
struct RequestOptions {
    std::string_view comment;                 /* the server's log, at most 64 characters */
    std::optional<std::string_view> customer; /* customer reference, at most 256 bytes */
    int32_t protectionType = 0;               /* authorization only */
};

struct AuthorizationPage {
    int32_t total = 0;               /* the customer's codes in all */
    std::vector<std::string> codes;  /* those of this answer */
};

/* A lock code: its lock criteria and its code, a hexadecimal number of at
 * most eight digits ("0x" may lead) or a text of at most 20 characters (a
 * text beginning with '*' goes unchanged, any other gets "0x" in front). */
struct LockCode {
    int32_t criteria = 0;
    std::string code;
};

struct LockCodes {
    std::vector<LockCode> server;      /* at most 11 */
    std::vector<LockCode> client;      /* at most 7 */
    std::vector<std::string> sites;    /* at most 7, each at most 16 characters */
};

struct License {
    std::string templateName;
    std::string text;
};

struct LockSelector {
    int32_t serverLocks = 0, serverRequired = 0, serverFloat = 0, serverMin = 0;
    int32_t clientLocks = 0, clientRequired = 0, clientFloat = 0, clientMin = 0;
    int32_t subnets = 0;
};

struct LicenseCount {
    int32_t total = 0;  /* licences made in all */
    int32_t group = 0;  /* of the named group */
};

namespace detail {

/* A numeric lock code's value, when code is one. */
inline std::optional<uint32_t> numericLockCode(std::string_view code) noexcept {
    if (code.size() > 2 && code[0] == '0' && (code[1] == 'x' || code[1] == 'X')) code.remove_prefix(2);
    if (code.empty() || code.size() > 8) return std::nullopt;
    uint32_t value = 0;
    for (char c : code) {
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<uint32_t>(digit);
    }
    return value;
}

/* The text layout's form of a code: spaces dropped and no "0x" (the library
 * puts it in front of every text not beginning with '*'). */
inline bool textLockCode(char (&field)[24], std::string_view code) noexcept {
    char text[24] = {};
    size_t n = 0;
    if (code.size() > 2 && code[0] == '0' && (code[1] == 'x' || code[1] == 'X')) code.remove_prefix(2);
    for (char c : code) {
        if (c == ' ') continue;
        if (c == '\0' || n == 20) return false;
        text[n++] = c;
    }
    if (n == 0) return false;
    std::memcpy(field, text, sizeof field);
    return true;
}

template <class Info>
inline Result<void> fillSites(Info &info, const LockCodes &codes) noexcept {
    if (codes.sites.size() > ZEB_MAX_SITE_LICENSES)
        return Failure(ZEB_INVALID_PARAMETER, "at most 7 site licence entries");
    for (size_t i = 0; i < codes.sites.size(); ++i)
        if (!copyField(info.siteLicenses[i], sizeof info.siteLicenses[i], codes.sites[i]))
            return Failure(ZEB_INVALID_PARAMETER, "a site licence entry has at most 16 characters");
    info.siteLicenseCount = static_cast<int32_t>(codes.sites.size());
    return {};
}

/* The lock codes as the library takes them: the numeric layout when every
 * code is a number, else the text layout. */
struct LockRecord {
    std::variant<LockInfo, LockInfoText> info;
    const void *data() const noexcept {
        return info.index() == 0 ? static_cast<const void *>(&std::get<0>(info))
                                 : static_cast<const void *>(&std::get<1>(info));
    }
    int32_t size() const noexcept {
        return info.index() == 0 ? ZEB_LOCK_INFO_NUMERIC_SIZE : ZEB_LOCK_INFO_TEXT_SIZE;
    }
};

inline Result<LockRecord> lockRecord(const LockCodes &codes) noexcept {
    if (codes.server.size() > ZEB_MAX_SERVER_LOCKS) return Failure(ZEB_INVALID_PARAMETER, "at most 11 server lock codes");
    if (codes.client.size() > ZEB_MAX_CLIENT_LOCKS) return Failure(ZEB_INVALID_PARAMETER, "at most 7 client lock codes");
    bool numeric = true;
    for (const auto *list : {&codes.server, &codes.client})
        for (const LockCode &c : *list) numeric = numeric && numericLockCode(c.code).has_value();
    LockRecord record;
    auto fill = [&](auto &info, auto &&put) -> Result<void> {
        std::memset(&info, 0, sizeof info);
        info.size = static_cast<int32_t>(sizeof info);
        for (size_t i = 0; i < codes.server.size(); ++i) {
            info.serverLocks[i].lockCriteria = codes.server[i].criteria;
            if (!put(info.serverLocks[i], codes.server[i].code))
                return Failure(ZEB_INVALID_PARAMETER, "a lock code text has 1 to 20 characters");
        }
        for (size_t i = 0; i < codes.client.size(); ++i) {
            info.clientLocks[i].lockCriteria = codes.client[i].criteria;
            if (!put(info.clientLocks[i], codes.client[i].code))
                return Failure(ZEB_INVALID_PARAMETER, "a lock code text has 1 to 20 characters");
        }
        info.serverLockCount = static_cast<int32_t>(codes.server.size());
        info.clientLockCount = static_cast<int32_t>(codes.client.size());
        return fillSites(info, codes);
    };
    Result<void> filled;
    if (numeric) {
        filled = fill(record.info.emplace<LockInfo>(), [](::LockCode &to, const std::string &code) {
            to.lockCode = *numericLockCode(code);
            return true;
        });
    } else {
        filled = fill(record.info.emplace<LockInfoText>(), [](LockCodeText &to, const std::string &code) {
            return textLockCode(to.lockCode, code);
        });
    }
    if (!filled) return filled.error();
    return record;
}

inline Result<CustomerReference> customerReference(std::string_view customer) noexcept {
    CustomerReference reference;
    std::memset(&reference, 0, sizeof reference);
    if (customer.size() > sizeof reference.data)
        return Failure(ZEB_INVALID_PARAMETER, "a customer reference has at most 256 bytes");
    if (!customer.empty()) std::memcpy(reference.data, customer.data(), customer.size());
    reference.length = static_cast<int32_t>(customer.size());
    return reference;
}

}  // namespace detail

/* ---- Session ----------------------------------------------------------- */

/* An open session with the server; closed by its destructor. */
class Session {
public:
    /* Opens a session with server (host name or dotted IPv4 address) in the
     * language (empty or "en-US"). Port, time-out and trace come from
     * zebconfig.xml in the current directory. */
    static Result<Session> open(std::string_view server, const Credentials &who,
                                std::string_view language = "en-US") noexcept {
        return detail::guarded([&]() -> Result<Session> {
            UserCredentials c;
            std::memset(&c, 0, sizeof c);
            c.size = ZEB_CREDENTIALS_SIZE;
            bool fits = detail::copyField(c.authnType, sizeof c.authnType, who.authnType) &&
                        detail::copyField(c.userId, sizeof c.userId, who.user) &&
                        who.password.size() <= 128 &&
                        detail::copyField(c.password, sizeof c.password, who.password);
            if (!fits) {
                detail::wipe(&c, sizeof c);
                return Failure(ZEB_INVALID_AUTH_ID,
                               "authentication type and user have at most 64 characters, the password at most 128");
            }
            std::string host(server), lang(language);
            SessionHandle handle = 0;
            std::uint64_t generation = ++detail::openGeneration();
            ResultCode rc = KVDOzebOpenSession(host.c_str(), detail::length(host), &c, lang.c_str(),
                                               detail::length(lang), &handle, 0);
            detail::wipe(&c, sizeof c);
            if (rc != ZEB_SUCCESS) return Failure(rc);
            return Session(handle, generation);
        });
    }

    Session(Session &&other) noexcept
        : handle_(other.handle_), generation_(std::exchange(other.generation_, 0)) {}
    Session &operator=(Session &&other) noexcept {
        if (this != &other) {
            (void)close();
            handle_ = other.handle_;
            generation_ = std::exchange(other.generation_, 0);
        }
        return *this;
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    ~Session() { (void)close(); }

    /* Tells the server and forgets the session; closing twice does nothing. */
    Result<void> close() noexcept {
        if (generation_ == 0) return {};
        bool current = live();
        generation_ = 0;
        if (!current) return {};
        ResultCode rc = KVDOzebCloseSession(handle_);
        if (rc != ZEB_SUCCESS) return Failure(rc);
        return {};
    }

    /* Whether this session is open and no later open discarded it. */
    bool isOpen() const noexcept { return live(); }
    SessionHandle handle() const noexcept { return handle_; }

    /* A new authorization code for the group under the activation terms. */
    Result<std::string> requestAuthorization(const TemplateGroup &group, const Activation &terms,
                                             const RequestOptions &options = {}) noexcept {
        return call([&]() -> Result<std::string> {
            ActivationInfo activation{ZEB_ACTIVATION_SIZE, terms.day, terms.month, terms.year,
                                      terms.duration, terms.count};
            std::optional<CustomerReference> customer;
            if (options.customer) {
                auto reference = detail::customerReference(*options.customer);
                if (!reference) return reference.error();
                customer = reference.value();
            }
            std::string comment(options.comment);
            char code[ZEB_MAX_AUTH_CODE_BUFFER] = {};
            const int32_t codeLength = sizeof code;
            ResultCode rc = KVDOzebRequestAuthorization(
                handle_, 0, &group.record(), group.record().size, &activation, ZEB_ACTIVATION_SIZE,
                options.protectionType, comment.c_str(), detail::length(comment), code, &codeLength,
                customer ? &*customer : nullptr);
            if (rc != ZEB_SUCCESS) return failure(rc);
            code[sizeof code - 1] = '\0';
            return std::string(code);
        });
    }

    /* Up to count (at most 20) of the customer's codes from index on. */
    Result<AuthorizationPage> authorizationList(std::string_view customer, int32_t index = 0,
                                                int32_t count = ZEB_MAX_AUTH_CODES) noexcept {
        return call([&]() -> Result<AuthorizationPage> {
            std::string reference(customer);
            AuthorizationList list;
            std::memset(&list, 0, sizeof list);
            int32_t n = count;
            ResultCode rc = KVDOzebGetAuthorizationList(handle_, reference.c_str(), detail::length(reference),
                                                        &list, index, &n, 0);
            if (rc != ZEB_SUCCESS) return failure(rc);
            AuthorizationPage page;
            page.total = n;
            int32_t shown = list.codeCount < 0 ? 0 : list.codeCount > ZEB_MAX_AUTH_CODES ? ZEB_MAX_AUTH_CODES : list.codeCount;
            for (int32_t i = 0; i < shown; ++i) {
                list.codes[i][sizeof list.codes[i] - 1] = '\0';
                page.codes.emplace_back(list.codes[i]);
            }
            return page;
        });
    }

    /* Licences for an authorization code, locked to the lock codes; at most
     * capacity (1 to 40) are taken. */
    Result<std::vector<License>> generateLicenses(std::string_view authCode, const LockCodes &locks,
                                                  const RequestOptions &options = {},
                                                  int32_t capacity = ZEB_MAX_LICENSES) noexcept {
        return call([&]() -> Result<std::vector<License>> {
            auto record = detail::lockRecord(locks);
            if (!record) return record.error();
            std::optional<CustomerReference> customer;
            if (options.customer) {
                auto reference = detail::customerReference(*options.customer);
                if (!reference) return reference.error();
                customer = reference.value();
            }
            std::string code(authCode), comment(options.comment);
            size_t slots = capacity >= 1 && capacity <= ZEB_MAX_LICENSES ? static_cast<size_t>(capacity) : 1;
            std::vector<GeneratedLicense> out(slots);
            int32_t n = capacity;
            ResultCode rc = KVDOzebRequestLicenseGeneration(
                handle_, code.c_str(), detail::length(code), 0, record->data(), record->size(), comment.c_str(),
                detail::length(comment), out.data(), &n, customer ? &*customer : nullptr);
            if (rc != ZEB_SUCCESS) return failure(rc);
            std::vector<License> licenses;
            for (int32_t i = 0; i < n && static_cast<size_t>(i) < out.size(); ++i) {
                GeneratedLicense &g = out[static_cast<size_t>(i)];
                g.license[sizeof g.license - 1] = '\0';
                g.templateName[sizeof g.templateName - 1] = '\0';
                licenses.push_back(License{g.templateName, g.license});
            }
            return licenses;
        });
    }

    /* The lock codes that generation asks for under an authorization code. */
    Result<LockSelector> lockSelector(std::string_view authCode) noexcept {
        return call([&]() -> Result<LockSelector> {
            std::string code(authCode);
            LockSelectorInfo info;
            std::memset(&info, 0, sizeof info);
            info.size = ZEB_LOCK_SELECTOR_SIZE;
            const int32_t infoSize = ZEB_LOCK_SELECTOR_SIZE;
            ResultCode rc = KVDOzebRequestLockSelector(handle_, code.c_str(), detail::length(code), 0, &info,
                                                       &infoSize, 0);
            if (rc != ZEB_SUCCESS) return failure(rc);
            return LockSelector{info.NumSrvLocks, info.srvReqd, info.srvFloat, info.srvMin, info.NumClLocks,
                                info.clReqd, info.clFloat, info.clMin, info.NumSubnets};
        });
    }

    /* Licences made in all and for the group (1 to 50 characters). */
    Result<LicenseCount> licenseCount(std::string_view group) noexcept {
        return call([&]() -> Result<LicenseCount> {
            std::string name(group);
            LicenseCount count;
            ResultCode rc = KVDOzebGetLicenseCount(handle_, name.c_str(), detail::length(name), &count.total,
                                                   &count.group, 0);
            if (rc != ZEB_SUCCESS) return failure(rc);
            return count;
        });
    }

    /* Activations recorded for an authorization code. */
    Result<int32_t> activationCount(std::string_view authCode) noexcept {
        return call([&]() -> Result<int32_t> {
            std::string code(authCode);
            int32_t count = 0;
            ResultCode rc = KVDOzebRequestActivationCount(handle_, code.c_str(), detail::length(code), &count, 0);
            if (rc != ZEB_SUCCESS) return failure(rc);
            return count;
        });
    }

private:
    static constexpr size_t ZEB_MAX_AUTH_CODE_BUFFER = 512;

    Session(SessionHandle handle, std::uint64_t generation) noexcept : handle_(handle), generation_(generation) {}

    bool live() const noexcept { return generation_ != 0 && generation_ == detail::openGeneration().load(); }

    /* The failure of a call on this session, with its last error text. */
    Failure failure(ResultCode rc) const noexcept {
        Failure f(rc);
        if (KVDOzebGetLastErrorMessage(handle_, f.text_, static_cast<int32_t>(sizeof f.text_ - 1), 0) != ZEB_SUCCESS)
            f.text_[0] = '\0';
        return f;
    }

    template <class F>
    auto call(F &&body) noexcept -> decltype(body()) {
        if (!live())
            return Failure(ZEB_INVALID_HANDLE, generation_ == 0 ? "the session is closed"
                                                                 : "a later open discarded the session");
        return detail::guarded(body);
    }

    SessionHandle handle_ = 0;
    std::uint64_t generation_ = 0;  /* 0: closed */
};

}  // namespace zeb

#endif /* DWIPAPI32W_HPP */
