// Opening and closing sessions against zebserver: the proof, refusals, the
// lockout, the log, and every fault mode as the library sees it.
#include "e2e.h"

#include "lib/handshake.h"

using namespace e2e;

namespace {

class Session : public ServerTest {};

TEST_F(Session, OpensAnswersAndClosesAndLogsNoSecret) {
    start();
    ASSERT_EQ(open(), ZEB_SUCCESS);
    // Both start at -1, so a call that returns success without filling them in cannot pass for the
    // zeros expected below.
    int32_t total = -1, group = -1;
    ASSERT_EQ(KVDOzebGetLicenseCount(session_, "Group1", 6, &total, &group, 0), ZEB_SUCCESS) << lastError();
    EXPECT_EQ(total, 0);
    EXPECT_EQ(group, 0);
    close();
    // The log is read only once the server has ended, so the line for the close is not missed.
    ASSERT_EQ(server_->stop(), 0);
    const std::string text = log();
    EXPECT_NE(text.find("op=open user=alice result=0"), std::string::npos) << text;
    EXPECT_NE(text.find("op=licence-count result=0"), std::string::npos) << text;
    EXPECT_NE(text.find("op=close"), std::string::npos) << text;
    EXPECT_EQ(text.find(kPassword), std::string::npos);
    EXPECT_EQ(text.find(zebsrv::passwordDigest(kPassword)), std::string::npos) << "P is never logged";
}

TEST_F(Session, RefusesAWrongPasswordAnUnknownUserAndAnotherAuthenticationType) {
    start();
    EXPECT_EQ(open(credentials(kUser, "wrong")), 20001);
    EXPECT_EQ(open(credentials("mallory", kPassword)), 20001);
    EXPECT_EQ(open(credentials(kUser, kPassword, "ldap")), 20001);
    // At most two of the refusals above can count against kUser, as mallory is another name.
    EXPECT_EQ(open(), ZEB_SUCCESS) << "fewer than five failures lock nothing";
}

TEST_F(Session, FiveFailedProofsLockTheUserOutAcrossARestart) {
    addUser("bob", "other-pass");
    start();
    // guess0 to guess3 each give 20001; the fifth proof is itself answered with 20002, not just
    // the ones after it.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(open(credentials(kUser, "guess" + std::to_string(i))), 20001);
    EXPECT_EQ(open(credentials(kUser, "guess4")), 20002) << "the fifth failure locks";
    EXPECT_EQ(open(), 20002) << "even the right password is refused while locked";
    EXPECT_EQ(open(credentials("bob", "other-pass")), ZEB_SUCCESS) << "other users are not locked";
    close();
    start();
    EXPECT_EQ(open(), 20002) << "the lockout is kept in the store";
}

TEST_F(Session, EachFaultModeIsSeenAsTheExchangeNamesIt) {
    struct Case {
        const char *fault;
        // Only the silent case passes 0, as it is the one meant to time out; the others get a
        // minute, so that their own code comes first.
        int timeoutMinutes;
        ResultCode expected;
    } cases[] = {
        {"silent", 0, ZEB_SERVER_TIMEOUT},
        {"close", 1, ZEB_NO_SERVER},
        {"pieces", 1, ZEB_SUCCESS},
        {"bad-digest", 1, ZEB_FAILED},
        {"wrong-seq", 1, ZEB_INVALID_SERVER_DATA},
        {"old-version", 1, ZEB_VERSION_MISMATCH},
    };
    for (const Case &c : cases) {
        // All cases share the same assertions, so the trace tells which fault a failure belongs
        // to.
        SCOPED_TRACE(c.fault);
        start({"--fault", c.fault}, c.timeoutMinutes);
        EXPECT_EQ(open(), c.expected);
        // Only "pieces" gets here: the query shows that replies after the open are also put
        // together from their parts.
        if (c.expected == ZEB_SUCCESS) {
            int32_t total = -1, group = -1;
            EXPECT_EQ(KVDOzebGetLicenseCount(session_, "G", 1, &total, &group, 0), ZEB_SUCCESS);
            EXPECT_EQ(total, 0);
        }
        // Runs after a refused open too, so that the next case starts without a session.
        close();
    }
}

TEST_F(Session, AFaultForOneOpCodeLeavesTheOthersAlone) {
    // The suffix limits the fault to op code 10, the licence count, so the open still succeeds.
    start({"--fault", "bad-digest:10"});
    ASSERT_EQ(open(), ZEB_SUCCESS);
    int32_t count = -1;
    // 20020 is the server's own refusal of an unknown code, which shows that this reply passed the
    // digest check.
    EXPECT_EQ(activationCount("NO-SUCH-CODE", &count), 20020);
    int32_t total = -1, group = -1;
    // The same ZEB_FAILED that a bad digest gives at the open in the table above.
    EXPECT_EQ(KVDOzebGetLicenseCount(session_, "G", 1, &total, &group, 0), ZEB_FAILED);
}

}  // namespace
