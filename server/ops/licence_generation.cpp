// Licence generation: the code exists, today lies in its activation window
// (start date plus duration in days), the lock codes satisfy its selector,
// and an activation is left; the last check and the recording of the
// activation with its licences are one store transaction, so concurrent
// requests on any number of instances never exceed the count. One licence
// per template, named after it.
#include "lib/handshake.h"
#include "ops/licence.h"
#include "ops/ops.h"
#include "ops/requests.h"

namespace zebsrv {

namespace {

// Counts bytes and accepts an empty text. The unsigned char matters: where char is signed, UTF-8
// bytes from 0x80 up would be negative and refused as control characters. Refusing line breaks
// also keeps the entries of canonicalLockCodes apart, since each ends with one.
bool plainText(const std::string &text, size_t max) {
    if (text.size() > max) return false;
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

// A template's StartDate or EndDate attribute ("m/d/y") as a day number.
bool templateDate(const TemplateRecord &t, const char *name, int64_t *days) {
    // days is written only on success, so the caller's default survives an absent attribute.
    for (const auto &[n, v] : t.attributes) {
        if (n != name) continue;
        int m = 0, d = 0, y = 0;
        if (std::sscanf(v.c_str(), "%d/%d/%d", &m, &d, &y) == 3 && m >= 1 && d >= 1 && y >= 1) {
            *days = daysFromCivil(y, m, d);
            return true;
        }
    }
    return false;
}

}  // namespace

// Fills a local request and moves it to out only when every check has passed. Structural errors
// give kMalformedRequest, while well-formed entries with unusable values give kInvalidLockCodes.
int parseLicenceGenerationRequest(const std::string &body, LicenceGenerationRequest *out) {
    XmlNode root;
    if (!parseXml(body, &root) || root.name != "ReqLicGen") return kMalformedRequest;
    LicenceGenerationRequest r;
    for (const XmlNode &c : root.children)
        if (c.name != "AuthCode" && c.name != "LockInfo" && c.name != "LogComment" && c.name != "CusRef")
            return kMalformedRequest;
    const XmlNode *info = root.only("LockInfo");
    if (!decodedChild(root, "AuthCode", &r.code) || !info || !info->attributes.empty())
        return kMalformedRequest;
    if (int refusal = readCommentAndCustomer(root, &r.comment, &r.customerRef)) return refusal;
    for (const XmlNode &c : info->children) {
        std::string text;
        if (!c.children.empty() || !base64Decode(c.text, &text)) return kMalformedRequest;
        if (c.name == "SiteLicInfo") {
            if (!c.attributes.empty() || !plainText(text, 16)) return kInvalidLockCodes;
            r.lockCodes.sites.push_back(text);
            continue;
        }
        if (c.name != "SrvLockCode" && c.name != "ClLockCode") return kMalformedRequest;
        LockCode code;
        std::string criteria;
        if (c.attributes.size() != 1 || !decodedAttribute(c, "LockCrit", &criteria))
            return kMalformedRequest;
        // A lock code has 2 to 24 bytes, and a bare "0x" is refused because no digits follow it.
        if (!hexNumber(criteria, &code.criteria) || !plainText(text, 24) || text.size() < 2 ||
            text == "0x")
            return kInvalidLockCodes;
        code.code = text;
        (c.name == "SrvLockCode" ? r.lockCodes.server : r.lockCodes.client).push_back(code);
    }
    // These limits equal the upper clamps in selectorFor, so even the largest selector can be met
    // by a request. Raising one side alone would break that.
    if (r.lockCodes.server.size() > 11 || r.lockCodes.client.size() > 7 || r.lockCodes.sites.size() > 7)
        return kInvalidLockCodes;
    *out = std::move(r);
    return 0;
}

// The checks that need no write come first, so a refused request takes no generation number.
// Licences are signed before the activation is recorded and sent only after it, so a signing
// failure uses up no activation and no unrecorded licence leaves the server.
Answer handleLicenceGeneration(ServerContext &ctx, const std::string &body) {
    static const char kRoot[] = "RespLicGen";
    LicenceGenerationRequest request;
    if (int refusal = parseLicenceGenerationRequest(body, &request)) return refuse(kRoot, refusal);
    AuthorizationRecord auth;
    Status st = ctx.store->findAuthorization(request.code, &auth);
    if (!st.ok()) return refuse(kRoot, st);

    const int64_t today = ctx.clock.today();
    const int64_t opens = daysFromCivil(auth.terms.year, auth.terms.month, auth.terms.day);
    if (today < opens) return refuse(kRoot, kWindowNotOpen);
    // The closing day is excluded: a window opening on day 100 with a duration of 30 accepts days
    // 100 to 129 and refuses 130.
    if (today >= opens + auth.terms.durationDays) return refuse(kRoot, kWindowClosed);
    // This is the selector that handleLockSelector reports for the same templates, so codes chosen
    // from that answer pass here.
    if (!satisfies(selectorFor(auth.templates), request.lockCodes))
        return refuse(kRoot, kLockCodesMissSelector);

    // One generation number; serial = generation * 100 + template position.
    int64_t generation = 0;
    // Nothing gives the number back if a later step refuses, so serials can have gaps.
    st = ctx.store->nextCounter("generation", &generation);
    if (!st.ok()) return refuse(kRoot, st);
    const std::string lockCodes = canonicalLockCodes(request.lockCodes);
    std::vector<LicenceRecord> licences;
    for (size_t i = 0; i < auth.templates.size(); ++i) {
        const TemplateRecord &t = auth.templates[i];
        LicencePayload p;
        // Generation 12 with three templates gives 1201, 1202 and 1203. Positions must stay below
        // 100, or serials would run into the next generation's; verify accepts positions up to 40.
        p.serial = generation * 100 + static_cast<int64_t>(i) + 1;
        p.code = auth.code;
        p.templateIndex = static_cast<int>(i) + 1;
        // Without a StartDate the licence is valid from today, and without an EndDate validTo is
        // 0, meaning no end.
        int64_t from = today, to = 0;
        templateDate(t, "StartDate", &from);
        p.validFrom = compactDate(from);
        p.validTo = templateDate(t, "EndDate", &to) ? compactDate(to) : 0;
        // The serial is part of the digest, so two templates with equal content still get
        // different digests.
        p.digest = licenceDigest(auth.code, p.serial, t, lockCodes);
        std::string licence = p.digest.size() == 16 ? ctx.signer->sign(p) : std::string();
        if (licence.empty()) return refuse(kRoot, kInternalError);
        licences.push_back(LicenceRecord{p.serial, t.name, std::move(licence)});
    }
    ActivationRecord activation{auth.code, ctx.clock.nowSeconds(), base64Encode(sha1(lockCodes)),
                                request.comment, request.customerRef, lockCodes};
    // The store can still refuse here, for example when another request took the last activation,
    // and the signed licences are then dropped.
    st = ctx.store->recordGeneration(activation, licences);
    if (!st.ok()) return refuse(kRoot, st);

    Answer a;
    a.body = std::string("<") + kRoot + "><ErrorCode>0</ErrorCode>";
    for (const LicenceRecord &l : licences)
        a.body += "<License TmplName=\"" + xmlEscape(l.templateName) + "\">" + l.licence + "</License>";
    a.body += std::string("</") + kRoot + ">";
    return a;
}

}  // namespace zebsrv
