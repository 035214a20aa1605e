// The real zeb binary: its exit statuses, outputs and settings file, and the
// whole flow against the real zebserver on an ephemeral loopback port, each
// test in its own folder with its own zebconfig.xml and store.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "support/tempdir.h"
#include "support/zebserver_process.h"

// A build without zebserver (the fuzz build) skips the tests that run it.
#ifndef ZEB_SERVER_BIN
#define ZEB_SERVER_BIN ""
#endif

namespace {

using nlohmann::json;

// SetUp registers this user with the server and zeb() signs in as it. Several expected messages
// spell the name out, such as "as alice" and "Password for alice: ", so a new name has to be
// changed there too.
const char *const kUser = "alice";
// The tests search the trace file and the terminal output for this text to show that it did not
// leak, so it must not be a word that could turn up there for another reason.
const char *const kPassword = "s3cret!";

// The connection options go in front because they belong to zeb itself and must come before the
// subcommand. The password travels in the environment, not among the arguments. A test that needs
// other credentials, or none of these options, calls runCommand directly.
CommandResult zeb(const ScopedTempDir &dir, std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), {"--server", "127.0.0.1", "--user", kUser});
    env.push_back(std::string("ZEB_PASSWORD=") + kPassword);
    return runCommand(ZEB_CLI, args, dir.path(), "", env);
}

// With exceptions turned off, a text that is not JSON gives a discarded value. The check then
// fails with the output printed, and the caller still gets that value back, since EXPECT does not
// stop the test.
json parse(const CommandResult &r) {
    json doc = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << r.out;
    return doc;
}

TEST(Zeb, UsageErrorsSendNothingAndExitWith2) {
    ScopedTempDir dir;
    // Each text in says must appear both in the plain message on standard error and in the JSON
    // error, so it has to be a part that the two share.
    struct Case {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{}, "subcommand"},
        {{"--no-such-option", "attributes"}, "no-such-option"},
        {{"generate"}, "code is required"},
        {{"generate", "AC-1", "--server-lock", "nocolon"}, "CRIT:CODE"},
        {{"list", "ACME", "--count", "21"}, "count"},
        {{"config", "init"}, "--port is required"},
        {{"config", "init", "--port", "70000"}, "port"},
        {{"authorize", "none.json", "--group", "G", "--duration", "1", "--count", "1"}, "none.json"},
        {{"authorize", "t.json", "--group", "G", "--duration", "1", "--count", "1", "--start", "2027-02-30"},
         "YYYY-MM-DD"},
        {{"authorize", "bad.json", "--group", "G", "--duration", "1", "--count", "1"}, "NumOfKeys takes an integer"},
    };
    // t.json is valid, which leaves the impossible date 2027-02-30 as the only fault of its case.
    // none.json is left unwritten on purpose, and bad.json fails in the template reader.
    dir.writeFile("t.json", R"([{"name": "T1"}])");
    dir.writeFile("bad.json", R"([{"name": "T1", "attributes": {"NumOfKeys": "five"}}])");
    for (const Case &c : cases) {
        CommandResult r = zeb(dir, c.args);
        EXPECT_EQ(r.exitCode, 2) << c.says << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // With --json, the one document on standard output says it too.
        std::vector<std::string> args = c.args;
        // Like the connection options, --json stands before the subcommand.
        args.insert(args.begin(), "--json");
        CommandResult j = zeb(dir, args);
        EXPECT_EQ(j.exitCode, 2) << c.says << "\n" << j.err;
        json doc = parse(j);
        // A usage error is reported under "usage". The failures of an operation, checked in later
        // tests, carry "code", "message" and "retryable" instead.
        ASSERT_TRUE(doc.contains("error") && doc["error"].contains("usage")) << c.says << ": " << j.out;
        EXPECT_NE(doc["error"]["usage"].get<std::string>().find(c.says), std::string::npos) << j.out;
    }
    // Nothing listens: these never reached a server.
}

TEST(Zeb, AttributesListsAllFortyOneWithTheirTypesAndLimits) {
    ScopedTempDir dir;
    CommandResult r = zeb(dir, {"--json", "attributes"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    json list = parse(r);
    // The checks below go by position up to 40, so the size has to be right before they mean
    // anything.
    ASSERT_EQ(list.size(), 41u);
    EXPECT_EQ(list[7]["name"], "NumOfKeys");
    EXPECT_EQ(list[7]["type"], "integer");
    EXPECT_EQ(list[15]["name"], "SecretInfo");
    EXPECT_EQ(list[37]["type"], "date");
    EXPECT_EQ(list[40]["limits"], "at most 511 characters");
    CommandResult text = zeb(dir, {"attributes"});
    // The text listing is matched with its spacing, so a change to the column widths shows up
    // here.
    EXPECT_NE(text.out.find("36  LocalReqLockCrit   lock criteria"), std::string::npos) << text.out;
}

TEST(Zeb, TemplatesShowsAFileAsTheLibraryReadsItBackWithoutItsSecrets) {
    ScopedTempDir dir;
    dir.writeFile("t.json", R"([{"name": "T1", "attributes": {"StartDate": "01/05/2027", "NumOfKeys": 3,
                                  "LocalReqLockCrit": "0x3:0x7:2", "SecretInfo": ["hidden-1", "hidden-2"]}},
                                {"name": "T2"}])");
    CommandResult r = zeb(dir, {"--json", "templates", "t.json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    json list = parse(r);
    ASSERT_EQ(list.size(), 2u);
    // The values are those the library holds, not those of the file: the date loses its leading
    // zeros, and 0x3:0x7:2 comes back as 0x3:0x4:2 because the second mask drops the bits of the
    // first. Of the secrets only their number is given.
    EXPECT_EQ(list[0]["attributes"], json({{"NumOfKeys", 3}, {"StartDate", "1/5/2027"},
                                           {"LocalReqLockCrit", "0x3:0x4:2"}, {"SecretInfo", {{"secrets", 2}}}}));
    // A template without attributes still has the key, with an empty object, so a reader of the
    // JSON need not test for it.
    EXPECT_EQ(list[1], json({{"name", "T2"}, {"attributes", json::object()}}));
    CommandResult text = zeb(dir, {"templates", "t.json"});
    // The attributes do not keep the order of the file, where StartDate came first; here it comes
    // last.
    EXPECT_EQ(text.out, "T1\n  NumOfKeys: 3\n  SecretInfo: 2 secrets, not shown\n  LocalReqLockCrit: 0x3:0x4:2\n"
                        "  StartDate: 1/5/2027\nT2\n");
    // Both secrets begin with "hidden", so this one search would find either of them.
    EXPECT_EQ(text.out.find("hidden"), std::string::npos);
}

TEST(Zeb, ConfigInitWritesTheFileOnceAndTheLibraryFollowsIt) {
    ScopedTempDir dir;
    CommandResult r = zeb(dir, {"config", "init", "--port", "1", "--timeout", "3", "--trace", "2"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(dir.readFile("zebconfig.xml"),
              "<configuration version=\"1\"><protocol>TCP</protocol><port>1</port><timeout>3</timeout>"
              "<trace>2</trace></configuration>\n");
    // Without --force an existing settings file is a usage error, hence 2 and not 1.
    EXPECT_EQ(zeb(dir, {"config", "init", "--port", "2"}).exitCode, 2);  // kept
    ASSERT_EQ(zeb(dir, {"config", "init", "--port", "2", "--trace", "2", "--force"}).exitCode, 0);

    // Port 2 has no server: the open fails in a way that a retry can cure,
    // and the trace file the settings asked for was written, without the password.
    r = zeb(dir, {"--json", "license-count", "G"});
    // The exit status and the JSON agree: 75 goes with retryable true, while refusals that another
    // try cannot cure exit with 1 and say false.
    EXPECT_EQ(r.exitCode, 75) << r.err;
    EXPECT_NE(r.err.find("10019 ZEB_NO_SERVER"), std::string::npos) << r.err;
    json doc = parse(r);
    EXPECT_EQ(doc["error"]["code"], 10019);
    EXPECT_EQ(doc["error"]["retryable"], true);
    // The file must exist before it is searched, or the check for the password would prove
    // nothing.
    ASSERT_TRUE(dir.exists("zebtrace.log"));
    EXPECT_EQ(dir.readFile("zebtrace.log").find(kPassword), std::string::npos);
}

// A server of its own for each test, with the user alice.
class ZebFlow : public ::testing::Test {
protected:
    // The order matters: the user has to be in z.db before a client can sign in, and the port is
    // known only once the server has started, so the settings file comes after it. The password
    // for "user add" goes in on standard input. When SetUp skips or fails, the test body does not
    // run, but TearDown still does.
    void SetUp() override {
        if (std::string_view(ZEB_SERVER_BIN).empty()) GTEST_SKIP() << "zebserver is not built";
        CommandResult added = runCommand(ZEB_SERVER_BIN, {"user", "add", kUser, "--db", "z.db"}, dir_.path(),
                                         std::string(kPassword) + "\n");
        ASSERT_EQ(added.exitCode, 0) << added.err;
        server_ = std::make_unique<ZebServerProcess>(ZEB_SERVER_BIN, std::vector<std::string>{"--db", "z.db"},
                                                     dir_.path(), dir_.path() + "/server.log");
        ASSERT_TRUE(server_->started());
        CommandResult init = zeb(dir_, {"config", "init", "--port", std::to_string(server_->port())});
        ASSERT_EQ(init.exitCode, 0) << init.err;
        // Two templates mean two licences for each generate call, which later tests count on. Only
        // Base sets LockMode, and it is the one that makes the selector ask for a server lock
        // code.
        dir_.writeFile("templates.json", R"([
          {"name": "Base", "attributes": {"LicenseType": 0, "LockMode": 1, "NumOfKeys": 5, "NumOfSrv": 1,
                                          "VendorInfo": "five seats", "SecretInfo": ["s-one"]}},
          {"name": "Addon", "attributes": {"NumOfKeys": 2, "NumOfNLClients": 1}}
        ])");
    }

    // Every zeb call has ended its session: the server stops at once, cleanly.
    void TearDown() override {
        // server_ is null when SetUp skipped or failed before making it, and one test stops the
        // server itself before it gets here.
        if (server_ && server_->pid() > 0) {
            int status = server_->stop(SIGTERM, 5000);
            // The server has to handle SIGTERM and exit with 0; had the signal simply killed it,
            // WIFEXITED would be false.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "zebserver did not stop cleanly";
        }
    }

    // A new authorization code for the customer ACME.
    std::string authorize(int count = 3) {
        // ASSERT cannot be used in a function that returns a value, so a failure is recorded with
        // EXPECT and the test goes on. An answer without the key gives an empty string as the
        // code.
        CommandResult r = zeb(dir_, {"--json", "authorize", "templates.json", "--group", "Office", "--duration",
                                     "30", "--count", std::to_string(count), "--customer", "ACME", "--comment",
                                     "order 1"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return parse(r).value("authorizationCode", "");
    }

    // Lock codes that satisfy the code's selector: as many as it asks for,
    // with its required criteria.
    std::vector<std::string> lockOptions(const std::string &code) {
        CommandResult r = zeb(dir_, {"--json", "lock-selector", code});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        json s = parse(r);
        std::vector<std::string> args;
        // Or-ing with 1 keeps every required bit and makes sure that the criteria are never 0:
        // required 0 gives 1, required 4 gives 5. The index at the end makes each code different,
        // 0x1a2b3c40, 0x1a2b3c41 and so on. Up to index 9 the code has eight digits and so still
        // fits in 32 bits, which TextLockCodesTakeTheTextLayout builds on.
        for (int i = 0; i < s["server"]["locks"].get<int>(); ++i)
            args.insert(args.end(), {"--server-lock", std::to_string(s["server"]["required"].get<int>() | 1) +
                                                          ":0x1a2b3c4" + std::to_string(i)});
        // Client codes start with other digits, so none of them equals a server code.
        for (int i = 0; i < s["client"]["locks"].get<int>(); ++i)
            args.insert(args.end(), {"--client-lock", std::to_string(s["client"]["required"].get<int>() | 1) +
                                                          ":0x5e6f7a8" + std::to_string(i)});
        return args;
    }

    // Members are destroyed in reverse order, so the server object goes before the folder that
    // holds its store and log. Keep dir_ declared first.
    ScopedTempDir dir_;
    std::unique_ptr<ZebServerProcess> server_;
};

TEST_F(ZebFlow, EveryOperationFromAuthorizationToCounts) {
    std::string code = authorize();
    ASSERT_FALSE(code.empty());
    // The template with LockMode 1 asks for a server lock code.
    CommandResult selector = zeb(dir_, {"lock-selector", code});
    ASSERT_EQ(selector.exitCode, 0) << selector.err;
    // rfind with position 0 matches only at the start of the text. The criteria after 0x are left
    // open.
    EXPECT_EQ(selector.out.rfind("server locks: 1 (required criteria 0x", 0), 0u) << selector.out;

    CommandResult list = zeb(dir_, {"--json", "list", "ACME"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    EXPECT_EQ(parse(list)["codes"], json::array({code}));
    EXPECT_EQ(parse(list)["total"], 1);
    CommandResult readable = zeb(dir_, {"list", "ACME"});
    EXPECT_EQ(readable.out, "1 of 1 authorization codes of ACME:\n  " + code + "\n");

    // Each lock option takes one value: the code may follow them.
    std::vector<std::string> args = {"--json", "generate", "--site", "HQ"};
    // Options first and the code last is the order under test; TextLockCodesTakeTheTextLayout puts
    // the code in front.
    for (const std::string &a : lockOptions(code)) args.push_back(a);
    args.push_back(code);
    CommandResult generated = zeb(dir_, args);
    ASSERT_EQ(generated.exitCode, 0) << generated.err;
    json licenses = parse(generated)["licenses"];
    ASSERT_EQ(licenses.size(), 2u);
    // The licences come in the order of the templates in the file.
    EXPECT_EQ(licenses[0]["template"], "Base");
    EXPECT_EQ(licenses[1]["template"], "Addon");

    // The server vouches for what zeb printed.
    CommandResult verified =
        runCommand(ZEB_SERVER_BIN, {"verify", "--db", "z.db", licenses[0]["license"].get<std::string>()}, dir_.path());
    EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;

    CommandResult count = zeb(dir_, {"--json", "license-count", "Office"});
    ASSERT_EQ(count.exitCode, 0) << count.err;
    // One generate call made one licence for each of the two templates, so both the total and the
    // group count are 2.
    EXPECT_EQ(parse(count)["total"], 2);
    EXPECT_EQ(parse(count)["inGroup"], 2);
    CommandResult activations = zeb(dir_, {"activation-count", code});
    ASSERT_EQ(activations.exitCode, 0) << activations.err;
    // Activations count generate calls, not licences: two licences were made above, but in one
    // call.
    EXPECT_EQ(activations.out, "activations: 1\n");
}

TEST_F(ZebFlow, TextLockCodesTakeTheTextLayout) {
    std::string code = authorize();
    std::vector<std::string> args = {"--json", "generate", code};
    // Each argument is copied, as some are changed. Only the CRIT:CODE values contain ":0x", so
    // option names pass through untouched: 1:0x1a2b3c40 becomes 1:0x1a2b3c40ffff.
    for (std::string a : lockOptions(code)) {
        // Twelve hexadecimal digits fit no 32-bit number: the text layout.
        if (a.find(":0x") != std::string::npos) a += "ffff";
        args.push_back(a);
    }
    CommandResult generated = zeb(dir_, args);
    ASSERT_EQ(generated.exitCode, 0) << generated.err;
    EXPECT_EQ(parse(generated)["licenses"].size(), 2u);
}

TEST_F(ZebFlow, RefusalsSayTheCodeAndTheServersMessageAndExitWith1) {
    std::string code = authorize(1);
    CommandResult unknown = zeb(dir_, {"activation-count", "NO-SUCH-CODE"});
    EXPECT_EQ(unknown.exitCode, 1);
    // In plain mode an error goes to standard error alone, so a script that reads standard output
    // gets nothing to mistake for a result.
    EXPECT_EQ(unknown.out, "");
    EXPECT_NE(unknown.err.find("server error: "), std::string::npos) << unknown.err;

    // Too few lock codes for the selector: the server's own message.
    CommandResult missing = zeb(dir_, {"--json", "generate", code});
    EXPECT_EQ(missing.exitCode, 1) << missing.err;
    json error = parse(missing)["error"];
    EXPECT_EQ(error["retryable"], false);
    EXPECT_FALSE(error["message"].get<std::string>().empty());
    // The message in the JSON document is the same text that a person sees on standard error.
    EXPECT_NE(missing.err.find(error["message"].get<std::string>()), std::string::npos);

    // The library refuses a group name of 51 characters before sending it.
    CommandResult longName = zeb(dir_, {"license-count", std::string(51, 'g')});
    // The library's own refusal exits with 1 like the server's; 2 is kept for usage errors that
    // zeb finds itself.
    EXPECT_EQ(longName.exitCode, 1);
    EXPECT_NE(longName.err.find("10026 ZEB_INVALID_PARAMETER: Invalid parameter(s)."), std::string::npos)
        << longName.err;

    // zeb() would add the right password to the environment, so this call is made without it.
    CommandResult wrong = runCommand(ZEB_CLI, {"--server", "127.0.0.1", "--user", kUser, "list", "ACME"},
                                     dir_.path(), "", {"ZEB_PASSWORD=wrong"});
    EXPECT_EQ(wrong.exitCode, 1);
    EXPECT_NE(wrong.err.find("server error: no session with 127.0.0.1 as alice (trace 1"), std::string::npos)
        << wrong.err;

    // An activation window that begins later: the server refuses to generate.
    CommandResult later = zeb(dir_, {"--json", "authorize", "templates.json", "--group", "Office", "--duration", "5",
                                     "--count", "1", "--start", "2036-02-29"});
    ASSERT_EQ(later.exitCode, 0) << later.err;
    std::vector<std::string> args = {"generate", parse(later)["authorizationCode"]};
    // lockOptions runs once, before the first push_back, so args may move its strings while it
    // grows without harm to the loop. With fitting lock codes in place, the window is the only
    // reason left to refuse.
    for (const std::string &a : lockOptions(args[1])) args.push_back(a);
    CommandResult early = zeb(dir_, args);
    EXPECT_EQ(early.exitCode, 1);
    EXPECT_NE(early.err.find("20021 server error"), std::string::npos) << early.err;

    // The connection options reach the library and the server.
    CommandResult french = zeb(dir_, {"--lang", "fr-FR", "list", "ACME"});
    EXPECT_EQ(french.exitCode, 1);
    EXPECT_NE(french.err.find("10034 ZEB_LANGUAGE_NOT_SUPPORTED"), std::string::npos) << french.err;
    EXPECT_EQ(zeb(dir_, {"--lang", "", "list", "ACME"}).exitCode, 0);
    CommandResult otherType = zeb(dir_, {"--authn-type", "kerberos", "list", "ACME"});
    // The server turns down the session itself, so the text is the same as for the wrong password
    // above.
    EXPECT_EQ(otherType.exitCode, 1);
    EXPECT_NE(otherType.err.find("server error: no session with 127.0.0.1 as alice"), std::string::npos)
        << otherType.err;
    // No connection option is given here: server, user and password all come from the environment.
    // zeb() always passes the first two, so it cannot be used.
    CommandResult fromEnvironment = runCommand(ZEB_CLI, {"list", "ACME"}, dir_.path(), "",
                                               {"ZEB_SERVER=127.0.0.1", std::string("ZEB_USER=") + kUser,
                                                std::string("ZEB_PASSWORD=") + kPassword});
    EXPECT_EQ(fromEnvironment.exitCode, 0) << fromEnvironment.err;
    // ACME still has a single code, because the authorization with the later window named no
    // customer.
    EXPECT_EQ(fromEnvironment.out.rfind("1 of 1 authorization codes of ACME", 0), 0u) << fromEnvironment.out;

    // Once the server is gone, trying again may help.
    server_->stop();
    // This has to stay the last step, as nothing after the stop could get an answer from the
    // server.
    CommandResult gone = zeb(dir_, {"activation-count", code});
    EXPECT_EQ(gone.exitCode, 75) << gone.err;
}

TEST_F(ZebFlow, TheLargestAnswersArriveWhole) {
    // Forty templates in one file give forty licences in one answer.
    std::string doc = "[";
    // Forty is the most that a template file may hold. NumOfKeys runs from 1 to 40, so no two
    // templates are alike.
    for (int i = 0; i < 40; ++i)
        doc += std::string(i ? "," : "") + "{\"name\": \"Template-" + std::to_string(i) +
               "\", \"attributes\": {\"NumOfKeys\": " + std::to_string(i + 1) + "}}";
    dir_.writeFile("forty.json", doc + "]");
    CommandResult authorized = zeb(dir_, {"--json", "authorize", "forty.json", "--group", "Forty", "--duration", "5",
                                          "--count", "2", "--customer", "BIG"});
    ASSERT_EQ(authorized.exitCode, 0) << authorized.err;
    std::string code = parse(authorized)["authorizationCode"];
    // None of these templates sets LockMode, and the code is used without lock options.
    CommandResult generated = zeb(dir_, {"--json", "generate", code});
    ASSERT_EQ(generated.exitCode, 0) << generated.err;
    json licenses = parse(generated)["licenses"];
    ASSERT_EQ(licenses.size(), 40u);
    // The last entry shows that the end of the answer was not cut off.
    EXPECT_EQ(licenses[39]["template"], "Template-39");
    // Room for fewer than the answer holds: the library refuses the answer.
    CommandResult fewer = zeb(dir_, {"generate", code, "--max", "39"});
    EXPECT_EQ(fewer.exitCode, 1);
    EXPECT_NE(fewer.err.find("10009 ZEB_BUFFER_TOO_SMALL"), std::string::npos) << fewer.err;

    // Twenty-one codes of one customer: a page holds twenty, the next one the rest.
    for (int i = 1; i < 21; ++i) {
        CommandResult r = zeb(dir_, {"authorize", "templates.json", "--group", "Office", "--duration", "5",
                                     "--count", "1", "--customer", "BIG"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    json first = parse(zeb(dir_, {"--json", "list", "BIG"}));
    EXPECT_EQ(first["total"], 21);
    EXPECT_EQ(first["codes"].size(), 20u);
    // The index counts from 0, so 20 skips the whole first page and leaves one code.
    json rest = parse(zeb(dir_, {"--json", "list", "BIG", "--index", "20"}));
    EXPECT_EQ(rest["total"], 21);
    ASSERT_EQ(rest["codes"].size(), 1u);
    // The code on the second page must not be among the first twenty, or the pages would overlap
    // and another code would be missing.
    for (const json &c : first["codes"]) EXPECT_NE(c, rest["codes"][0]);
    // A count of 0 asks for the total alone; codes is then an empty array, not null or absent.
    json total = parse(zeb(dir_, {"--json", "list", "BIG", "--count", "0"}));
    EXPECT_EQ(total["total"], 21);
    EXPECT_EQ(total["codes"], json::array());
}

// A server that misbehaves on purpose: each fault is reported by its code,
// and only the lost connection is worth another try.
TEST_F(ZebFlow, EachKindOfBrokenAnswerHasItsCodeAndExitStatus) {
    // The code comes from the healthy server of the fixture. Each faulty server opens the same
    // z.db, so it knows both the user and the code, and a failure can only come from the fault.
    std::string code = authorize();
    struct Case {
        const char *fault;
        int exitCode;
        const char *says;
    } cases[] = {
        // No answer at all, with a time-out of 0 minutes: the opening is not
        // waited for.
        {"silent", 75, "10033 ZEB_SERVER_TIMEOUT"},
        {"close:12", 75, "10019 ZEB_NO_SERVER"},
        {"bad-digest:12", 1, "10030 ZEB_FAILED"},
        {"wrong-seq:12", 1, "10015 ZEB_INVALID_SERVER_DATA"},
        {"old-version:12", 1, "10035 ZEB_VERSION_MISMATCH"},
        {"pieces:12", 0, ""},  // an answer in pieces is put together
    };
    for (const Case &c : cases) {
        ZebServerProcess faulty(ZEB_SERVER_BIN, {"--db", "z.db", "--fault", c.fault}, dir_.path(),
                                dir_.path() + "/faulty.log");
        ASSERT_TRUE(faulty.started()) << c.fault;
        // SetUp has already written a settings file for the healthy server, so --force is needed
        // to point zeb at the faulty one.
        ASSERT_EQ(zeb(dir_, {"config", "init", "--force", "--port", std::to_string(faulty.port())}).exitCode, 0);
        // This case needs the time-out of 0, so its settings file is written by hand over the one
        // just made.
        if (std::string_view(c.fault) == "silent")
            dir_.writeFile("zebconfig.xml", "<configuration version=\"1\"><protocol>TCP</protocol><port>" +
                                                std::to_string(faulty.port()) +
                                                "</port><timeout>0</timeout><trace>0</trace></configuration>");
        CommandResult r = zeb(dir_, {"activation-count", code});
        EXPECT_EQ(r.exitCode, c.exitCode) << c.fault << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.fault << ": " << r.err;
        if (c.exitCode == 0) {
            // Nothing has been generated with this code, so 0 is the true answer, put together
            // from its pieces.
            EXPECT_EQ(r.out, "activations: 0\n");
        }
    }
}

// Without ZEB_PASSWORD, zeb asks on its terminal and does not echo.
TEST_F(ZebFlow, ThePasswordPromptDoesNotEcho) {
    int master = -1;
    // forkpty gives the child a terminal of its own as standard input, output and error. The test
    // holds the other end and reads all that the terminal shows, so an echoed password would turn
    // up in seen.
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child needs the folder for its zebconfig.xml. It leaves with _exit, so it runs no
        // exit handlers or destructors of the test program; the fixture's would act on the
        // parent's folder and server.
        if (::chdir(dir_.path().c_str()) != 0) ::_exit(126);
        ::unsetenv("ZEB_PASSWORD");
        ::execl(ZEB_CLI, ZEB_CLI, "--server", "127.0.0.1", "--user", kUser, "license-count", "Office",
                static_cast<char *>(nullptr));
        ::_exit(127);
    }
    std::string seen;
    bool answered = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The short poll lets the loop look at the deadline even when zeb prints nothing, so a hung
    // prompt cannot hold up the test for good.
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buffer[512];
        ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // the child closed its terminal
        seen.append(buffer, static_cast<size_t>(n));
        // The whole text so far is searched because the prompt may arrive in several reads, and
        // answered keeps the password from being sent twice. It is not sent before the prompt,
        // when the terminal could still be echoing.
        if (!answered && seen.find("Password for alice: ") != std::string::npos) {
            std::string line = std::string(kPassword) + "\n";
            ASSERT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
            answered = true;
        }
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ::close(master);
    EXPECT_TRUE(answered) << seen;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
    // The counts are 0 because this test has generated nothing; the line shows that the typed
    // password opened a session.
    EXPECT_NE(seen.find("licences: 0 in all, 0 of group Office"), std::string::npos) << seen;
    EXPECT_EQ(seen.find(kPassword), std::string::npos) << seen;
}

}  // namespace
