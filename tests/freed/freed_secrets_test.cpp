// Secrets never outlive their use in freed memory: this program replaces the
// C library's free() with one that, while a call of the library runs, looks
// through every block given back for the canary password (as it is, its
// digest, P) and the canary Secret texts (as they are, in base64) before
// handing it on. A run of every export against zebserver
// must give back no block that still holds one of them: what held them is
// wiped before it is freed.
//
// Built apart from the other tests (and not under the sanitizers, whose
// runtime owns the allocator), since free() is replaced for the whole
// process.
#include <execinfo.h>
#include <malloc.h>
#include <unistd.h>


#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "e2e/canaries.h"
#include "e2e/e2e.h"
#include "support/vectors.h"

extern "C" void __libc_free(void *block);

namespace {

using e2e::kCanaryPassword;
using e2e::kCanarySecrets;

// What is looked for, made before any block is watched: the password, its
// digest and P (the digest's base64, which the opening's proof is made
// of), and each Secret text as it is and as its request element carries it
// (base64).
struct Canary {
    std::string what;
    std::string bytes;
};
std::vector<Canary> gCanaries;

void makeCanaries() {
    if (!gCanaries.empty()) return;
    const std::string digest = sha1(kCanaryPassword);
    gCanaries = {{"the password", kCanaryPassword}, {"the password's digest", digest}, {"P", base64(digest)}};
    for (const char *secret : kCanarySecrets) {
        gCanaries.push_back({std::string("Secret text ") + secret, secret});
        gCanaries.push_back({std::string("Secret text ") + secret + " in base64", base64(secret)});
    }
}

// Set only while a call of the library runs on the test's thread.
std::atomic<bool> gWatching{false};
// The first block found holding a canary: which one, and where it was freed.
std::atomic<int> gFound{-1};
void *gWhere[32];
int gDepth = 0;
std::atomic<long> gScanned{0};

void look(void *block) {
    const size_t size = malloc_usable_size(block);
    gScanned.fetch_add(1, std::memory_order_relaxed);
    for (size_t i = 0; i < gCanaries.size(); ++i) {
        const std::string &bytes = gCanaries[i].bytes;
        if (memmem(block, size, bytes.data(), bytes.size()) != nullptr) {
            int none = -1;
            if (gFound.compare_exchange_strong(none, static_cast<int>(i))) gDepth = backtrace(gWhere, 32);
            return;
        }
    }
}

// Runs one call of the library with the freed blocks watched.
template <class F>
auto watched(F call) {
    gWatching.store(true);
    auto result = call();
    gWatching.store(false);
    return result;
}

class FreedSecrets : public e2e::ServerTest {
protected:
    void SetUp() override {
        // backtrace() loads its unwinder on first use: not inside free().
        void *warm[2];
        backtrace(warm, 2);
        makeCanaries();
        addUser("canary", kCanaryPassword);
    }

    void expectNoneFound(const char *during) {
        const int found = gFound.load();
        if (found >= 0) {
            ADD_FAILURE() << "a block freed during " << during << " still held " << gCanaries[found].what
                          << "; it was freed here:";
            backtrace_symbols_fd(gWhere, gDepth, STDERR_FILENO);
            gFound.store(-1);
        }
    }
};

TEST_F(FreedSecrets, NoBlockGivenBackHoldsThePasswordOrASecretText) {
    start({"--now", "2030-06-15"});
    const UserCredentials who = e2e::credentials("canary", kCanaryPassword);
    ResultCode rc = watched([&] { return KVDOzebOpenSession("127.0.0.1", 9, &who, "en-US", 5, &session_, 0); });
    ASSERT_EQ(rc, ZEB_SUCCESS);
    open_ = true;
    expectNoneFound("the opening");

    e2e::Group group;
    LicenseAttributes &t = e2e::addCanaryTemplate(group);
    LicenseAttributeValue value{};
    int32_t id = ATTR_SECRET_INFO;
    value.type = ATTR_TYPE_STRING;
    EXPECT_EQ(watched([&] { return KVDOzebGetLicenseAttribute(&t, &id, &value); }), ZEB_SUCCESS);
    expectNoneFound("reading an attribute");

    const ActivationInfo terms = e2e::terms(1, 6, 2030, 60, 5);
    const CustomerReference ref = e2e::customer("canary-customer");
    char code[513] = {0};
    int32_t length = 512;
    rc = watched([&] {
        return KVDOzebRequestAuthorization(session_, 0, group.g.get(), group.g->size, &terms, sizeof terms, 1,
                                           "e2e", 3, code, &length, &ref);
    });
    ASSERT_EQ(rc, ZEB_SUCCESS) << lastError();
    expectNoneFound("the authorization");

    // The calls after it: their room held the authorization's request.
    AuthorizationList list{};
    int32_t count = 20;
    EXPECT_EQ(watched([&] {
                  return KVDOzebGetAuthorizationList(session_, ref.data, ref.length, &list, 0, &count, 0);
              }),
              ZEB_SUCCESS);
    const LockInfo locks = e2e::lockInfo({{4, 0x1F}});
    GeneratedLicense licences[4] = {};
    int32_t made = 4;
    EXPECT_EQ(watched([&] {
                  return KVDOzebRequestLicenseGeneration(session_, code, static_cast<int32_t>(std::strlen(code)), 0,
                                                         &locks, sizeof locks, "", 0, licences, &made, nullptr);
              }),
              ZEB_SUCCESS)
        << lastError();
    int32_t activations = 0;
    EXPECT_EQ(watched([&] {
                  return KVDOzebRequestActivationCount(session_, code, static_cast<int32_t>(std::strlen(code)),
                                                       &activations, 0);
              }),
              ZEB_SUCCESS);
    expectNoneFound("the calls after the authorization");

    // A second authorization, so that the close follows one.
    length = 512;
    rc = watched([&] {
        return KVDOzebRequestAuthorization(session_, 0, group.g.get(), group.g->size, &terms, sizeof terms, 1,
                                           "e2e", 3, code, &length, &ref);
    });
    ASSERT_EQ(rc, ZEB_SUCCESS) << lastError();
    expectNoneFound("the second authorization");

    EXPECT_EQ(watched([&] { return KVDOzebCloseSession(session_); }), ZEB_SUCCESS);
    open_ = false;
    expectNoneFound("the close");
    EXPECT_GT(gScanned.load(), 0) << "free() was replaced and blocks were looked at";
}

}  // namespace

extern "C" void free(void *block) {
    if (block != nullptr && gWatching.load(std::memory_order_relaxed)) look(block);
    __libc_free(block);
}
