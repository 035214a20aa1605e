/*
 * dwipapi32w.h - client library of the licence-generation server.
 *
 * A caller opens an authenticated session with the server, asks it for
 * authorization codes, licences, lock selectors and counts through that
 * session, and closes it again. Every function returns a ResultCode:
 * ZEB_SUCCESS (0), a library code from 10001 to 10035, or an error code
 * passed through unchanged from the server. After a failure on an open
 * session, KVDOzebGetLastErrorMessage gives the text of the failure.
 *
 * Texts passed in are in the caller's narrow character set: UTF-8 by default,
 * Windows-1252 when the environment variable ZEB_CODEPAGE=WINDOWS-1252 is set
 * when the library first converts a text.
 *
 * Threads: every call runs on the caller's thread. One session must not be
 * used by two threads at once, and an open must not run while another thread
 * uses a session (an open discards every session that is open).
 *
 * The records below are laid out exactly as the wire-compatible originals:
 * their sizes and field order must not change.
 */
#ifndef DWIPAPI32W_H
#define DWIPAPI32W_H

#include <stdint.h>

/* The version of this interface and of the library built from it (the
 * build takes its version from these three lines). */
#define DWIPAPI32W_VERSION_MAJOR 3
#define DWIPAPI32W_VERSION_MINOR 1
#define DWIPAPI32W_VERSION_PATCH 1

#if defined(__GNUC__)
#define ZEB_API __attribute__((visibility("default")))
#else
#define ZEB_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t ResultCode;
typedef int32_t SessionHandle;

/* Result codes. The values never change. */
enum ZebResultCode {
    ZEB_SUCCESS = 0,
    ZEB_INVALID_HANDLE = 10001,
    ZEB_INVALID_AUTH_ID = 10002,
    ZEB_NO_MEMORY = 10003,
    ZEB_RESOURCE_BUSY = 10004,
    ZEB_FILE_NOT_FOUND = 10005,
    ZEB_FILE_READ_ERROR = 10006,
    ZEB_FILE_CLOSE_ERROR = 10007,
    ZEB_INVALID_XML = 10008,
    ZEB_BUFFER_TOO_SMALL = 10009,
    ZEB_INVALID_TEMPLATE_FIELD = 10010,
    ZEB_WRONG_DATA_TYPE = 10011,
    ZEB_INVALID_DATE = 10012,
    ZEB_INVALID_LOCAL_LOCK_CRIT = 10013,
    ZEB_INVALID_INDEX = 10014,
    ZEB_INVALID_SERVER_DATA = 10015,
    ZEB_UNKNOWN_HOST = 10016,
    ZEB_SOCKET_ERROR = 10017,
    ZEB_UNDEFINED_PROTOCOL = 10018,
    ZEB_NO_SERVER = 10019,
    ZEB_SEND_ERROR = 10020,
    ZEB_READ_SIZE_ERROR = 10021,
    ZEB_SELECT_ERROR = 10022,
    ZEB_STREAM_SEND_ERROR = 10023,
    ZEB_INIT_FAILED = 10024,
    ZEB_CLEANUP_FAILED = 10025,
    ZEB_INVALID_PARAMETER = 10026,
    ZEB_INVALID_ACTIVATION_START = 10027,
    ZEB_INVALID_ACTIVATION_DURATION = 10028,
    ZEB_INVALID_ACTIVATION_COUNT = 10029,
    ZEB_FAILED = 10030,
    ZEB_INTERNAL_ERROR = 10031,
    ZEB_NOT_INITIALIZED = 10032,
    ZEB_SERVER_TIMEOUT = 10033,
    ZEB_LANGUAGE_NOT_SUPPORTED = 10034,
    ZEB_VERSION_MISMATCH = 10035
};

/* ---- Records ---------------------------------------------------------- */

#define ZEB_CREDENTIALS_SIZE 264
#define ZEB_TEMPLATE_SIZE 3800
#define ZEB_ACTIVATION_SIZE 24
#define ZEB_AUTH_LIST_SIZE 2588
#define ZEB_LOCK_INFO_NUMERIC_SIZE 280
#define ZEB_LOCK_INFO_TEXT_SIZE 640
#define ZEB_LOCK_SELECTOR_SIZE 40
#define ZEB_LOCK_SELECTOR_FILLED_SIZE 276

#define ZEB_MAX_TEMPLATES 40
#define ZEB_MAX_AUTH_CODES 20
#define ZEB_MAX_SERVER_LOCKS 11
#define ZEB_MAX_CLIENT_LOCKS 7
#define ZEB_MAX_SITE_LICENSES 7
#define ZEB_MAX_SECRETS 7
#define ZEB_MAX_LICENSES 40

/* Credentials of KVDOzebOpenSession; size must be 264. Texts are
 * NUL-terminated; only the first 128 bytes of the password are used. */
typedef struct UserCredentials {
    int32_t size;
    char authnType[65];
    char userId[65];
    char password[130];
} UserCredentials;

/* One licence template. Clear it with KVDOzebInitLicenseAttributes, then
 * store 3800 in size and the template name, and set attributes with
 * KVDOzebSetLicenseAttribute. Reserved fields are never read. */
typedef struct LicenseAttributes {
    uint32_t size;
    int32_t setFlags[41];
    char templateName[56];
    int32_t Additive;
    int32_t LockMode;
    int32_t HoldingCrit;
    int32_t SharingCrit;
    uint8_t reserved1[124];
    int32_t ClockTamperFlag;
    uint8_t reserved2[1028];
    int32_t StartDate[3]; /* day, month, year */
    int32_t EndDate[3];   /* day, month, year */
    int32_t NumOfSrv;
    uint8_t reserved3[376];
    int32_t NumOfNLClients;
    uint8_t reserved4[120];
    int32_t NumOfKeys;
    uint8_t reserved5[248];
    int32_t SoftLimit;
    uint8_t reserved6[28];
    int32_t NumOfSubnet;
    uint8_t reserved7[288];
    int32_t ShareLimit;
    int32_t KeyLifeUnits;
    int32_t KeyLifetime;
    int32_t KeyHoldUnit;
    int32_t KeyHoldTime;
    uint8_t reserved8[4];
    char secrets[7][17];
    char VendorInfo[512];
    /* one byte of alignment padding precedes LicenseType */
    int32_t LicenseType;
    int32_t TrialDaysCount;
    uint8_t reserved9[4];
    int32_t NumericType;
    uint8_t reserved10[4];
    int32_t IsRedundant;
    int32_t MajorityRule;
    int32_t IsCommuter;
    int32_t MaxCheckoutDays;
    int32_t LogEncryptLevel;
    uint8_t reserved11[28];
    int32_t CapacityFlag;
    int32_t CapacityUnits;
    int32_t Capacity;
    int32_t GraceFlag;
    int32_t GraceDays;
    int32_t GraceHours;
    int32_t ODFlag;
    int32_t ODHours;
    int32_t ODUsers;
    int32_t ODUsersIsPercent;
    int32_t LocalReqFlag;
    int32_t LocalReqLockCrit[3]; /* first mask, second mask, count */
    int32_t TrialElapsedHours;
    uint8_t reserved12[4];
    char PlainVendorInfo[512];
} LicenseAttributes;

/* Value types of LicenseAttributeValue. */
#define ATTR_TYPE_INTEGER 0u
#define ATTR_TYPE_STRING 1u

/* One attribute value for KVDOzebSetLicenseAttribute and
 * KVDOzebGetLicenseAttribute. index selects the Secret slot (0 to 6). */
typedef struct LicenseAttributeValue {
    uint32_t type;
    int32_t index;
    union {
        int32_t intValue;
        char stringValue[512];
    } value;
} LicenseAttributeValue;

/* Attribute identifiers. */
enum ZebAttributeId {
    ATTR_ADDITIVE = 0,
    ATTR_LOCK_MODE = 1,
    ATTR_HOLDING_CRIT = 2,
    ATTR_SHARING_CRIT = 3,
    ATTR_CLOCK_TAMPER_FLAG = 4,
    ATTR_NUM_OF_SRV = 5,
    ATTR_NUM_OF_NL_CLIENTS = 6,
    ATTR_NUM_OF_KEYS = 7,
    ATTR_SOFT_LIMIT = 8,
    ATTR_NUM_OF_SUBNET = 9,
    ATTR_SHARE_LIMIT = 10,
    ATTR_KEY_LIFE_UNITS = 11,
    ATTR_KEY_LIFETIME = 12,
    ATTR_KEY_HOLD_UNIT = 13,
    ATTR_KEY_HOLD_TIME = 14,
    ATTR_SECRET_INFO = 15,
    ATTR_VENDOR_INFO = 16,
    ATTR_LICENSE_TYPE = 17,
    ATTR_TRIAL_DAYS_COUNT = 18,
    ATTR_NUMERIC_TYPE = 19,
    ATTR_IS_REDUNDANT = 20,
    ATTR_MAJORITY_RULE = 21,
    ATTR_IS_COMMUTER = 22,
    ATTR_MAX_CHECKOUT_DAYS = 23,
    ATTR_LOG_ENCRYPT_LEVEL = 24,
    ATTR_CAPACITY_FLAG = 25,
    ATTR_CAPACITY_UNITS = 26,
    ATTR_CAPACITY = 27,
    ATTR_GRACE_FLAG = 28,
    ATTR_GRACE_DAYS = 29,
    ATTR_GRACE_HOURS = 30,
    ATTR_OD_FLAG = 31,
    ATTR_OD_HOURS = 32,
    ATTR_OD_USERS = 33,
    ATTR_OD_USERS_IS_PERCENT = 34,
    ATTR_LOCAL_REQ_FLAG = 35,
    ATTR_LOCAL_REQ_LOCK_CRIT = 36,
    ATTR_START_DATE = 37,
    ATTR_END_DATE = 38,
    ATTR_TRIAL_ELAPSED_HOURS = 39,
    ATTR_PLAIN_VENDOR_INFO = 40
};
#define ZEB_ATTRIBUTE_COUNT 41

/* Template group of KVDOzebRequestAuthorization; size must equal the size
 * argument of the call and cover templateCount templates. */
typedef struct TemplateGroup {
    int32_t size;
    char groupName[52];
    int32_t templateCount;
    LicenseAttributes templates[40];
} TemplateGroup;

/* Activation terms; size must be 24. */
typedef struct ActivationInfo {
    int32_t size;
    int32_t startDay;   /* 1 to 31 */
    int32_t startMonth; /* 1 to 12 */
    int32_t startYear;  /* current year to 2037 */
    int32_t duration;   /* 1 to 65535 */
    int32_t count;      /* 1 to 65535 */
} ActivationInfo;

/* Output of KVDOzebGetAuthorizationList; the library stores 2588 in size. */
typedef struct AuthorizationList {
    int32_t size;
    int32_t codeCount;
    char codes[20][129];
} AuthorizationList;

/* Lock code of the numeric LockInfo layout. */
typedef struct LockCode {
    int32_t lockCriteria;
    uint32_t lockCode;
} LockCode;

/* Lock code of the text LockInfo layout: only the first 20 characters count
 * and spaces are dropped; a text not beginning with '*' is sent with "0x". */
typedef struct LockCodeText {
    int32_t lockCriteria;
    char lockCode[24];
} LockCodeText;

/* Lock codes for KVDOzebRequestLicenseGeneration, numeric layout (280). */
typedef struct LockInfo {
    int32_t size;
    int32_t serverLockCount;
    LockCode serverLocks[11];
    int32_t clientLockCount;
    LockCode clientLocks[7];
    int32_t siteLicenseCount;
    char siteLicenses[7][17];
} LockInfo;

/* Lock codes for KVDOzebRequestLicenseGeneration, text layout (640). */
typedef struct LockInfoText {
    int32_t size;
    int32_t serverLockCount;
    LockCodeText serverLocks[11];
    int32_t clientLockCount;
    LockCodeText clientLocks[7];
    int32_t siteLicenseCount;
    char siteLicenses[7][17];
} LockInfoText;

/* Optional customer reference: the first length bytes of data are sent, up
 * to the first NUL among them. */
typedef struct CustomerReference {
    int32_t reserved;
    int32_t length; /* 0 to 256 */
    char data[256];
} CustomerReference;

/* One generated licence. */
typedef struct GeneratedLicense {
    char license[2049];
    char templateName[51];
} GeneratedLicense;

/* Lock selector; store 40 in size before the call. A successful query
 * leaves 276 there. */
typedef struct LockSelectorInfo {
    int32_t size;
    int32_t NumSrvLocks;
    int32_t srvReqd;
    int32_t srvFloat;
    int32_t srvMin;
    int32_t NumClLocks;
    int32_t clReqd;
    int32_t clFloat;
    int32_t clMin;
    int32_t NumSubnets;
} LockSelectorInfo;

/* ---- Functions -------------------------------------------------------- */

/* Opens a session with the server serverName (host name or dotted IPv4
 * address, serverNameLength 1 to 64) for the credentials, in the language
 * lang (languageLength 0 to 15; empty or "en-US"). On success *handle
 * receives the session. An open first discards every open session.
 * Settings come from zebconfig.xml in the current directory.
 * Returns ZEB_SUCCESS, ZEB_INIT_FAILED, ZEB_INVALID_PARAMETER,
 * ZEB_INVALID_AUTH_ID, ZEB_LANGUAGE_NOT_SUPPORTED, ZEB_NO_MEMORY,
 * ZEB_INTERNAL_ERROR, ZEB_BUFFER_TOO_SMALL, a code of the exchange
 * (ZEB_UNKNOWN_HOST, ZEB_SOCKET_ERROR, ZEB_UNDEFINED_PROTOCOL, ZEB_NO_SERVER,
 * ZEB_SEND_ERROR, ZEB_STREAM_SEND_ERROR, ZEB_SELECT_ERROR,
 * ZEB_READ_SIZE_ERROR, ZEB_SERVER_TIMEOUT, ZEB_VERSION_MISMATCH,
 * ZEB_INVALID_SERVER_DATA, ZEB_FAILED, ZEB_INVALID_XML), or the server's
 * error code. */
ZEB_API ResultCode KVDOzebOpenSession(const char *serverName,
                                      int32_t serverNameLength,
                                      const UserCredentials *credentials,
                                      const char *lang, int32_t languageLength,
                                      SessionHandle *handle, int32_t reserved);

/* Tells the server, closes the connection and forgets the session; the
 * library tears itself down when no session is left.
 * Returns ZEB_SUCCESS (also when the server could not be told),
 * ZEB_INVALID_HANDLE, ZEB_RESOURCE_BUSY, ZEB_NO_MEMORY, ZEB_CLEANUP_FAILED. */
ZEB_API ResultCode KVDOzebCloseSession(SessionHandle handle);

/* Asks the server for an authorization code for the templates of group
 * (groupSize bytes, equal to group->size) under the activation terms
 * (activationSize 24). The code is written to authCode, whose size
 * *authCodeLength is 1 to 512. comment may be NULL when commentLength is 0
 * (0 to 64). customerReference may be NULL.
 * Returns ZEB_SUCCESS, ZEB_INVALID_PARAMETER, ZEB_INVALID_ACTIVATION_START,
 * ZEB_INVALID_ACTIVATION_DURATION, ZEB_INVALID_ACTIVATION_COUNT,
 * ZEB_INVALID_HANDLE, ZEB_RESOURCE_BUSY, ZEB_NO_MEMORY, ZEB_BUFFER_TOO_SMALL,
 * ZEB_INVALID_SERVER_DATA, ZEB_INVALID_XML, a code of the exchange, or the
 * server's error code. */
ZEB_API ResultCode KVDOzebRequestAuthorization(
    SessionHandle handle, int32_t reserved, const TemplateGroup *group,
    int32_t groupSize, const ActivationInfo *activation,
    int32_t activationSize, int32_t protectionType, const char *comment,
    int32_t commentLength, char *authCode, const int32_t *authCodeLength,
    const CustomerReference *customerReference);

/* Lists authorization codes of a customer reference (referenceLength 1 to
 * 256). *count is at most 20 on entry and receives the server's total;
 * list (may be NULL) receives the codes of this answer.
 * Returns ZEB_SUCCESS, ZEB_INVALID_PARAMETER, ZEB_INVALID_HANDLE,
 * ZEB_RESOURCE_BUSY, ZEB_NO_MEMORY, ZEB_BUFFER_TOO_SMALL,
 * ZEB_INVALID_SERVER_DATA, ZEB_INVALID_XML, a code of the exchange, or the
 * server's error code. */
ZEB_API ResultCode KVDOzebGetAuthorizationList(SessionHandle handle,
                                               const char *customerReference,
                                               int32_t referenceLength,
                                               AuthorizationList *list,
                                               int32_t authorizationIndex,
                                               int32_t *count,
                                               int32_t reserved);

/* Clears a licence template. Needs no session.
 * Returns ZEB_SUCCESS or ZEB_INVALID_PARAMETER. */
ZEB_API ResultCode KVDOzebInitLicenseAttributes(LicenseAttributes *attributes);

/* Checks and stores one attribute and marks it to be sent. Needs no session.
 * Returns ZEB_SUCCESS, ZEB_INVALID_PARAMETER, ZEB_WRONG_DATA_TYPE,
 * ZEB_INVALID_INDEX, ZEB_INVALID_DATE, ZEB_INVALID_LOCAL_LOCK_CRIT. */
ZEB_API ResultCode KVDOzebSetLicenseAttribute(
    LicenseAttributes *attributes, const int32_t *attributeId,
    const LicenseAttributeValue *value);

/* Reads one attribute back, set or not. Needs no session.
 * Returns ZEB_SUCCESS, ZEB_INVALID_PARAMETER, ZEB_INVALID_TEMPLATE_FIELD,
 * ZEB_INVALID_INDEX. */
ZEB_API ResultCode KVDOzebGetLicenseAttribute(
    const LicenseAttributes *attributes, const int32_t *attributeId,
    LicenseAttributeValue *value);

/* Generates licences for an authorization code (authCodeLength 1 to 512)
 * locked to lockInfo, a LockInfo (lockInfoSize 280) or a LockInfoText
 * (640). licenses receives them; *count is its capacity (1 to 40) on entry
 * and the number of licences on success. comment may be NULL when
 * commentLength is 0 (0 to 64). customerReference may be NULL.
 * Returns ZEB_SUCCESS, ZEB_INVALID_PARAMETER, ZEB_INVALID_HANDLE,
 * ZEB_RESOURCE_BUSY, ZEB_NO_MEMORY, ZEB_BUFFER_TOO_SMALL, ZEB_INVALID_XML,
 * a code of the exchange, or the server's error code. */
ZEB_API ResultCode KVDOzebRequestLicenseGeneration(
    SessionHandle handle, const char *authCode, int32_t authCodeLength,
    int32_t reserved, const void *lockInfo, int32_t lockInfoSize,
    const char *comment, int32_t commentLength, GeneratedLicense *licenses,
    int32_t *count, const CustomerReference *customerReference);

/* Asks for the total licence count and that of a template group
 * (groupNameLength 1 to 50).
 * Returns ZEB_SUCCESS, ZEB_INVALID_PARAMETER, ZEB_INVALID_HANDLE,
 * ZEB_RESOURCE_BUSY, ZEB_NO_MEMORY, ZEB_BUFFER_TOO_SMALL, ZEB_INVALID_XML,
 * a code of the exchange, or the server's error code. */
ZEB_API ResultCode KVDOzebGetLicenseCount(SessionHandle handle,
                                          const char *groupName,
                                          int32_t groupNameLength,
                                          int32_t *totalCount,
                                          int32_t *groupCount,
                                          int32_t reserved);

/* Asks for the lock selector of an authorization code (authCodeLength 1 to
 * 512). info->size and *infoSize must be 40.
 * Returns ZEB_SUCCESS, ZEB_INVALID_PARAMETER, ZEB_INVALID_HANDLE,
 * ZEB_RESOURCE_BUSY, ZEB_NO_MEMORY, ZEB_BUFFER_TOO_SMALL, ZEB_INVALID_XML,
 * ZEB_INVALID_SERVER_DATA, a code of the exchange, or the server's error
 * code. */
ZEB_API ResultCode KVDOzebRequestLockSelector(SessionHandle handle,
                                              const char *authCode,
                                              int32_t authCodeLength,
                                              int32_t reserved,
                                              LockSelectorInfo *info,
                                              const int32_t *infoSize,
                                              int32_t reserved2);

/* Asks for the activation count of an authorization code (authCodeLength
 * 1 to 512).
 * Returns ZEB_SUCCESS, ZEB_INVALID_PARAMETER, ZEB_INVALID_HANDLE,
 * ZEB_RESOURCE_BUSY, ZEB_NO_MEMORY, ZEB_BUFFER_TOO_SMALL,
 * ZEB_INVALID_SERVER_DATA, ZEB_INVALID_XML, a code of the exchange, or the
 * server's error code. */
ZEB_API ResultCode KVDOzebRequestActivationCount(SessionHandle handle,
                                                 const char *authCode,
                                                 int32_t authCodeLength,
                                                 int32_t *activationCount,
                                                 int32_t reserved);

/* Copies the session's last error text into buffer (length 1 to 512 bytes,
 * always terminated).
 * The text is written when a call on an open session fails: a library code
 * gives the code's own message, a server error code the message the server
 * sent with it (possibly empty). A new session starts with an empty text; a
 * successful call keeps the text as it was, and so does this function when
 * it succeeds. When this function refuses its own arguments (a null buffer,
 * a length out of range) on an open session, it records that refusal: the
 * text then reads as the message of ZEB_INVALID_PARAMETER. A call with a
 * handle that is not open writes no text anywhere.
 * Returns ZEB_SUCCESS, ZEB_INVALID_PARAMETER, ZEB_INVALID_HANDLE,
 * ZEB_RESOURCE_BUSY. */
ZEB_API ResultCode KVDOzebGetLastErrorMessage(SessionHandle handle,
                                              char *buffer, int32_t length,
                                              int32_t reserved);

/* ---- Layout checks ---------------------------------------------------- */

#if defined(__cplusplus) && __cplusplus >= 201103L
#define ZEB_STATIC_ASSERT(c, m) static_assert(c, m)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define ZEB_STATIC_ASSERT(c, m) _Static_assert(c, m)
#else
#define ZEB_STATIC_ASSERT_CAT2(a, b) a##b
#define ZEB_STATIC_ASSERT_CAT(a, b) ZEB_STATIC_ASSERT_CAT2(a, b)
#define ZEB_STATIC_ASSERT(c, m) \
    typedef char ZEB_STATIC_ASSERT_CAT(zeb_layout_check_, __LINE__)[(c) ? 1 : -1]
#endif

#include <stddef.h>

ZEB_STATIC_ASSERT(sizeof(UserCredentials) == 264, "UserCredentials");
ZEB_STATIC_ASSERT(offsetof(UserCredentials, authnType) == 4, "authnType");
ZEB_STATIC_ASSERT(offsetof(UserCredentials, userId) == 69, "userId");
ZEB_STATIC_ASSERT(offsetof(UserCredentials, password) == 134, "password");
ZEB_STATIC_ASSERT(sizeof(LicenseAttributes) == 3800, "LicenseAttributes");
ZEB_STATIC_ASSERT(offsetof(LicenseAttributes, setFlags) == 4, "setFlags");
ZEB_STATIC_ASSERT(offsetof(LicenseAttributes, templateName) == 168, "templateName");
ZEB_STATIC_ASSERT(offsetof(LicenseAttributes, Additive) == 224, "Additive");
ZEB_STATIC_ASSERT(offsetof(LicenseAttributes, ClockTamperFlag) == 364, "ClockTamperFlag");
ZEB_STATIC_ASSERT(offsetof(LicenseAttributes, StartDate) == 1396, "StartDate");
ZEB_STATIC_ASSERT(offsetof(LicenseAttributes, NumOfSrv) == 1420, "NumOfSrv");
ZEB_STATIC_ASSERT(offsetof(LicenseAttributes, NumOfKeys) == 1924, "NumOfKeys");
ZEB_STATIC_ASSERT(offsetof(LicenseAttributes, ShareLimit) == 2500, "ShareLimit");
ZEB_STATIC_ASSERT(offsetof(LicenseAttributes, secrets) == 2524, "secrets");
ZEB_STATIC_ASSERT(offsetof(LicenseAttributes, VendorInfo) == 2643, "VendorInfo");
ZEB_STATIC_ASSERT(offsetof(LicenseAttributes, LicenseType) == 3156, "LicenseType");
ZEB_STATIC_ASSERT(offsetof(LicenseAttributes, CapacityFlag) == 3224, "CapacityFlag");
ZEB_STATIC_ASSERT(offsetof(LicenseAttributes, LocalReqLockCrit) == 3268, "LocalReqLockCrit");
ZEB_STATIC_ASSERT(offsetof(LicenseAttributes, TrialElapsedHours) == 3280, "TrialElapsedHours");
ZEB_STATIC_ASSERT(offsetof(LicenseAttributes, PlainVendorInfo) == 3288, "PlainVendorInfo");
ZEB_STATIC_ASSERT(sizeof(LicenseAttributeValue) == 520, "LicenseAttributeValue");
ZEB_STATIC_ASSERT(offsetof(LicenseAttributeValue, value) == 8, "value");
ZEB_STATIC_ASSERT(sizeof(TemplateGroup) == 152060, "TemplateGroup");
ZEB_STATIC_ASSERT(offsetof(TemplateGroup, templateCount) == 56, "templateCount");
ZEB_STATIC_ASSERT(offsetof(TemplateGroup, templates) == 60, "templates");
ZEB_STATIC_ASSERT(sizeof(ActivationInfo) == 24, "ActivationInfo");
ZEB_STATIC_ASSERT(sizeof(AuthorizationList) == 2588, "AuthorizationList");
ZEB_STATIC_ASSERT(sizeof(LockCode) == 8, "LockCode");
ZEB_STATIC_ASSERT(sizeof(LockCodeText) == 28, "LockCodeText");
ZEB_STATIC_ASSERT(sizeof(LockInfo) == 280, "LockInfo");
ZEB_STATIC_ASSERT(offsetof(LockInfo, clientLockCount) == 96, "clientLockCount");
ZEB_STATIC_ASSERT(offsetof(LockInfo, siteLicenseCount) == 156, "siteLicenseCount");
ZEB_STATIC_ASSERT(sizeof(LockInfoText) == 640, "LockInfoText");
ZEB_STATIC_ASSERT(offsetof(LockInfoText, clientLockCount) == 316, "clientLockCount");
ZEB_STATIC_ASSERT(offsetof(LockInfoText, siteLicenseCount) == 516, "siteLicenseCount");
ZEB_STATIC_ASSERT(sizeof(CustomerReference) == 264, "CustomerReference");
ZEB_STATIC_ASSERT(sizeof(GeneratedLicense) == 2100, "GeneratedLicense");
ZEB_STATIC_ASSERT(offsetof(GeneratedLicense, templateName) == 2049, "templateName");
ZEB_STATIC_ASSERT(sizeof(LockSelectorInfo) == 40, "LockSelectorInfo");

#ifdef __cplusplus
}
#endif

#endif /* DWIPAPI32W_H */
