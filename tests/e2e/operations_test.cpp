// Every operation of an open session against zebserver: main paths, the
// refusals with their codes and messages, the largest answers, the state
// after a restart, reproducible identifiers and the verify command.
#include "e2e.h"

#include <set>

using namespace e2e;

namespace {

// Each test starts with a running server on a fixed date and an open session, so the results do
// not depend on the day of the run.
class Operations : public ServerTest {
protected:
    // Today is 15 June 2030 for the server; the activation window of the
    // default terms is 1 June 2030 for 30 days.
    void SetUp() override {
        // The base adds the user first; without it the open() below would be refused.
        ServerTest::SetUp();
        start({"--now", "2030-06-15"});
        ASSERT_EQ(open(), ZEB_SUCCESS);
    }

    // Two server-locked templates, the second with criteria 0x3:0x4:1.
    static Group lockedGroup() {
        Group g("Group1");
        LicenseAttributes &a = g.add("Basic");
        setInt(a, ATTR_LOCK_MODE, 1);
        setInt(a, ATTR_NUM_OF_KEYS, 5);
        LicenseAttributes &b = g.add("Pro");
        setInt(b, ATTR_LOCK_MODE, 1);
        // The three parts are required bits, float bits and the least number of float bits.
        // Criteria 0x7 satisfy them; 0x5 lacks the required bit 0x2, and 0x3 has no float bit.
        setText(b, ATTR_LOCAL_REQ_LOCK_CRIT, "0x3:0x4:1");
        setText(b, ATTR_SECRET_INFO, "s1", 0);
        // Characters special to XML are accepted in this text, whereas a template name with one is
        // refused.
        setText(b, ATTR_VENDOR_INFO, "vendor <data> & more");
        return g;
    }

    std::string licenceText(const GeneratedLicense &l) { return l.license; }
};

// Follows one authorization through every operation. The order matters: the counts near the end
// expect exactly the one generation made before them.
TEST_F(Operations, AuthorizeListSelectGenerateAndCount) {
    Group g = lockedGroup();
    CustomerReference ref = customer("cust-42");
    const std::string code = authorize(g, terms(1, 6, 2030, 30, 3), nullptr, &ref);
    ASSERT_FALSE(code.empty());
    EXPECT_LE(code.size(), 40u);

    AuthorizationList list;
    // Goes in as the most codes wanted and comes back as the number of codes the customer has.
    int32_t count = 20;
    ASSERT_EQ(KVDOzebGetAuthorizationList(session_, "cust-42", 7, &list, 0, &count, 0), ZEB_SUCCESS)
        << lastError();
    EXPECT_EQ(count, 1);
    ASSERT_EQ(list.codeCount, 1);
    EXPECT_EQ(std::string(list.codes[0]), code);

    LockSelectorInfo sel;
    std::memset(&sel, 0, sizeof sel);
    sel.size = ZEB_LOCK_SELECTOR_SIZE;
    const int32_t selSize = ZEB_LOCK_SELECTOR_SIZE;
    ASSERT_EQ(KVDOzebRequestLockSelector(session_, code.c_str(), static_cast<int32_t>(code.size()), 0, &sel,
                                         &selSize, 0),
              ZEB_SUCCESS)
        << lastError();
    EXPECT_EQ(sel.NumSrvLocks, 1);
    // Required bits are joined by OR over the templates: 0x1 | 0x3 = 0x3. One lock code thus has
    // to serve both.
    EXPECT_EQ(sel.srvReqd, 0x3) << "0x1 of Basic joined with 0x3 of Pro";
    EXPECT_EQ(sel.srvFloat, 0x4);
    EXPECT_EQ(sel.srvMin, 1);
    EXPECT_EQ(sel.NumClLocks, 0);
    EXPECT_EQ(sel.NumSubnets, 0);

    // More lock codes and more criteria bits than asked satisfy it.
    std::vector<GeneratedLicense> out;
    // The first code alone satisfies the selector, as 0x7 holds 0x3 and the float bit 0x4. The
    // second, with 0x1 only, would not, but it does no harm.
    ASSERT_EQ(generate(code, lockInfo({{0x7, 0x1234abcd}, {0x1, 0x99}}), &out), ZEB_SUCCESS) << lastError();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(std::string(out[0].templateName), "Basic");
    EXPECT_EQ(std::string(out[1].templateName), "Pro");
    EXPECT_NE(licenceText(out[0]), licenceText(out[1]));
    EXPECT_LE(licenceText(out[0]).size(), 175u);
    // None of these characters occurs, so the licence can stand in XML or on one line without
    // escaping.
    EXPECT_EQ(licenceText(out[0]).find_first_of("<>&\"'\n"), std::string::npos);

    int32_t activations = -1;
    ASSERT_EQ(activationCount(code, &activations), ZEB_SUCCESS);
    // One generation uses one activation, although it made two licences; the licence count below
    // therefore says 2.
    EXPECT_EQ(activations, 1);
    int32_t total = -1, inGroup = -1;
    ASSERT_EQ(KVDOzebGetLicenseCount(session_, "Group1", 6, &total, &inGroup, 0), ZEB_SUCCESS);
    EXPECT_EQ(total, 2);
    EXPECT_EQ(inGroup, 2);
    // The total covers all groups and stays at 2, while a group without licences counts 0.
    ASSERT_EQ(KVDOzebGetLicenseCount(session_, "Other", 5, &total, &inGroup, 0), ZEB_SUCCESS);
    EXPECT_EQ(total, 2);
    EXPECT_EQ(inGroup, 0);

    // verify: the licence as made, and changed in one character.
    CommandResult ok = zebserver({"verify", "--db", db(), licenceText(out[1])});
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
    EXPECT_NE(ok.out.find(code), std::string::npos) << ok.out;
    // Templates are numbered from 1 here, so out[1] is template 2.
    EXPECT_NE(ok.out.find("template: 2 Pro"), std::string::npos) << ok.out;
    std::string changed = licenceText(out[1]);
    // The choice of digit makes sure the character really changes: a '1' becomes '2', anything
    // else becomes '1'.
    changed[6] = changed[6] == '1' ? '2' : '1';
    CommandResult bad = zebserver({"verify", "--db", db(), changed});
    EXPECT_NE(bad.exitCode, 0);
    // A refused licence prints nothing on standard output, so a caller cannot take part of an
    // answer for a result.
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find("not valid"), std::string::npos) << bad.err;
}

TEST_F(Operations, RefusalsCarryTheirCodesAndMessages) {
    Group g = lockedGroup();
    // A single activation, so that the loop below also shows that refusals use none up: one
    // wrongly spent there would make the later good generation fail.
    const std::string code = authorize(g, terms(1, 6, 2030, 30, 1));
    ASSERT_FALSE(code.empty());
    // Begins after the server's date of 15 June. Both this and the ended window are accepted by
    // the authorization; the dates are checked at generation.
    const std::string later = authorize(g, terms(1, 7, 2030, 30, 1));
    const std::string over = authorize(g, terms(1, 5, 2030, 14, 1));  // ended 15 May
    std::vector<GeneratedLicense> out;
    const LockInfo good = lockInfo({{0x7, 0x10}});

    // Each case is wrong in one respect only, so its result has one cause. The cases on codes use
    // good locks, and the cases on locks use the good code.
    struct Case {
        const char *what;
        std::string code;
        LockInfo locks;
        ResultCode expected;
        const char *message;
    } cases[] = {
        {"unknown code", "NO-SUCH-CODE", good, 20020, "The authorization code is not known."},
        {"window not open", later, good, 20021, "The authorization code's activation period has not begun."},
        {"window closed", over, good, 20022, "The authorization code's activation period has ended."},
        {"no server lock code", code, lockInfo({}), 20024, "The lock codes do not satisfy the lock selector."},
        {"criteria bit missing", code, lockInfo({{0x5, 0x10}}), 20024,
         "The lock codes do not satisfy the lock selector."},
        {"float bits below Min", code, lockInfo({{0x3, 0x10}}), 20024,
         "The lock codes do not satisfy the lock selector."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(generate(c.code, c.locks, &out), c.expected);
        // Read straight after the refused call, since the message belongs to the last operation.
        EXPECT_EQ(lastError(), c.message);
    }
    ASSERT_EQ(generate(code, good, &out), ZEB_SUCCESS) << lastError();
    // The same call that has just succeeded is now refused, so only the spent activation can be
    // the reason.
    EXPECT_EQ(generate(code, good, &out), 20023) << "the one activation is used up";
    EXPECT_EQ(lastError(), "The authorization code has no activations left.");

    int32_t n = 0;
    // Counting and selecting report an unknown code with the same number as generation does.
    EXPECT_EQ(activationCount("NO-SUCH-CODE", &n), 20020);
    LockSelectorInfo sel;
    std::memset(&sel, 0, sizeof sel);
    sel.size = ZEB_LOCK_SELECTOR_SIZE;
    const int32_t selSize = ZEB_LOCK_SELECTOR_SIZE;
    EXPECT_EQ(KVDOzebRequestLockSelector(session_, "NOPE", 4, 0, &sel, &selSize, 0), 20020);

    // A template group the server refuses: a name that would need escaping,
    // two templates of one name, a group without templates.
    Group escaped;
    escaped.add("a<b");
    ResultCode rc = 0;
    // Passing rc keeps authorize() from failing the test on the expected refusal.
    authorize(escaped, terms(1, 6, 2030, 30, 1), &rc);
    EXPECT_EQ(rc, 20010);
    Group twice;
    twice.add("Same");
    twice.add("Same");
    authorize(twice, terms(1, 6, 2030, 30, 1), &rc);
    EXPECT_EQ(rc, 20010);
    Group empty;
    authorize(empty, terms(1, 6, 2030, 30, 1), &rc);
    EXPECT_EQ(rc, 20010);
    EXPECT_EQ(lastError(), "The template group is invalid.");
}

// Tests the limits of one answer: forty licences for a generation and twenty codes for a list,
// with the rest fetched by a second call.
TEST_F(Operations, TheLargestAnswersArriveWhole) {
    // Forty templates with names of 50 characters: forty licences.
    Group big("Big");
    for (int i = 0; i < 40; ++i) {
        std::string name = "T" + std::to_string(100 + i);
        // Pads to 50 characters: "T100" gets 46 times 'n'. The number in front keeps the names
        // distinct.
        name.resize(50, 'n');
        LicenseAttributes &t = big.add(name);
        setInt(t, ATTR_NUM_OF_KEYS, i);
    }
    CustomerReference ref = customer("many");
    const std::string code = authorize(big, terms(1, 6, 2030, 30, 2), nullptr, &ref);
    ASSERT_FALSE(code.empty());
    std::vector<GeneratedLicense> out;
    // These templates set no lock mode, so the generation succeeds without any lock code. The 40
    // licences just fill the default capacity of generate().
    ASSERT_EQ(generate(code, lockInfo({}), &out), ZEB_SUCCESS) << lastError();
    ASSERT_EQ(out.size(), 40u);
    std::set<std::string> licences;
    for (int i = 0; i < 40; ++i) {
        std::string name = "T" + std::to_string(100 + i);
        name.resize(50, 'n');
        // The licences come in the order in which the templates were added.
        EXPECT_EQ(std::string(out[static_cast<size_t>(i)].templateName), name);
        licences.insert(out[static_cast<size_t>(i)].license);
    }
    // A set drops duplicates, so a size of 40 proves that no two licences are equal.
    EXPECT_EQ(licences.size(), 40u);
    CommandResult ok = zebserver({"verify", "--db", db(), *licences.begin()});
    EXPECT_EQ(ok.exitCode, 0) << ok.err;

    // Twenty-five codes for one customer: twenty in an answer, then five.
    Group small("Small");
    small.add("One");
    CustomerReference twenty = customer("twenty-five");
    std::vector<std::string> codes;
    // Kept in the order of creation, which is the order the lists below are compared with.
    for (int i = 0; i < 25; ++i) codes.push_back(authorize(small, terms(1, 6, 2030, 30, 1), nullptr, &twenty));
    AuthorizationList list;
    int32_t count = 20;
    ASSERT_EQ(KVDOzebGetAuthorizationList(session_, "twenty-five", 11, &list, 0, &count, 0), ZEB_SUCCESS)
        << lastError();
    // The count returned is the customer's total, not the number in this answer; codeCount gives
    // that.
    EXPECT_EQ(count, 25);
    ASSERT_EQ(list.codeCount, 20);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(std::string(list.codes[i]), codes[static_cast<size_t>(i)]);
    // Has to be set again, as the last call left 25 in it.
    count = 20;
    ASSERT_EQ(KVDOzebGetAuthorizationList(session_, "twenty-five", 11, &list, 20, &count, 0), ZEB_SUCCESS);
    EXPECT_EQ(count, 25);
    ASSERT_EQ(list.codeCount, 5);
    // Starting at 20, the answer holds codes 20 to 24, so its entry 4 is the last code made.
    EXPECT_EQ(std::string(list.codes[4]), codes[24]);
    count = 3;
    ASSERT_EQ(KVDOzebGetAuthorizationList(session_, "twenty-five", 11, &list, 1, &count, 0), ZEB_SUCCESS);
    ASSERT_EQ(list.codeCount, 3);
    // The start counts from 0: start 1 and count 3 give codes 1, 2 and 3.
    EXPECT_EQ(std::string(list.codes[0]), codes[1]);
    count = 0;
    ASSERT_EQ(KVDOzebGetAuthorizationList(session_, "twenty-five", 11, &list, 0, &count, 0), ZEB_SUCCESS);
    EXPECT_EQ(list.codeCount, 0) << "a count of 0 asks for the total only";
    EXPECT_EQ(count, 25);
}

// Shows that codes, used activations and the signing key are all read back from the store. The
// code has two activations, one spent on each side of the restart.
TEST_F(Operations, StateSurvivesARestart) {
    Group g = lockedGroup();
    CustomerReference ref = customer("kept");
    const std::string code = authorize(g, terms(1, 6, 2030, 30, 2), nullptr, &ref);
    std::vector<GeneratedLicense> first;
    ASSERT_EQ(generate(code, lockInfo({{0x7, 0x10}}), &first), ZEB_SUCCESS);
    close();
    // A wait status of 0 means a normal exit with code 0, so the restart follows a graceful stop
    // and not a crash.
    ASSERT_EQ(server_->stop(), 0);

    // The same date again, so the activation window is still open for the second generation.
    start({"--now", "2030-06-15"});
    ASSERT_EQ(open(), ZEB_SUCCESS);
    AuthorizationList list;
    int32_t count = 20;
    ASSERT_EQ(KVDOzebGetAuthorizationList(session_, "kept", 4, &list, 0, &count, 0), ZEB_SUCCESS);
    ASSERT_EQ(list.codeCount, 1);
    EXPECT_EQ(std::string(list.codes[0]), code);
    int32_t activations = -1;
    ASSERT_EQ(activationCount(code, &activations), ZEB_SUCCESS);
    EXPECT_EQ(activations, 1);
    std::vector<GeneratedLicense> second;
    ASSERT_EQ(generate(code, lockInfo({{0x7, 0x11}}), &second), ZEB_SUCCESS);
    std::vector<GeneratedLicense> third;
    // The activation spent before the restart still counts: 1 + 1 uses up both, and the third try
    // is refused.
    EXPECT_EQ(generate(code, lockInfo({{0x7, 0x12}}), &third), 20023);
    // Both licences verify under the one key the store keeps.
    EXPECT_EQ(zebserver({"verify", "--db", db(), first[0].license}).exitCode, 0);
    // One licence is from before the restart and one from after it, and one is Basic, the other
    // Pro.
    EXPECT_EQ(zebserver({"verify", "--db", db(), second[1].license}).exitCode, 0);
}

TEST_F(Operations, ASeedMakesCodesReproducible) {
    // Ends the session that SetUp() opened with the fixture's server; the sessions below go to
    // other servers.
    close();
    // Makes a new store in the folder, serves it with a fixed seed and returns the first code
    // authorized there. Seed, date and group are the same in both runs; only the folder differs.
    auto firstCode = [this](const std::string &folder) {
        // Declared before the server p, so it is removed only after p has ended.
        ScopedTempDir other;
        EXPECT_EQ(runCommand(ZEBSERVER_PATH, {"user", "add", kUser, "--db", folder + "/s.db"}, other.path(),
                             std::string(kPassword) + "\n")
                      .exitCode,
                  0);
        ZebServerProcess p(ZEBSERVER_PATH, {"--db", folder + "/s.db", "--seed", "7", "--now", "2030-06-15"},
                           other.path());
        EXPECT_TRUE(p.started());
        // Carries the port of p, so that the open() below reaches this server and not the
        // fixture's.
        other.writeFile("zebconfig.xml", "<configuration version=\"1\"><port>" + std::to_string(p.port()) +
                                             "</port><timeout>1</timeout><trace>0</trace></configuration>");
        std::string code;
        const ResultCode rc = open();
        EXPECT_EQ(rc, ZEB_SUCCESS);
        // A plain condition, because an ASSERT cannot be used in a lambda that returns a value.
        // After a failed opening the code stays empty.
        if (rc == ZEB_SUCCESS) {
            Group g = lockedGroup();
            code = authorize(g, terms(1, 6, 2030, 30, 1));
            // The session must end before p does, which goes at the return.
            close();
        }
        return code;
    };
    ScopedTempDir a, b;
    // The first call is complete before the second begins, so the two never need a session at the
    // same time.
    const std::string one = firstCode(a.path()), two = firstCode(b.path());
    // Without this check two failed runs would pass, as both would give an empty code.
    EXPECT_FALSE(one.empty());
    EXPECT_EQ(one, two);
}

}  // namespace
