// The answers zebserver itself sends, one of every kind (the opening, each
// operation, a refusal), collected over a raw session and then fed to the
// client's envelope check and parsers whole, cut at every byte and with each
// byte changed (answer_mutations.h).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "fuzz/answer_mutations.h"
#include "server/raw_client.h"
#include "support/tempdir.h"
#include "support/zebserver_process.h"

namespace {

using zebsrv::base64Encode;

// Sends a message and reads its answer (up to "</Message>").
std::string roundTrip(int fd, const std::string &message) {
    // A short send counts as a failure and gives an empty string. MSG_NOSIGNAL turns a write to a
    // closed connection into an error return, where SIGPIPE would end the test process.
    if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) return "";
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The search runs over all that has arrived, so an end tag split between two reads is still
    // found.
    while (got.find("</Message>") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p = {fd, POLLIN, 0};
        // A time-out and a poll error are both retried. The half-second wait brings the loop back
        // to its deadline, so a silent server costs about ten seconds, not a hang.
        if (::poll(&p, 1, 500) <= 0) continue;
        char buffer[16384];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // When the peer closes or the read fails, whatever came before is returned, perhaps
        // without its end tag.
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

// The entries below are filled by position, so the order of the fields matters. The message is
// kept as it came off the wire, the body as rawclient::reply took it out; mutateAnswer needs both.
struct Collected {
    std::string what, message, body, parser;
    bool plain;
};

TEST(ZebserverAnswers, EveryKindCutAndChangedByteByByte) {
    ScopedTempDir dir;
    const std::string db = dir.path() + "/answers.db";
    // The user must be in the database before the opening, and the password must be the one used
    // below both to open and to derive the key.
    CommandResult added = runCommand(ZEBSERVER_PATH, {"user", "add", "alice", "--db", db}, dir.path(), "s3cret!\n");
    ASSERT_EQ(added.exitCode, 0) << added.err;
    // The fixed date falls after the StartDate of 6/1/2030 in the authorization below, whatever
    // the day the test runs.
    ZebServerProcess server(ZEBSERVER_PATH, {"--db", db, "--threads", "1", "--now", "2030-06-15"}, dir.path(),
                            dir.path() + "/server.log");
    ASSERT_TRUE(server.started());

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(server.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);

    std::vector<Collected> answers;
    // No session exists yet, so the opening goes with an empty session id, number 0 and an empty
    // key.
    const std::string opening = roundTrip(fd, rawclient::request(0, "", 0, rawclient::openBody("alice", "s3cret!"), ""));
    rawclient::Reply opened = rawclient::reply(opening, "");
    ASSERT_TRUE(opened.ok && opened.checkOk) << opening;
    answers.push_back({"opening", opening, opened.data, "open_session_response", true});
    const std::string key = rawclient::key("alice", "s3cret!", opened.data);

    int seq = 0;
    // Numbers go up before use: the authorization carries 1 and the refusal 7. A bad answer is
    // reported with EXPECT, as ASSERT returns no value and so cannot stand in a lambda that
    // returns the body.
    auto ask = [&](const char *what, int op, const std::string &body, const char *parser) {
        std::string message = roundTrip(fd, rawclient::request(op, opened.sessionId, ++seq, body, key));
        rawclient::Reply r = rawclient::reply(message, key);
        EXPECT_TRUE(r.ok && r.checkOk) << what << ": " << message;
        answers.push_back({what, message, r.data, parser, false});
        return r.data;
    };
    // Each value is base64 on its own, while tags and attribute names stay plain.
    const std::string authBody =
        "<ReqAuthCode><TmplGroup name=\"" + base64Encode("Group1") + "\"><Tmpl name=\"" + base64Encode("T1") +
        "\"><NumOfKeys>" + base64Encode("2") + "</NumOfKeys></Tmpl></TmplGroup><Activation StartDate=\"" +
        base64Encode("6/1/2030") + "\" Duration=\"" + base64Encode("60") + "\" Count=\"" + base64Encode("5") +
        "\"></Activation><LogComment></LogComment><ProtectionType>" + base64Encode("1") +
        "</ProtectionType><CusRef>" + base64Encode("cust-9") + "</CusRef></ReqAuthCode>";
    const std::string authAnswer = ask("authorization", 4, authBody, "auth_code_response");
    // The licence, lock selector and activation requests all need this code, so the authorization
    // comes first and an empty code ends the test.
    const std::string code = rawclient::between(authAnswer, "<AuthCode>", "</AuthCode>");
    ASSERT_FALSE(code.empty()) << authAnswer;
    // The customer is the one authorized above, so the list can hold that code.
    ask("authorization list", 14,
        "<ReqAuthorizationList><GetFlag>" + base64Encode("1") + "</GetFlag><AuthorizationIndex>" + base64Encode("0") +
            "</AuthorizationIndex><CusRef>" + base64Encode("cust-9") + "</CusRef><AuthCodeTotal>" +
            base64Encode("20") + "</AuthCodeTotal></ReqAuthorizationList>",
        "auth_code_response");
    ask("licences", 8,
        "<ReqLicGen><AuthCode>" + base64Encode(code) + "</AuthCode><LockInfo><SrvLockCode LockCrit=\"" +
            base64Encode("0x4") + "\">" + base64Encode("0x1f") + "</SrvLockCode></LockInfo><LogComment>" +
            "</LogComment></ReqLicGen>",
        "license_response");
    ask("lock selector", 6, "<ReqLockSel><AuthCode>" + base64Encode(code) + "</AuthCode></ReqLockSel>",
        "query_responses");
    ask("licence count", 10, "<ReqLicCount><TGroup>" + base64Encode("Group1") + "</TGroup></ReqLicCount>",
        "query_responses");
    ask("activation count", 12, "<ReqActivation><AuthCode>" + base64Encode(code) + "</AuthCode></ReqActivation>",
        "query_responses");
    // A refusal must still pass the envelope check in ask; only its body tells of the error.
    ask("refusal", 12, "<ReqActivation><AuthCode>" + base64Encode("NO-SUCH") + "</AuthCode></ReqActivation>",
        "query_responses");
    ::close(fd);

    unsigned char sessionKey[16];
    // The copy takes 16 bytes, so the derived key must be at least that long.
    std::memcpy(sessionKey, key.data(), sizeof sessionKey);
    const unsigned char none[16] = {};
    // From here the work is in-process on the collected answers; the socket is already closed.
    for (const Collected &c : answers) {
        SCOPED_TRACE(c.what);
        ZebFuzzEntry parser = zebtest::fuzzEntryNamed(c.parser.c_str());
        ASSERT_NE(parser, nullptr);
        zebtest::mutateAnswer(c.message, c.body, c.plain ? none : sessionKey, parser);
    }
    // The server must also end with status 0 after the refused request.
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
