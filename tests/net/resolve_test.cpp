/*
 * Checks the dotted address test and the host resolvers, first against a scripted resolver and
 * then against the system's own. The fixture puts a fake gethostbyname into the socket provider,
 * and before each test it refills the table of names and clears the log of lookups. Tests then
 * compare the status, the address text and the log, which shows whether a lookup or a retry took
 * place. The dotted address tests and the system test run without the fixture.
 */
#include "net/resolve.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "net_support.h"

namespace {

// A resolver that knows a few names and records every lookup.
std::map<std::string, std::vector<std::string>> gNames;
// The log and the table are globals because the fake is reached through a plain function pointer,
// which cannot carry state of its own.
std::vector<std::string> gLookups;

// Returns the number of addresses written, at most max, and 0 for an unknown name, which is also
// logged.
int fakeGethostbyname(const char *name, char *canonical, size_t canonicalSize,
                      struct in_addr *addresses, int max) {
    gLookups.push_back(name);
    auto it = gNames.find(name);
    if (it == gNames.end()) return 0;
    std::snprintf(canonical, canonicalSize, "%s", name);
    int n = 0;
    for (const auto &a : it->second) {
        if (n == max) break;
        inet_pton(AF_INET, a.c_str(), &addresses[n++]);
    }
    return n;
}

class Resolve : public ::testing::Test {
protected:
    void SetUp() override {
        gNames = {{"multi", {"10.0.0.1", "10.0.0.2"}}, {"first", {"10.9.9.9"}}};
        gLookups.clear();
    }
    // As a member, the override is in place before SetUp runs and is undone after each test, so it
    // cannot leak into the system test below.
    SocketOverrides overrides{{{"gethostbyname", reinterpret_cast<ZebSocketProc>(&fakeGethostbyname)}}};
    char out[32] = {0};
};

}  // namespace

TEST(DottedAddress, AcceptsOnlyFourDecimalFieldsUpTo255) {
    // Zero means the text is a dotted address. Leading zeros are accepted, but a field of more
    // than 255, a sign, a space or a trailing dot is not.
    for (const char *good : {"0.0.0.0", "255.255.255.255", "10.1.2.3", "127.0.0.1", "001.02.3.004"})
        EXPECT_EQ(wZEBIsDottedAddress(good), 0) << good;
    for (const char *bad : {"1.2.3", "1.2.3.4.", "1..3.4", "1.2.3.256", "1.2.3.-4", "1.2.3. 4", "", ".1.2.3",
                            "1.2.3.4.5", "a.b.c.d", "1.2.3.4 ", "0x1.2.3.4", "1.2.3.99999999999", "localhost"})
        EXPECT_NE(wZEBIsDottedAddress(bad), 0) << bad;
    EXPECT_NE(wZEBIsDottedAddress(nullptr), 0);
}

TEST_F(Resolve, DottedAddressIsUsedWithoutLookup) {
    EXPECT_EQ(wZEBResolveHost("10.1.2.3", out, sizeof out, 0), 0);
    EXPECT_STREQ(out, "10.1.2.3");
    EXPECT_TRUE(gLookups.empty());
}

TEST_F(Resolve, NameGivesItsFirstAddressOrTheOneAsked) {
    EXPECT_EQ(wZEBResolveHost("multi", out, sizeof out, 0), 0);
    EXPECT_STREQ(out, "10.0.0.1");
    // Positions count from 1, and 0 also means the first address. With two addresses known, 3 is
    // past the end and fails.
    EXPECT_EQ(wZEBResolveHostName("multi", out, sizeof out, 1), 0);
    EXPECT_STREQ(out, "10.0.0.1");
    EXPECT_EQ(wZEBResolveHostName("multi", out, sizeof out, 2), 0);
    EXPECT_STREQ(out, "10.0.0.2");
    EXPECT_EQ(wZEBResolveHostName("multi", out, sizeof out, 3), 1);
}

TEST_F(Resolve, RetriesOnceWithTheFirstLabel) {
    EXPECT_EQ(wZEBResolveHost("first.second.example", out, sizeof out, 0), 0);
    EXPECT_STREQ(out, "10.9.9.9");
    EXPECT_EQ(gLookups, (std::vector<std::string>{"first.second.example", "first"}));

    // The label is taken from the first 99 characters.
    gLookups.clear();
    // The dot sits behind 120 characters, outside the part that is examined, yet the retry still
    // happens with the 99 characters kept.
    std::string longName = std::string(120, 'a') + ".b";
    EXPECT_NE(wZEBResolveHost(longName.c_str(), out, sizeof out, 0), 0);
    ASSERT_EQ(gLookups.size(), 2u);
    EXPECT_EQ(gLookups[1], std::string(99, 'a'));
}

TEST_F(Resolve, NoRetryWithoutADotOrForADottedAddress) {
    EXPECT_NE(wZEBResolveHost("unknown", out, sizeof out, 0), 0);
    EXPECT_EQ(gLookups, std::vector<std::string>{"unknown"});
    // The converter's failure value is itself a dotted address: no retry.
    gLookups.clear();
    EXPECT_NE(wZEBResolveHost("255.255.255.255", out, sizeof out, 0), 0);
    EXPECT_EQ(gLookups, std::vector<std::string>{"255.255.255.255"});
}

TEST_F(Resolve, NotDottedButWithADotIsRetriedOnItsFirstPart) {
    // "1" is an address text that the converter accepts as it is.
    EXPECT_EQ(wZEBResolveHost("1.2.3.4.5", out, sizeof out, 0), 0);
    EXPECT_STREQ(out, "1");
    EXPECT_EQ(gLookups, std::vector<std::string>{"1.2.3.4.5"});
}

TEST_F(Resolve, NeverWritesBeyondTheOutput) {
    char small[12];
    // The filler makes a write past the stated size of 8 visible in the last four bytes.
    std::memset(small, 'Z', sizeof small);
    // Accepted by the converter, but longer than the output: refused.
    EXPECT_EQ(wZEBResolveHostName("10.100.100.100", small, 8, 0), 1);
    for (size_t i = 8; i < sizeof small; ++i) EXPECT_EQ(small[i], 'Z');
    EXPECT_EQ(wZEBResolveHostName("10.100.100.100", out, 14, 0), 1);  // 14 characters
    // The 14 characters need one more byte for the terminator, so 15 is the smallest size that
    // works.
    EXPECT_EQ(wZEBResolveHostName("10.100.100.100", out, 15, 0), 0);
    EXPECT_STREQ(out, "10.100.100.100");
    // The address of a name that does not fit is refused too.
    gNames["wide"] = {"100.100.100.100"};
    EXPECT_EQ(wZEBResolveHostName("wide", small, 15, 0), 1);
    EXPECT_EQ(wZEBResolveHostName("wide", out, 16, 0), 0);
    EXPECT_STREQ(out, "100.100.100.100");
}

TEST_F(Resolve, RefusesMissingArguments) {
    EXPECT_EQ(wZEBResolveHostName(nullptr, out, sizeof out, 0), 1);
    EXPECT_EQ(wZEBResolveHostName("10.1.2.3", nullptr, sizeof out, 0), 1);
    EXPECT_EQ(wZEBResolveHostName("10.1.2.3", out, 0, 0), 1);
    EXPECT_EQ(wZEBResolveHostName("10.1.2.3", out, sizeof out, -1), 1);
    EXPECT_NE(wZEBResolveHost(nullptr, out, sizeof out, 0), 0);
}

// The system's own resolver: localhost is in every hosts file.
TEST(ResolveSystem, LocalhostAndItsRetry) {
    char out[32] = {0};
    ASSERT_EQ(wZEBResolveHost("localhost", out, sizeof out, 0), 0);
    // Searching backwards from position 0 is a test for a prefix. Any 127.x address passes, since
    // hosts files may differ.
    EXPECT_EQ(std::string(out).rfind("127.", 0), 0u) << out;
    // Cleared so that the next check cannot pass on the first call's result.
    std::memset(out, 0, sizeof out);
    ASSERT_EQ(wZEBResolveHost("localhost.invalid-zeb-test", out, sizeof out, 0), 0);
    EXPECT_EQ(std::string(out).rfind("127.", 0), 0u) << out;
}
