// The handlers and their request parsers, fed plain request bodies: the
// forms they accept and refuse, the lock selector rule, the licence strings,
// and the answers' sizes against what the client keeps.
#include <set>

#include "ops/lock_rule.h"
#include "ops/requests.h"
#include "server/server_fixture.h"

using namespace zebsrv;

namespace {

std::string b64(const std::string &s) { return base64Encode(s); }

// The pieces of an acceptable authorization request. A test replaces one piece and keeps the rest,
// so a refusal can be traced to that change. The group, start, duration and count are Base64
// values set into attributes; templates and tail are finished markup.
struct AuthParts {
    std::string group = b64("Group1");
    std::string templates = "<Tmpl name=\"" + b64("T1") + "\"><LockMode>" + b64("1") + "</LockMode></Tmpl>";
    std::string start = b64("6/1/2030"), duration = b64("30"), count = b64("2");
    std::string tail = "<LogComment>" + b64("c") + "</LogComment><ProtectionType>" + b64("0") +
                       "</ProtectionType><CusRef>" + b64("cust") + "</CusRef>";
    // Nothing is escaped or checked here, so a piece may break the document on purpose, for
    // instance with an element that is not closed.
    std::string body() const {
        return "<ReqAuthCode><TmplGroup name=\"" + group + "\">" + templates + "</TmplGroup><Activation StartDate=\"" +
               start + "\" Duration=\"" + duration + "\" Count=\"" + count + "\"></Activation>" + tail +
               "</ReqAuthCode>";
    }
};

// The name is encoded here, but the attributes must already be markup, as attr returns it.
std::string tmpl(const std::string &name, const std::string &attributes = "") {
    return "<Tmpl name=\"" + b64(name) + "\">" + attributes + "</Tmpl>";
}

// The element name goes in as plain text and only the value is encoded.
std::string attr(const std::string &name, const std::string &value) {
    return "<" + name + ">" + b64(value) + "</" + name + ">";
}

TEST(AuthCodeRequest, AcceptsEveryAttributeFormAndRefusesTheWrongOnes) {
    AuthParts ok;
    // Several values sit on the last accepted step: vendor info of 511 characters, criteria up to
    // 0x7ff and a secret of 16 characters. The table below refuses 512, 0x800 and 17. A negative
    // server count and an end date of 0/0/0 are accepted too.
    ok.templates = tmpl("T1", attr("LockMode", "3") + attr("NumOfSrv", "-2") + attr("VendorInfo", std::string(511, 'v')) +
                                  attr("LocalReqLockCrit", "0x7ff:0x0:2") + attr("StartDate", "12/31/2030") +
                                  attr("EndDate", "0/0/0") + attr("TrialElapsedHours", "0") +
                                  "<SecretInfo><Secrets><Secret>" + b64("s1") + "</Secret><Secret>" +
                                  b64(std::string(16, 's')) + "</Secret></Secrets></SecretInfo>") +
                   tmpl("T2");
    AuthorizationRecord r;
    ASSERT_EQ(parseAuthCodeRequest(ok.body(), &r), 0);
    EXPECT_EQ(r.groupName, "Group1");
    ASSERT_EQ(r.templates.size(), 2u);
    // Seven simple elements and SecretInfo, which counts as one attribute however many secrets it
    // holds.
    EXPECT_EQ(r.templates[0].attributes.size(), 8u);
    // The secrets are joined with a line feed into a single value, and attributes keep the order
    // of the request, so SecretInfo is last.
    EXPECT_EQ(r.templates[0].attributes.back(), (std::pair<std::string, std::string>{"SecretInfo", "s1\n" + std::string(16, 's')}));
    EXPECT_EQ(r.terms.month, 6);
    EXPECT_EQ(r.terms.day, 1);
    EXPECT_EQ(r.terms.year, 2030);
    EXPECT_EQ(r.customerRef, "cust");

    // The change is applied to a fresh AuthParts, so cases do not build on one another.
    struct Case {
        const char *what;
        std::function<void(AuthParts &)> change;
        int refusal;
    } cases[] = {
        {"no templates", [](AuthParts &p) { p.templates = ""; }, kInvalidTemplateGroup},
        {"41 templates",
         [](AuthParts &p) {
             p.templates.clear();
             // T0 to T40 are different names, so the number of templates is refused and not a
             // repeated name.
             for (int i = 0; i < 41; ++i) p.templates += tmpl("T" + std::to_string(i));
         },
         kInvalidTemplateGroup},
        {"empty group name", [](AuthParts &p) { p.group = ""; }, kInvalidTemplateGroup},
        {"template name of 51", [](AuthParts &p) { p.templates = tmpl(std::string(51, 'n')); }, kInvalidTemplateGroup},
        {"template name with &", [](AuthParts &p) { p.templates = tmpl("a&b"); }, kInvalidTemplateGroup},
        {"two templates of one name", [](AuthParts &p) { p.templates = tmpl("A") + tmpl("A"); }, kInvalidTemplateGroup},
        {"unknown attribute", [](AuthParts &p) { p.templates = tmpl("A", attr("Colour", "1")); }, kInvalidTemplateGroup},
        {"attribute twice",
         [](AuthParts &p) { p.templates = tmpl("A", attr("LockMode", "1") + attr("LockMode", "2")); },
         kInvalidTemplateGroup},
        {"int not a number", [](AuthParts &p) { p.templates = tmpl("A", attr("NumOfKeys", "7x")); }, kInvalidTemplateGroup},
        {"int too large", [](AuthParts &p) { p.templates = tmpl("A", attr("NumOfKeys", "2147483648")); }, kInvalidTemplateGroup},
        {"negative trial hours", [](AuthParts &p) { p.templates = tmpl("A", attr("TrialElapsedHours", "-1")); }, kInvalidTemplateGroup},
        {"vendor info of 512", [](AuthParts &p) { p.templates = tmpl("A", attr("VendorInfo", std::string(512, 'v'))); }, kInvalidTemplateGroup},
        {"bad date", [](AuthParts &p) { p.templates = tmpl("A", attr("StartDate", "13/1/2030")); }, kInvalidTemplateGroup},
        {"bad lock criteria", [](AuthParts &p) { p.templates = tmpl("A", attr("LocalReqLockCrit", "0x800:0x0:1")); }, kInvalidTemplateGroup},
        {"secret of 17",
         [](AuthParts &p) {
             // One character over the limit, inside otherwise correct markup.
             p.templates = tmpl("A", "<SecretInfo><Secrets><Secret>" + b64(std::string(17, 's')) + "</Secret></Secrets></SecretInfo>");
         },
         kInvalidTemplateGroup},
        {"month 13", [](AuthParts &p) { p.start = b64("13/1/2030"); }, kInvalidActivationTerms},
        {"year 2038", [](AuthParts &p) { p.start = b64("1/1/2038"); }, kInvalidActivationTerms},
        {"duration 0", [](AuthParts &p) { p.duration = b64("0"); }, kInvalidActivationTerms},
        {"count 65536", [](AuthParts &p) { p.count = b64("65536"); }, kInvalidActivationTerms},
        {"comment of 257",
         [](AuthParts &p) {
             // ProtectionType stays in the tail, since leaving it out is a different refusal,
             // kMalformedRequest.
             p.tail = "<LogComment>" + b64(std::string(257, 'c')) + "</LogComment><ProtectionType>" + b64("0") + "</ProtectionType>";
         },
         kInvalidText},
        {"no protection type", [](AuthParts &p) { p.tail = "<LogComment></LogComment>"; }, kMalformedRequest},
        {"group name not base64", [](AuthParts &p) { p.group = "@@"; }, kMalformedRequest},
        {"not XML", [](AuthParts &p) { p.tail = "<LogComment>"; }, kMalformedRequest},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AuthParts p;
        c.change(p);
        // The code tells the kinds of fault apart: a bad group, template or attribute; bad
        // activation terms; a text that is too long; and a request whose structure, Base64 or XML
        // cannot be read. Only the code is checked, because r still holds what earlier calls put
        // there.
        EXPECT_EQ(parseAuthCodeRequest(p.body(), &r), c.refusal);
    }
    EXPECT_EQ(parseAuthCodeRequest("<!DOCTYPE x [<!ENTITY a \"aaaa\">]><ReqAuthCode/>", &r), kMalformedRequest)
        << "no document type, so no entity expansion";
}

TEST(LicenceGenerationRequest, ReadsLockCodesAndRefusesBadOnes) {
    // Wraps the given lock elements in a request that is otherwise complete, so a refusal is due
    // to them.
    auto body = [](const std::string &locks) {
        return "<ReqLicGen><AuthCode>" + b64("CODE") + "</AuthCode><LockInfo>" + locks +
               "</LockInfo><LogComment></LogComment></ReqLicGen>";
    };
    // The criteria travel in an attribute and the code as the element's text, both encoded.
    auto lock = [](const char *element, const std::string &crit, const std::string &code) {
        return std::string("<") + element + " LockCrit=\"" + b64(crit) + "\">" + b64(code) + "</" + element + ">";
    };
    LicenceGenerationRequest r;
    ASSERT_EQ(parseLicenceGenerationRequest(body(lock("SrvLockCode", "0x1f", "0x1234") + lock("ClLockCode", "0x4", "*ABC") +
                                                 "<SiteLicInfo>" + b64("10.0.0.0") + "</SiteLicInfo>"),
                                            &r),
              0);
    EXPECT_EQ(r.code, "CODE");
    ASSERT_EQ(r.lockCodes.server.size(), 1u);
    // The criteria become a number, 0x1f or 31, while the lock code stays text just as it was
    // sent, its 0x or * prefix included.
    EXPECT_EQ(r.lockCodes.server[0].criteria, 0x1fu);
    EXPECT_EQ(r.lockCodes.server[0].code, "0x1234");
    ASSERT_EQ(r.lockCodes.client.size(), 1u);
    EXPECT_EQ(r.lockCodes.client[0].code, "*ABC");
    EXPECT_EQ(r.lockCodes.sites, std::vector<std::string>{"10.0.0.0"});

    std::string twelve;
    // Twelve good codes, so it is their number that is refused. The lock rule below asks for at
    // most 11 servers, even when a template says 99.
    for (int i = 0; i < 12; ++i) twelve += lock("SrvLockCode", "0x1", "0x1");
    EXPECT_EQ(parseLicenceGenerationRequest(body(twelve), &r), kInvalidLockCodes);
    // The next three break one part each: criteria without 0x, a code with no digits after 0x, and
    // a code of 25 characters.
    EXPECT_EQ(parseLicenceGenerationRequest(body(lock("SrvLockCode", "1f", "0x1")), &r), kInvalidLockCodes);
    EXPECT_EQ(parseLicenceGenerationRequest(body(lock("SrvLockCode", "0x1", "0x")), &r), kInvalidLockCodes);
    EXPECT_EQ(parseLicenceGenerationRequest(body(lock("SrvLockCode", "0x1", std::string(25, 'a'))), &r), kInvalidLockCodes);
    // An unknown element or a missing AuthCode is a fault of the request's form, so it gives
    // another code than a bad lock value does.
    EXPECT_EQ(parseLicenceGenerationRequest(body("<Other/>"), &r), kMalformedRequest);
    EXPECT_EQ(parseLicenceGenerationRequest("<ReqLicGen><LockInfo/></ReqLicGen>", &r), kMalformedRequest);
}

TEST(LockRule, DerivesAMinimumThatMoreSatisfies) {
    // A template without attributes asks for no locks and must not weaken what the others in the
    // same group ask for.
    TemplateRecord none{"N", {}};
    // LocalReqLockCrit reads as required bits, floating bits and the least number of floating
    // bits: both bits of 0x3, and one of the two in 0xc.
    TemplateRecord server{"S", {{"LockMode", "1"}, {"NumOfSrv", "2"}, {"LocalReqLockCrit", "0x3:0xc:1"}}};
    TemplateRecord client{"C", {{"LockMode", "2"}, {"NumOfNLClients", "0"}, {"NumOfSubnet", "2"}}};
    // The selector combines the templates, so one set of lock codes has to serve the whole group.
    // The server part comes from S here, the client part and the subnets from C.
    LockSelector s = selectorFor({none, server, client});
    EXPECT_EQ(s.server.count, 2);
    EXPECT_EQ(s.server.reqd, 0x3u);
    EXPECT_EQ(s.server.floating, 0xcu);
    EXPECT_EQ(s.server.min, 1u);
    // A client count of 0 is raised to 1, because LockMode 2 asks for a client lock in any case.
    EXPECT_EQ(s.client.count, 1);
    EXPECT_EQ(s.client.reqd, 0x1u) << "the default criteria";
    EXPECT_EQ(s.subnets, 2);
    EXPECT_EQ(selectorFor({none}).server.count, 0);
    // 99 servers are cut to 11, so a template cannot ask for more than that.
    EXPECT_EQ(selectorFor({TemplateRecord{"X", {{"LockMode", "1"}, {"NumOfSrv", "99"}}}}).server.count, 11);
    // The floating mask 0x1 has a single bit, so a minimum of 5 could not be met and is lowered to
    // 1.
    EXPECT_EQ(selectorFor({TemplateRecord{"X", {{"LockMode", "1"}, {"LocalReqLockCrit", "0x0:0x1:5"}}}}).server.min, 1u)
        << "Min never exceeds the floating bits";

    // 0x7 is 0x3 with 0x4, and 0xb is 0x3 with 0x8. Both servers have the required bits and one
    // floating bit, though not the same one.
    LockCodes enough{{{0x7, "0x1"}, {0xb, "0x2"}}, {{0x1, "0x3"}}, {"a", "b"}};
    EXPECT_TRUE(satisfies(s, enough));
    LockCodes more = enough;
    // Extra codes and extra bits do no harm: the selector is a lower limit, not an exact match.
    more.server.push_back({0xff, "0x4"});
    more.sites.push_back("c");
    EXPECT_TRUE(satisfies(s, more));
    LockCodes fewServers = enough;
    fewServers.server.pop_back();
    EXPECT_FALSE(satisfies(s, fewServers));
    LockCodes noFloat = enough;
    // 0x3 still has the required bits but none of 0xc, so the second server falls short of the
    // minimum of one floating bit.
    noFloat.server[1].criteria = 0x3;
    EXPECT_FALSE(satisfies(s, noFloat));
    LockCodes fewSites = enough;
    // One site is left where NumOfSubnet asks for two.
    fewSites.sites.pop_back();
    EXPECT_FALSE(satisfies(s, fewSites));
}

class Licences : public ServerFixture {};

TEST_F(Licences, AreCompactSignedAndRefusedWhenChanged) {
    LicencePayload p;
    // The serial needs more than 32 bits, and the index is that of the last of forty templates.
    // Such long values make the size check below mean something.
    p.serial = 9999999999;
    p.code = "ABCDE-FGHIJ-KLMNO-PQRST-UVWXY";
    p.templateIndex = 40;
    p.validFrom = 20300615;
    p.validTo = 99991231;
    // The digest binds a licence to its code, serial, template and lock codes. The payload carries
    // just the digest, so verifying what it covers needs the stored data.
    p.digest = licenceDigest(p.code, p.serial, TemplateRecord{"T", {{"a", "b"}}}, "S0x1=0x2\n");
    const std::string licence = signer_->sign(p);
    ASSERT_FALSE(licence.empty());
    EXPECT_LE(licence.size(), 175u);
    // With no markup characters, quotes or white space, a licence can stand in an XML answer
    // without escaping and be cut out again by searching for the tags.
    EXPECT_EQ(licence.find_first_of("<>&\"'\r\n "), std::string::npos);
    LicencePayload back;
    ASSERT_TRUE(signer_->verify(licence, &back));
    EXPECT_EQ(back.serial, p.serial);
    EXPECT_EQ(back.code, p.code);
    EXPECT_EQ(back.templateIndex, 40);
    EXPECT_EQ(back.digest, p.digest);

    for (size_t i = 0; i < licence.size(); ++i) {
        std::string changed = licence;
        // An 'A' becomes 'B' so that the text really changes at that position too.
        changed[i] = changed[i] == 'A' ? 'B' : 'A';
        EXPECT_FALSE(signer_->verify(changed, &back)) << "position " << i;
    }
    // A longer or shorter text must fail as well: the licence has to be matched in full, not just
    // as far as it can be read.
    EXPECT_FALSE(signer_->verify(licence + "A", &back));
    EXPECT_FALSE(signer_->verify(licence.substr(0, licence.size() - 1), &back));
    std::string error;
    // A signer with a new key refuses a licence that is whole and unchanged, so acceptance depends
    // on the key and not on the form alone.
    auto other = LicenceSigner::fromPem(LicenceSigner::newKeyPem(), &error);
    ASSERT_TRUE(other) << error;
    EXPECT_FALSE(other->verify(licence, &back)) << "another key";
    // Just the lock code text differs, 0x3 for 0x2, and that is enough to change the digest.
    EXPECT_NE(licenceDigest(p.code, p.serial, TemplateRecord{"T", {{"a", "b"}}}, "S0x1=0x3\n"), p.digest);
}

class Handlers : public ServerFixture {};

// The store keeps all that a licence's digest covers: from the
// authorization's templates and the activation's lock codes, the digest of
// every licence made is found again.
TEST_F(Handlers, TheStoreKeepsWhatEachLicenceDigestCovers) {
    AuthParts parts;
    // Two templates, so that two licences are made and both index values, 1 and 2, are looked up.
    parts.templates = tmpl("T1", attr("LockMode", "3") + attr("NumOfKeys", "5")) + tmpl("T2", attr("LockMode", "1"));
    Answer made = handleAuthCode(ctx_, parts.body());
    ASSERT_EQ(made.errorCode, 0) << made.body;
    // The tag <AuthCode> has 10 characters and a code 29: five groups of five and four hyphens.
    // The answer gives the code as plain text, so it must be encoded before it goes into the next
    // request.
    const std::string code = made.body.substr(made.body.find("<AuthCode>") + 10, 29);
    auto lock = [](const char *element, const std::string &crit, const std::string &text) {
        return std::string("<") + element + " LockCrit=\"" + b64(crit) + "\">" + b64(text) + "</" + element + ">";
    };
    // Server, client and site locks are all sent, because the digest covers the kept text of the
    // three together.
    Answer lic = handleLicenceGeneration(
        ctx_, "<ReqLicGen><AuthCode>" + b64(code) + "</AuthCode><LockInfo>" + lock("SrvLockCode", "0x7", "0x1a2b") +
                  lock("ClLockCode", "0x1", "*Client One") + "<SiteLicInfo>" + b64("10.1.0.0") +
                  "</SiteLicInfo></LockInfo><LogComment>" + b64("for the lab") + "</LogComment><CusRef>" +
                  b64("cust") + "</CusRef></ReqLicGen>");
    ASSERT_EQ(lic.errorCode, 0) << lic.body;

    AuthorizationRecord auth;
    // From here on the store is read afresh, so what is compared is what was written and not what
    // the handlers held in memory.
    ASSERT_TRUE(store_->findAuthorization(code, &auth).ok());
    std::vector<ActivationRecord> kept;
    ASSERT_TRUE(store_->activations(code, &kept).ok());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].comment, "for the lab");
    EXPECT_EQ(kept[0].customerRef, "cust");
    EXPECT_NE(kept[0].lockCodes.find("*Client One"), std::string::npos) << kept[0].lockCodes;
    EXPECT_NE(kept[0].lockCodes.find("10.1.0.0"), std::string::npos) << kept[0].lockCodes;
    size_t found = 0;
    // Finds the end of an opening tag that has an attribute and takes the text up to the closing
    // tag. Since a licence contains no quotes or angle brackets, the search cannot stop inside
    // one.
    for (size_t at = 0; (at = lic.body.find("\">", at)) != std::string::npos; ++found) {
        at += 2;
        const std::string licence = lic.body.substr(at, lic.body.find("</License>", at) - at);
        LicencePayload p;
        ASSERT_TRUE(signer_->verify(licence, &p)) << licence;
        // The index counts from 1, so licence 1 belongs to templates[0]. The range is asserted
        // first because the index is used on the vector just below.
        ASSERT_GE(p.templateIndex, 1);
        ASSERT_LE(static_cast<size_t>(p.templateIndex), auth.templates.size());
        // The serial is taken from the licence itself; the template and the lock codes come from
        // the store. If the store changed the order of attributes or the lock text, the digests
        // would no longer agree.
        EXPECT_EQ(licenceDigest(code, p.serial, auth.templates[static_cast<size_t>(p.templateIndex - 1)],
                                kept[0].lockCodes),
                  p.digest)
            << licence;
    }
    // Without this count the loop would pass even if it found no licence.
    EXPECT_EQ(found, 2u);
}

TEST_F(Handlers, AnswersStayWithinWhatTheClientKeeps) {
    // Twenty codes in a list answer: within 1420 characters.
    AuthParts a;
    // More codes than one list answer is asked for, so that the limit on the answer has an effect.
    for (int i = 0; i < 25; ++i) ASSERT_EQ(handleAuthCode(ctx_, a.body()).errorCode, 0);
    // The customer reference must be the one AuthParts puts in its tail, and AuthCodeTotal here is
    // how many codes are wanted.
    Answer list = handleAuthCodeList(ctx_, "<ReqAuthorizationList><GetFlag>" + b64("1") + "</GetFlag><AuthorizationIndex>" +
                                                b64("0") + "</AuthorizationIndex><CusRef>" + b64("cust") +
                                                "</CusRef><AuthCodeTotal>" + b64("20") + "</AuthCodeTotal></ReqAuthorizationList>");
    ASSERT_EQ(list.errorCode, 0);
    EXPECT_LE(list.body.size(), 1420u);
    size_t codes = 0;
    // Moving on by one character is enough for the next search to miss the tag just found.
    for (size_t at = 0; (at = list.body.find("<AuthCode>", at)) != std::string::npos; ++at) ++codes;
    EXPECT_EQ(codes, 20u);
    // In the answer the same element means something else: the 25 codes that exist, not the 20
    // returned. It is also plain text there, not Base64.
    EXPECT_NE(list.body.find("<AuthCodeTotal>25</AuthCodeTotal>"), std::string::npos);

    // Forty templates of 50-character names: forty licences within 10960.
    AuthParts big;
    big.templates.clear();
    // Two digits from 10 to 49 and 48 letters make different names of exactly 50 characters, the
    // longest accepted, in the largest accepted number of templates.
    for (int i = 0; i < 40; ++i) big.templates += tmpl(std::to_string(10 + i) + std::string(48, 'n'));
    Answer code = handleAuthCode(ctx_, big.body());
    ASSERT_EQ(code.errorCode, 0);
    const std::string value = code.body.substr(code.body.find("<AuthCode>") + 10, 29);
    // Empty lock information is enough here, because templates without a LockMode ask for no
    // locks.
    Answer lic = handleLicenceGeneration(ctx_, "<ReqLicGen><AuthCode>" + b64(value) +
                                                   "</AuthCode><LockInfo></LockInfo><LogComment></LogComment></ReqLicGen>");
    ASSERT_EQ(lic.errorCode, 0) << lic.body;
    // That leaves 274 characters for a licence with its tags, on average, and that is why the
    // licence text itself has to stay short.
    EXPECT_LE(lic.body.size(), 10960u);
    size_t licences = 0;
    // The space after the name restricts the match to opening tags that carry an attribute, so
    // closing tags are not counted.
    for (size_t at = 0; (at = lic.body.find("<License ", at)) != std::string::npos; ++at) ++licences;
    EXPECT_EQ(licences, 40u);
    // The opening's refusal message decodes within 512 bytes; every refusal
    // message does.
    for (int c = 20001; c <= 20099; ++c) EXPECT_LE(std::string(refusalMessage(c)).size(), 512u);
}

}  // namespace

namespace {

// A code's window opens on its start date and lasts its duration in days:
// the first and the last day are inside, the days around them are not. A
// start day beyond its month's end runs on into the next month.
TEST_F(Handlers, TheActivationWindowRunsFromTheStartDateForItsDuration) {
    // An expected value of 0 means that the licences are made. A start of 6/1 with 30 days has
    // 6/30 as its last day. 2/30/2030 runs on to 2 March, as February has 28 days that year. The
    // window from 12/31/2037 may reach into 2038, although a start date in 2038 is refused by the
    // parser.
    struct Case {
        const char *start, *duration;
        int year, month, day;  // today
        int expected;
    } cases[] = {
        {"6/1/2030", "30", 2030, 5, 31, kWindowNotOpen},
        {"6/1/2030", "30", 2030, 6, 1, 0},
        {"6/1/2030", "30", 2030, 6, 30, 0},
        {"6/1/2030", "30", 2030, 7, 1, kWindowClosed},
        {"2/30/2030", "1", 2030, 3, 1, kWindowNotOpen},
        {"2/30/2030", "1", 2030, 3, 2, 0},
        {"2/30/2030", "1", 2030, 3, 3, kWindowClosed},
        {"12/31/2037", "2", 2038, 1, 1, 0},
        {"12/31/2037", "2", 2038, 1, 2, kWindowClosed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.start) + " for " + c.duration + " days, today " + std::to_string(c.year) + "-" +
                     std::to_string(c.month) + "-" + std::to_string(c.day));
        AuthParts parts;
        parts.templates = tmpl("T1");
        parts.start = b64(c.start);
        parts.duration = b64(c.duration);
        Answer made = handleAuthCode(ctx_, parts.body());
        ASSERT_EQ(made.errorCode, 0) << made.body;
        const std::string code = made.body.substr(made.body.find("<AuthCode>") + 10, 29);
        // The day is set after the code is made and stays for the next case, whose code is then
        // made on an unrelated day. That works because the window is tested when licences are
        // generated, not when the code is.
        ctx_.clock.fixedDay = daysFromCivil(c.year, c.month, c.day);
        Answer lic = handleLicenceGeneration(ctx_, "<ReqLicGen><AuthCode>" + b64(code) +
                                                       "</AuthCode><LockInfo></LockInfo><LogComment></LogComment>"
                                                       "</ReqLicGen>");
        EXPECT_EQ(lic.errorCode, c.expected) << lic.body;
        // Starts at -1, so a count that was not filled in cannot pass for 0.
        int64_t activations = -1;
        ASSERT_TRUE(store_->activationCount(code, &activations).ok());
        // An accepted request adds exactly one activation. A refusal must leave none, or it would
        // count against the activations the code allows.
        EXPECT_EQ(activations, c.expected == 0 ? 1 : 0) << "a refusal records nothing";
    }
}

// The real store, with every call failing as told (the database locked
// beyond the busy time-out, or its connection lost).
class FailingStore final : public Store {
public:
    explicit FailingStore(StoreCode code) : code_(code) {}
    // The text is the same for the three codes, so the refusal a handler chooses can depend only
    // on the code.
    Status fail() const { return Status{code_, "database is locked"}; }
    // This has no Status to fail with, so it reports the expected version.
    int schemaVersion() override { return kSchemaVersion; }
    // The calls from here on fail without touching their output arguments, so a handler that went
    // on regardless would work with its own starting values.
    Status addUser(const UserRecord &) override { return fail(); }
    Status findUser(const std::string &, UserRecord *) override { return fail(); }
    Status removeUser(const std::string &) override { return fail(); }
    Status listUsers(std::vector<UserRecord> *) override { return fail(); }
    Status lockedUntil(const std::string &, int64_t, int64_t *) override { return fail(); }
    Status recordFailedProof(const std::string &, int64_t, const LockoutPolicy &, int64_t *) override { return fail(); }
    Status recordGoodProof(const std::string &) override { return fail(); }
    Status signingKey(const std::string &, std::string *) override { return fail(); }
    Status nextCounter(const std::string &, int64_t *) override { return fail(); }
    Status addAuthorization(const AuthorizationRecord &) override { return fail(); }
    Status findAuthorization(const std::string &, AuthorizationRecord *) override { return fail(); }
    Status listAuthorizations(const std::string &, int, int, std::vector<std::string> *, int64_t *) override {
        return fail();
    }
    Status recordGeneration(const ActivationRecord &, const std::vector<LicenceRecord> &) override { return fail(); }
    Status licenceCounts(const std::string &, int64_t *, int64_t *) override { return fail(); }
    Status activationCount(const std::string &, int64_t *) override { return fail(); }
    Status activations(const std::string &, std::vector<ActivationRecord> *) override { return fail(); }

private:
    StoreCode code_;
};

TEST_F(Handlers, AFailingStoreIsARefusalWithItsReasonInTheLog) {
    // Busy, unavailable and failed get refusals of their own, so that a client can tell them
    // apart.
    for (auto [code, refusal] : {std::pair{StoreCode::Busy, 20090}, std::pair{StoreCode::Unavailable, 20091},
                                 std::pair{StoreCode::Failed, 20099}}) {
        FailingStore failing(code);
        // A copy, so that the fixture keeps its working store. The context holds just a pointer,
        // so failing has to outlive it, as it does by being declared first.
        ServerContext ctx = ctx_;
        ctx.store = &failing;
        Answer a = handleActivationCount(ctx, "<ReqActivation><AuthCode>" + b64("X") + "</AuthCode></ReqActivation>");
        EXPECT_EQ(a.errorCode, refusal);
        // The note carries the store's own text behind a prefix, while the error code stays the
        // general one for that kind of failure.
        EXPECT_EQ(a.note, "store: database is locked");
        // The default parts make a request that the parser accepts, so this refusal has to come
        // from the store.
        EXPECT_EQ(handleAuthCode(ctx, AuthParts().body()).errorCode, refusal);
        // Opening a session answers through an OpenResult, so the flag is checked as well as the
        // code: a store that cannot be read must not let a user in.
        OpenResult open = handleOpenSession(ctx, "<ReqOpenSession><UserID>" + b64("alice") + "</UserID><AuthnType>" +
                                                     b64("basic") + "</AuthnType><Salt1>S</Salt1><Hash>H</Hash><ClientIPAddr>" +
                                                     b64("1") + "</ClientIPAddr><SysUserName>" + b64("u") +
                                                     "</SysUserName></ReqOpenSession>",
                                            "salt");
        EXPECT_FALSE(open.accepted);
        EXPECT_EQ(open.answer.errorCode, refusal);
    }
}

}  // namespace
