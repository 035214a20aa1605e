// Licence generation: the request former and the response parser driven
// with plain records and strings, and the operation against a listed
// session (argument checks, preparation of the lock codes, results).
#include "ops/license_generation.h"

#include <gtest/gtest.h>

#include "platform/codepage.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.h"
#include "ops/license/listed_session.h"
#include "platform/alloc.h"
#include "support/alloc_failures.h"
#include "support/messages.h"

namespace {

// The variable exists for its initialiser: AddGlobalTestEnvironment has to be called before
// RUN_ALL_TESTS, and a namespace-scope object does that during static initialisation. googletest
// takes ownership of the environment, so nothing here may delete it.
const auto *const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new lic::Environment("ops_licgen"));

using lic::base64;

using zebtest::messageOf;

// Records on the heap at their exact size, so that the sanitizer sees any
// read beyond them.
std::unique_ptr<LockInfo> numericInfo() {
    // The counts start at zero, so a test fills in just the entries it needs. The size field has
    // to agree with the size argument passed beside the record: the operation refuses a record
    // marked 640 that is passed with size 280.
    auto info = std::make_unique<LockInfo>();
    std::memset(info.get(), 0, sizeof *info);
    info->size = ZEB_LOCK_INFO_NUMERIC_SIZE;
    return info;
}

std::unique_ptr<LockInfoText> textInfo() {
    auto info = std::make_unique<LockInfoText>();
    std::memset(info.get(), 0, sizeof *info);
    info->size = ZEB_LOCK_INFO_TEXT_SIZE;
    return info;
}

// Clearing the field first removes what an earlier call left behind. A text as long as the field
// or longer fills it to the last byte and leaves no terminator: 24 characters in a 24-byte lock
// code field, for example. Some cases need exactly that, so do not reserve a byte for a NUL here.
void setText(char *field, size_t width, const std::string &text) {
    std::memset(field, 0, width);
    std::memcpy(field, text.data(), std::min(text.size(), width));
}

// The length is stored as given and is not derived from the bytes, so a case can state a length
// shorter than its data ("cust-9" with 3) or one outside the permitted range. Bytes beyond the
// data field are dropped.
CustomerReference reference(const std::string &bytes, int32_t length) {
    CustomerReference r;
    std::memset(&r, 0, sizeof r);
    std::memcpy(r.data, bytes.data(), std::min(bytes.size(), sizeof r.data));
    r.length = length;
    return r;
}

// The record of the first numeric vector.
std::unique_ptr<LockInfo> vectorNumericInfo() {
    // These values must stay in step with the stored vector "ReqLicGen, numeric layout", which
    // also assumes the code AUTH-123, the comment "first order" and the reference "cust-9".
    // Changing one of them here breaks the tests that compare a whole body with that vector,
    // including those that run the operation.
    auto info = numericInfo();
    info->serverLockCount = 1;
    info->serverLocks[0] = LockCode{4, 0x1F};
    info->clientLockCount = 1;
    info->clientLocks[0] = LockCode{0x10, 0xdeadbeef};
    info->siteLicenseCount = 1;
    setText(info->siteLicenses[0], sizeof info->siteLicenses[0], "site-1");
    return info;
}

struct Formed {
    ResultCode rc;
    std::string body;
};

// The default output size of 2049 is one more than the writer size of 2048, so the caller's buffer
// is not what limits the body unless a test passes a smaller size.
Formed form(const char *authCode, const void *info, int32_t size, const char *comment,
            const CustomerReference *ref, int outSize = 2049) {
    // The fill of 'X' makes a refusal visible. An empty body after a failed call means that the
    // former itself put a terminator at the start; had it left the buffer alone, the body would
    // read as a run of X.
    std::string out(static_cast<size_t>(outSize), 'X');
    ResultCode rc = wZEBFormLicenseGenReqData(authCode, info, size, comment, out.data(),
                                              outSize, ref);
    return Formed{rc, std::string(out.c_str())};
}

// Content of the first element name in an XML text.
std::string inner(const std::string &xml, const std::string &open, const std::string &name) {
    // The parameter open is the complete start tag with its attributes, while name serves for the
    // end tag alone. A test can therefore select an element by its attribute value, and a wrong
    // attribute shows up as a missing element.
    size_t start = xml.find(open);
    // The marker keeps an absent element apart from an empty one, which gives "". It cannot be
    // mistaken for content either, since base64 has no angle brackets.
    if (start == std::string::npos) return "<missing>";
    start += open.size();
    size_t end = xml.find("</" + name + ">", start);
    return end == std::string::npos ? "<missing>" : xml.substr(start, end - start);
}

// ---- request former -------------------------------------------------------------

TEST(FormLicenseGen, NumericLayoutMatchesTheVector) {
    auto info = vectorNumericInfo();
    CustomerReference ref = reference("cust-9", 6);
    Formed f = form("AUTH-123", info.get(), 280, "first order", &ref);
    ASSERT_EQ(f.rc, ZEB_SUCCESS);
    EXPECT_EQ(f.body, lic::vectorBody("ReqLicGen, numeric layout"));
}

TEST(FormLicenseGen, NoLockCodesGiveAnEmptyLockInfo) {
    const std::string expected = lic::vectorBody("ReqLicGen with no lock codes");
    auto numeric = numericInfo();
    // The null comment here and the empty comment in the second call are held against the same
    // expected body, so the two must be written alike.
    Formed f = form("A", numeric.get(), 280, nullptr, nullptr);
    ASSERT_EQ(f.rc, ZEB_SUCCESS);
    EXPECT_EQ(f.body, expected);
    // A count of 0 or less means none, in either layout.
    auto text = textInfo();
    text->serverLockCount = -1;
    text->clientLockCount = -7;
    text->siteLicenseCount = INT32_MIN;
    f = form("A", text.get(), 640, "", nullptr);
    ASSERT_EQ(f.rc, ZEB_SUCCESS);
    EXPECT_EQ(f.body, expected);
}

TEST(FormLicenseGen, NumbersAreLowerCaseHexWithoutLeadingZeros) {
    // The criteria are signed in the record but printed by their 32-bit pattern: -1 becomes
    // 0xffffffff, not a negative number. Zero keeps one digit, giving 0x0.
    struct Case {
        int32_t criteria;
        uint32_t code;
        const char *criteriaText, *codeText;
    } cases[] = {
        {0, 0, "0x0", "0x0"},
        {4, 0x1F, "0x4", "0x1f"},
        {0x00A0, 0x000ABCDE, "0xa0", "0xabcde"},
        {-1, 0xFFFFFFFFu, "0xffffffff", "0xffffffff"},
    };
    for (const Case &c : cases) {
        auto info = numericInfo();
        info->clientLockCount = 1;
        info->clientLocks[0] = LockCode{c.criteria, c.code};
        Formed f = form("A", info.get(), 280, nullptr, nullptr);
        ASSERT_EQ(f.rc, ZEB_SUCCESS);
        // The element is looked up by the base64 of its criteria text, so this one comparison
        // covers both numbers: wrong criteria give "<missing>" in place of the code.
        EXPECT_EQ(inner(f.body, "<ClLockCode LockCrit=\"" + base64(c.criteriaText) + "\">", "ClLockCode"),
                  base64(c.codeText))
            << c.codeText;
    }
}

// The former takes a prepared text record; it still reads no more than 20
// characters of a lock code text, and 17 of a site entry.
TEST(FormLicenseGen, TextFieldsAreReadWithinTheirWidths) {
    // Two different widths meet here. The lock code field has 24 bytes of which 20 are read, while
    // a site entry is read over its full 17 bytes.
    auto info = textInfo();
    info->serverLockCount = 2;
    info->serverLocks[0].lockCriteria = 1;
    setText(info->serverLocks[0].lockCode, 24, "*1ABC");
    info->serverLocks[1].lockCriteria = 2;
    std::memset(info->serverLocks[1].lockCode, 'Q', 24);  // no terminator
    info->siteLicenseCount = 7;
    for (int i = 0; i < 7; ++i) setText(info->siteLicenses[i], 17, "site" + std::to_string(i));
    // Site entry 6 ends where the heap block ends, so reading one byte too many leaves the
    // allocation and the sanitizer reports it.
    std::memset(info->siteLicenses[6], 'S', 17);  // the record's last bytes, no terminator
    Formed f = form("A", info.get(), 640, nullptr, nullptr);
    ASSERT_EQ(f.rc, ZEB_SUCCESS);
    // The search text joins both server elements, which also fixes their order with nothing in
    // between. The first code begins with "*" and goes out as it is; the second gets "0x" before
    // its 20 characters.
    EXPECT_NE(f.body.find("<SrvLockCode LockCrit=\"" + base64("0x1") + "\">" + base64("*1ABC") +
                          "</SrvLockCode><SrvLockCode LockCrit=\"" + base64("0x2") + "\">" +
                          base64("0x" + std::string(20, 'Q')) + "</SrvLockCode>"),
              std::string::npos);
    EXPECT_NE(f.body.find("<SiteLicInfo>" + base64("site5") + "</SiteLicInfo><SiteLicInfo>" +
                          base64(std::string(17, 'S')) + "</SiteLicInfo></LockInfo>"),
              std::string::npos);
}

TEST(FormLicenseGen, CustomerReferenceSendsItsFirstLengthBytesUpToANul) {
    // The data with a NUL inside is built with an explicit length of 5, because a string made from
    // the bare literal would end at "ab" and the case would not test the stop at the NUL. The last
    // case fills 256 bytes, so there the length alone ends the text.
    struct Case {
        std::string bytes;
        int32_t length;
        std::string sent;
    } cases[] = {
        {"cust-9", 0, ""},
        {"cust-9", 3, "cus"},
        {std::string("ab\0cd", 5), 5, "ab"},
        {std::string(256, 'r'), 256, std::string(256, 'r')},
    };
    for (const Case &c : cases) {
        // The reference is passed even when its length is 0. The element is then present and
        // empty, unlike a null reference, for which no element is written.
        CustomerReference ref = reference(c.bytes, c.length);
        auto info = numericInfo();
        Formed f = form("A", info.get(), 280, nullptr, &ref);
        ASSERT_EQ(f.rc, ZEB_SUCCESS);
        EXPECT_EQ(inner(f.body, "<CusRef>", "CusRef"), base64(c.sent)) << c.length;
    }
}

// The body must fit the writer size of 2048 (2047 characters and the
// terminator): beyond that the request is refused whole, never cut.
TEST(FormLicenseGen, BodyBeyondTheWriterSizeIsRefused) {
    // The lock counts are the highest that the operation accepts (11, 7 and 7) and the codes have
    // the longest numeric texts, so the body starts close to the limit and a growing authorization
    // code carries it across.
    auto info = numericInfo();
    info->serverLockCount = 11;
    for (auto &code : info->serverLocks) code = LockCode{-1, 0xFFFFFFFFu};
    info->clientLockCount = 7;
    for (auto &code : info->clientLocks) code = LockCode{-1, 0xFFFFFFFFu};
    info->siteLicenseCount = 7;
    for (auto &site : info->siteLicenses) setText(site, 17, std::string(16, 's'));
    const std::string comment(64, 'c');

    Formed base = form("ABC", info.get(), 280, comment.c_str(), nullptr);
    ASSERT_EQ(base.rc, ZEB_SUCCESS);
    // "ABC" takes exactly 4 base64 characters, so taking 4 off leaves the size of everything else
    // in the body. The expected size for any other code is this figure plus its own base64 length.
    const size_t fixed = base.body.size() - 4;  // without the base64 of "ABC"
    int refused = 0;
    for (int length = 1; length <= 512; ++length) {
        std::string code(static_cast<size_t>(length), 'k');
        Formed f = form(code.c_str(), info.get(), 280, comment.c_str(), nullptr);
        // Base64 grows by 4 characters for every 3 bytes, so the body size moves in steps: codes
        // of 1 to 3 characters give the same size, and a fourth adds 4. Computing it for every
        // length finds the exact step at which the refusal must begin.
        size_t size = fixed + base64(code).size();
        if (size <= 2047) {
            ASSERT_EQ(f.rc, ZEB_SUCCESS) << length;
            EXPECT_EQ(f.body.size(), size);
        } else {
            ASSERT_EQ(f.rc, ZEB_BUFFER_TOO_SMALL) << length;
            EXPECT_EQ(f.body, "");
            ++refused;
        }
    }
    // Without this check the test would still pass if the body never reached the limit and the
    // refusal branch never ran.
    EXPECT_GT(refused, 0);
    // With a customer reference of 256 bytes no code fits at all.
    CustomerReference ref = reference(std::string(256, 'r'), 256);
    // 256 bytes become 344 characters of padded base64, which is more than the room left even
    // beside the shortest code.
    EXPECT_EQ(form("A", info.get(), 280, comment.c_str(), &ref).rc, ZEB_BUFFER_TOO_SMALL);
}

TEST(FormLicenseGen, OutputBufferMustHoldTheBody) {
    auto info = vectorNumericInfo();
    const std::string body = form("AUTH-123", info.get(), 280, nullptr, nullptr).body;
    // The extra byte is for the terminator: a body of n characters needs a buffer of n + 1. The
    // second call gives one byte less and must get an empty string, not a shortened body.
    const int exact = static_cast<int>(body.size()) + 1;
    Formed f = form("AUTH-123", info.get(), 280, nullptr, nullptr, exact);
    EXPECT_EQ(f.rc, ZEB_SUCCESS);
    EXPECT_EQ(f.body, body);
    f = form("AUTH-123", info.get(), 280, nullptr, nullptr, exact - 1);
    EXPECT_EQ(f.rc, ZEB_BUFFER_TOO_SMALL);
    EXPECT_EQ(f.body, "");
}

TEST(FormLicenseGen, RefusesNullArguments) {
    // One pointer is null in each call, so the result can be put down to that argument. The
    // comment and the customer reference are not among them, since other tests pass null for both
    // and succeed.
    auto info = numericInfo();
    char out[64];
    EXPECT_EQ(wZEBFormLicenseGenReqData(nullptr, info.get(), 280, "", out, sizeof out, nullptr),
              ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBFormLicenseGenReqData("A", nullptr, 280, "", out, sizeof out, nullptr),
              ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBFormLicenseGenReqData("A", info.get(), 280, "", nullptr, 64, nullptr),
              ZEB_INVALID_PARAMETER);
}

// ---- response parser ------------------------------------------------------------

std::string licenseElement(const std::string &text, const std::string &name) {
    // The licence text and the template name go into the XML as they are, without base64 or
    // escaping, unlike the error message, which is base64. Texts passed here must therefore be
    // free of markup characters.
    return "<License TmplName=\"" + name + "\">" + text + "</License>";
}

// The error code is fixed at 0; tests that need a server error write out their own body. The root
// name can be replaced to build a response that belongs to another operation.
std::string response(const std::string &inside, const std::string &root = "RespLicGen") {
    return "<" + root + "><ErrorCode>0</ErrorCode>" + inside + "</" + root + ">";
}

const std::string kThree = response(licenseElement("LIC-ONE", "T1") +
                                    licenseElement("LIC-TWO", "T2") +
                                    licenseElement("LIC-THREE", "T3"));

struct Parsed {
    ResultCode rc;
    int32_t serverError = 0;
    std::string message;
    int32_t count;
    std::vector<GeneratedLicense> licenses;
};

// The count is the limit that the parser is told, while capacity is the number of records that
// really exist. Keep capacity at least as large as count. Where it is larger, the spare records
// show whether anything was written past the last licence.
Parsed parse(const std::string &body, int32_t count, int capacity = 40, int messageSize = 513) {
    Parsed p;
    p.licenses.resize(static_cast<size_t>(capacity));
    // The '#' pattern is what untouched() looks for, so the two must change together. Writing it
    // over the records relies on GeneratedLicense being plain data.
    std::memset(p.licenses.data(), '#', p.licenses.size() * sizeof(GeneratedLicense));
    p.count = count;
    // The message buffer starts zeroed, so a parser that stores no message gives an empty string
    // here.
    std::string message(static_cast<size_t>(messageSize), '\0');
    p.rc = wZEBParseGenerateLicResp(body.c_str(), &p.serverError, message.data(), messageSize,
                                    p.licenses.data(), &p.count);
    p.message = message.c_str();
    return p;
}

// One changed byte is enough for false, so a terminator written into an otherwise unused record
// counts as a change.
bool untouched(const GeneratedLicense &record) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(&record);
    for (size_t i = 0; i < sizeof record; ++i)
        if (bytes[i] != '#') return false;
    return true;
}

TEST(ParseLicenseGen, CopiesEachLicenceWithItsTemplateName) {
    // The loop value is passed as the count limit; the array keeps its 40 records in both rounds.
    // With 3 the licences just fit, and with 40 the count must come down to 3. Either way record 3
    // exists and can be checked for stray writes.
    for (int32_t capacity : {3, 40}) {
        Parsed p = parse(kThree, capacity);
        ASSERT_EQ(p.rc, ZEB_SUCCESS);
        EXPECT_EQ(p.serverError, 0);
        EXPECT_EQ(p.count, 3);
        const char *texts[] = {"LIC-ONE", "LIC-TWO", "LIC-THREE"};
        const char *names[] = {"T1", "T2", "T3"};
        for (int i = 0; i < 3; ++i) {
            EXPECT_STREQ(p.licenses[i].license, texts[i]);
            EXPECT_STREQ(p.licenses[i].templateName, names[i]);
        }
        EXPECT_TRUE(untouched(p.licenses[3]));
    }
}

TEST(ParseLicenseGen, MoreLicencesThanTheCountAllowsLeavesEverythingAlone) {
    // Three licences against a limit of 2 give nothing at all: the first two are not copied, and
    // the count keeps the caller's value instead of reporting how many would be needed.
    Parsed p = parse(kThree, 2);
    EXPECT_EQ(p.rc, ZEB_BUFFER_TOO_SMALL);
    EXPECT_EQ(p.count, 2);
    EXPECT_TRUE(untouched(p.licenses[0]));
    EXPECT_TRUE(untouched(p.licenses[1]));
}

TEST(ParseLicenseGen, NoLicenceSetsTheCountToZero) {
    Parsed p = parse(response(""), 5);
    EXPECT_EQ(p.rc, ZEB_SUCCESS);
    // The count of 0 tells an answer without licences from a refused one, where the caller's count
    // stays as it was.
    EXPECT_EQ(p.count, 0);
    EXPECT_TRUE(untouched(p.licenses[0]));
}

TEST(ParseLicenseGen, ServerErrorAndMessageAreReported) {
    const std::string errMsg = "<ErrMsg>" + base64("Authorization code expired.") + "</ErrMsg>";
    for (const char *root : {"RespLicGen", "OtherError"}) {
        const std::string body = std::string("<") + root + "><ErrorCode>1203</ErrorCode>" +
                                 errMsg + licenseElement("PARTIAL", "T9") + "</" + root + ">";
        Parsed p = parse(body, 4);
        // The parser's result says whether the body could be read, and the server's own error
        // travels separately in serverError. That is why a response with error 1203 is still a
        // success at this level; the operation is what turns the code into its return value.
        ASSERT_EQ(p.rc, ZEB_SUCCESS) << root;
        EXPECT_EQ(p.serverError, 1203);
        EXPECT_EQ(p.message, "Authorization code expired.");
        // What the response held is copied all the same.
        EXPECT_EQ(p.count, 1);
        EXPECT_STREQ(p.licenses[0].license, "PARTIAL");
    }
    // The message is cut to its buffer.
    Parsed p = parse(response(errMsg), 1, 1, 6);
    // A buffer of 6 holds 5 characters and the terminator. This response has error code 0, so the
    // message is handed over even when the server reports no error.
    EXPECT_EQ(p.message, "Autho");
}

TEST(ParseLicenseGen, RefusesBodiesThatAreNotALicenceResponse) {
    // The first case is cut inside the second licence, after a complete first one. The records
    // must be untouched even then, so no licence may be stored before the whole body has proved
    // well formed.
    struct Case {
        const char *what;
        std::string body;
        ResultCode rc;
    } cases[] = {
        {"cut in an element", kThree.substr(0, kThree.find("LIC-TWO") + 3), ZEB_INVALID_XML},
        {"another root", response(licenseElement("X", "T"), "RespLockSel"), ZEB_INVALID_XML},
        {"not XML", "RespLicGen", ZEB_INVALID_XML},
        {"empty", "", ZEB_INVALID_XML},
        // Only the first 10960 characters are read: a longer body is cut.
        {"longer than 10960", response([] {
             // Six texts of 2000 characters pass 10960 in total, while each stays under the 2048
             // that a licence field keeps. The total length is thus the one thing wrong with this
             // body.
             std::string all;
             for (int i = 0; i < 6; ++i) all += licenseElement(std::string(2000, 'L'), "T");
             return all;
         }()),
         ZEB_INVALID_XML},
    };
    for (const Case &c : cases) {
        Parsed p = parse(c.body, 10);
        EXPECT_EQ(p.rc, c.rc) << c.what;
        EXPECT_EQ(p.count, 10) << c.what;
        EXPECT_TRUE(untouched(p.licenses[0])) << c.what;
    }
}

TEST(ParseLicenseGen, LongFieldsAreCutAndTerminated) {
    // Both texts are longer than their fields keep: 2049 characters against 2048, and 64 against
    // 50. An overlong field is shortened and the call succeeds, in contrast to the request side,
    // where a body that does not fit is refused whole.
    const std::string longLicense(2049, 'L');
    const std::string longName(64, 'N');
    Parsed p = parse(response(licenseElement(longLicense, longName) +
                              "<License>NO-NAME</License>"),
                     2);
    ASSERT_EQ(p.rc, ZEB_SUCCESS);
    EXPECT_EQ(std::string(p.licenses[0].license), longLicense.substr(0, 2048));
    EXPECT_EQ(std::string(p.licenses[0].templateName), longName.substr(0, 50));
    EXPECT_STREQ(p.licenses[1].license, "NO-NAME");
    // A licence without the template attribute is accepted, and its name must be written as empty;
    // otherwise the '#' pattern would remain in the field.
    EXPECT_STREQ(p.licenses[1].templateName, "");
}

TEST(ParseLicenseGen, RefusesNullArguments) {
    // The body "<x/>" is not a licence response, so getting ZEB_INVALID_PARAMETER rather than
    // ZEB_INVALID_XML also shows that the pointers are checked before the text is parsed.
    int32_t error = 0, count = 1;
    char message[16];
    GeneratedLicense license;
    EXPECT_EQ(wZEBParseGenerateLicResp(nullptr, &error, message, 16, &license, &count),
              ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBParseGenerateLicResp("<x/>", nullptr, message, 16, &license, &count),
              ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBParseGenerateLicResp("<x/>", &error, message, 16, nullptr, &count),
              ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBParseGenerateLicResp("<x/>", &error, message, 16, &license, nullptr),
              ZEB_INVALID_PARAMETER);
}

// ---- the operation against a listed session ---------------------------------------

struct Served {
    // The handler reads this member at each request, so a test can assign a new reply between two
    // calls. It is declared before the session so that it is built first and destroyed last.
    std::string reply = response(licenseElement("LIC-1", "T1"));
    // The lambda holds the address of this object, so a Served must stay where it was created: a
    // copied or moved one would go on answering from the old object.
    lic::ListedSession session{[this](int, const std::string &) { return reply; }};
};

// The arguments of one call, valid unless a case changes them.
struct Call {
    std::string authCode = "AUTH-123";
    // The length does not follow authCode. A test that changes the text sets both, unless the
    // mismatch is what it wants, as with a length of 4 that cuts AUTH-123 to AUTH.
    int32_t authCodeLength = 8;
    int32_t reserved = 0;
    // Both layouts are always built, and useText chooses between them. The size argument is not
    // switched along with it, so a test using the text record must also set size to 640.
    std::unique_ptr<LockInfo> numeric = vectorNumericInfo();
    std::unique_ptr<LockInfoText> text = textInfo();
    bool useText = false;
    int32_t size = 280;
    const char *comment = "first order";
    int32_t commentLength = 11;
    // There is room for 40 records, the highest count that the operation accepts, so a test may
    // set any valid count without resizing.
    std::vector<GeneratedLicense> licenses = std::vector<GeneratedLicense>(40);
    int32_t count = 40;
    CustomerReference ref = reference("cust-9", 6);
    bool withRef = true;
    // These flags put a null in place of the pointer at the moment of the call, so the data behind
    // it stays valid and the null is the sole defect.
    bool nullCode = false, nullInfo = false, nullLicenses = false, nullCount = false;

    // The operation gets the address of count, so after the call the member holds the outcome: the
    // number of licences, or the old value where the call left it alone.
    ResultCode run(SessionHandle handle) {
        // The cast gives the conditional a common type, since pointers to two unrelated structs
        // have none and would not compile.
        const void *info = useText ? static_cast<const void *>(text.get()) : numeric.get();
        return vZEBRequestLicenseGeneration(
            handle, nullCode ? nullptr : authCode.c_str(), authCodeLength, reserved,
            nullInfo ? nullptr : info, size, comment, commentLength,
            nullLicenses ? nullptr : licenses.data(), nullCount ? nullptr : &count,
            withRef ? &ref : nullptr);
    }
};

TEST(RequestLicenseGeneration, RefusesInvalidArgumentsBeforeAnythingIsSent) {
    struct Case {
        // The change is a plain function pointer, which a lambda converts to only when it captures
        // nothing. Whatever a case needs must come from its Call argument.
        const char *what;
        void (*change)(Call &);
    } cases[] = {
        {"null code", [](Call &c) { c.nullCode = true; }},
        {"null lock info", [](Call &c) { c.nullInfo = true; }},
        {"null licences", [](Call &c) { c.nullLicenses = true; }},
        {"null count", [](Call &c) { c.nullCount = true; }},
        {"code length 0", [](Call &c) { c.authCodeLength = 0; }},
        {"code length 513", [](Call &c) {
             // The text really is 513 characters long, so the limit of 512 is the cause of the
             // refusal and not a length that runs past the data.
             c.authCode.assign(513, 'a');
             c.authCodeLength = 513;
         }},
        {"count 0", [](Call &c) { c.count = 0; }},
        {"count 41", [](Call &c) { c.count = 41; }},
        {"size 0", [](Call &c) { c.size = 0; }},
        {"size -280", [](Call &c) { c.size = -280; }},
        {"null comment, length 5", [](Call &c) {
             // A null comment is refused here because of its non-zero length; with length 0 the
             // operation accepts it.
             c.comment = nullptr;
             c.commentLength = 5;
         }},
        {"comment length 65", [](Call &c) {
             c.comment = "0123456789012345678901234567890123456789012345678901234567890123456789";
             c.commentLength = 65;
         }},
        {"comment length -1", [](Call &c) { c.commentLength = -1; }},
        {"reference length 257", [](Call &c) { c.ref.length = 257; }},
        {"reference length -1", [](Call &c) { c.ref.length = -1; }},
        {"reserved 1", [](Call &c) { c.reserved = 1; }},
        {"size 280, record 640", [](Call &c) { c.numeric->size = 640; }},
        {"size 640, record 280", [](Call &c) {
             // Only the record's own size field is wrong here: the argument says 640 and the block
             // really has the text layout. The two sizes have to match.
             c.useText = true;
             c.size = 640;
             c.text->size = 280;
         }},
        {"size 300", [](Call &c) {
             // Argument and record agree on 300, so this passes a comparison of the two and must
             // be refused for being neither 280 nor 640.
             c.size = 300;
             c.numeric->size = 300;
         }},
        {"12 server codes", [](Call &c) { c.numeric->serverLockCount = 12; }},
        {"8 client codes", [](Call &c) { c.numeric->clientLockCount = 8; }},
        {"8 sites", [](Call &c) { c.numeric->siteLicenseCount = 8; }},
        {"text layout, 12 server codes", [](Call &c) {
             // The count limits are tried again with the other layout, as a check made for the
             // numeric record alone would let these through.
             c.useText = true;
             c.size = 640;
             c.text->serverLockCount = 12;
         }},
        {"text layout, 8 client codes", [](Call &c) {
             c.useText = true;
             c.size = 640;
             c.text->clientLockCount = 8;
         }},
        {"text layout, 8 sites", [](Call &c) {
             c.useText = true;
             c.size = 640;
             c.text->siteLicenseCount = 8;
         }},
    };
    Served served;
    // One session serves every case, so a refused call that changed its state would show up in the
    // cases after it.
    lic::ListedSession &session = served.session;
    for (const Case &c : cases) {
        Call call;
        c.change(call);
        // An old text is planted before each call, so the check of lastError below passes only if
        // this very call replaced it.
        std::strcpy(session.record->lastErrorText, "earlier text");
        const int32_t countBefore = call.count;
        EXPECT_EQ(call.run(session.handle), ZEB_INVALID_PARAMETER) << c.what;
        EXPECT_EQ(session.lastError(), messageOf(ZEB_INVALID_PARAMETER)) << c.what;
        // The session starts at sequence number 6, and a call refused for its arguments must not
        // use one up.
        EXPECT_EQ(session.record->seqNum, 6) << c.what;
        EXPECT_EQ(call.count, countBefore) << c.what;
    }
    // A record of 2 bytes cannot hold a size field: it is refused without
    // reading one (the sanitizer build sees any read beyond the block).
    {
        Call call;
        auto tiny = std::make_unique<unsigned char[]>(2);
        EXPECT_EQ(vZEBRequestLicenseGeneration(session.handle, "AUTH-123", 8, 0, tiny.get(), 2,
                                               nullptr, 0, call.licenses.data(), &call.count,
                                               nullptr),
                  ZEB_INVALID_PARAMETER);
    }
    // An unknown handle is refused for its arguments first, then for itself.
    Call call;
    // Both the handle and an argument are wrong in the first call, and the argument error has to
    // win. Once the argument is put right, the handle error appears.
    call.reserved = 1;
    EXPECT_EQ(call.run(session.handle + 1), ZEB_INVALID_PARAMETER);
    call.reserved = 0;
    EXPECT_EQ(call.run(session.handle + 1), ZEB_INVALID_HANDLE);
    EXPECT_TRUE(session.peer.requests(1, 200).empty());
}

TEST(RequestLicenseGeneration, AcceptsTheLimitsOfEachArgument) {
    Served served;
    Call call;
    // The lock counts stay at 0 on purpose. The longest code and reference fit the body limit only
    // without a full set of lock codes; with one the request is too large, as a later test shows.
    call.useText = true;
    call.size = 640;
    call.authCode.assign(512, 'Z');
    call.authCodeLength = 512;
    const std::string comment(64, 'c');
    call.comment = comment.c_str();
    call.commentLength = 64;
    call.ref = reference(std::string(256, 'r'), 256);
    call.count = 40;
    EXPECT_EQ(call.run(served.session.handle), ZEB_SUCCESS);
    // The count goes in as the 40 records available and comes back as the one licence received.
    EXPECT_EQ(call.count, 1);
    EXPECT_STREQ(call.licenses[0].license, "LIC-1");

    auto requests = served.session.requests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].opCode, OPC_LIC_GEN);
    EXPECT_EQ(inner(requests[0].data, "<AuthCode>", "AuthCode"), base64(std::string(512, 'Z')));
    EXPECT_EQ(inner(requests[0].data, "<LogComment>", "LogComment"), base64(comment));
    EXPECT_EQ(inner(requests[0].data, "<CusRef>", "CusRef"), base64(std::string(256, 'r')));

    // A null comment with length 0 and no customer reference.
    Call bare;
    bare.comment = nullptr;
    bare.commentLength = 0;
    bare.withRef = false;
    bare.count = 1;
    EXPECT_EQ(bare.run(served.session.handle), ZEB_SUCCESS);
    requests = served.session.requests(2);
    ASSERT_EQ(requests.size(), 2u);
    // The root closes directly after the empty comment, so without a customer reference its
    // element is left out altogether, not sent empty.
    EXPECT_NE(requests[1].data.find("<LogComment></LogComment></ReqLicGen>"), std::string::npos);
}

TEST(RequestLicenseGeneration, TextLockCodesAreSentAsTheVectorShows) {
    Served served;
    Call call;
    call.useText = true;
    call.size = 640;
    call.text->serverLockCount = 1;
    call.text->serverLocks[0].lockCriteria = 4;
    setText(call.text->serverLocks[0].lockCode, 24, "ABCD EFGH");
    call.text->clientLockCount = 1;
    call.text->clientLocks[0].lockCriteria = 0x20;
    setText(call.text->clientLocks[0].lockCode, 24, "*1ABC");
    call.comment = nullptr;
    call.commentLength = 0;
    call.withRef = false;
    // The copy is taken before the call because the operation removes spaces from lock codes
    // before sending. That work must be done on data of its own, and the comparison at the end
    // shows whether it was.
    const LockInfoText before = *call.text;

    ASSERT_EQ(call.run(served.session.handle), ZEB_SUCCESS);
    auto requests = served.session.requests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].data, lic::vectorBody("ReqLicGen, text layout"));
    // The caller's record is never changed.
    EXPECT_EQ(std::memcmp(&before, call.text.get(), sizeof before), 0);
}

// A text lock code counts for its first 20 bytes, without their spaces; the
// "0x" goes before whatever does not then begin with "*".
TEST(RequestLicenseGeneration, TextLockCodesArePreparedBeforeTheyAreSent) {
    // The cut to 20 bytes comes before the spaces are removed. In "A B C D E F G H I J K L" the
    // first 20 bytes end after the J, which leaves ABCDEFGHIJ; removing spaces first would have
    // kept K and L. In " *X" the space goes first, so the text begins with "*" and gets no prefix.
    struct Case {
        std::string stored;  // 24 bytes at most, terminated when shorter
        std::string sent;
    } cases[] = {
        {"ABCD EFGH", "0xABCDEFGH"},
        {" *X", "*X"},
        {"ABCDEFGHIJKLMNOPQRSTUVWX", "0xABCDEFGHIJKLMNOPQRST"},
        {"A B C D E F G H I J K L", "0xABCDEFGHIJ"},
        {"", "0x"},
    };
    Served served;
    size_t sent = 0;
    for (const Case &c : cases) {
        Call call;
        call.useText = true;
        call.size = 640;
        // The counts are at their maximum and the case sits in the last entry of each list, so a
        // preparation loop that stops one short, or uses the client limit for the server list,
        // fails here.
        call.text->serverLockCount = 11;
        call.text->clientLockCount = 7;
        for (auto &code : call.text->serverLocks) setText(code.lockCode, 24, "S1");
        for (auto &code : call.text->clientLocks) setText(code.lockCode, 24, "C1");
        setText(call.text->serverLocks[10].lockCode, 24, c.stored);
        setText(call.text->clientLocks[6].lockCode, 24, c.stored);
        call.withRef = false;
        ASSERT_EQ(call.run(served.session.handle), ZEB_SUCCESS) << c.stored;
        // The requests of one session accumulate, so the expected number rises with every case and
        // the newest is the last one.
        auto requests = served.session.requests(++sent);
        ASSERT_EQ(requests.size(), sent);
        const std::string &body = requests.back().data;
        // The tail runs on into the first client element, which ties the match to the last server
        // code. The client search below is tied to the end of LockInfo in the same way.
        const std::string tail = "\">" + base64(c.sent) + "</SrvLockCode><ClLockCode";
        EXPECT_NE(body.find(tail), std::string::npos) << c.stored;
        EXPECT_NE(body.find("\">" + base64(c.sent) + "</ClLockCode></LockInfo>"),
                  std::string::npos)
            << c.stored;
    }
}

TEST(RequestLicenseGeneration, TextsAreReadNoFurtherThanTheirLengths) {
    Served served;
    // The code and the comment in blocks of exactly their lengths, no NUL.
    std::unique_ptr<char[]> code(new char[8]);
    // The blocks hold exactly 8 and 11 bytes without a terminator, so treating either as a C
    // string would read past its allocation.
    std::memcpy(code.get(), "AUTH-123", 8);
    std::unique_ptr<char[]> comment(new char[11]);
    std::memcpy(comment.get(), "first order", 11);
    Call call;
    call.numeric = vectorNumericInfo();
    LockInfo *info = call.numeric.get();
    // The count is both input and output. The first call puts in the one licence it received,
    // again 1, so the second call can use it as its limit.
    int32_t count = 1;
    ASSERT_EQ(vZEBRequestLicenseGeneration(served.session.handle, code.get(), 8, 0, info, 280,
                                           comment.get(), 11, call.licenses.data(), &count,
                                           &call.ref),
              ZEB_SUCCESS);
    // An earlier NUL ends a text before its length.
    const char withNul[] = "AUTH-123\0tail";
    // The lengths passed below, 13 and 21, take in the bytes after the NUL. Sending the tail would
    // make the second body differ from the vector.
    const char commentWithNul[] = "first order\0 and more";
    ASSERT_EQ(vZEBRequestLicenseGeneration(served.session.handle, withNul, 13, 0, info, 280,
                                           commentWithNul, 21, call.licenses.data(), &count,
                                           &call.ref),
              ZEB_SUCCESS);
    auto requests = served.session.requests(2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].data, lic::vectorBody("ReqLicGen, numeric layout"));
    EXPECT_EQ(requests[1].data, lic::vectorBody("ReqLicGen, numeric layout"));
}

TEST(RequestLicenseGeneration, BodyTooLargeIsRefusedAndNotSent) {
    Served served;
    Call call;
    call.useText = true;
    call.size = 640;
    call.authCode.assign(512, 'Z');
    call.authCodeLength = 512;
    // Every argument is within its own limit, and only the sum is too large. In padded base64 the
    // code takes 684 characters, the reference 344, and each of the 18 lock codes, "0x" and 20
    // characters, takes 32. That makes 1604 before any tags, and the tags carry it past 2047.
    call.text->serverLockCount = 11;
    call.text->clientLockCount = 7;
    call.text->siteLicenseCount = 7;
    for (auto &code : call.text->serverLocks) setText(code.lockCode, 24, std::string(20, 'F'));
    for (auto &code : call.text->clientLocks) setText(code.lockCode, 24, std::string(20, 'F'));
    call.ref = reference(std::string(256, 'r'), 256);
    EXPECT_EQ(call.run(served.session.handle), ZEB_BUFFER_TOO_SMALL);
    EXPECT_EQ(served.session.lastError(), messageOf(ZEB_BUFFER_TOO_SMALL));
    // An unchanged sequence number shows that the size was found out before a request was
    // numbered, so the session can go on with the next call as if this one had not been made.
    EXPECT_EQ(served.session.record->seqNum, 6);
    EXPECT_EQ(call.count, 40);
}

TEST(RequestLicenseGeneration, ResultsOfTheResponse) {
    Served served;
    lic::ListedSession &session = served.session;

    served.reply = kThree;
    Call call;
    call.count = 3;
    EXPECT_EQ(call.run(session.handle), ZEB_SUCCESS);
    EXPECT_EQ(call.count, 3);
    EXPECT_STREQ(call.licenses[2].license, "LIC-THREE");
    EXPECT_STREQ(call.licenses[2].templateName, "T3");

    Call small;
    small.count = 2;
    // This refusal comes after the exchange: the server has answered with three licences, but the
    // caller has room for two.
    EXPECT_EQ(small.run(session.handle), ZEB_BUFFER_TOO_SMALL);
    EXPECT_EQ(small.count, 2);
    EXPECT_EQ(session.lastError(), messageOf(ZEB_BUFFER_TOO_SMALL));

    served.reply = "<RespLicGen><ErrorCode>1203</ErrorCode><ErrMsg>" +
                   base64("Authorization code expired.") + "</ErrMsg>" +
                   licenseElement("PARTIAL", "T9") + "</RespLicGen>";
    Call refused;
    refused.count = 5;
    // The operation returns the server's own code, and its message becomes the session's last
    // error. The licences and their count are still delivered, so a non-zero result does not mean
    // that the outputs are unchanged.
    EXPECT_EQ(refused.run(session.handle), 1203);
    EXPECT_EQ(session.lastError(), "Authorization code expired.");
    EXPECT_EQ(refused.count, 1);
    EXPECT_STREQ(refused.licenses[0].license, "PARTIAL");

    served.reply = "<RespLockSel><ErrorCode>0</ErrorCode></RespLockSel>";
    Call wrong;
    // The body is well-formed XML with error code 0, so its root alone makes it unacceptable. The
    // count stays at 40, as no licence was taken from it.
    EXPECT_EQ(wrong.run(session.handle), ZEB_INVALID_XML);
    EXPECT_EQ(session.lastError(), messageOf(ZEB_INVALID_XML));
    EXPECT_EQ(wrong.count, 40);

    // Four requests went out and the number moved from 6 to 10. Calls that fail on the response
    // use up a sequence number just as the successful one does.
    EXPECT_EQ(session.record->seqNum, 10);
}

// The entry line comes before any check, with the code printed no further
// than its length; the former and the parser trace their inputs.
TEST(RequestLicenseGeneration, TracesItsStepsWithTheirTexts) {
    lic::TraceFile trace;
    Served served;
    const std::string h = std::to_string(served.session.handle);
    Call call;
    ASSERT_EQ(call.run(served.session.handle), ZEB_SUCCESS);
    Call refused;
    // The two changes work together: the length of 4 shows that the entry line prints AUTH and
    // stops there, and the reserved value makes the call fail after that line has been written.
    refused.authCodeLength = 4;
    refused.reserved = 1;
    EXPECT_EQ(refused.run(served.session.handle), ZEB_INVALID_PARAMETER);

    const std::vector<std::string> entries = trace.entries();
    EXPECT_TRUE(lic::tracedInOrder(
        entries, {"vZEBRequestLicenseGeneration(" + h + ", AUTH-123, 8)",
                  "wZEBGetSessionInfoFromTable()", "wZEBFormLicenseGenReqData(AUTH-123)",
                  "XML Request Data- " + lic::vectorBody("ReqLicGen, numeric layout"),
                  "wZEBParseGenerateLicResp(" + served.reply + ")",
                  "vZEBRequestLicenseGeneration(" + h + ", AUTH, 4)"}));
    // The refusal's message must follow the second entry line, which differs from the first in its
    // text and length and so cannot be confused with it.
    EXPECT_EQ(lic::tracedAfter(entries, "vZEBRequestLicenseGeneration(" + h + ", AUTH, 4)"),
              messageOf(ZEB_INVALID_PARAMETER));
}

// Every allocation of the operation fails in turn: the call reports
// ZEB_NO_MEMORY, and any request that went out is the complete one.
TEST(RequestLicenseGeneration, AllocationFailuresNeverSendAWrongRequest) {
    const std::string expected = lic::vectorBody("ReqLicGen, numeric layout");
    // Session and arguments are held together so that a run has its own pair, and its request list
    // and count can be judged without regard to other runs.
    struct Run {
        Served served;
        Call call;
    };
    const long allocations = zebtest::forEachAllocationFailure<Run>(
        [](Run &r) { return r.call.run(r.served.session.handle); },
        [&](long n, ResultCode rc, Run &r) {
            // Number 0 stands for the run in which no allocation fails, so success is required
            // there and ZEB_NO_MEMORY for the others.
            if (n == 0) {
                EXPECT_EQ(rc, ZEB_SUCCESS);
            } else {
                EXPECT_EQ(rc, ZEB_NO_MEMORY) << "allocation " << n;
                // This holds for failures after the exchange too: even when the response has
                // already arrived, the count must not change unless the call succeeds.
                EXPECT_EQ(r.call.count, 40) << "allocation " << n;
            }
            // The list may be empty, since a failure before sending leaves nothing to compare. A
            // failure while the response is handled leaves one request, which must be the complete
            // body.
            for (const PeerRequest &request : r.served.session.requests())
                EXPECT_EQ(request.data, expected) << "allocation " << n;
        });
    // If no allocation were counted, the failure branch above would never run and the test would
    // prove nothing.
    EXPECT_GT(allocations, 0);
}

}  // namespace
