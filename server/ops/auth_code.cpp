// Authorization request: checks the template group (a name, 1 to 40 named
// templates, every attribute in its form) and the activation terms, stores
// them with the comment and customer reference, and answers a new code.
#include <set>

#include "lib/handshake.h"
#include "ops/ops.h"
#include "ops/requests.h"

namespace zebsrv {

namespace {

// The rule attributeValue applies to a decoded value: Int is a signed 32-bit decimal, NonNegative
// the same from 0 up, Text at most 511 bytes without a NUL. Secrets alone is read from nested
// elements instead of one text.
enum class Kind { Int, NonNegative, Text, Secrets, LockCrit, Date };

struct AttributeForm {
    const char *name;
    Kind kind;
};

// The attributes a template may carry. A name that is not in this table, compared with case, makes
// the whole group invalid.
const AttributeForm kAttributes[] = {
    {"Additive", Kind::Int}, {"LockMode", Kind::Int}, {"HoldingCrit", Kind::Int},
    {"SharingCrit", Kind::Int}, {"ClockTamperFlag", Kind::Int}, {"NumOfSrv", Kind::Int},
    {"NumOfNLClients", Kind::Int}, {"NumOfKeys", Kind::Int}, {"SoftLimit", Kind::Int},
    {"NumOfSubnet", Kind::Int}, {"ShareLimit", Kind::Int}, {"KeyLifeUnits", Kind::Int},
    {"KeyLifetime", Kind::Int}, {"KeyHoldUnit", Kind::Int}, {"KeyHoldTime", Kind::Int},
    {"SecretInfo", Kind::Secrets}, {"VendorInfo", Kind::Text}, {"LicenseType", Kind::Int},
    {"TrialDaysCount", Kind::Int}, {"NumericType", Kind::Int}, {"IsRedundant", Kind::Int},
    {"MajorityRule", Kind::Int}, {"IsCommuter", Kind::Int}, {"MaxCheckoutDays", Kind::Int},
    {"LogEncryptLevel", Kind::Int}, {"CapacityFlag", Kind::Int}, {"CapacityUnits", Kind::Int},
    {"Capacity", Kind::Int}, {"GraceFlag", Kind::Int}, {"GraceDays", Kind::Int},
    {"GraceHours", Kind::Int}, {"ODFlag", Kind::Int}, {"ODHours", Kind::Int},
    {"ODUsers", Kind::Int}, {"ODUsersIsPercent", Kind::Int}, {"LocalReqFlag", Kind::Int},
    {"LocalReqLockCrit", Kind::LockCrit}, {"StartDate", Kind::Date}, {"EndDate", Kind::Date},
    {"TrialElapsedHours", Kind::NonNegative}, {"PlainVendorInfo", Kind::Text},
};

// Returns a pointer into the static table, so it stays valid; null means the name is not listed.
const AttributeForm *formOf(const std::string &name) {
    for (const AttributeForm &f : kAttributes)
        if (name == f.name) return &f;
    return nullptr;
}

// Keeps empty parts, so the size checks of the callers count each separator: "1//2024" gives three
// parts, and decimal then refuses the empty one. Empty text gives one empty part.
std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == separator) parts.emplace_back();
        else parts.back() += c;
    }
    return parts;
}

// "month/day/year"; "0/0/0" stands for a date never set.
bool dateForm(const std::string &text) {
    std::vector<std::string> p = split(text, '/');
    int64_t m, d, y;
    if (p.size() != 3 || !decimal(p[0], 0, 12, &m) || !decimal(p[1], 0, 31, &d) ||
        !decimal(p[2], 0, 9999, &y))
        return false;
    // The ranges above let zeros through only for the sake of 0/0/0; a partial zero such as
    // 0/5/2024 is refused by the next line.
    if (m == 0 && d == 0 && y == 0) return true;
    return m >= 1 && d >= 1 && y >= 1;
}

bool lockCritForm(const std::string &text) {
    // Takes for instance "0x7ff:0x4:2": two hexadecimal numbers up to 0x7ff with their prefix,
    // then a signed 32-bit decimal.
    std::vector<std::string> p = split(text, ':');
    uint32_t first, second;
    int64_t count;
    return p.size() == 3 && hexNumber(p[0], &first) && first <= 0x7ff && hexNumber(p[1], &second) &&
           second <= 0x7ff && decimal(p[2], INT32_MIN, INT32_MAX, &count);
}

// A plain text of 1 to max bytes without control characters; for names that
// travel back in answers, also nothing that XML would escape.
bool nameForm(const std::string &text, size_t max, bool forAnswers) {
    if (text.empty() || text.size() > max) return false;
    // Read as unsigned so that bytes from 0x80 up, as in UTF-8 text, do not turn negative and fall
    // under the 0x20 test.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return false;
        if (forAnswers && (c == '<' || c == '>' || c == '&' || c == '"' || c == '\'')) return false;
    }
    return true;
}

// Decodes one attribute element and checks it against its form. The value may already be partly
// written when this returns false, so use it only after true.
bool attributeValue(const XmlNode &element, const AttributeForm &form, std::string *value) {
    if (!element.attributes.empty()) return false;
    if (form.kind == Kind::Secrets) {
        // <SecretInfo><Secrets><Secret>base64</Secret>...</Secrets></SecretInfo>
        if (element.children.size() != 1 || element.children[0].name != "Secrets") return false;
        const XmlNode &secrets = element.children[0];
        if (secrets.children.size() > 7) return false;
        // An element without any secret is accepted and leaves the value empty.
        value->clear();
        for (const XmlNode &s : secrets.children) {
            std::string secret;
            // The secrets are joined with newlines below, so a newline inside one would read as a
            // border between two. Seven secrets of 16 bytes make at most 118 bytes.
            if (s.name != "Secret" || !s.children.empty() || !base64Decode(s.text, &secret) ||
                secret.empty() || secret.size() > 16 || secret.find_first_of(std::string("\n\0", 2)) != std::string::npos)
                return false;
            if (!value->empty()) *value += '\n';
            *value += secret;
        }
        return true;
    }
    if (!element.children.empty() || !base64Decode(element.text, value)) return false;
    int64_t n = 0;
    switch (form.kind) {
    case Kind::Int: return decimal(*value, INT32_MIN, INT32_MAX, &n);
    case Kind::NonNegative: return decimal(*value, 0, INT32_MAX, &n);
    case Kind::Text: return value->size() <= 511 && value->find('\0') == std::string::npos;
    case Kind::LockCrit: return lockCritForm(*value);
    case Kind::Date: return dateForm(*value);
    case Kind::Secrets: break;
    }
    return false;
}

}  // namespace

// Returns 0 or a refusal code. The record is built in a local and moved to out at the end, so a
// refusal leaves out untouched. Broken structure or encoding is kMalformedRequest, while a group,
// terms or texts that break their rules get codes of their own.
int parseAuthCodeRequest(const std::string &body, AuthorizationRecord *out) {
    XmlNode root;
    if (!parseXml(body, &root) || root.name != "ReqAuthCode") return kMalformedRequest;
    for (const XmlNode &c : root.children) {
        static const std::set<std::string> known = {"TmplGroup", "Activation", "LogComment",
                                                    "ProtectionType", "CusRef"};
        if (!known.count(c.name)) return kMalformedRequest;
    }
    AuthorizationRecord r;
    const XmlNode *group = root.only("TmplGroup");
    if (!group || !group->text.empty() || !decodedAttribute(*group, "name", &r.groupName))
        return kMalformedRequest;
    // The group name may contain characters that XML escapes; the template names below may not.
    if (!nameForm(r.groupName, 100, false)) return kInvalidTemplateGroup;
    if (group->children.empty() || group->children.size() > 40) return kInvalidTemplateGroup;
    // Inserting a name a second time reports false, so a duplicate template invalidates the group;
    // seen does the same for attributes within one template.
    std::set<std::string> names;
    for (const XmlNode &t : group->children) {
        TemplateRecord tmpl;
        if (t.name != "Tmpl" || !t.text.empty() || !decodedAttribute(t, "name", &tmpl.name))
            return kMalformedRequest;
        if (!nameForm(tmpl.name, 50, true) || !names.insert(tmpl.name).second)
            return kInvalidTemplateGroup;
        std::set<std::string> seen;
        for (const XmlNode &a : t.children) {
            const AttributeForm *form = formOf(a.name);
            std::string value;
            if (!form || !seen.insert(a.name).second || !attributeValue(a, *form, &value))
                return kInvalidTemplateGroup;
            tmpl.attributes.emplace_back(a.name, std::move(value));
        }
        r.templates.push_back(std::move(tmpl));
    }

    const XmlNode *activation = root.only("Activation");
    std::string start, duration, count;
    if (!activation || !decodedAttribute(*activation, "StartDate", &start) ||
        !decodedAttribute(*activation, "Duration", &duration) ||
        !decodedAttribute(*activation, "Count", &count))
        return kMalformedRequest;
    std::vector<std::string> date = split(start, '/');
    int64_t month, day, year, days, allowed;
    if (date.size() != 3 || !decimal(date[0], 1, 12, &month) || !decimal(date[1], 1, 31, &day) ||
        !decimal(date[2], 1970, 2037, &year) || !decimal(duration, 1, 65535, &days) ||
        !decimal(count, 1, 65535, &allowed))
        return kInvalidActivationTerms;
    // The request gives the month first, the terms take the day first: "3/15/2025" becomes 15, 3,
    // 2025. The casts lose nothing, since decimal has bounded each number.
    r.terms = ActivationTerms{static_cast<int>(day), static_cast<int>(month), static_cast<int>(year),
                              static_cast<int>(days), static_cast<int>(allowed)};

    std::string protection;
    int64_t type = 0;
    if (!decodedChild(root, "LogComment", &r.comment) || !decodedChild(root, "ProtectionType", &protection))
        return kMalformedRequest;
    if (!decimal(protection, INT32_MIN, INT32_MAX, &type)) return kMalformedRequest;
    r.protectionType = static_cast<int>(type);
    // CusRef is optional: when it is absent, customerRef stays empty. If only returns null
    // although all finds elements of that name, the request is refused.
    if (root.only("CusRef") ? !decodedChild(root, "CusRef", &r.customerRef) : !root.all("CusRef").empty())
        return kMalformedRequest;
    if (r.comment.size() > 256 || r.customerRef.size() > 256 ||
        r.comment.find('\0') != std::string::npos || r.customerRef.find('\0') != std::string::npos)
        return kInvalidText;
    *out = std::move(r);
    return 0;
}

// The store is not touched until the whole request has passed its checks.
Answer handleAuthCode(ServerContext &ctx, const std::string &body) {
    static const char kRoot[] = "RespAuthCode";
    AuthorizationRecord record;
    if (int refusal = parseAuthCodeRequest(body, &record)) return refuse(kRoot, refusal);
    record.createdAt = ctx.clock.nowSeconds();
    // A new code; another one in the unlikely case that it is taken.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Exists is the one result that leads to another attempt; other failures are refused at
        // once. With a seed, authCode asks the store for the next counter on each call, so a retry
        // does not hash the same input again.
        Status st = ctx.ids->authCode(*ctx.store, &record.code);
        if (st.ok()) st = ctx.store->addAuthorization(record);
        if (st.ok()) {
            Answer a;
            // The code consists of capital letters, digits and dashes, so it can go into the XML
            // unescaped.
            a.body = std::string("<") + kRoot + "><ErrorCode>0</ErrorCode><AuthCode>" + record.code +
                     "</AuthCode></" + kRoot + ">";
            return a;
        }
        if (st.code != StoreCode::Exists) return refuse(kRoot, refusalFor(st));
    }
    // Reached when all five attempts ended in Exists.
    return refuse(kRoot, kInternalError);
}

}  // namespace zebsrv
