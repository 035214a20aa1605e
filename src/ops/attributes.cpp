/*
 * Stores, reads and renders the values of a licence attribute record through one constant table
 * that gives an identifier its element name, its kind and its byte offset in the record. Setting,
 * getting and forming look the identifier up there and switch on the kind. Date and lock criteria
 * texts go through two parsers that cut their input in place and so work on a local copy. The
 * record is the sole state; vZEBInitLicenseAttributes has to clear it before the first set, since
 * the flags and the end of the secret list are read from it.
 */
#include "ops/attributes.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ops/body.h"
#include "platform/strings.h"
#include "text/number.h"

namespace {

// How a value is checked, stored and rendered. TrialHours is stored like Int but refuses negative
// numbers; LockCrit and Date are texts outside the record and three ints inside it.
enum class Kind { Int, TrialHours, Secret, Text, LockCrit, Date };

// The offset counts from the start of LicenseAttributes, so one entry serves both reading and
// writing, whatever record is passed in.
struct Field {
    const char *name;
    Kind kind;
    size_t offset;  // of the int, the text, the three ints or the date
};

// Takes the element name from the member name itself, so the two cannot drift apart: Capacity with
// Int gives "Capacity", Kind::Int and the offset of Capacity. SecretInfo is spelled out in the
// table because its member is called secrets.
#define ZEB_FIELD(name, kind) {#name, Kind::kind, offsetof(LicenseAttributes, name)}

// Indexed by identifier; the element names are those of the request.
const Field kFields[ZEB_ATTRIBUTE_COUNT] = {
    ZEB_FIELD(Additive, Int),  // 0
    ZEB_FIELD(LockMode, Int),  // 1
    ZEB_FIELD(HoldingCrit, Int),  // 2
    ZEB_FIELD(SharingCrit, Int),  // 3
    ZEB_FIELD(ClockTamperFlag, Int),  // 4
    ZEB_FIELD(NumOfSrv, Int),  // 5
    ZEB_FIELD(NumOfNLClients, Int),  // 6
    ZEB_FIELD(NumOfKeys, Int),  // 7
    ZEB_FIELD(SoftLimit, Int),  // 8
    ZEB_FIELD(NumOfSubnet, Int),  // 9
    ZEB_FIELD(ShareLimit, Int),  // 10
    ZEB_FIELD(KeyLifeUnits, Int),  // 11
    ZEB_FIELD(KeyLifetime, Int),  // 12
    ZEB_FIELD(KeyHoldUnit, Int),  // 13
    ZEB_FIELD(KeyHoldTime, Int),  // 14
    {"SecretInfo", Kind::Secret, offsetof(LicenseAttributes, secrets)},  // 15
    ZEB_FIELD(VendorInfo, Text),  // 16
    ZEB_FIELD(LicenseType, Int),  // 17
    ZEB_FIELD(TrialDaysCount, Int),  // 18
    ZEB_FIELD(NumericType, Int),  // 19
    ZEB_FIELD(IsRedundant, Int),  // 20
    ZEB_FIELD(MajorityRule, Int),  // 21
    ZEB_FIELD(IsCommuter, Int),  // 22
    ZEB_FIELD(MaxCheckoutDays, Int),  // 23
    ZEB_FIELD(LogEncryptLevel, Int),  // 24
    ZEB_FIELD(CapacityFlag, Int),  // 25
    ZEB_FIELD(CapacityUnits, Int),  // 26
    ZEB_FIELD(Capacity, Int),  // 27
    ZEB_FIELD(GraceFlag, Int),  // 28
    ZEB_FIELD(GraceDays, Int),  // 29
    ZEB_FIELD(GraceHours, Int),  // 30
    ZEB_FIELD(ODFlag, Int),  // 31
    ZEB_FIELD(ODHours, Int),  // 32
    ZEB_FIELD(ODUsers, Int),  // 33
    ZEB_FIELD(ODUsersIsPercent, Int),  // 34
    ZEB_FIELD(LocalReqFlag, Int),  // 35
    ZEB_FIELD(LocalReqLockCrit, LockCrit),  // 36
    ZEB_FIELD(StartDate, Date),  // 37
    ZEB_FIELD(EndDate, Date),  // 38
    ZEB_FIELD(TrialElapsedHours, TrialHours),  // 39
    ZEB_FIELD(PlainVendorInfo, Text),  // 40
};

#undef ZEB_FIELD

constexpr size_t kValueSize = sizeof(LicenseAttributeValue::value);
constexpr size_t kTextFieldSize = sizeof(LicenseAttributes::VendorInfo);
// Both Text attributes are bounded by kTextFieldSize, which is measured on VendorInfo alone; a
// different width for PlainVendorInfo must stop the build.
static_assert(sizeof(LicenseAttributes::PlainVendorInfo) == kTextFieldSize);
// The longest secret in characters; the last byte of a slot is kept for the terminator.
constexpr size_t kSecretChars = sizeof(LicenseAttributes::secrets[0]) - 1;
constexpr int kSecretSlots = ZEB_MAX_SECRETS;

// Has to pass before kFields or setFlags is indexed: fieldAt does no check of its own.
bool validId(int32_t id) { return id >= 0 && id < ZEB_ATTRIBUTE_COUNT; }

char *fieldAt(LicenseAttributes *attributes, int32_t id) {
    return reinterpret_cast<char *>(attributes) + kFields[id].offset;
}
const char *fieldAt(const LicenseAttributes *attributes, int32_t id) {
    return reinterpret_cast<const char *>(attributes) + kFields[id].offset;
}

// Copied bytewise, since a plain char pointer into the record promises neither the type nor the
// alignment of an int.
int32_t readInt(const char *at) {
    int32_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
}
void writeInt(char *at, int32_t v) { std::memcpy(at, &v, sizeof v); }

// The three ints of a field (date: day, month, year; lock criteria: first
// mask, second mask, count).
void readInts(const char *at, int32_t out[3]) { std::memcpy(out, at, 3 * sizeof(int32_t)); }

// Next token of *cursor at any of the separators: runs of separators count
// as one and outer ones are skipped. The token is terminated in place and
// *cursor moves past it. Null when no token is left.
char *nextToken(char **cursor, const char *separators) {
    // With ":" as separator, ":0x3::5" gives "0x3", then "5", then null. An empty field between
    // two separators is therefore not seen as a field: the 5 comes out as the second token, not
    // the third.
    char *p = *cursor;
    while (*p != '\0' && std::strchr(separators, *p) != nullptr) ++p;
    if (*p == '\0') {
        *cursor = p;
        return nullptr;
    }
    char *token = p;
    while (*p != '\0' && std::strchr(separators, *p) == nullptr) ++p;
    // The cursor steps over the terminator just written only when a separator stood there. At the
    // end of the text it stays on the final terminator, so the next call returns null instead of
    // reading past the text.
    if (*p != '\0') *p++ = '\0';
    *cursor = p;
    return token;
}

// A date token: decimal digits only, minDigits to maxDigits of them, and
// its value.
bool dateToken(const char *token, size_t minDigits, size_t maxDigits, int32_t *value) {
    // Takes the null that nextToken gives for a missing part, so wZEBParseDate needs no test of
    // its own for it.
    if (token == nullptr) return false;
    // The length is tested apart from the value because leading zeros count: "07" passes as a
    // month, "007" does not.
    size_t n = std::strlen(token);
    return n >= minDigits && n <= maxDigits &&
           zebReadInt32(token, n, kZebDigitsInt32, value);
}

// A lock criteria token as a 32-bit int: decimal (saturating at INT_MAX) or
// 0x/0X and hexadecimal digits (saturating at 0xFFFFFFFF, kept as the bit
// pattern). False for any other token.
bool lockCritNumber(const char *token, int32_t *out) {
    static constexpr ZebNumberRule kDecimal = {10, 0, INT32_MAX, true, false};
    static constexpr ZebNumberRule kHex = {16, 0, UINT32_MAX, true, false};
    // Decimal is tried first; "0x1F" fails there at the x and goes on to the hexadecimal rule,
    // which gives 31.
    if (zebReadInt32(token, SIZE_MAX, kDecimal, out)) return true;
    // Reading token[1] stays inside the text: it is reached only after a "0", which at least the
    // terminator follows.
    if (token[0] != '0' || (token[1] != 'x' && token[1] != 'X')) return false;
    // Read into 64 bits because the hexadecimal range goes up to 0xFFFFFFFF, beyond a signed
    // 32-bit int.
    int64_t v = 0;
    if (!zebReadNumber(token + 2, SIZE_MAX, kHex, &v)) return false;
    // Keeps the 32 bits unchanged, so 0xFFFFFFFF arrives as -1. wZEBParseLocalLockCrit compares
    // masks as unsigned for this reason.
    uint32_t bits = static_cast<uint32_t>(v);
    std::memcpy(out, &bits, sizeof bits);
    return true;
}

// Value text of every attribute but SecretInfo, as Get shows it and the
// request carries it.
void renderText(const LicenseAttributes *attributes, int32_t id, char *out, size_t outSize) {
    const char *at = fieldAt(attributes, id);
    int32_t v[3];
    switch (kFields[id].kind) {
    case Kind::Int:
    case Kind::TrialHours:
        std::snprintf(out, outSize, "%d", readInt(at));
        break;
    case Kind::Text:
        // The source bound keeps the copy within the field even if the record holds a text without
        // a terminator.
        zebCopyText(out, outSize, at, kTextFieldSize - 1);
        break;
    case Kind::LockCrit:
        readInts(at, v);
        // Ints 3, 4 and 2 give "0x3:0x4:2", a form that wZEBParseLocalLockCrit reads back to the
        // same three numbers.
        std::snprintf(out, outSize, "0x%x:0x%x:%d", static_cast<unsigned>(v[0]),
                      static_cast<unsigned>(v[1]), v[2]);
        break;
    case Kind::Date:
        readInts(at, v);
        // The record holds day, month, year but the text starts with the month: 5, 12, 2030
        // becomes "12/5/2030". A date that was not set shows as "0/0/0".
        std::snprintf(out, outSize, "%d/%d/%d", v[1], v[0], v[2]);
        break;
    // Both callers handle secrets before they come here; the case leaves a terminated, empty text.
    case Kind::Secret:
        zebCopyText(out, outSize, "");
        break;
    }
}

// <Secrets> with one <Secret> (base64 of the text) per filled slot, from
// slot 0 up to the first empty one.
ResultCode formSecrets(const LicenseAttributes *attributes, char *text) {
    // The writer gets one byte less than the ZEB_FIELD_TEXT_SIZE buffer. Its calls are not tested
    // one by one: a failure stays in w.status until the end.
    BodyWriter w = bodyWriter(text, ZEB_FIELD_TEXT_WRITER_SIZE);
    bodyOpen(w, "Secrets");
    for (int slot = 0; slot < kSecretSlots; ++slot) {
        // A filled slot behind an empty one is not sent, so secrets have to be set from slot 0
        // upwards without gaps.
        if (attributes->secrets[slot][0] == '\0') break;
        char secret[kSecretChars + 1];
        // The bounded copy gives the encoder a terminated text even when the slot in the record
        // has no terminator.
        zebCopyText(secret, sizeof secret, attributes->secrets[slot], kSecretChars);
        bodyBase64Element(w, "Secret", secret);
    }
    bodyClose(w, "Secrets");
    // A fragment that broke off is emptied, so the buffer does not keep half an element.
    if (w.status != ZEB_SUCCESS) text[0] = '\0';
    return w.status;
}

// Copies a text value for a parser: it must end within the value field.
bool copyValueText(const LicenseAttributeValue *value, char *copy) {
    // The parsers write terminators into their input, while the value is const. The copy has to
    // offer kValueSize bytes; a text that fills the field without a terminator is refused.
    size_t n = zebStrnlen(value->value.stringValue, kValueSize);
    if (n >= kValueSize) return false;
    std::memcpy(copy, value->value.stringValue, n);
    copy[n] = '\0';
    return true;
}

}  // namespace

// Zeroing lowers the flags and empties the texts. It also clears the size member, which must be
// filled in before the record goes out as a template: writeTemplate accepts nothing but
// ZEB_TEMPLATE_SIZE.
ResultCode vZEBInitLicenseAttributes(LicenseAttributes *attributes) {
    if (attributes == nullptr) return ZEB_INVALID_PARAMETER;
    std::memset(attributes, 0, sizeof *attributes);
    return ZEB_SUCCESS;
}

// The table's kind decides which type the value must have and how it is stored. An identifier
// outside the table is refused before a flag is touched.
ResultCode vZEBSetLicenseAttribute(LicenseAttributes *attributes, const int32_t *attributeId,
                                   const LicenseAttributeValue *value) {
    if (attributes == nullptr || attributeId == nullptr || value == nullptr)
        return ZEB_INVALID_PARAMETER;
    const int32_t id = *attributeId;
    if (!validId(id)) return ZEB_INVALID_PARAMETER;
    attributes->setFlags[id] = 1;

    char *at = fieldAt(attributes, id);
    int32_t number = 0;
    // Read before the type is known; for a string these are merely its first four bytes, and the
    // text kinds ignore the number.
    std::memcpy(&number, &value->value, sizeof number);
    char copy[kValueSize];

    switch (kFields[id].kind) {
    case Kind::TrialHours:
        // Tested ahead of the type, so negative bits give ZEB_INVALID_PARAMETER even when the
        // value is not marked as an integer.
        if (number < 0) return ZEB_INVALID_PARAMETER;
        [[fallthrough]];
    case Kind::Int:
        if (value->type != ATTR_TYPE_INTEGER) return ZEB_WRONG_DATA_TYPE;
        writeInt(at, number);
        return ZEB_SUCCESS;

    // Writing a slot also ends the list behind it. With slots 0 to 3 filled, setting slot 1 again
    // leaves 0 and 1 to be sent, so later secrets have to be set again after an earlier one is
    // changed.
    case Kind::Secret: {
        if (value->type != ATTR_TYPE_STRING) return ZEB_WRONG_DATA_TYPE;
        if (value->index < 0 || value->index >= kSecretSlots) return ZEB_INVALID_INDEX;
        // Looks one character beyond the limit to tell a text of exactly kSecretChars from one
        // that is too long or has no terminator.
        size_t n = zebStrnlen(value->value.stringValue, kSecretChars + 1);
        if (n > kSecretChars) return ZEB_INVALID_PARAMETER;
        char *slot = attributes->secrets[value->index];
        // Clears the whole slot, so that a shorter secret leaves no tail of the longer one before
        // it.
        std::memset(slot, 0, sizeof attributes->secrets[0]);
        std::memcpy(slot, value->value.stringValue, n);
        // The list of secrets ends after the slot just written.
        if (value->index + 1 < kSecretSlots) attributes->secrets[value->index + 1][0] = '\0';
        return ZEB_SUCCESS;
    }

    case Kind::Text: {
        if (value->type != ATTR_TYPE_STRING) return ZEB_WRONG_DATA_TYPE;
        size_t n = zebStrnlen(value->value.stringValue, kTextFieldSize);
        // Refused rather than cut: the field needs room for the terminator as well.
        if (n >= kTextFieldSize) return ZEB_INVALID_PARAMETER;
        std::memset(at, 0, kTextFieldSize);
        std::memcpy(at, value->value.stringValue, n);
        return ZEB_SUCCESS;
    }

    case Kind::LockCrit:
        if (value->type != ATTR_TYPE_STRING) return ZEB_WRONG_DATA_TYPE;
        if (!copyValueText(value, copy)) return ZEB_INVALID_PARAMETER;
        // The parser writes straight into the record. A missing part keeps its earlier number, and
        // a refusal can leave the parts before it already changed.
        return wZEBParseLocalLockCrit(copy, &attributes->LocalReqLockCrit[0],
                                      &attributes->LocalReqLockCrit[1],
                                      &attributes->LocalReqLockCrit[2]);

    case Kind::Date: {
        if (value->type != ATTR_TYPE_STRING) return ZEB_WRONG_DATA_TYPE;
        if (!copyValueText(value, copy)) return ZEB_INVALID_PARAMETER;
        // Just two identifiers have the kind Date, so whatever is not the start date is the end
        // date.
        int32_t *date = id == ATTR_START_DATE ? attributes->StartDate : attributes->EndDate;
        // The parser delivers month, day, year while the record holds day, month, year, hence the
        // crossed indexes 1, 0, 2.
        return wZEBParseDate(copy, &date[1], &date[0], &date[2]);
    }
    }
    // Each kind returns from its own case; this covers a kind value outside the enumeration.
    return ZEB_INVALID_PARAMETER;
}

ResultCode vZEBGetLicenseAttribute(const LicenseAttributes *attributes,
                                   const int32_t *attributeId, LicenseAttributeValue *value) {
    if (attributes == nullptr || attributeId == nullptr || value == nullptr)
        return ZEB_INVALID_PARAMETER;
    // Set before the identifier is checked, so a refused identifier still leaves the value typed
    // as an integer.
    value->type = ATTR_TYPE_INTEGER;
    const int32_t id = *attributeId;
    // Reading reports a bad identifier with another code than setting, which returns
    // ZEB_INVALID_PARAMETER.
    if (!validId(id)) return ZEB_INVALID_TEMPLATE_FIELD;

    const Kind kind = kFields[id].kind;
    if (kind == Kind::Int || kind == Kind::TrialHours) {
        int32_t number = readInt(fieldAt(attributes, id));
        std::memcpy(&value->value, &number, sizeof number);
        return ZEB_SUCCESS;
    }
    value->type = ATTR_TYPE_STRING;
    if (kind == Kind::Secret) {
        if (value->index < 0 || value->index >= kSecretSlots) return ZEB_INVALID_INDEX;
        // Gives the slot as stored, including one behind the first empty slot, which formSecrets
        // would not send.
        zebCopyText(value->value.stringValue, kValueSize, attributes->secrets[value->index],
                    kSecretChars);
        return ZEB_SUCCESS;
    }
    renderText(attributes, id, value->value.stringValue, kValueSize);
    return ZEB_SUCCESS;
}

// The name belongs to the constant table and must not be freed.
const char *wZEBTemplateFieldName(int32_t attributeId) {
    return validId(attributeId) ? kFields[attributeId].name : nullptr;
}

ResultCode wZEBFormTemplateField(const LicenseAttributes *attributes, int32_t attributeId,
                                 char *name, char *text) {
    if (attributes == nullptr || name == nullptr || text == nullptr || !validId(attributeId))
        return ZEB_INVALID_PARAMETER;
    zebCopyText(name, ZEB_FIELD_NAME_SIZE, kFields[attributeId].name);
    // Secrets are the one kind whose forming can fail; the other kinds render straight into text.
    if (kFields[attributeId].kind == Kind::Secret) return formSecrets(attributes, text);
    renderText(attributes, attributeId, text, ZEB_FIELD_TEXT_SIZE);
    return ZEB_SUCCESS;
}

ResultCode wZEBParseDate(char *text, int32_t *month, int32_t *day, int32_t *year) {
    if (text == nullptr || month == nullptr || day == nullptr || year == nullptr)
        return ZEB_INVALID_PARAMETER;
    // Counting stops at 13, so an overlong text is not scanned to its end. "12/31/2030" takes 10
    // characters, which leaves two for extra separators.
    if (zebStrnlen(text, 13) > 12) return ZEB_INVALID_DATE;

    static const char kSeparators[] = "/\\";
    char *cursor = text;
    char *token = nextToken(&cursor, kSeparators);
    if (!dateToken(token, 1, 2, month)) return ZEB_INVALID_DATE;
    // The month is already stored here, so a refused date can leave the earlier parts overwritten.
    if (*month < 1 || *month > 12) return ZEB_INVALID_DATE;

    token = nextToken(&cursor, kSeparators);
    if (!dateToken(token, 1, 2, day)) return ZEB_INVALID_DATE;
    if (*day < 1 || *day > 31) return ZEB_INVALID_DATE;

    token = nextToken(&cursor, kSeparators);
    if (!dateToken(token, 4, 4, year)) return ZEB_INVALID_DATE;
    // Four digits still allow "0000", which this refuses.
    if (*year < 1) return ZEB_INVALID_DATE;

    // A fourth part is an error, while a trailing separator is not: "1/2/2030/" passes and
    // "1/2/2030/4" fails.
    if (nextToken(&cursor, kSeparators) != nullptr) return ZEB_INVALID_DATE;
    return ZEB_SUCCESS;
}

ResultCode wZEBParseLocalLockCrit(char *text, int32_t *firstMask, int32_t *secondMask,
                                  int32_t *count) {
    if (text == nullptr || firstMask == nullptr || secondMask == nullptr || count == nullptr)
        return ZEB_INVALID_PARAMETER;
    // A mask is a set of 11 bits; read as a signed int, one with the top
    // bit set would pass as negative.
    const uint32_t kMaxMask = 0x7FF;
    auto outOfRange = [&](int32_t mask) { return static_cast<uint32_t>(mask) > kMaxMask; };
    char *cursor = text;
    int32_t number = 0;

    char *token = nextToken(&cursor, ":");
    // Fewer parts are accepted: an empty text succeeds and changes nothing, and "0x3" sets the
    // first mask alone.
    if (token == nullptr) return ZEB_SUCCESS;
    if (!lockCritNumber(token, &number)) return ZEB_INVALID_LOCAL_LOCK_CRIT;
    *firstMask = number;
    if (outOfRange(*firstMask)) return ZEB_INVALID_LOCAL_LOCK_CRIT;

    token = nextToken(&cursor, ":");
    if (token == nullptr) return ZEB_SUCCESS;
    // Bits already in the first mask are taken out of the second: "0x3:0x6:2" stores 3, then 6
    // without the bits of 3, which is 4, and a count of 2.
    if (!lockCritNumber(token, &number)) return ZEB_INVALID_LOCAL_LOCK_CRIT;
    *secondMask = number & ~*firstMask;
    // Testing after the bits are removed loses nothing: the first mask is at most 0x7FF here, so
    // higher bits of the second survive the removal and are caught.
    if (outOfRange(*secondMask)) return ZEB_INVALID_LOCAL_LOCK_CRIT;

    token = nextToken(&cursor, ":");
    if (token == nullptr) return ZEB_SUCCESS;
    // The count has no range test, unlike the masks; it is kept as lockCritNumber delivers it.
    if (!lockCritNumber(token, &number)) return ZEB_INVALID_LOCAL_LOCK_CRIT;
    *count = number;
    return ZEB_SUCCESS;
}
