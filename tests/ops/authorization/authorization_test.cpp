// The authorization requests' formers, parsers and activation check,
// driven with plain records and strings.
#include "ops/authorization.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "protect/base64.h"
#include "ops/attributes.h"
#include "platform/alloc.h"
#include "platform/clock.h"
#include "platform/named_mutex.h"
#include "support/alloc_failures.h"
#include "support/tempdir.h"
#include "support/vectors.h"
#include "trace/trace.h"
#include "support/mutex_namespace.h"

namespace {

// The environment's SetUp runs once, before the first test, so the mutex namespace is in place by
// the time a test calls into the library. The class shares its name with the helper it uses:
// inside it the bare name means the class itself, so the zebtest:: qualifier in SetUp must stay.
class MutexNamespace : public ::testing::Environment {
public:
    void SetUp() override {
        zebtest::MutexNamespace("t_ops_auth_").apply();
    }
};
// The constant exists for its initialiser, which registers the environment during static
// initialisation, before main can start the tests. GoogleTest takes ownership of the object, so
// nothing here may delete it.
const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new MutexNamespace);

// ---- records ----------------------------------------------------------------

struct Group {
    // Requests hold the raw pointer from record.get(), so a Group must outlive each
    // AuthCodeRequest that points at it.
    std::unique_ptr<TemplateGroup> record = std::make_unique<TemplateGroup>();
    // All ZEB_MAX_TEMPLATES templates are prepared whatever count says, so a test can change
    // templateCount afterwards and still find valid records. The loop does not use count, so a
    // deliberately bad value such as 41 writes nothing outside the array. The name is copied with
    // strcpy and has to fit groupName with its terminator.
    explicit Group(const char *name, int count = 0) {
        std::memset(record.get(), 0, sizeof *record);
        record->size = sizeof(TemplateGroup);
        std::strcpy(record->groupName, name);
        record->templateCount = count;
        for (int i = 0; i < ZEB_MAX_TEMPLATES; ++i) {
            LicenseAttributes &t = record->templates[i];
            // The size and name are written after this call, so they stand whatever it puts in the
            // record.
            vZEBInitLicenseAttributes(&t);
            t.size = ZEB_TEMPLATE_SIZE;
            // Names count from 1 while the index counts from 0: templates[0] is "T1" and
            // templates[39] is "T40", which the tests below look for in the bodies.
            std::snprintf(t.templateName, sizeof t.templateName, "T%d", i + 1);
        }
    }
    LicenseAttributes &operator[](int i) { return record->templates[i]; }
};

// The setter's result is handed back rather than checked here, because some tests set a value of
// the wrong type on purpose and expect a refusal.
ResultCode setInt(LicenseAttributes &t, int32_t id, int32_t v) {
    LicenseAttributeValue value{};
    value.type = ATTR_TYPE_INTEGER;
    value.value.intValue = v;
    return vZEBSetLicenseAttribute(&t, &id, &value);
}
// Text beyond 511 bytes is cut without notice. The value starts zeroed, so the bytes after a
// shorter text are already its terminator. The index picks one entry of an attribute that holds
// several: the secrets "alpha" and "beta" go in at 0 and 1.
ResultCode setText(LicenseAttributes &t, int32_t id, const std::string &text, int32_t index = 0) {
    LicenseAttributeValue value{};
    value.type = ATTR_TYPE_STRING;
    value.index = index;
    std::memcpy(value.value.stringValue, text.data(), std::min<size_t>(text.size(), 511));
    return vZEBSetLicenseAttribute(&t, &id, &value);
}

// The arguments run day, month, year, whereas the request body writes the month first.
// activation(5, 3, 2030, 30, 2) is therefore 5 March 2030 with a duration of 30 and a count of 2.
ActivationInfo activation(int day, int month, int year, int duration, int count) {
    return ActivationInfo{ZEB_ACTIVATION_SIZE, day, month, year, duration, count};
}

// The length is stored as given and never compared with the bytes, so a test can declare a length
// that does not match them, such as "x" with 257 or -1. The copy itself is bounded by the data
// field, and the rest of the field stays zero.
CustomerReference reference(const std::string &bytes, int length) {
    CustomerReference r{};
    std::memcpy(r.data, bytes.data(), std::min(bytes.size(), sizeof r.data));
    r.length = length;
    return r;
}

// The group of the first ReqAuthCode vector.
struct VectorRequest {
    // The request built below points into this same object: at the group's heap record and at
    // terms. Use the object where it was constructed, because after a move request.activation
    // would still point at the old object's terms.
    Group group{"Group1", 2};
    ActivationInfo terms = activation(5, 3, 2030, 30, 2);
    CustomerReference cusRef = reference("cust-9", 6);
    AuthCodeRequest request{};
    VectorRequest() {
        // These checks are EXPECT and not ASSERT because a fatal GoogleTest assertion returns from
        // the enclosing function, which does not compile in a constructor.
        EXPECT_EQ(setInt(group[0], ATTR_NUM_OF_KEYS, 5), ZEB_SUCCESS);
        EXPECT_EQ(setText(group[0], ATTR_VENDOR_INFO, "acme"), ZEB_SUCCESS);
        EXPECT_EQ(setText(group[0], ATTR_SECRET_INFO, "alpha", 0), ZEB_SUCCESS);
        EXPECT_EQ(setText(group[0], ATTR_SECRET_INFO, "beta", 1), ZEB_SUCCESS);
        EXPECT_EQ(setText(group[0], ATTR_START_DATE, "12/31/2030"), ZEB_SUCCESS);
        request.mode = 0;
        request.group = group.record.get();
        request.activation = &terms;
        request.protectionType = 1;
        std::strcpy(request.comment, "c");
    }
};

struct Formed {
    ResultCode rc;
    std::string body;
};

// Runs the former on a buffer filled with 'X' and returns its result with the text it left.
// Without the fill a missing terminator could go unnoticed; with it, strnlen returns the full size
// and the check below fails. outSize has to be at least 1, since that check cannot hold for an
// empty buffer.
Formed formAuthCode(const AuthCodeRequest &request, const CustomerReference *ref,
                    int outSize = ZEB_AUTH_CODE_REQUEST_SIZE) {
    std::string out(static_cast<size_t>(outSize), 'X');
    ResultCode rc = wZEBFormAuthCodeReqData(&request, out.data(), outSize, ref);
    // Whatever the result, the output is terminated within its size.
    size_t n = strnlen(out.data(), out.size());
    EXPECT_LT(n, out.size());
    return {rc, out.substr(0, n)};
}

// ---- ReqAuthCode ------------------------------------------------------------

TEST(FormAuthCode, KnownBodies) {
    // The whole body is compared with a stored vector, so a change in element order, attribute
    // order or encoding shows up here even where the narrower tests still pass.
    VectorRequest v;
    Formed f = formAuthCode(v.request, &v.cusRef);
    ASSERT_EQ(f.rc, ZEB_SUCCESS);
    EXPECT_EQ(f.body, vectorBody("ReqAuthCode: group 'Group1'"));

    // An empty template group: TmplGroup holds only its name attribute.
    Group empty("G", 0);
    ActivationInfo terms = activation(1, 1, 2031, 1, 1);
    AuthCodeRequest request{0, empty.record.get(), &terms, 0, ""};
    f = formAuthCode(request, nullptr);
    ASSERT_EQ(f.rc, ZEB_SUCCESS);
    EXPECT_EQ(f.body, vectorBody("ReqAuthCode with an empty template group"));
}

TEST(FormAuthCode, StartDateTravelsMonthFirst) {
    Group group("G", 0);
    // Day 5 of month 3 must come out as "3/5/2030", without leading zeros, and encoded in base64
    // like the other values. The duration of 65535 and the protection type of -4 show that the
    // former writes numbers as plain signed decimals and does not refuse a negative type.
    ActivationInfo terms = activation(5, 3, 2030, 65535, 7);
    AuthCodeRequest request{0, group.record.get(), &terms, -4, ""};
    Formed f = formAuthCode(request, nullptr);
    ASSERT_EQ(f.rc, ZEB_SUCCESS);
    EXPECT_NE(f.body.find("<Activation StartDate=\"" + base64("3/5/2030") + "\" Duration=\"" +
                          base64("65535") + "\" Count=\"" + base64("7") + "\"></Activation>"),
              std::string::npos)
        << f.body;
    EXPECT_NE(f.body.find("<ProtectionType>" + base64("-4") + "</ProtectionType>"),
              std::string::npos);
}

TEST(FormAuthCode, FlaggedAttributesWithoutValuesAreSentAsStored) {
    Group group("G", 1);
    // Each of the three setters refuses its value, yet the attribute ends up flagged and is
    // therefore sent with whatever the record holds. The key count is still 0, the secrets are an
    // empty list, and the end date has kept the month 13 but neither day nor year, which gives
    // "13/0/0".
    EXPECT_EQ(setText(group[0], ATTR_NUM_OF_KEYS, "5"), ZEB_WRONG_DATA_TYPE);
    EXPECT_EQ(setInt(group[0], ATTR_SECRET_INFO, 1), ZEB_WRONG_DATA_TYPE);
    EXPECT_EQ(setText(group[0], ATTR_END_DATE, "13/1/2007"), ZEB_INVALID_DATE);
    group[0].setFlags[ATTR_LOCK_MODE] = 2;  // only a flag of 1 counts
    ActivationInfo terms = activation(1, 1, 2031, 1, 1);
    AuthCodeRequest request{0, group.record.get(), &terms, 0, ""};
    Formed f = formAuthCode(request, nullptr);
    ASSERT_EQ(f.rc, ZEB_SUCCESS);
    EXPECT_NE(f.body.find("<Tmpl name=\"" + base64("T1") + "\"><NumOfKeys>" + base64("0") +
                          "</NumOfKeys><SecretInfo><Secrets></Secrets></SecretInfo><EndDate>" +
                          base64("13/0/0") + "</EndDate></Tmpl>"),
              std::string::npos)
        << f.body;
}

TEST(FormAuthCode, TemplateCountsAndRecordSizes) {
    ActivationInfo terms = activation(1, 1, 2031, 1, 1);
    {
        // The same record is refused with a count of 41 and accepted with 40, which fixes the
        // limit. With 40, the template named T40 must be the last thing before the group's closing
        // tag, so none is dropped at the end.
        Group group("G", 41);
        AuthCodeRequest request{0, group.record.get(), &terms, 0, ""};
        Formed f = formAuthCode(request, nullptr);
        EXPECT_EQ(f.rc, ZEB_INVALID_PARAMETER);
        EXPECT_EQ(f.body, "");
        group.record->templateCount = 40;
        f = formAuthCode(request, nullptr);
        EXPECT_EQ(f.rc, ZEB_SUCCESS);
        EXPECT_NE(f.body.find("<Tmpl name=\"" + base64("T40") + "\"></Tmpl></TmplGroup>"),
                  std::string::npos);
        // A negative count is taken as zero and is not an error: the group's closing tag follows
        // directly after its name attribute.
        group.record->templateCount = -3;  // none
        f = formAuthCode(request, nullptr);
        EXPECT_EQ(f.rc, ZEB_SUCCESS);
        EXPECT_NE(f.body.find("\"></TmplGroup>"), std::string::npos);
    }
    {
        Group group("G", 2);
        // The second template carries the wrong size, so the former has to check each declared
        // template and not just the first. Putting the sizes back one at a time, up to a final
        // success, shows that the refusals came from these fields and nothing else.
        group[1].size = 3799;
        AuthCodeRequest request{0, group.record.get(), &terms, 0, ""};
        EXPECT_EQ(formAuthCode(request, nullptr).rc, ZEB_INVALID_PARAMETER);
        group[1].size = ZEB_TEMPLATE_SIZE;
        terms.size = 23;
        EXPECT_EQ(formAuthCode(request, nullptr).rc, ZEB_INVALID_PARAMETER);
        terms.size = ZEB_ACTIVATION_SIZE;
        EXPECT_EQ(formAuthCode(request, nullptr).rc, ZEB_SUCCESS);
    }
}

// A record as small as its declared size: the templates it declares are
// read, nothing beyond (the sanitizer build checks the reads).
TEST(FormAuthCode, GroupSizeMustCoverItsTemplates) {
    // The group's own fields take 60 bytes and the templates follow. The heap block is made
    // exactly this long, so reading a third template would run past its end, where a sanitizer can
    // see it.
    const int32_t exact = 60 + 2 * ZEB_TEMPLATE_SIZE;
    Group full("Small", 2);
    std::unique_ptr<char[]> bytes(new char[exact]);
    std::memcpy(bytes.get(), full.record.get(), exact);
    auto *group = reinterpret_cast<TemplateGroup *>(bytes.get());
    group->size = exact;
    ActivationInfo terms = activation(1, 1, 2031, 1, 1);
    AuthCodeRequest request{0, group, &terms, 0, ""};
    Formed f = formAuthCode(request, nullptr);
    ASSERT_EQ(f.rc, ZEB_SUCCESS);
    EXPECT_NE(f.body.find(base64("T2")), std::string::npos);

    // From here the declared size and the template count are set against each other. One byte less
    // than two templates need is refused, and so is a third template in room for two. With no
    // templates, 59 bytes are too few and 60 are enough.
    group->size = exact - 1;
    EXPECT_EQ(formAuthCode(request, nullptr).rc, ZEB_INVALID_PARAMETER);
    group->size = exact;
    group->templateCount = 3;
    EXPECT_EQ(formAuthCode(request, nullptr).rc, ZEB_INVALID_PARAMETER);
    group->templateCount = 0;
    group->size = 59;  // not even the group's own fields
    EXPECT_EQ(formAuthCode(request, nullptr).rc, ZEB_INVALID_PARAMETER);
    group->size = 60;
    EXPECT_EQ(formAuthCode(request, nullptr).rc, ZEB_SUCCESS);
}

TEST(FormAuthCode, NameFieldsWithoutTerminatorAreReadWithinTheirWidth) {
    Group group("", 1);
    // Both names fill their fields to the last byte and leave no terminator. The expected texts
    // have exactly the field widths, 52 and 56 characters, so a former that read on into the next
    // field would produce a longer base64 text and fail.
    std::memset(group.record->groupName, 'g', sizeof group.record->groupName);
    std::memset(group[0].templateName, 'n', sizeof group[0].templateName);
    ActivationInfo terms = activation(1, 1, 2031, 1, 1);
    AuthCodeRequest request{0, group.record.get(), &terms, 0, ""};
    Formed f = formAuthCode(request, nullptr);
    ASSERT_EQ(f.rc, ZEB_SUCCESS);
    EXPECT_NE(f.body.find("<TmplGroup name=\"" + base64(std::string(52, 'g')) + "\">"),
              std::string::npos);
    EXPECT_NE(f.body.find("<Tmpl name=\"" + base64(std::string(56, 'n')) + "\">"),
              std::string::npos);
}

TEST(FormAuthCode, CustomerReference) {
    Group group("G", 0);
    ActivationInfo terms = activation(1, 1, 2031, 1, 1);
    AuthCodeRequest request{0, group.record.get(), &terms, 0, ""};
    // The reference ends at its declared length or at a zero byte, whichever comes first: "cust-9"
    // with length 3 sends "cus", and "ab", zero, "cd" with length 5 sends "ab". Lengths from 0 to
    // 256 are accepted; 257 and -1 are refused with an empty output.
    struct Case {
        CustomerReference ref;
        ResultCode rc;
        std::string sent;
    } cases[] = {
        {reference("cust-9", 3), ZEB_SUCCESS, "cus"},
        {reference(std::string("ab\0cd", 5), 5), ZEB_SUCCESS, "ab"},
        {reference("cust-9", 0), ZEB_SUCCESS, ""},
        {reference(std::string(256, 'r'), 256), ZEB_SUCCESS, std::string(256, 'r')},
        {reference("x", 257), ZEB_INVALID_PARAMETER, ""},
        {reference("x", -1), ZEB_INVALID_PARAMETER, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sent);
        Formed f = formAuthCode(request, &c.ref);
        ASSERT_EQ(f.rc, c.rc);
        if (c.rc == ZEB_SUCCESS) {
            // The comparison covers the end of the body, so it also fixes the customer reference
            // as the last element of the request, empty or not.
            const std::string tail = "<CusRef>" + base64(c.sent) + "</CusRef></ReqAuthCode>";
            EXPECT_EQ(f.body.substr(f.body.size() - tail.size()), tail);
        } else {
            EXPECT_EQ(f.body, "");
        }
    }
}

TEST(FormAuthCode, ModeOtherThanZeroWritesNoBody) {
    VectorRequest v;
    // Success alone does not promise a body: for this mode the former reports ZEB_SUCCESS and
    // leaves an empty string, so a caller has to look at the output as well.
    v.request.mode = 1;
    Formed f = formAuthCode(v.request, &v.cusRef);
    EXPECT_EQ(f.rc, ZEB_SUCCESS);
    EXPECT_EQ(f.body, "");
}

// A body that does not fit is refused whole: nothing of it is handed on.
TEST(FormAuthCode, BodyBeyondItsWriterOrOutputIsRefused) {
    // Each vendor text of 300 bytes becomes 400 base64 characters, so 40 templates bring 16,000
    // characters before tags and names are counted. The output buffer here has its normal size.
    Group group("G", 40);
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(setText(group[i], ATTR_VENDOR_INFO, std::string(300, 'v')), ZEB_SUCCESS);
    ActivationInfo terms = activation(1, 1, 2031, 1, 1);
    AuthCodeRequest request{0, group.record.get(), &terms, 0, ""};
    Formed f = formAuthCode(request, nullptr);
    EXPECT_EQ(f.rc, ZEB_BUFFER_TOO_SMALL);
    EXPECT_EQ(f.body, "");

    // 24 such templates fit the writer; an output one byte short of the
    // body and its terminator does not take it.
    group.record->templateCount = 24;
    // With 24 templates the vendor texts alone make 24 x 400 = 9,600 characters, and names and
    // tags carry the body past the 10,000 asserted below. That assertion keeps the test
    // meaningful: the body has to be long for the exact-size comparison to say much.
    f = formAuthCode(request, nullptr);
    ASSERT_EQ(f.rc, ZEB_SUCCESS);
    ASSERT_GT(f.body.size(), 10000u);
    // One byte is added for the terminator. The same request is then formed into a buffer of
    // exactly this size, which must succeed, and into one a byte smaller, which must leave an
    // empty output instead of a cut body.
    const int exact = static_cast<int>(f.body.size()) + 1;
    EXPECT_EQ(formAuthCode(request, nullptr, exact).body, f.body);
    Formed shorter = formAuthCode(request, nullptr, exact - 1);
    EXPECT_EQ(shorter.rc, ZEB_BUFFER_TOO_SMALL);
    EXPECT_EQ(shorter.body, "");
}

TEST(FormAuthCode, NullArguments) {
    VectorRequest v;
    char out[16];
    EXPECT_EQ(wZEBFormAuthCodeReqData(nullptr, out, sizeof out, nullptr), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBFormAuthCodeReqData(&v.request, nullptr, 16, nullptr), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBFormAuthCodeReqData(&v.request, out, 0, nullptr), ZEB_INVALID_PARAMETER);
    v.request.group = nullptr;
    EXPECT_EQ(formAuthCode(v.request, nullptr).rc, ZEB_INVALID_PARAMETER);
    // A second, fresh request is needed because the first one has already lost its group; reusing
    // it would not show that a missing activation is refused on its own.
    VectorRequest w;
    w.request.activation = nullptr;
    EXPECT_EQ(formAuthCode(w.request, nullptr).rc, ZEB_INVALID_PARAMETER);
}

// The check of an allocation sweep over a former: the clean run forms the
// expected body; every failure is ZEB_NO_MEMORY with an empty output,
// never a part of the body.
auto formedOrNothing(const std::string &expected) {
    // The expected text is captured by copy, so the returned lambda does not depend on the
    // caller's string staying alive. The argument n is 0 for the run without a failure. A failed
    // ASSERT here leaves this lambda and not the test around it.
    return [expected](long n, const Formed &f) {
        if (n == 0) {
            EXPECT_EQ(f.rc, ZEB_SUCCESS);
            EXPECT_EQ(f.body, expected);
        } else {
            ASSERT_EQ(f.rc, ZEB_NO_MEMORY) << n;
            ASSERT_EQ(f.body, "") << n;
        }
    };
}

// Every allocation the former makes may fail: each failure ends it with
// ZEB_NO_MEMORY and an empty output, never with a part of the body.
TEST(FormAuthCode, EachAllocationFailureIsNoMemory) {
    VectorRequest v;
    const std::string expected = vectorBody("ReqAuthCode: group 'Group1'");
    const long allocations = zebtest::forEachAllocationFailure(
        [&] { return formAuthCode(v.request, &v.cusRef); }, formedOrNothing(expected));
    EXPECT_GT(allocations, 10);  // every base64 text and conversion allocates
}

// The trace shows the request with every Secret emptied; the body itself
// carries them.
TEST(FormAuthCode, TraceLeavesSecretsOut) {
    // The directory has to exist before the trace is opened, because the log is read back from it.
    // Tracing is switched off and freed before the first fatal check on the result, so a failing
    // request cannot leave it running for later tests.
    ScopedTempDir dir;
    ASSERT_EQ(wZEBInitTrace(), ZEB_SUCCESS);
    ASSERT_EQ(wZEBSetTraceLevel(ZEB_TRACE_FILE), ZEB_SUCCESS);
    VectorRequest v;
    Formed f = formAuthCode(v.request, &v.cusRef);
    wZEBSetTraceLevel(ZEB_TRACE_OFF);
    wZEBFreeTrace();
    ASSERT_EQ(f.rc, ZEB_SUCCESS);
    EXPECT_NE(f.body.find(base64("alpha")), std::string::npos);

    const std::string log = dir.readFile("zebtrace.log");
    EXPECT_NE(log.find("wZEBFormAuthCodeReqData()"), std::string::npos);
    // The expected trace is derived from the real body by cutting out the base64 text of each
    // secret. What remains is an empty Secret element for each, so the number of secrets can still
    // be seen in the log. The body must contain both texts, because erase throws when the search
    // finds nothing.
    std::string traced = f.body;
    for (const char *secret : {"alpha", "beta"}) {
        const std::string coded = base64(secret);
        traced.erase(traced.find(coded), coded.size());
    }
    EXPECT_NE(log.find("XML Request Data- " + traced), std::string::npos) << log;
    EXPECT_NE(log.find("<SecretInfo><Secrets><Secret></Secret><Secret></Secret></Secrets>"),
              std::string::npos);
    EXPECT_EQ(log.find(base64("alpha")), std::string::npos);
    EXPECT_EQ(log.find(base64("beta")), std::string::npos);
}

// The entry lines of both operations, of the list former and of both
// parsers, with the body as the argument.
TEST(AuthorizationTrace, EntryLines) {
    ScopedTempDir dir;
    ASSERT_EQ(wZEBInitTrace(), ZEB_SUCCESS);
    ASSERT_EQ(wZEBSetTraceLevel(ZEB_TRACE_FILE), ZEB_SUCCESS);
    int32_t length = 0, count = 21;
    // Both operations are called with arguments they refuse, and their entry lines must still
    // appear in the log. The trace line therefore cannot depend on the arguments being accepted.
    EXPECT_EQ(vZEBRequestAuthorization(1, 0, nullptr, 0, nullptr, 0, 0, nullptr, 0, nullptr,
                                       &length, nullptr),
              ZEB_INVALID_PARAMETER);
    EXPECT_EQ(vZEBGetAuthorizationList(1, "r", 1, nullptr, 0, &count, 0), ZEB_INVALID_PARAMETER);
    // The count goes back to 20 so that the traced body matches the stored vector for that count.
    count = 20;
    char out[ZEB_AUTH_LIST_REQUEST_SIZE];
    EXPECT_EQ(wZEBFormAuthorizationListReqData(1, 3, "cust-9", 6, &count, out, sizeof out),
              ZEB_SUCCESS);
    const std::string codeBody =
        "<RespAuthCode><ErrorCode>0</ErrorCode><AuthCode>A</AuthCode></RespAuthCode>";
    const std::string listBody =
        "<RespAuthCodeList><ErrorCode>0</ErrorCode><AuthCode>A</AuthCode></RespAuthCodeList>";
    int32_t error = 0;
    char code[8];
    length = sizeof code;
    EXPECT_EQ(wZEBParseAuthCodeResp(codeBody.c_str(), &error, nullptr, 0, code, &length),
              ZEB_SUCCESS);
    EXPECT_EQ(wZEBParseAuthCodeListResp(listBody.c_str(), &error, nullptr, 0, nullptr, &count),
              ZEB_SUCCESS);
    wZEBSetTraceLevel(ZEB_TRACE_OFF);
    wZEBFreeTrace();

    const std::string log = dir.readFile("zebtrace.log");
    // The former's line is compared just up to its second argument, which leaves the printed form
    // of the reference and the pointers open. The parsers' lines are compared in full, with the
    // whole response body between the parentheses.
    for (const std::string &line :
         {std::string("vZEBRequestAuthorization()"), std::string("vZEBGetAuthorizationList()"),
          std::string("wZEBFormAuthorizationListReqData(1, 3, "),
          "XML Request Data- " + vectorBody("ReqAuthorizationList: count 20"),
          "wZEBParseAuthCodeResp(" + codeBody + ")",
          "wZEBParseAuthCodeListResp(" + listBody + ")"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

// ---- ReqAuthorizationList -------------------------------------------------

Formed formList(int32_t getFlag, int32_t index, const std::string &ref, int32_t length,
                int32_t count, int outSize = ZEB_AUTH_LIST_REQUEST_SIZE) {
    std::string out(static_cast<size_t>(outSize), 'X');
    ResultCode rc = wZEBFormAuthorizationListReqData(getFlag, index, ref.data(), length, &count,
                                                     out.data(), outSize);
    size_t n = strnlen(out.data(), out.size());
    EXPECT_LT(n, out.size());
    return {rc, out.substr(0, n)};
}

TEST(FormAuthList, KnownBodies) {
    Formed f = formList(1, 3, "cust-9", 6, 20);
    ASSERT_EQ(f.rc, ZEB_SUCCESS);
    EXPECT_EQ(f.body, vectorBody("ReqAuthorizationList: count 20"));
    f = formList(0, 0, "cust-9", 6, 0);
    ASSERT_EQ(f.rc, ZEB_SUCCESS);
    EXPECT_EQ(f.body, vectorBody("ReqAuthorizationList: count 0"));
}

TEST(FormAuthList, ReferenceBytesAndSizes) {
    // A negative index and a negative total are passed on as decimal text and not refused. The
    // reference again stops at the zero byte, although its declared length is 5.
    Formed f = formList(1, -7, std::string("ab\0cd", 5), 5, -2);
    ASSERT_EQ(f.rc, ZEB_SUCCESS);
    EXPECT_EQ(f.body, "<ReqAuthorizationList><GetFlag>" + base64("1") +
                          "</GetFlag><AuthorizationIndex>" + base64("-7") +
                          "</AuthorizationIndex><CusRef>" + base64("ab") +
                          "</CusRef><AuthCodeTotal>" + base64("-2") +
                          "</AuthCodeTotal></ReqAuthorizationList>");
    // This request takes a reference of up to 300 bytes, where the authorization code request
    // stops at 256. The two limits are separate and need to be kept apart when either is changed.
    f = formList(1, 0, std::string(300, 'r'), 300, 1);
    EXPECT_EQ(f.rc, ZEB_SUCCESS);
    EXPECT_NE(f.body.find(base64(std::string(300, 'r'))), std::string::npos);
    EXPECT_EQ(formList(1, 0, std::string(301, 'r'), 301, 1).rc, ZEB_INVALID_PARAMETER);
    Formed negative = formList(1, 0, "r", -1, 1);
    EXPECT_EQ(negative.rc, ZEB_INVALID_PARAMETER);
    EXPECT_EQ(negative.body, "");

    const std::string body = formList(1, 3, "cust-9", 6, 20).body;
    const int exact = static_cast<int>(body.size()) + 1;
    EXPECT_EQ(formList(1, 3, "cust-9", 6, 20, exact).body, body);
    Formed shorter = formList(1, 3, "cust-9", 6, 20, exact - 1);
    EXPECT_EQ(shorter.rc, ZEB_BUFFER_TOO_SMALL);
    EXPECT_EQ(shorter.body, "");

    int32_t count = 0;
    EXPECT_EQ(wZEBFormAuthorizationListReqData(0, 0, "a", 1, &count, nullptr, 10),
              ZEB_INVALID_PARAMETER);
    char out[64];
    EXPECT_EQ(wZEBFormAuthorizationListReqData(0, 0, "a", 1, nullptr, out, sizeof out),
              ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBFormAuthorizationListReqData(0, 0, nullptr, 1, &count, out, sizeof out),
              ZEB_INVALID_PARAMETER);
}

TEST(FormAuthList, EachAllocationFailureIsNoMemory) {
    const std::string expected = vectorBody("ReqAuthorizationList: count 20");
    const long allocations = zebtest::forEachAllocationFailure(
        [] { return formList(1, 3, "cust-9", 6, 20); }, formedOrNothing(expected));
    EXPECT_GT(allocations, 0);
}

// ---- RespAuthCode -----------------------------------------------------------

struct CodeResult {
    ResultCode rc;
    int32_t serverError;
    std::string message;
    std::string code;
};

// The code buffer gets eight guard bytes behind its declared length, and the error number starts
// at -99 so that a value the parser never wrote stands out. The length must be positive, since the
// cleared buffer has to hold at least a terminator.
CodeResult parseCode(const std::string &body, int32_t length = 64, int messageSize = 513) {
    CodeResult r{};
    std::string code(static_cast<size_t>(length) + 8, 'Z');
    std::string message(static_cast<size_t>(messageSize), '\0');
    r.serverError = -99;
    r.rc = wZEBParseAuthCodeResp(body.c_str(), &r.serverError, message.data(), messageSize,
                                 code.data(), &length);
    // The code buffer is cleared over its whole length, and only there.
    size_t n = strnlen(code.data(), static_cast<size_t>(length));
    EXPECT_LT(n, static_cast<size_t>(length));
    for (size_t i = n; i < static_cast<size_t>(length); ++i) EXPECT_EQ(code[i], '\0') << i;
    // This also catches a parser that changes the length: the rest of the buffer would then no
    // longer be exactly eight characters long.
    EXPECT_EQ(code.substr(static_cast<size_t>(length)), std::string(8, 'Z'));
    r.code = code.substr(0, n);
    r.message = message.c_str();
    return r;
}

// The count includes the root and covers unknown elements too, but no more than four are read.
// With A and B before the code, the first four are the root, ErrorCode, A and B; the code comes
// fifth and is not seen, which leaves two recognised elements where three are needed. With a
// single Hint the code is fourth and still counts.
TEST(ParseAuthCode, ElementCounts) {
    const std::string okMessage = "<ErrMsg>" + base64("fine") + "</ErrMsg>";
    struct Case {
        std::string body;
        ResultCode rc;
        std::string code, message;
    } cases[] = {
        // three elements: the root and two recognised children
        {"<RespAuthCode><ErrorCode>0</ErrorCode><AuthCode>AC-1</AuthCode></RespAuthCode>",
         ZEB_SUCCESS, "AC-1", ""},
        {"<RespAuthCode><ErrorCode>0</ErrorCode><AuthCode>AC-1</AuthCode>" + okMessage +
             "</RespAuthCode>",
         ZEB_SUCCESS, "AC-1", "fine"},
        // two elements
        {"<RespAuthCode><ErrorCode>0</ErrorCode></RespAuthCode>", ZEB_INVALID_SERVER_DATA, "",
         ""},
        // five: only the first four are read
        {"<RespAuthCode><ErrorCode>0</ErrorCode><AuthCode>AC-2</AuthCode>" + okMessage +
             "<Extra>1</Extra></RespAuthCode>",
         ZEB_SUCCESS, "AC-2", "fine"},
        {"<RespAuthCode><ErrorCode>0</ErrorCode><A/><B/><AuthCode>AC-3</AuthCode></RespAuthCode>",
         ZEB_INVALID_SERVER_DATA, "", ""},
        // an unknown child among four elements still leaves three recognised
        {"<RespAuthCode><ErrorCode>0</ErrorCode><Hint>x</Hint><AuthCode>AC-4</AuthCode>"
         "</RespAuthCode>",
         ZEB_SUCCESS, "AC-4", ""},
        {"<Other><ErrorCode>0</ErrorCode><AuthCode>AC-5</AuthCode></Other>",
         ZEB_INVALID_SERVER_DATA, "", ""},
        {"<RespAuthCode>", ZEB_INVALID_XML, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        CodeResult r = parseCode(c.body);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.message, c.message);
        // An answer that is well-formed but refused has still had its error number written over
        // the initial -99. For broken XML the test makes no statement about that number.
        if (c.rc != ZEB_INVALID_XML) {
            EXPECT_EQ(r.serverError, 0);
        }
    }
}

TEST(ParseAuthCode, ServerRefusal) {
    // A refusal by the server is a successful parse: the result is ZEB_SUCCESS and the refusal is
    // in the error number, so callers must check both. "0042" is read as decimal 42, not as octal,
    // and the percent signs in the message come through unchanged.
    CodeResult r = parseCode("<OtherError><ErrorCode>0042</ErrorCode><ErrMsg>" +
                             base64("refused 100% of %s") + "</ErrMsg></OtherError>");
    EXPECT_EQ(r.rc, ZEB_SUCCESS);
    EXPECT_EQ(r.serverError, 42);
    EXPECT_EQ(r.message, "refused 100% of %s");
    // The message is cut to its buffer.
    r = parseCode("<OtherError><ErrorCode>7</ErrorCode><ErrMsg>" + base64("abcdef") +
                      "</ErrMsg></OtherError>",
                  64, 4);
    EXPECT_EQ(r.message, "abc");
    // An empty message decodes to an empty text.
    r = parseCode("<OtherError><ErrorCode>7</ErrorCode><ErrMsg></ErrMsg></OtherError>");
    EXPECT_EQ(r.rc, ZEB_SUCCESS);
    EXPECT_EQ(r.message, "");

    // The error number has to consist of digits and nothing else. An empty text, a sign, a
    // trailing letter, a leading blank and a hexadecimal prefix each make the whole answer
    // invalid.
    for (const char *bad : {"", "-1", "1a", " 1", "0x1"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(parseCode(std::string("<RespAuthCode><ErrorCode>") + bad +
                            "</ErrorCode><AuthCode>A</AuthCode></RespAuthCode>")
                      .rc,
                  ZEB_INVALID_SERVER_DATA);
    }
}

TEST(ParseAuthCode, CodeMustFitWithItsTerminator) {
    const std::string body = "<RespAuthCode><ErrorCode>0</ErrorCode><AuthCode>" +
                             std::string(20, 'C') + "</AuthCode></RespAuthCode>";
    // A code of 20 characters needs 21 bytes. With 20 the parser hands on nothing, not a shortened
    // code, and parseCode checks that the buffer was still cleared over its whole length.
    CodeResult r = parseCode(body, 20);
    EXPECT_EQ(r.rc, ZEB_BUFFER_TOO_SMALL);
    EXPECT_EQ(r.code, "");
    r = parseCode(body, 21);
    EXPECT_EQ(r.rc, ZEB_SUCCESS);
    EXPECT_EQ(r.code, std::string(20, 'C'));
    r = parseCode(body, 1);
    EXPECT_EQ(r.rc, ZEB_BUFFER_TOO_SMALL);
}

TEST(ParseAuthCode, OnlyThe1420FirstCharactersAreRead) {
    const std::string head = "<RespAuthCode><ErrorCode>0</ErrorCode><AuthCode>A</AuthCode><ErrMsg>";
    const std::string tail = "</ErrMsg></RespAuthCode>";
    // The fixed parts take 68 and 24 characters, which leaves 1328 for the message and brings the
    // body to exactly 1420. One more character pushes the final '>' of the root's closing tag out
    // of the part that is read, so the second body fails as malformed XML.
    std::string fits = head + std::string(1420 - head.size() - tail.size(), 'Q') + tail;
    ASSERT_EQ(fits.size(), 1420u);
    EXPECT_EQ(parseCode(fits).rc, ZEB_SUCCESS);
    std::string cut = head + std::string(1421 - head.size() - tail.size(), 'Q') + tail;
    EXPECT_EQ(parseCode(cut).rc, ZEB_INVALID_XML);
}

TEST(ParseAuthCode, NullArguments) {
    int32_t error = 0, length = 8;
    char message[16], code[8];
    const char *body = "<RespAuthCode><ErrorCode>0</ErrorCode><AuthCode>A</AuthCode></RespAuthCode>";
    EXPECT_EQ(wZEBParseAuthCodeResp(nullptr, &error, message, 16, code, &length),
              ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBParseAuthCodeResp(body, nullptr, message, 16, code, &length),
              ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBParseAuthCodeResp(body, &error, message, 16, nullptr, &length),
              ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBParseAuthCodeResp(body, &error, message, 16, code, nullptr),
              ZEB_INVALID_PARAMETER);
    // The message buffer is the one optional output: null with size 0 is accepted and the code is
    // still delivered.
    EXPECT_EQ(wZEBParseAuthCodeResp(body, &error, nullptr, 0, code, &length), ZEB_SUCCESS);
    EXPECT_STREQ(code, "A");
}

// ---- RespAuthCodeList -------------------------------------------------------

std::string listBody(int codes, const std::string &extra = "<AuthCodeTotal>57</AuthCodeTotal>",
                     const std::string &root = "RespAuthCodeList") {
    std::string body = "<" + root + "><ErrorCode>0</ErrorCode>";
    for (int i = 0; i < codes; ++i) body += "<AuthCode>C" + std::to_string(i) + "</AuthCode>";
    return body + extra + "</" + root + ">";
}

struct ListResult {
    ResultCode rc;
    int32_t serverError;
    int32_t count;
    std::string message;
};

// The count goes in as the caller's value and comes back as the parser left it. Tests that expect
// it to stay untouched therefore pass an unusual number, such as 6 or 5, and look for it in the
// result.
ListResult parseList(const std::string &body, AuthorizationList *list, int32_t count = 20) {
    ListResult r{};
    char message[513] = {0};
    r.count = count;
    r.rc = wZEBParseAuthCodeListResp(body.c_str(), &r.serverError, message, sizeof message, list,
                                     &r.count);
    r.message = message;
    return r;
}

TEST(ParseAuthList, CodesAndTotal) {
    auto list = std::make_unique<AuthorizationList>();
    std::memset(list.get(), 0, sizeof *list);
    // Two numbers are kept apart here: count receives the server's total, 57, while codeCount is
    // the number of codes in this one answer, 3. The fourth slot reads as empty because the list
    // was zeroed beforehand.
    ListResult r = parseList(listBody(3), list.get());
    ASSERT_EQ(r.rc, ZEB_SUCCESS);
    EXPECT_EQ(r.count, 57);
    EXPECT_EQ(list->codeCount, 3);
    EXPECT_STREQ(list->codes[0], "C0");
    EXPECT_STREQ(list->codes[2], "C2");
    EXPECT_STREQ(list->codes[3], "");

    std::memset(list.get(), 0, sizeof *list);
    r = parseList(listBody(20), list.get());
    ASSERT_EQ(r.rc, ZEB_SUCCESS);
    EXPECT_EQ(list->codeCount, 20);
    EXPECT_STREQ(list->codes[19], "C19");

    // One answer may carry 20 codes at most. The same limit is tested further down without a list,
    // so it does not depend on there being somewhere to store the codes.
    r = parseList(listBody(21), list.get());
    EXPECT_EQ(r.rc, ZEB_INVALID_SERVER_DATA);

    // Without a list the codes are counted but not stored; the total still
    // comes back.
    r = parseList(listBody(3), nullptr, 4);
    EXPECT_EQ(r.rc, ZEB_SUCCESS);
    EXPECT_EQ(r.count, 57);
    EXPECT_EQ(parseList(listBody(21), nullptr).rc, ZEB_INVALID_SERVER_DATA);

    // No total: the count stays as it came in.
    r = parseList(listBody(2, ""), list.get(), 6);
    EXPECT_EQ(r.rc, ZEB_SUCCESS);
    EXPECT_EQ(r.count, 6);
    EXPECT_EQ(list->codeCount, 2);
    // The total is read like atoi.
    EXPECT_EQ(parseList(listBody(0, "<AuthCodeTotal>many</AuthCodeTotal>"), nullptr).count, 0);
    EXPECT_EQ(parseList(listBody(0, "<AuthCodeTotal>-3x</AuthCodeTotal>"), nullptr).count, -3);
}

TEST(ParseAuthList, CodeLengthsAndShapes) {
    auto list = std::make_unique<AuthorizationList>();
    std::memset(list.get(), 0, sizeof *list);
    // The longest code a slot takes is 128 characters plus the terminator. The next call adds one
    // "L", and the 129 characters are refused as too large for the buffer instead of being cut.
    const std::string longest(128, 'L');
    ListResult r = parseList("<RespAuthCodeList><ErrorCode>0</ErrorCode><AuthCode>" + longest +
                                 "</AuthCode></RespAuthCodeList>",
                             list.get());
    ASSERT_EQ(r.rc, ZEB_SUCCESS);
    EXPECT_EQ(std::string(list->codes[0]), longest);
    r = parseList("<RespAuthCodeList><ErrorCode>0</ErrorCode><AuthCode>" + longest +
                      "L</AuthCode></RespAuthCodeList>",
                  list.get());
    EXPECT_EQ(r.rc, ZEB_BUFFER_TOO_SMALL);

    // An error number alone is not a valid list, and an unknown element beside it does not help.
    // The cases after it refuse the root name of the single-code answer, an error number that is
    // no number, and an unfinished tag, which counts as broken XML.
    EXPECT_EQ(parseList("<RespAuthCodeList><ErrorCode>0</ErrorCode></RespAuthCodeList>",
                        list.get())
                  .rc,
              ZEB_INVALID_SERVER_DATA);
    EXPECT_EQ(parseList("<RespAuthCodeList><ErrorCode>0</ErrorCode><Hint/></RespAuthCodeList>",
                        list.get())
                  .rc,
              ZEB_INVALID_SERVER_DATA);
    EXPECT_EQ(parseList(listBody(2, "", "RespAuthCode"), list.get()).rc,
              ZEB_INVALID_SERVER_DATA);
    EXPECT_EQ(parseList("<RespAuthCodeList><ErrorCode>x</ErrorCode><AuthCode>A</AuthCode>"
                        "</RespAuthCodeList>",
                        list.get())
                  .rc,
              ZEB_INVALID_SERVER_DATA);
    EXPECT_EQ(parseList("<RespAuthCodeList", list.get()).rc, ZEB_INVALID_XML);

    // As with a single code, the server's refusal parses successfully and is reported through the
    // error number and the message. The caller's count of 5 is left as it was.
    r = parseList("<OtherError><ErrorCode>12</ErrorCode><ErrMsg>" + base64("no such customer") +
                      "</ErrMsg></OtherError>",
                  list.get(), 5);
    EXPECT_EQ(r.rc, ZEB_SUCCESS);
    EXPECT_EQ(r.serverError, 12);
    EXPECT_EQ(r.message, "no such customer");
    EXPECT_EQ(r.count, 5);

    int32_t error = 0, count = 0;
    EXPECT_EQ(wZEBParseAuthCodeListResp(nullptr, &error, nullptr, 0, nullptr, &count),
              ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBParseAuthCodeListResp("<a/>", nullptr, nullptr, 0, nullptr, &count),
              ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBParseAuthCodeListResp("<a/>", &error, nullptr, 0, nullptr, nullptr),
              ZEB_INVALID_PARAMETER);
}

// ---- activation terms -------------------------------------------------------

int64_t gNow = 0;
// The clock hooks below are plain functions and carry no state of their own, so the fixture and
// the tests steer them through this flag and gNow.
bool gLocalTimeFails = false;

int64_t fixedCalendarTime() { return gNow; }
// Uses gmtime_r in place of a real local conversion, so the tests do not depend on the time zone
// of the machine they run on. Returning false is how a test simulates a failed conversion.
bool utcAsLocalTime(int64_t seconds, struct tm *out) {
    if (gLocalTimeFails) return false;
    time_t t = static_cast<time_t>(seconds);
    return gmtime_r(&t, out) != nullptr;
}
// Nanoseconds from the system's monotonic clock. Unlike the calendar date this value really
// advances, and monotonicMs divides it by a million to get milliseconds.
uint64_t counter() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}
// This value is a constant of its own and does not follow gNow, so moving the fixed date means
// changing both places.
void utcTime(ZebSystemTime *out) { *out = ZebSystemTime{2030, 6, 6, 15, 12, 0, 0, 0}; }
int64_t monotonicMs() { return static_cast<int64_t>(counter() / 1000000ull); }

// Local time fixed at 15 June 2030.
class FixedClock : public ::testing::Test {
protected:
    // struct tm counts years from 1900 and months from 0, so 2030 is stored as 130 and June as 5.
    // timegm reads the fields as UTC, which matches the gmtime_r conversion in utcAsLocalTime. The
    // failure flag is cleared here because another test of this fixture sets it and does not reset
    // it.
    void SetUp() override {
        struct tm t {};
        t.tm_year = 2030 - 1900;
        t.tm_mon = 5;
        t.tm_mday = 15;
        t.tm_hour = 12;
        gNow = static_cast<int64_t>(timegm(&t));
        gLocalTimeFails = false;
        // The table is static so that its address stays valid after SetUp returns, for as long as
        // it is installed.
        static const ZebClockTable table = {fixedCalendarTime, utcAsLocalTime, counter, utcTime,
                                            monotonicMs};
        zebSetClockTable(&table);
    }
    void TearDown() override { zebSetClockTable(nullptr); }
};

// With the clock in 2030, start years from 2030 to 2037 pass and 2029 and 2038 do not. The day is
// held to 1 through 31 without regard to the month, and the month to 1 through 12. Duration and
// count each run from 1 to 65535. Most bad records break a single rule; the last two break several
// to fix the order of the tests.
TEST_F(FixedClock, ActivationTerms) {
    struct Case {
        ActivationInfo terms;
        ResultCode rc;
    } cases[] = {
        {activation(15, 6, 2030, 1, 1), ZEB_SUCCESS},
        {activation(1, 1, 2030, 1, 1), ZEB_SUCCESS},  // earlier this year still counts
        {activation(31, 2, 2031, 1, 1), ZEB_SUCCESS}, // February 31 of next year
        {activation(31, 12, 2037, 65535, 65535), ZEB_SUCCESS},
        {activation(1, 13, 2031, 1, 1), ZEB_INVALID_ACTIVATION_START},
        {activation(1, 0, 2031, 1, 1), ZEB_INVALID_ACTIVATION_START},
        {activation(0, 1, 2031, 1, 1), ZEB_INVALID_ACTIVATION_START},
        {activation(32, 1, 2031, 1, 1), ZEB_INVALID_ACTIVATION_START},
        {activation(1, 1, 2029, 1, 1), ZEB_INVALID_ACTIVATION_START},
        {activation(1, 1, 2038, 1, 1), ZEB_INVALID_ACTIVATION_START},
        {activation(1, 1, 2031, 0, 1), ZEB_INVALID_ACTIVATION_DURATION},
        {activation(1, 1, 2031, 65536, 1), ZEB_INVALID_ACTIVATION_DURATION},
        {activation(1, 1, 2031, -1, 1), ZEB_INVALID_ACTIVATION_DURATION},
        {activation(1, 1, 2031, 1, 0), ZEB_INVALID_ACTIVATION_COUNT},
        {activation(1, 1, 2031, 1, 65536), ZEB_INVALID_ACTIVATION_COUNT},
        // the start is tested first, then the duration, then the count
        {activation(1, 13, 2031, 0, 0), ZEB_INVALID_ACTIVATION_START},
        {activation(1, 1, 2031, 0, 0), ZEB_INVALID_ACTIVATION_DURATION},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.terms.startMonth) + "/" + std::to_string(c.terms.startDay) +
                     "/" + std::to_string(c.terms.startYear) + " " +
                     std::to_string(c.terms.duration) + " " + std::to_string(c.terms.count));
        EXPECT_EQ(wZEBCheckActivation(&c.terms), c.rc);
    }
    // The record's own size is the former's concern, not the check's.
    ActivationInfo sized = activation(1, 1, 2031, 1, 1);
    // A size of 0 passes here, while the former refuses a record whose size is 23. A successful
    // check therefore does not mean that the former will accept the same record.
    sized.size = 0;
    EXPECT_EQ(wZEBCheckActivation(&sized), ZEB_SUCCESS);
    EXPECT_EQ(wZEBCheckActivation(nullptr), ZEB_INVALID_PARAMETER);
}

TEST_F(FixedClock, NoLocalTimeIsNoMemory) {
    // The terms are valid, so the error can come only from the failed local time conversion, which
    // the check needs in order to know the current year.
    gLocalTimeFails = true;
    ActivationInfo terms = activation(1, 1, 2031, 1, 1);
    EXPECT_EQ(wZEBCheckActivation(&terms), ZEB_NO_MEMORY);
}

}  // namespace
