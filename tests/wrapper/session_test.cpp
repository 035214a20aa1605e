// zeb::Session against the scripted peer: every operation's value, the
// server's refusal with its text, and the handle's ownership.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "api/api_session.h"
#include "dwipapi32w.hpp"
#include "support/mutex_namespace.h"
#include "support/peer/peer.h"
#include "support/tempdir.h"
#include "support/vectors.h"
#include "counted_new.h"

namespace {

// Initialised with the other namespace-scope objects, outside any test or fixture.
zebtest::MutexNamespace *const gNamespace = zebtest::addMutexNamespace("wrapper");

// The user and password are the ones the fixture gives its peer, so an open with these is
// accepted.
const zeb::Credentials kWho{"basic", api::kUser, api::kPassword};

// Gives each test its own peer and a configuration that points the library at it. A test steers
// the peer through reply_ and reads what was sent from bodies_.
class WrapperSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        peer_.serveSession(api::kUser, api::kPassword, "SID-7", api::kServerSalt,
                           [this](int opCode, const std::string &body) {
                               // Recorded before the answer is chosen, so a request that is
                               // answered with an error is counted too. The exchange that opens a
                               // session doesn't come through here.
                               bodies_.push_back(body);
                               // An empty reply_ means the prepared answer for the operation; any
                               // other text answers whatever is asked until a test changes it.
                               return reply_.empty() ? answer(opCode) : reply_;
                           });
        // The port is known only from the running peer, so the configuration is written here,
        // before a test opens a session.
        api::writeConfig(dir_, peer_.port());
    }

    // Each answer uses values that differ from one another where fields could be mixed up, such as
    // 12 and 3 for the two counts. An operation with no case gets an error reply, so an unexpected
    // request makes its call fail.
    static std::string answer(int opCode) {
        switch (opCode) {
        case 4:
            return "<RespAuthCode><ErrorCode>0</ErrorCode><AuthCode>AC-1</AuthCode></RespAuthCode>";
        case 14:
            return "<RespAuthCodeList><ErrorCode>0</ErrorCode><AuthCode>AC-1</AuthCode><AuthCode>AC-2</AuthCode>"
                   "<AuthCodeTotal>5</AuthCodeTotal></RespAuthCodeList>";
        case 6:
            return "<RespLockSel><ErrorCode>0</ErrorCode><NumSubnets>2</NumSubnets><NumSrvLocks>1</NumSrvLocks>"
                   "<SrvLockSel Reqd=\"0x1f\" Float=\"6\" Min=\"10\"></SrvLockSel><NumClLocks>3</NumClLocks>"
                   "<ClientLockSel Reqd=\"3\" Float=\"2\" Min=\"1\"></ClientLockSel></RespLockSel>";
        case 8:
            return "<RespLicGen><ErrorCode>0</ErrorCode><License TmplName=\"T1\">LIC-A</License>"
                   "<License TmplName=\"T2\">LIC-B</License></RespLicGen>";
        case 10:
            return "<RespLicCount><ErrorCode>0</ErrorCode><TotalCount>12</TotalCount><GroupCount>3</GroupCount>"
                   "</RespLicCount>";
        case 12:
            return "<RespActivation><ErrorCode>0</ErrorCode><activationCount>5</activationCount></RespActivation>";
        default:
            return "<OtherError><ErrorCode>1</ErrorCode></OtherError>";
        }
    }

    ScopedTempDir dir_;
    ScriptedPeer peer_;
    std::vector<std::string> bodies_;
    std::string reply_;
};

TEST_F(WrapperSessionTest, EveryOperationGivesItsValue) {
    auto session = zeb::Session::open("127.0.0.1", kWho);
    ASSERT_TRUE(session) << session.error().name();
    zeb::Session &s = session.value();

    auto group = zeb::TemplateGroup::create("Group1");
    auto t = zeb::Template::create("T1");
    ASSERT_TRUE(t->set("NumOfKeys", 5));
    ASSERT_TRUE(group->add(t.value()));
    auto code = s.requestAuthorization(group.value(), {1, 1, 2037, 30, 2}, {"first", "cust-9", 0});
    ASSERT_TRUE(code) << code.error().name();
    EXPECT_EQ(code.value(), "AC-1");

    auto page = s.authorizationList("cust-9");
    ASSERT_TRUE(page);
    // The total is the server's own figure, not the length of the list: this page has two codes
    // out of five.
    EXPECT_EQ(page->total, 5);
    EXPECT_EQ(page->codes, (std::vector<std::string>{"AC-1", "AC-2"}));

    auto selector = s.lockSelector("AC-1");
    ASSERT_TRUE(selector);
    EXPECT_EQ(selector->serverLocks, 1);
    EXPECT_EQ(selector->serverRequired, 0x1f);
    // Min is sent as "10" without 0x and still read as hexadecimal, so it is 16, not ten.
    EXPECT_EQ(selector->serverMin, 0x10);
    EXPECT_EQ(selector->clientLocks, 3);
    EXPECT_EQ(selector->clientFloat, 2);
    EXPECT_EQ(selector->subnets, 2);

    auto licenses = s.generateLicenses("AC-1", {{{0x4, "0x1f"}}, {}, {}});
    ASSERT_TRUE(licenses);
    ASSERT_EQ(licenses->size(), 2u);
    EXPECT_EQ(licenses.value()[1].templateName, "T2");
    EXPECT_EQ(licenses.value()[1].text, "LIC-B");

    // The value of a temporary result lives as long as the loop over it.
    std::vector<std::string> names;
    // The range-for keeps alive only what value() returns. On a temporary result it must therefore
    // hand the list out by value; a reference into the result would be left dangling before the
    // first pass.
    for (const zeb::License &license : s.generateLicenses("AC-1", {}).value()) names.push_back(license.templateName);
    EXPECT_EQ(names, (std::vector<std::string>{"T1", "T2"}));

    auto count = s.licenseCount("Group1");
    ASSERT_TRUE(count);
    EXPECT_EQ(count->total, 12);
    EXPECT_EQ(count->group, 3);
    auto activations = s.activationCount("AC-1");
    ASSERT_TRUE(activations);
    EXPECT_EQ(activations.value(), 5);

    // The requests carried the template's attribute and the numeric lock code.
    ASSERT_EQ(bodies_.size(), 7u);
    // Requests are kept in call order, so index 0 is the authorization request and index 3 the
    // first of the two generateLicenses calls. Values travel in base64, so the expected text is
    // encoded before the search.
    EXPECT_NE(bodies_[0].find("<NumOfKeys>" + base64("5") + "</NumOfKeys>"), std::string::npos);
    EXPECT_NE(bodies_[0].find("<CusRef>" + base64("cust-9") + "</CusRef>"), std::string::npos);
    EXPECT_NE(bodies_[3].find("<SrvLockCode LockCrit=\"" + base64("0x4") + "\">" + base64("0x1f")),
              std::string::npos);
}

TEST_F(WrapperSessionTest, AFailureCarriesTheCodeAndTheSessionsLastErrorText) {
    auto session = zeb::Session::open("127.0.0.1", kWho);
    ASSERT_TRUE(session);
    // Set after the open, so it answers the operations that follow. The message is in base64 here
    // and must come out decoded.
    reply_ = "<OtherError><ErrorCode>1203</ErrorCode><ErrMsg>" + base64("Authorization code expired.") +
             "</ErrMsg></OtherError>";
    auto count = session->activationCount("AC-1");
    ASSERT_FALSE(count);
    // A server code passes through with its number unchanged, though it has no name of its own and
    // isn't retryable.
    EXPECT_EQ(count.error().code(), 1203);
    EXPECT_STREQ(count.error().name(), "server error");
    EXPECT_FALSE(count.error().retryable());
    EXPECT_EQ(count.error().message(), "Authorization code expired.");

    // A library refusal gives the library's text.
    auto refused = session->licenseCount(std::string(51, 'g'));
    // 51 characters are accepted as the name of a TemplateGroup but are one too many for this
    // call.
    EXPECT_EQ(refused.error().code(), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(refused.error().message(), "Invalid parameter(s).");
    // What the records cannot hold is refused before the library is called.
    auto tooMany = session->generateLicenses("AC-1", {std::vector<zeb::LockCode>(12, {1, "1"}), {}, {}});
    EXPECT_EQ(tooMany.error().code(), ZEB_INVALID_PARAMETER);
    // The text states the limit that was exceeded, which the library's general wording for the
    // same code does not.
    EXPECT_EQ(tooMany.error().message(), "at most 11 server lock codes");
    // Only the first call reached the peer; both refusals were made on this side.
    EXPECT_EQ(bodies_.size(), 1u);
}

TEST_F(WrapperSessionTest, AWrongPasswordOrAnOverlongOneOpensNothing) {
    auto wrong = zeb::Session::open("127.0.0.1", {"basic", api::kUser, "not it"});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().code(), 5);  // the peer's refusal
    auto overlong = zeb::Session::open("127.0.0.1", {"basic", api::kUser, std::string(129, 'p')});
    // The length is refused under a code of its own, so a caller can tell it from the peer's
    // answer to a wrong password.
    EXPECT_EQ(overlong.error().code(), ZEB_INVALID_AUTH_ID);
    EXPECT_EQ(peer_.requests().size(), 1u);  // the overlong one never left
}

TEST_F(WrapperSessionTest, TheHandleMovesAndIsClosedOnceAndALaterOpenRetiresIt) {
    auto first = zeb::Session::open("127.0.0.1", kWho);
    ASSERT_TRUE(first);
    // Moves the session out of the result, which itself stays a success. That is why the arrow on
    // first still works below and reaches an empty session.
    zeb::Session moved = std::move(first.value());
    EXPECT_FALSE(first->isOpen());
    // A moved-from session may still be called: it returns a failure and doesn't touch the handle
    // it gave away.
    EXPECT_EQ(first->activationCount("AC-1").error().code(), ZEB_INVALID_HANDLE);
    ASSERT_TRUE(moved.activationCount("AC-1"));

    // The library keeps one session: the second open discards the first,
    // which then neither calls nor closes the library's new session.
    auto second = zeb::Session::open("127.0.0.1", kWho);
    ASSERT_TRUE(second);
    EXPECT_FALSE(moved.isOpen());
    auto stale = moved.activationCount("AC-1");
    EXPECT_EQ(stale.error().code(), ZEB_INVALID_HANDLE);
    EXPECT_EQ(stale.error().message(), "a later open discarded the session");
    // Closing a discarded session succeeds without doing anything; the call on second just below
    // would fail if it had closed the current one.
    EXPECT_TRUE(moved.close());
    ASSERT_TRUE(second->activationCount("AC-1"));
    EXPECT_TRUE(second->close());
    EXPECT_TRUE(second->close());  // twice does nothing
    // Same code as for a discarded session, so only the message tells the two states apart.
    EXPECT_EQ(second->licenseCount("G").error().message(), "the session is closed");
}

// One owner of the handle at a time: the destructor of the last one closes
// the session once, and a move-assignment closes the session it replaces.
TEST_F(WrapperSessionTest, TheOwnerThatGoesClosesTheSessionOnce) {
    // Checked at compile time: a copy would make a second owner of the same handle, and both would
    // close it.
    static_assert(!std::is_copy_constructible_v<zeb::Session> && !std::is_copy_assignable_v<zeb::Session>);
    static_assert(std::is_nothrow_move_constructible_v<zeb::Session> &&
                  std::is_nothrow_move_assignable_v<zeb::Session>);
    // Counts the requests with operation code 2, the close. The argument is the number of requests
    // expected by then: 1 after an open, 2 after its close, 4 after a second round.
    auto closes = [this](size_t requests) {
        size_t n = 0;
        for (const PeerRequest &r : peer_.requests(requests)) n += r.opCode == 2 ? 1 : 0;
        return n;
    };
    SessionHandle handle = 0;
    {
        auto session = zeb::Session::open("127.0.0.1", kWho);
        ASSERT_TRUE(session);
        // Kept as a plain number, because no session object is left to ask once the block ends.
        handle = session->handle();
        // Declared last, so destroyed first: owner sends the close, and then the emptied session
        // inside the result goes without sending another.
        zeb::Session owner = std::move(session.value());
        EXPECT_EQ(closes(1), 0u);
    }  // the moved-from object and the owner both go
    EXPECT_EQ(closes(2), 1u);
    char text[64];
    // Asks the library directly, since a session object could refuse on its own without showing
    // that the library has dropped the handle.
    EXPECT_EQ(KVDOzebGetLastErrorMessage(handle, text, static_cast<int32_t>(sizeof text), 0), ZEB_INVALID_HANDLE);

    // Assigning over an open session closes it first.
    auto again = zeb::Session::open("127.0.0.1", kWho);
    ASSERT_TRUE(again);
    zeb::Session owner = std::move(again.value());
    // The line above already emptied again.value(), so what is moved in here is an empty session.
    // The assignment must still close the one that owner holds.
    owner = std::move(again.value());  // an empty session over the open one
    EXPECT_FALSE(owner.isOpen());
    // Four requests in all: two opens and two closes, one by the destructor and one by the
    // assignment.
    EXPECT_EQ(closes(4), 2u);
    EXPECT_EQ(owner.licenseCount("G").error().code(), ZEB_INVALID_HANDLE);
}

// Each allocation of each call failed in turn is a ZEB_NO_MEMORY result,
// never an exception out of the call; the session goes on working.
TEST_F(WrapperSessionTest, EveryFailedAllocationIsNoMemoryAndNoException) {
    auto session = zeb::Session::open("127.0.0.1", kWho);
    ASSERT_TRUE(session);
    zeb::Session &s = session.value();
    // Texts beyond any short-string buffer, and every argument made before
    // the failures are armed.
    const std::string code(40, 'C'), text = "a text longer than a short string";
    auto t = zeb::Template::create("T1");
    ASSERT_TRUE(t->set("VendorInfo", text));
    auto group = zeb::TemplateGroup::create("Group1");
    ASSERT_TRUE(group->add(t.value()));
    // The lambdas below capture these by reference, so building them costs no counted allocation
    // inside a call, and they must outlive the table.
    const zeb::LockCodes locks{{{0x4, "0x1f"}}, {}, {"site-one"}};
    const zeb::RequestOptions options{text, text, 0};
    // Each entry reduces its call to a code, and the result object is destroyed before the code is
    // returned.
    const struct Case {
        const char *name;
        std::function<ResultCode()> call;
    } cases[] = {
        {"requestAuthorization",
         [&] { return s.requestAuthorization(group.value(), {1, 1, 2037, 30, 2}, options).error().code(); }},
        {"authorizationList", [&] { return s.authorizationList(text).error().code(); }},
        {"generateLicenses", [&] { return s.generateLicenses(code, locks, options).error().code(); }},
        {"lockSelector", [&] { return s.lockSelector(code).error().code(); }},
        {"licenseCount", [&] { return s.licenseCount(text).error().code(); }},
        {"activationCount", [&] { return s.activationCount(code).error().code(); }},
        {"Template::get", [&] { return t->get("VendorInfo").error().code(); }},
        {"TemplateGroup::create", [&] { return zeb::TemplateGroup::create("G").error().code(); }},
    };
    for (const Case &c : cases) {
        ResultCode rc = ZEB_FAILED;
        // A first run with no failure gives the number of allocations to try and proves that the
        // call succeeds as set up.
        long clean = zebtest::allocationsFailingAt(0, c.call, rc);
        ASSERT_EQ(rc, ZEB_SUCCESS) << c.name;
        // With a count of 0 the loop below would not run once, and the test would pass without
        // checking anything.
        EXPECT_GT(clean, 0) << c.name;
        // If the first run counted 3, the call is repeated with the first, second and third
        // allocation failing. This needs a count that stays the same from run to run: a call that
        // never reached allocation n would succeed and fail the check.
        for (long n = 1; n <= clean; ++n) {
            zebtest::allocationsFailingAt(n, c.call, rc);
            EXPECT_EQ(rc, ZEB_NO_MEMORY) << c.name << ", allocation " << n << " of " << clean;
        }
    }
    EXPECT_TRUE(s.activationCount("AC-1"));
}

}  // namespace
