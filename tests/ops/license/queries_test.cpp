// The lock selector, licence count and activation count queries: formers
// and parsers driven with plain strings, the operations' checks and results
// against a listed session.
#include "ops/queries.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/errors.h"
#include "ops/license/listed_session.h"
#include "platform/alloc.h"
#include "support/alloc_failures.h"
#include "support/messages.h"

namespace {

// Registration happens while namespace-scope objects are initialised, so the environment is known
// before RUN_ALL_TESTS starts. Its SetUp gives the program its own mutex namespace and starts the
// trace; its TearDown frees the session table and then the trace. googletest takes ownership of
// the object, so nothing here deletes it.
const auto *const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new lic::Environment("ops_queries"));

using lic::base64;

using zebtest::messageOf;

// What one former call gave: its result code and the output buffer read up to the first NUL.
struct Formed {
    ResultCode rc;
    std::string body;
};

using Former = ResultCode (*)(const char *, char *, int);

// Runs a former on a buffer of exactly outSize bytes filled with 'X'. The fill makes an empty body
// meaningful: it can only come from a NUL that the former wrote at the start, since an untouched
// buffer would read back as a row of X. outSize must not be negative, because it becomes a size_t.
Formed form(Former former, const std::string &text, int outSize) {
    std::string out(static_cast<size_t>(outSize), 'X');
    ResultCode rc = former(text.c_str(), out.data(), outSize);
    // Copying through c_str() stops at the first NUL. If a former left none, the string's own
    // terminator after outSize bytes still ends the read.
    return Formed{rc, std::string(out.c_str())};
}

// ---- formers ----------------------------------------------------------------------

TEST(QueryFormers, BodiesMatchTheVectors) {
    // The result codes are not checked here: a refused call leaves an empty body, which cannot
    // equal the vector.
    EXPECT_EQ(form(wZEBFormLockSelReqData, "AUTH-123", ZEB_LOCK_SEL_REQUEST_SIZE).body,
              lic::vectorBody("ReqLockSel"));
    EXPECT_EQ(form(wZEBFormLicCountReqData, "Group1", ZEB_LIC_COUNT_REQUEST_SIZE).body,
              lic::vectorBody("ReqLicCount"));
    EXPECT_EQ(form(wZEBFormActivationReqData, "AUTH-123", ZEB_ACTIVATION_REQUEST_SIZE).body,
              lic::vectorBody("ReqActivation"));
}

// A body must fit the writer size of 600 whole: the longest code that fits
// is 414 characters for ReqLockSel and 408 for ReqActivation, far below the
// 512 that the checks admit. Longer ones are refused, never sent cut.
TEST(QueryFormers, BodyBeyondTheWriterSizeIsRefused) {
    // The limit is the formed body, not the code alone, so the two formers have different longest
    // codes.
    struct Case {
        Former former;
        int longest;
    } cases[] = {{wZEBFormLockSelReqData, 414}, {wZEBFormActivationReqData, 408}};
    for (const Case &c : cases) {
        // 601 bytes is more than the writer's 600, so a refusal below comes from the writer and
        // not from the output buffer.
        Formed fits = form(c.former, std::string(c.longest, 'k'), 601);
        EXPECT_EQ(fits.rc, ZEB_SUCCESS) << c.longest;
        // 599 characters and the closing NUL make up the 600 of the writer.
        EXPECT_LE(fits.body.size(), 599u);
        // Both ends of the refused range: the first length that no longer fits and the longest
        // that the operations' checks let through.
        for (int length : {c.longest + 1, 512}) {
            Formed f = form(c.former, std::string(length, 'k'), 601);
            EXPECT_EQ(f.rc, ZEB_BUFFER_TOO_SMALL) << length;
            // With the 'X' fill from form, an empty body shows that the former terminated the
            // buffer at its start instead of leaving part of a body in it.
            EXPECT_EQ(f.body, "");
        }
    }
    // The longest group name always fits.
    EXPECT_EQ(form(wZEBFormLicCountReqData, std::string(50, 'g'), 129).rc, ZEB_SUCCESS);
}

// The limit tested here is the caller's buffer, where the test above has the writer's limit. For
// "Group1" the tags take 44 characters and the base64 of 6 bytes takes 8, so the body has 52
// characters and needs 53 bytes.
TEST(QueryFormers, OutputBufferMustHoldTheBody) {
    const std::string body = lic::vectorBody("ReqLicCount");
    // The extra byte is for the terminating NUL, which counts towards the size passed to the
    // former.
    const int exact = static_cast<int>(body.size()) + 1;
    EXPECT_EQ(form(wZEBFormLicCountReqData, "Group1", exact).rc, ZEB_SUCCESS);
    // One byte less would hold the characters but not the NUL; that is refused as well, with
    // nothing of the body left behind.
    Formed f = form(wZEBFormLicCountReqData, "Group1", exact - 1);
    EXPECT_EQ(f.rc, ZEB_BUFFER_TOO_SMALL);
    EXPECT_EQ(f.body, "");
}

// The group name goes in the caller's code page: its bytes, not UTF-8.
TEST(QueryFormers, GroupNameIsNotConverted) {
    // The name is 4 bytes, 43 61 66 E9, and encodes to Q2Fm6Q==. Converted to UTF-8 it would be 5
    // bytes, with C3 A9 at the end, and the encoded text would differ.
    Formed f = form(wZEBFormLicCountReqData, "Caf\xE9", 129);
    ASSERT_EQ(f.rc, ZEB_SUCCESS);
    EXPECT_EQ(f.body, "<ReqLicCount><TGroup>" + base64("Caf\xE9") + "</TGroup></ReqLicCount>");
}

// One argument is null at a time and the size given is large enough for the three formers, so the
// null pointer is the sole ground for refusal.
TEST(QueryFormers, RefuseNullArguments) {
    char out[601];
    for (Former former : {wZEBFormLockSelReqData, wZEBFormLicCountReqData,
                          wZEBFormActivationReqData}) {
        EXPECT_EQ(former(nullptr, out, sizeof out), ZEB_INVALID_PARAMETER);
        EXPECT_EQ(former("A", nullptr, 601), ZEB_INVALID_PARAMETER);
    }
}

// ---- lock selector response ---------------------------------------------------------

struct Selector {
    // The code has no initial value; parseSelector sets it from the call. It tells whether the
    // body could be parsed, while serverError carries what the server reported.
    ResultCode rc;
    int32_t serverError = 0;
    std::string message;
    LockSelectorInfo info;
};

// Parses into a record filled with a pattern, so that a test can tell a field the parser cleared
// (0) from one it never touched (0x5A5A5A5A).
Selector parseSelector(const std::string &body) {
    Selector s;
    std::memset(&s.info, 0x5A, sizeof s.info);
    // Set after the fill, which also covers the size field. Callers of the operation hand in the
    // record with this size, and the parser replaces it with the filled size on success.
    s.info.size = ZEB_LOCK_SELECTOR_SIZE;
    // Zeroed so that it reads as an empty string when the parser writes no message.
    char message[513] = {0};
    s.rc = wZEBParseLockSelResp(body.c_str(), &s.serverError, message, sizeof message, &s.info);
    s.message = message;
    return s;
}

// Puts an ErrorCode of 0 in front of the given elements. Root and ErrorCode therefore already use
// two of the nine elements that the parser reads. A different root makes a well-formed body of
// another kind.
std::string selectorResponse(const std::string &inside, const std::string &root = "RespLockSel") {
    return "<" + root + "><ErrorCode>0</ErrorCode>" + inside + "</" + root + ">";
}

// The same digits mean different numbers in the two places: a count of 10 would be ten, while
// Min="10" is 16. The prefix 0x is accepted in either case and may be missing. The attribute
// Other="zz" is not hexadecimal, yet does no harm because values of unknown attributes are not
// converted.
TEST(ParseLockSel, ReadsCountsInDecimalAndSelectorsInHexadecimal) {
    Selector s = parseSelector(selectorResponse(
        "<NumSubnets>3</NumSubnets><NumSrvLocks>2</NumSrvLocks>"
        "<SrvLockSel Reqd=\"0x1f\" Float=\"6\" Min=\"1\"></SrvLockSel>"
        "<NumClLocks>4</NumClLocks>"
        "<ClientLockSel Other=\"zz\" Reqd=\"0XaB\" Float=\"FFFFFFFF\" Min=\"10\"></ClientLockSel>"));
    ASSERT_EQ(s.rc, ZEB_SUCCESS);
    EXPECT_EQ(s.serverError, 0);
    const LockSelectorInfo &i = s.info;
    // The parser changes the size from the one handed in to the filled one; this is the mark of a
    // completed parse.
    EXPECT_EQ(i.size, ZEB_LOCK_SELECTOR_FILLED_SIZE);
    EXPECT_EQ(i.NumSrvLocks, 2);
    EXPECT_EQ(i.srvReqd, 31);
    EXPECT_EQ(i.srvFloat, 6);
    EXPECT_EQ(i.srvMin, 1);
    EXPECT_EQ(i.NumClLocks, 4);
    EXPECT_EQ(i.clReqd, 0xAB);
    // FFFFFFFF uses the full 32 bits and is stored in a signed field, so it reads back as -1 and
    // is not refused as too large.
    EXPECT_EQ(i.clFloat, -1);
    EXPECT_EQ(i.clMin, 16);
    EXPECT_EQ(i.NumSubnets, 3);
}

// A selector is read only after a positive count of its kind.
TEST(ParseLockSel, SelectorNeedsAPositiveCountBeforeIt) {
    const std::string selector = "<SrvLockSel Reqd=\"1f\" Float=\"6\" Min=\"1\"></SrvLockSel>";
    const std::string client = "<ClientLockSel Reqd=\"2\" Float=\"3\" Min=\"4\"></ClientLockSel>";
    // The counts are stored as they were read, even when they keep the selector from being read:
    // -2 stays -2, and text that is no number gives 0. A count opens the selector of its own kind
    // only, so a server count of 1 does not let a client selector through.
    struct Case {
        const char *what;
        std::string inside;
        int32_t numSrv, numCl;
    } cases[] = {
        {"server count 0", "<NumSrvLocks>0</NumSrvLocks>" + selector, 0, 0},
        {"server count -2", "<NumSrvLocks>-2</NumSrvLocks>" + selector, -2, 0},
        {"selector before its count", selector + "<NumSrvLocks>2</NumSrvLocks>", 2, 0},
        {"client selector before its count", client + "<NumClLocks>1</NumClLocks>", 0, 1},
        {"client selector after the server count", "<NumSrvLocks>1</NumSrvLocks>" + client, 1, 0},
        {"not a number", "<NumSrvLocks>two</NumSrvLocks>" + selector, 0, 0},
    };
    for (const Case &c : cases) {
        Selector s = parseSelector(selectorResponse(c.inside));
        ASSERT_EQ(s.rc, ZEB_SUCCESS) << c.what;
        EXPECT_EQ(s.info.NumSrvLocks, c.numSrv) << c.what;
        EXPECT_EQ(s.info.NumClLocks, c.numCl) << c.what;
        // The OR of the three fields is 0 only if each of them is 0, so one check covers the whole
        // selector.
        EXPECT_EQ(s.info.srvReqd | s.info.srvFloat | s.info.srvMin, 0) << c.what;
        EXPECT_EQ(s.info.clReqd | s.info.clFloat | s.info.clMin, 0) << c.what;
        // A skipped selector is no error: the parse goes on to the end and the record is marked as
        // filled.
        EXPECT_EQ(s.info.size, ZEB_LOCK_SELECTOR_FILLED_SIZE) << c.what;
    }
}

// A client selector without Min leaves the client's Min 0; it does not take
// the server's.
TEST(ParseLockSel, MissingAttributeLeavesItsFieldZero) {
    Selector s = parseSelector(selectorResponse(
        "<NumSrvLocks>1</NumSrvLocks><SrvLockSel Reqd=\"1\" Float=\"2\" Min=\"3\"></SrvLockSel>"
        "<NumClLocks>1</NumClLocks><ClientLockSel Reqd=\"4\" Float=\"5\"></ClientLockSel>"));
    ASSERT_EQ(s.rc, ZEB_SUCCESS);
    EXPECT_EQ(s.info.srvMin, 3);
    EXPECT_EQ(s.info.clReqd, 4);
    EXPECT_EQ(s.info.clFloat, 5);
    EXPECT_EQ(s.info.clMin, 0);
}

// A bad value ends the parse: the record keeps only what was stored before
// it, and its size stays 0.
TEST(ParseLockSel, BadHexadecimalValueIsInvalidServerData) {
    // The expected fields follow from where the bad value stands. With Reqd="1g" nothing of the
    // selector is stored; with Reqd="1f" and a bad Float, 31 is already in place. An empty value,
    // a bare 0x, a minus sign and a leading space are refused, although strtol would skip the
    // space and accept the sign.
    struct Case {
        const char *attributes;
        int32_t reqd, floating;
    } cases[] = {
        {"Reqd=\"1g\" Float=\"6\" Min=\"1\"", 0, 0},
        {"Reqd=\"1f\" Float=\"\" Min=\"1\"", 31, 0},
        {"Reqd=\"1f\" Float=\"0x\" Min=\"1\"", 31, 0},
        {"Reqd=\"1f\" Float=\"-1\" Min=\"1\"", 31, 0},
        {"Reqd=\" 1\" Float=\"6\" Min=\"1\"", 0, 0},
    };
    for (const Case &c : cases) {
        Selector s = parseSelector(selectorResponse(
            std::string("<NumSubnets>3</NumSubnets><NumSrvLocks>2</NumSrvLocks><SrvLockSel ") +
            c.attributes + "></SrvLockSel><NumClLocks>1</NumClLocks>"));
        EXPECT_EQ(s.rc, ZEB_INVALID_SERVER_DATA) << c.attributes;
        EXPECT_EQ(s.info.size, 0) << c.attributes;
        // The two counts stand before the selector in the body and so survive the failure.
        EXPECT_EQ(s.info.NumSubnets, 3);
        EXPECT_EQ(s.info.NumSrvLocks, 2);
        EXPECT_EQ(s.info.srvReqd, c.reqd) << c.attributes;
        EXPECT_EQ(s.info.srvFloat, c.floating) << c.attributes;
        EXPECT_EQ(s.info.srvMin, 0);
        // NumClLocks stands after the selector and is 1 in the body; 0 shows that the parse
        // stopped at the bad value.
        EXPECT_EQ(s.info.NumClLocks, 0);
    }
}

TEST(ParseLockSel, WrongRootOrBrokenBody) {
    // A well-formed body of another kind: the record is cleared, size 0.
    Selector s = parseSelector(selectorResponse("<NumSrvLocks>2</NumSrvLocks>", "RespActivation"));
    EXPECT_EQ(s.rc, ZEB_INVALID_XML);
    EXPECT_EQ(s.info.size, 0);
    // The value is 0, neither the fill pattern nor the 2 of the body: the record is cleared first,
    // and a wrong root then keeps the elements from being stored.
    EXPECT_EQ(s.info.NumSrvLocks, 0);
    // A body the reader refuses leaves the record as it was.
    s = parseSelector("<RespLockSel><NumSrvLocks>2</NumSrvLocks>");
    EXPECT_EQ(s.rc, ZEB_INVALID_XML);
    EXPECT_EQ(s.info.size, ZEB_LOCK_SELECTOR_SIZE);
    // This is the 0x5A fill of parseSelector seen as an int32_t. The root is not closed, so the
    // reader fails before the record is cleared.
    EXPECT_EQ(s.info.NumSrvLocks, 0x5A5A5A5A);
}

// A server error is a successful parse: the result code is ZEB_SUCCESS and the server's number
// comes back separately, so a caller has to look at both. OtherError is accepted as a root beside
// the response's own name.
TEST(ParseLockSel, ServerErrorWithMessage) {
    for (const char *root : {"RespLockSel", "OtherError"}) {
        Selector s = parseSelector(std::string("<") + root + "><ErrorCode>812</ErrorCode><ErrMsg>" +
                                   base64("No such code.") + "</ErrMsg></" + root + ">");
        ASSERT_EQ(s.rc, ZEB_SUCCESS) << root;
        EXPECT_EQ(s.serverError, 812);
        EXPECT_EQ(s.message, "No such code.");
        // The filled size is set even though the body carries no selector, so it does not by
        // itself mean that the server answered the query.
        EXPECT_EQ(s.info.size, ZEB_LOCK_SELECTOR_FILLED_SIZE);
    }
}

// Nine elements are read, the root included; a tenth is not seen.
TEST(ParseLockSel, ReadsNineElements) {
    // Seven elements stand here; the ErrorCode added by selectorResponse makes eight and the root
    // nine. NumSubnets, appended next, is the tenth.
    const std::string eight =
        "<ErrMsg></ErrMsg><NumSrvLocks>1</NumSrvLocks><SrvLockSel Reqd=\"1\" Float=\"1\" "
        "Min=\"1\"></SrvLockSel><NumClLocks>1</NumClLocks><ClientLockSel Reqd=\"1\" "
        "Float=\"1\" Min=\"1\"></ClientLockSel><Extra></Extra><Extra2></Extra2>";
    Selector s = parseSelector(selectorResponse(eight + "<NumSubnets>5</NumSubnets>"));
    ASSERT_EQ(s.rc, ZEB_SUCCESS);
    EXPECT_EQ(s.info.clMin, 1);
    // The surplus element is passed over without an error, so the field shows just the cleared
    // value.
    EXPECT_EQ(s.info.NumSubnets, 0);
    // Only the first 1750 characters are read.
    s = parseSelector(selectorResponse("<NumSubnets>5</NumSubnets><Pad>" +
                                       std::string(1750, 'p') + "</Pad>"));
    // The cut falls inside Pad, so neither Pad nor the root is closed and the reader refuses the
    // body, although NumSubnets stood within the part that is read.
    EXPECT_EQ(s.rc, ZEB_INVALID_XML);
}

// ---- licence count response -------------------------------------------------------

struct Counts {
    // The counts start at -1, a value the test bodies never contain, so a count that the parser
    // did not write can be recognised.
    ResultCode rc;
    int32_t serverError = 0;
    std::string message;
    int32_t total = -1, group = -1;
};

// Unlike the selector parser, which clears its record, this one leaves the counts alone until it
// finds their elements; the initial -1 therefore shows through.
Counts parseCounts(const std::string &body) {
    Counts c;
    char message[513] = {0};
    c.rc = wZEBParseLicCountResp(body.c_str(), &c.serverError, message, sizeof message, &c.total,
                                 &c.group);
    c.message = message;
    return c;
}

TEST(ParseLicCount, ReadsBothCounts) {
    // Entry 3 of the message vectors is the licence count response, so the order of the entries in
    // that document matters here. The text is copied out before the temporary document is
    // destroyed.
    Counts c = parseCounts(loadVectors("messages.json")["cases"][3]["respData"].get<std::string>());
    ASSERT_EQ(c.rc, ZEB_SUCCESS);
    EXPECT_EQ(c.serverError, 0);
    EXPECT_EQ(c.total, 12);
    EXPECT_EQ(c.group, 3);
    // A count whose element is missing keeps the caller's value.
    c = parseCounts("<RespLicCount><ErrorCode>0</ErrorCode><TotalCount>7</TotalCount></RespLicCount>");
    ASSERT_EQ(c.rc, ZEB_SUCCESS);
    EXPECT_EQ(c.total, 7);
    EXPECT_EQ(c.group, -1);
    // Five elements are read: a sixth is not seen.
    c = parseCounts("<RespLicCount><ErrorCode>0</ErrorCode><ErrMsg></ErrMsg><A></A>"
                    "<TotalCount>7</TotalCount><GroupCount>2</GroupCount></RespLicCount>");
    ASSERT_EQ(c.rc, ZEB_SUCCESS);
    EXPECT_EQ(c.total, 7);
    // Root, ErrorCode, ErrMsg, A and TotalCount are the five; GroupCount comes sixth and its value
    // 2 is never stored.
    EXPECT_EQ(c.group, -1);
}

// OtherError is a valid root for an error answer. A well-formed body with another query's root is
// treated like a broken one here, whereas the activation parser answers a foreign root with
// ZEB_INVALID_SERVER_DATA.
TEST(ParseLicCount, ServerErrorAndWrongBodies) {
    Counts c = parseCounts("<OtherError><ErrorCode>3</ErrorCode><ErrMsg>" + base64("Unknown group.") +
                           "</ErrMsg></OtherError>");
    ASSERT_EQ(c.rc, ZEB_SUCCESS);
    EXPECT_EQ(c.serverError, 3);
    EXPECT_EQ(c.message, "Unknown group.");

    // The first body is well formed but has a foreign root; the second has the right root, which
    // is never closed.
    for (const std::string body :
         {"<RespActivation><ErrorCode>0</ErrorCode><TotalCount>7</TotalCount></RespActivation>",
          "<RespLicCount><TotalCount>7</TotalCount>"}) {
        c = parseCounts(body);
        EXPECT_EQ(c.rc, ZEB_INVALID_XML) << body;
        // The body does hold a TotalCount of 7, so -1 shows that nothing is stored from a refused
        // body.
        EXPECT_EQ(c.total, -1);
    }
}

// ---- activation count response ------------------------------------------------------

struct Activation {
    // serverError starts at -9 because 0 is an expected outcome: failing cases must show that the
    // parser itself set it to 0. count starts at -1 to reveal whether it was written.
    ResultCode rc;
    int32_t serverError = -9;
    std::string message;
    int32_t count = -1;
};

Activation parseActivation(const std::string &body) {
    Activation a;
    char message[513] = {0};
    a.rc = wZEBParseActivationResp(body.c_str(), &a.serverError, message, sizeof message, &a.count);
    a.message = message;
    return a;
}

TEST(ParseActivation, ElementCountsAndValues) {
    const std::string msg = "<ErrMsg>" + base64("Busy.") + "</ErrMsg>";
    // The root alone, or the root with a single recognised element, is too little; an unknown
    // element does not help to reach the number needed. ErrorCode with either a message or a count
    // is enough, in either order. The code must be plain decimal digits: 0x1, -1 and an empty text
    // are refused.
    struct Case {
        const char *what;
        std::string body;
        ResultCode rc;
        // In the failing cases the expected count stays -1 even where the body holds a 5, so a
        // caller's variable is not changed by a refused body. The case with a code and a message
        // succeeds without writing it.
        int32_t serverError, count;
    } cases[] = {
        {"code and count", "<RespActivation><ErrorCode>0</ErrorCode><activationCount>5</activationCount></RespActivation>",
         ZEB_SUCCESS, 0, 5},
        {"count before code", "<RespActivation><activationCount>5</activationCount><ErrorCode>0</ErrorCode></RespActivation>",
         ZEB_SUCCESS, 0, 5},
        {"code, message and count", "<OtherError><ErrorCode>44</ErrorCode>" + msg + "<activationCount>2</activationCount></OtherError>",
         ZEB_SUCCESS, 44, 2},
        {"code and message", "<OtherError><ErrorCode>44</ErrorCode>" + msg + "</OtherError>",
         ZEB_SUCCESS, 44, -1},
        {"code and one unknown element", "<RespActivation><ErrorCode>0</ErrorCode><Other>5</Other></RespActivation>",
         ZEB_INVALID_SERVER_DATA, 0, -1},
        {"root and count only", "<RespActivation><activationCount>5</activationCount></RespActivation>",
         ZEB_INVALID_SERVER_DATA, 0, -1},
        {"root only", "<RespActivation></RespActivation>", ZEB_INVALID_SERVER_DATA, 0, -1},
        {"code 0x1", "<RespActivation><ErrorCode>0x1</ErrorCode><activationCount>5</activationCount></RespActivation>",
         ZEB_INVALID_SERVER_DATA, 0, -1},
        {"code -1", "<RespActivation><ErrorCode>-1</ErrorCode><activationCount>5</activationCount></RespActivation>",
         ZEB_INVALID_SERVER_DATA, 0, -1},
        {"empty code", "<RespActivation><ErrorCode></ErrorCode><activationCount>5</activationCount></RespActivation>",
         ZEB_INVALID_SERVER_DATA, 0, -1},
        {"root RespLicCount", "<RespLicCount><ErrorCode>0</ErrorCode><activationCount>5</activationCount></RespLicCount>",
         ZEB_INVALID_SERVER_DATA, 0, -1},
        // Four elements are read: a fifth is not seen.
        {"five elements", "<RespActivation><ErrorCode>0</ErrorCode>" + msg +
                              "<activationCount>5</activationCount><activationCount>6</activationCount></RespActivation>",
         ZEB_SUCCESS, 0, 5},
        // Recognised elements are counted, not told apart: the last count wins.
        {"two counts", "<RespActivation><ErrorCode>0</ErrorCode><activationCount>5</activationCount><activationCount>6</activationCount></RespActivation>",
         ZEB_SUCCESS, 0, 6},
    };
    for (const Case &c : cases) {
        Activation a = parseActivation(c.body);
        EXPECT_EQ(a.rc, c.rc) << c.what;
        EXPECT_EQ(a.serverError, c.serverError) << c.what;
        EXPECT_EQ(a.count, c.count) << c.what;
    }
    // An unclosed root is a failure of the reader and has its own result code, apart from the
    // well-formed but unacceptable bodies above.
    EXPECT_EQ(parseActivation("<RespActivation><ErrorCode>0</ErrorCode>").rc, ZEB_INVALID_XML);
}

// "<a/>" is well formed but has a foreign root, for which the parsers report other codes.
// ZEB_INVALID_PARAMETER therefore shows that the pointers are checked before the body is judged.
// One pointer is null per call.
TEST(QueryParsers, RefuseNullArguments) {
    int32_t error = 0, a = 0, b = 0;
    char message[16];
    LockSelectorInfo info{};
    EXPECT_EQ(wZEBParseLockSelResp(nullptr, &error, message, 16, &info), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBParseLockSelResp("<a/>", nullptr, message, 16, &info), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBParseLockSelResp("<a/>", &error, message, 16, nullptr), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBParseLicCountResp(nullptr, &error, message, 16, &a, &b), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBParseLicCountResp("<a/>", nullptr, message, 16, &a, &b), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBParseLicCountResp("<a/>", &error, message, 16, nullptr, &b), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBParseLicCountResp("<a/>", &error, message, 16, &a, nullptr), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBParseActivationResp(nullptr, &error, message, 16, &a), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBParseActivationResp("<a/>", nullptr, message, 16, &a), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBParseActivationResp("<a/>", &error, message, 16, nullptr), ZEB_INVALID_PARAMETER);
}

// ---- the operations against a listed session -----------------------------------------

const char *const kSelectorReply =
    "<RespLockSel><ErrorCode>0</ErrorCode><NumSubnets>1</NumSubnets><NumSrvLocks>2</NumSrvLocks>"
    "<SrvLockSel Reqd=\"0x1f\" Float=\"6\" Min=\"10\"></SrvLockSel><NumClLocks>0</NumClLocks>"
    "</RespLockSel>";
// The counts 12 and 3 are the same as in the response of the message vectors.
const char *const kCountReply =
    "<RespLicCount><ErrorCode>0</ErrorCode><TotalCount>12</TotalCount><GroupCount>3</GroupCount>"
    "</RespLicCount>";
const char *const kActivationReply =
    "<RespActivation><ErrorCode>0</ErrorCode><activationCount>5</activationCount></RespActivation>";

// Answers each query with its reply, unless the test sets one for all.
struct Served {
    // Must be declared before session: the handler reads reply through this, so the string has to
    // exist before the peer starts and outlive it. Members are destroyed in reverse order, which
    // gives just that. The captured this also ties the handler to one address; ListedSession
    // cannot be copied, so neither can Served.
    std::string reply;
    lic::ListedSession session{[this](int opCode, const std::string &) -> std::string {
        if (!reply.empty()) return reply;
        switch (opCode) {
        case OPC_LOCK_SEL: return kSelectorReply;
        case OPC_LIC_COUNT: return kCountReply;
        case OPC_ACTIVATION: return kActivationReply;
        // A query sent under an unexpected code gets server error 1, which comes back as the
        // operation's result and fails the test.
        default: return "<OtherError><ErrorCode>1</ErrorCode></OtherError>";
        }
    }};
};

// A record as the operation demands it: zeroed, with its size field at 40. After a call the size
// is 276 on success or 0 on bad data, so a record needs this state again before its next use.
LockSelectorInfo freshSelector() {
    LockSelectorInfo info;
    std::memset(&info, 0, sizeof info);
    info.size = ZEB_LOCK_SELECTOR_SIZE;
    return info;
}

// Each case spoils one argument and keeps the others valid. infoSize is the separate size argument
// and recordSize the size field inside the record; both must be exactly 40, and neither makes up
// for the other.
TEST(RequestLockSelector, RefusesInvalidArgumentsBeforeAnythingIsSent) {
    Served served;
    lic::ListedSession &session = served.session;
    const std::string code = "AUTH-123";
    // Really 513 characters long, so the length passed with it is true and the refusal is for
    // exceeding 512.
    const std::string tooLong(513, 'a');
    struct Case {
        const char *what;
        const char *code;
        int32_t length, reserved;
        bool nullInfo, nullSize;
        int32_t infoSize, recordSize;
    } cases[] = {
        {"null code", nullptr, 8, 0, false, false, 40, 40},
        {"null record", code.c_str(), 8, 0, true, false, 40, 40},
        {"null size", code.c_str(), 8, 0, false, true, 40, 40},
        {"size 0", code.c_str(), 8, 0, false, false, 0, 40},
        {"size -40", code.c_str(), 8, 0, false, false, -40, 40},
        {"size 41", code.c_str(), 8, 0, false, false, 41, 40},
        {"size 276", code.c_str(), 8, 0, false, false, 276, 40},
        {"length 0", code.c_str(), 0, 0, false, false, 40, 40},
        {"length 513", tooLong.c_str(), 513, 0, false, false, 40, 40},
        {"reserved 1", code.c_str(), 8, 1, false, false, 40, 40},
        {"record size 276", code.c_str(), 8, 0, false, false, 40, 276},
        {"record size 0", code.c_str(), 8, 0, false, false, 40, 0},
    };
    for (const Case &c : cases) {
        LockSelectorInfo info = freshSelector();
        info.size = c.recordSize;
        // A marker: a refused call must not even clear the caller's record.
        info.NumSubnets = 77;
        // Put back before each case, so that the error text checked below was written by this call
        // and not left by the previous one.
        std::strcpy(session.record->lastErrorText, "earlier text");
        EXPECT_EQ(vZEBRequestLockSelector(session.handle, c.code, c.length, c.reserved,
                                          c.nullInfo ? nullptr : &info,
                                          c.nullSize ? nullptr : &c.infoSize, 0),
                  ZEB_INVALID_PARAMETER)
            << c.what;
        EXPECT_EQ(session.lastError(), messageOf(ZEB_INVALID_PARAMETER)) << c.what;
        EXPECT_EQ(info.NumSubnets, 77) << c.what;
        // The record is listed with sequence number 6 and a request would advance it; an unchanged
        // number means that none was begun.
        EXPECT_EQ(session.record->seqNum, 6) << c.what;
    }
    // Asks the peer directly in order to wait 200 ms for a request that should not come; the
    // session's own requests(1) would wait 2000.
    EXPECT_TRUE(session.peer.requests(1, 200).empty());
}

TEST(RequestLockSelector, FillsTheRecordAndRefusesItsReuse) {
    Served served;
    lic::ListedSession &session = served.session;
    LockSelectorInfo info = freshSelector();
    const int32_t size = 40;
    // The second reserved argument is not read.
    ASSERT_EQ(vZEBRequestLockSelector(session.handle, "AUTH-123", 8, 0, &info, &size, 99),
              ZEB_SUCCESS);
    EXPECT_EQ(info.size, ZEB_LOCK_SELECTOR_FILLED_SIZE);
    EXPECT_EQ(info.NumSrvLocks, 2);
    EXPECT_EQ(info.srvReqd, 31);
    EXPECT_EQ(info.srvFloat, 6);
    // Min="10" in the reply is hexadecimal, hence 16.
    EXPECT_EQ(info.srvMin, 16);
    EXPECT_EQ(info.NumSubnets, 1);
    EXPECT_EQ(size, 40);
    // Waits up to 2 seconds for the request to be recorded. The ASSERT that follows keeps the
    // indexing from running past an empty vector.
    auto requests = session.requests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].opCode, OPC_LOCK_SEL);
    EXPECT_EQ(requests[0].data, lic::vectorBody("ReqLockSel"));

    // A filled record carries 276: it must be given 40 again.
    EXPECT_EQ(vZEBRequestLockSelector(session.handle, "AUTH-123", 8, 0, &info, &size, 0),
              ZEB_INVALID_PARAMETER);
    // Resetting the size is enough; the other fields may still hold the first answer.
    info.size = 40;
    EXPECT_EQ(vZEBRequestLockSelector(session.handle, "AUTH-123", 8, 0, &info, &size, 0),
              ZEB_SUCCESS);
}

TEST(RequestLockSelector, FailuresOfTheResponse) {
    Served served;
    lic::ListedSession &session = served.session;
    const int32_t size = 40;
    // A reply that is not empty replaces the standard answers for whatever query comes next.
    served.reply = "<RespLockSel><ErrorCode>0</ErrorCode><NumSrvLocks>1</NumSrvLocks>"
                   "<SrvLockSel Reqd=\"1g\" Float=\"1\" Min=\"1\"></SrvLockSel></RespLockSel>";
    LockSelectorInfo info = freshSelector();
    EXPECT_EQ(vZEBRequestLockSelector(session.handle, "AUTH-123", 8, 0, &info, &size, 0),
              ZEB_INVALID_SERVER_DATA);
    EXPECT_EQ(session.lastError(), messageOf(ZEB_INVALID_SERVER_DATA));
    // The failed parse worked directly on the caller's record, so its size is now 0 and the record
    // would be refused if passed again. That is why a fresh one is made below.
    EXPECT_EQ(info.size, 0);

    served.reply = "<OtherError><ErrorCode>812</ErrorCode><ErrMsg>" + base64("No such code.") +
                   "</ErrMsg></OtherError>";
    info = freshSelector();
    // The server's own number becomes the result of the operation, and the last error is the
    // server's decoded message instead of a text of the library.
    EXPECT_EQ(vZEBRequestLockSelector(session.handle, "AUTH-123", 8, 0, &info, &size, 0), 812);
    EXPECT_EQ(session.lastError(), "No such code.");
}

// A 512-character code passes the checks, but its request does not fit the
// writer: refused, nothing sent.
TEST(RequestLockSelector, CodeTooLongForTheBodyIsRefused) {
    // 512 lies above the longest codes that fit, 414 for the lock selector and 408 for the
    // activation, so both operations get past their checks and fail while forming the body.
    Served served;
    lic::ListedSession &session = served.session;
    const std::string code(512, 'c');
    const int32_t size = 40;
    LockSelectorInfo info = freshSelector();
    EXPECT_EQ(vZEBRequestLockSelector(session.handle, code.c_str(), 512, 0, &info, &size, 0),
              ZEB_BUFFER_TOO_SMALL);
    int32_t count = -1;
    EXPECT_EQ(vZEBRequestActivation(session.handle, code.c_str(), 512, &count, 0),
              ZEB_BUFFER_TOO_SMALL);
    EXPECT_EQ(session.lastError(), messageOf(ZEB_BUFFER_TOO_SMALL));
    EXPECT_EQ(count, -1);
    // Forming the body comes before the sequence number is advanced, so a refused body leaves no
    // gap in the numbering.
    EXPECT_EQ(session.record->seqNum, 6);
}

TEST(GetLicenseCount, ChecksAndResults) {
    Served served;
    lic::ListedSession &session = served.session;
    int32_t total = -1, group = -1;
    // Used twice: with length 51 it is refused, and with length 50 the same buffer is accepted.
    // There is no NUL after the 50th character, so the operation has to cut the name by the length
    // it is given.
    const std::string name51(51, 'g');
    EXPECT_EQ(vZEBGetLicenseCount(session.handle, nullptr, 6, &total, &group, 0), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(vZEBGetLicenseCount(session.handle, "Group1", 0, &total, &group, 0), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(vZEBGetLicenseCount(session.handle, name51.c_str(), 51, &total, &group, 0),
              ZEB_INVALID_PARAMETER);
    EXPECT_EQ(vZEBGetLicenseCount(session.handle, "Group1", 6, nullptr, &group, 0), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(vZEBGetLicenseCount(session.handle, "Group1", 6, &total, nullptr, 0), ZEB_INVALID_PARAMETER);
    // One look at the text after the five refusals; it is the message of the last of them.
    EXPECT_EQ(session.lastError(), messageOf(ZEB_INVALID_PARAMETER));
    EXPECT_EQ(session.record->seqNum, 6);

    // 50 characters go out; the reserved argument is not read.
    EXPECT_EQ(vZEBGetLicenseCount(session.handle, name51.c_str(), 50, &total, &group, 7), ZEB_SUCCESS);
    EXPECT_EQ(total, 12);
    EXPECT_EQ(group, 3);
    // The name counts up to an earlier NUL.
    EXPECT_EQ(vZEBGetLicenseCount(session.handle, "Group1\0xyz", 10, &total, &group, 0), ZEB_SUCCESS);
    auto requests = session.requests(2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].opCode, OPC_LIC_COUNT);
    EXPECT_EQ(requests[0].data,
              "<ReqLicCount><TGroup>" + base64(std::string(50, 'g')) + "</TGroup></ReqLicCount>");
    // The length of 10 covers "Group1", the NUL and "xyz". What goes out equals the request for
    // plain "Group1", so the bytes after the NUL are dropped.
    EXPECT_EQ(requests[1].data, lic::vectorBody("ReqLicCount"));

    // The answer to another query is ZEB_INVALID_XML here, as the count parser decides it; the
    // activation query reports ZEB_INVALID_SERVER_DATA in the same situation.
    served.reply = "<RespActivation><ErrorCode>0</ErrorCode></RespActivation>";
    EXPECT_EQ(vZEBGetLicenseCount(session.handle, "Group1", 6, &total, &group, 0), ZEB_INVALID_XML);
    EXPECT_EQ(session.lastError(), messageOf(ZEB_INVALID_XML));
}

// The whole licence count request, header and encrypted body, and the
// server's answer as the vectors give them.
TEST(GetLicenseCount, MessagesMatchTheVectors) {
    const nlohmann::json cases = loadVectors("messages.json")["cases"];
    const nlohmann::json &request = cases[2];
    const nlohmann::json &response = cases[3];
    // The entries are taken by position, so this stops the test if their order in the vectors has
    // changed.
    ASSERT_EQ(request["what"], "licence count request");
    Served served;
    lic::ListedSession &session = served.session;
    // The operation raises the number by one before it builds the request, so the record must
    // start one below the number in the vector.
    session.record->seqNum = request["seqNum"].get<int>() - 1;
    // Replaces the "en-US" of the listed record, because the whole request is compared and the
    // record's state must be the one the vector was made with.
    session.record->lang[0] = '\0';
    // The peer sends the vector's finished message as it is. It can be decrypted only because the
    // session is listed under the key that the vectors use.
    session.peer.script(replyWith(response["message"].get<std::string>()));
    int32_t total = 0, group = 0;
    ASSERT_EQ(vZEBGetLicenseCount(session.handle, "Group1", 6, &total, &group, 0), ZEB_SUCCESS);
    EXPECT_EQ(total, 12);
    EXPECT_EQ(group, 3);
    auto requests = session.requests(1);
    ASSERT_EQ(requests.size(), 1u);
    // Compares the complete message byte for byte, so it holds only as long as nothing random or
    // dependent on time enters the request.
    EXPECT_EQ(requests[0].raw, request["message"].get<std::string>());
}

TEST(RequestActivation, ChecksAndResults) {
    Served served;
    lic::ListedSession &session = served.session;
    int32_t count = -1;
    // One character over the limit of 512, with a buffer that really is that long.
    const std::string tooLong(513, 'a');
    EXPECT_EQ(vZEBRequestActivation(session.handle, nullptr, 8, &count, 0), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(vZEBRequestActivation(session.handle, "AUTH-123", 0, &count, 0), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(vZEBRequestActivation(session.handle, tooLong.c_str(), 513, &count, 0),
              ZEB_INVALID_PARAMETER);
    EXPECT_EQ(vZEBRequestActivation(session.handle, "AUTH-123", 8, nullptr, 0), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(session.record->seqNum, 6);

    // The code in a block of exactly its length, without a NUL.
    std::unique_ptr<char[]> code(new char[8]);
    // A heap block of 8 bytes with no terminator: the operation may read just the given length,
    // and a memory checker would report a read of a ninth byte.
    std::memcpy(code.get(), "AUTH-123", 8);
    // The last argument is 3 and the call still succeeds: this reserved argument is not checked.
    EXPECT_EQ(vZEBRequestActivation(session.handle, code.get(), 8, &count, 3), ZEB_SUCCESS);
    EXPECT_EQ(count, 5);
    auto requests = session.requests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].opCode, OPC_ACTIVATION);
    EXPECT_EQ(requests[0].data, lic::vectorBody("ReqActivation"));

    // The code and the count in this body are valid; the foreign root alone makes it unacceptable.
    served.reply = "<RespLicCount><ErrorCode>0</ErrorCode><activationCount>5</activationCount></RespLicCount>";
    EXPECT_EQ(vZEBRequestActivation(session.handle, "AUTH-123", 8, &count, 0), ZEB_INVALID_SERVER_DATA);
    EXPECT_EQ(session.lastError(), messageOf(ZEB_INVALID_SERVER_DATA));

    served.reply = "<OtherError><ErrorCode>4</ErrorCode><ErrMsg>" + base64("Code revoked.") +
                   "</ErrMsg></OtherError>";
    EXPECT_EQ(vZEBRequestActivation(session.handle, "AUTH-123", 8, &count, 0), 4);
    EXPECT_EQ(session.lastError(), "Code revoked.");
}

// Entry lines before any check, with the text printed no further than its
// length; the licence count former traces after its null checks, the
// activation former not at all; the licence count parser writes nothing and
// the activation parser traces under the authorization parser's name.
TEST(Queries, TraceTheirStepsWithTheirTexts) {
    // Declared before Served, so tracing is on while the session is set up and is switched off
    // only after the session is gone.
    lic::TraceFile trace;
    Served served;
    const SessionHandle handle = served.session.handle;
    const std::string h = std::to_string(handle);
    LockSelectorInfo info = freshSelector();
    const int32_t size = 40;
    ASSERT_EQ(vZEBRequestLockSelector(handle, "AUTH-123", 8, 0, &info, &size, 0), ZEB_SUCCESS);
    int32_t total = 0, group = 0, activations = 0;
    ASSERT_EQ(vZEBGetLicenseCount(handle, "Group1", 6, &total, &group, 0), ZEB_SUCCESS);
    ASSERT_EQ(vZEBRequestActivation(handle, "AUTH-123", 8, &activations, 0), ZEB_SUCCESS);
    // Two things are wrong with this call, the reserved 1 and the record that is already filled.
    // The entry line is written regardless, and length 3 cuts its text to AUT, which sets it apart
    // from the first call.
    EXPECT_EQ(vZEBRequestLockSelector(handle, "AUTH-123", 3, 1, &info, &size, 0),
              ZEB_INVALID_PARAMETER);
    char out[601];
    // The null output separates the two formers: the count former refuses before it traces, so G9
    // must not appear, while the lock selector former traces first, so L9 must. G8 shows that the
    // count former does trace once its arguments are valid.
    EXPECT_EQ(wZEBFormLicCountReqData("G9", nullptr, 129), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBFormLockSelReqData("L9", nullptr, 601), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBFormLicCountReqData("G8", out, 129), ZEB_SUCCESS);

    const std::vector<std::string> entries = trace.entries();
    // The search moves past each match, so the repeated table lookups must be found after the
    // entry of their own query and cannot be satisfied by one earlier entry.
    EXPECT_TRUE(lic::tracedInOrder(
        entries,
        {"vZEBRequestLockSelector(" + h + ", AUTH-123, 8)", "wZEBGetSessionInfoFromTable()",
         "wZEBFormLockSelReqData(AUTH-123)", "XML Request Data- " + lic::vectorBody("ReqLockSel"),
         std::string("wZEBParseLockSelResp(") + kSelectorReply + ")",
         "vZEBGetLicenseCount(" + h + ", Group1, 6)", "wZEBGetSessionInfoFromTable()",
         "wZEBFormLicCountReqData(Group1)", "XML Request Data- " + lic::vectorBody("ReqLicCount"),
         "vZEBRequestActivation(" + h + ", AUTH-123, 8)", "wZEBGetSessionInfoFromTable()",
         "XML Request Data- " + lic::vectorBody("ReqActivation"),
         std::string("wZEBParseAuthCodeResp(") + kActivationReply + ")",
         "vZEBRequestLockSelector(" + h + ", AUT, 3)", "wZEBFormLockSelReqData(L9)",
         "wZEBFormLicCountReqData(G8)"}));
    // The error text follows the entry line directly, so the refused call does not reach the table
    // lookup's trace entry.
    EXPECT_EQ(lic::tracedAfter(entries, "vZEBRequestLockSelector(" + h + ", AUT, 3)"),
              messageOf(ZEB_INVALID_PARAMETER));
    EXPECT_FALSE(lic::tracedWithPrefix(entries, "wZEBFormLicCountReqData(G9)"));
    EXPECT_FALSE(lic::tracedWithPrefix(entries, "wZEBFormActivationReqData"));
    EXPECT_FALSE(lic::tracedWithPrefix(entries, "wZEBParseLicCountResp"));
    EXPECT_FALSE(lic::tracedWithPrefix(entries, "wZEBParseActivationResp"));
}

// Every allocation of each query fails in turn: ZEB_NO_MEMORY, and any
// request that went out is the complete one.
TEST(Queries, AllocationFailuresNeverSendAWrongRequest) {
    // The lambdas capture nothing and so convert to plain function pointers. They create their
    // output variables anew on each run, which matters most for the selector record, since a used
    // one would be refused.
    struct Query {
        const char *expected;
        ResultCode (*run)(SessionHandle);
    } queries[] = {
        {"ReqLockSel", [](SessionHandle h) {
             LockSelectorInfo info = freshSelector();
             const int32_t size = 40;
             return vZEBRequestLockSelector(h, "AUTH-123", 8, 0, &info, &size, 0);
         }},
        {"ReqLicCount", [](SessionHandle h) {
             int32_t total = 0, group = 0;
             return vZEBGetLicenseCount(h, "Group1", 6, &total, &group, 0);
         }},
        {"ReqActivation", [](SessionHandle h) {
             int32_t count = 0;
             return vZEBRequestActivation(h, "AUTH-123", 8, &count, 0);
         }},
    };
    for (const Query &q : queries) {
        const std::string expected = lic::vectorBody(q.expected);
        // The second callback gets n, which is 0 for the run where no allocation fails and
        // otherwise the number of the failed one. The run without a failure must succeed, which
        // shows that the failures are due to memory alone.
        const long allocations = zebtest::forEachAllocationFailure<Served>(
            [&](Served &served) { return q.run(served.session.handle); },
            [&](long n, ResultCode rc, Served &served) {
                EXPECT_EQ(rc, n == 0 ? ZEB_SUCCESS : ZEB_NO_MEMORY)
                    << q.expected << " allocation " << n;
                // Without a count, requests waits just 50 ms and returns what has arrived. None is
                // acceptable, when memory ran out before sending; one may also be there despite
                // ZEB_NO_MEMORY, when the failure came while the answer was handled.
                for (const PeerRequest &request : served.session.requests())
                    EXPECT_EQ(request.data, expected) << q.expected << " allocation " << n;
            });
        // Guards against an empty proof: if no allocation were counted, the checks above would
        // never have seen a failure.
        EXPECT_GT(allocations, 0) << q.expected;
    }
}

}  // namespace
