// The local host's name through the socket layer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "sockets/localhost.h"
#include "sockets/socket_layer.h"
#include "platform/codepage.h"
#include "platform/sockets.h"

namespace {

// The pointer is kept as given and read at call time, so the string must outlive the calls made
// under it.
const char *gFakeName = nullptr;  // null: the name cannot be had
// The terminator has to fit too: with a size of 64, a name of 63 characters is copied and one of
// 64 is refused.
int fakeGethostname(char *name, size_t size) {
    if (gFakeName == nullptr || std::strlen(gFakeName) >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(name, gFakeName, std::strlen(gFakeName) + 1);
    return 0;
}
// Only this one name is answered by the test; the rest of the table is filled with the system's
// functions.
ZebSocketProc fakeLookup(const char *name) {
    if (std::strcmp(name, "gethostname") == 0)
        return zebSocketProc(static_cast<ZebSockGethostnameFn>(fakeGethostname));
    return zebSystemSocketLookup(name);
}
const ZebSocketProvider kFake = {zebSystemSocketOpen, fakeLookup, zebSystemSocketClose};

class LocalHost : public ::testing::Test {
protected:
    // Unload comes first, while the provider that opened the library is still set.
    void TearDown() override {
        wZEBUnloadSocketLibrary();
        zebSetSocketProvider(nullptr);
        zebSetCodePage(ZEB_CP_UTF8);
    }
    // Without the unload, a table filled earlier would stay in use and the fake would not be
    // looked up.
    void useFake(const char *name) {
        wZEBUnloadSocketLibrary();
        gFakeName = name;
        zebSetSocketProvider(&kFake);
    }
};

TEST_F(LocalHost, TheSystemsName) {
    char expected[256] = {};
    ASSERT_EQ(::gethostname(expected, sizeof expected - 1), 0);
    char name[128];
    // The filler shows that the zeros checked below, up to the end of the buffer, were written by
    // the call.
    std::memset(name, 'x', sizeof name);
    ASSERT_EQ(wZEBGetLocalHostName(name, sizeof name), ZEB_SUCCESS);
    EXPECT_STREQ(name, expected);
    for (size_t i = std::strlen(expected); i < sizeof name; ++i) EXPECT_EQ(name[i], '\0') << i;
}

TEST_F(LocalHost, RefusalsAndFailures) {
    char name[64];
    EXPECT_EQ(wZEBGetLocalHostName(nullptr, 64), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBGetLocalHostName(name, 0), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBGetLocalHostName(name, -1), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBGetLocalHostNameUtf8(nullptr, 64), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBGetLocalHostNameUtf8(name, 0), ZEB_INVALID_PARAMETER);

    useFake(nullptr);
    std::memset(name, 'x', sizeof name);
    EXPECT_EQ(wZEBGetLocalHostName(name, sizeof name), ZEB_INTERNAL_ERROR);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(wZEBGetLocalHostNameUtf8(name, sizeof name), ZEB_INTERNAL_ERROR);

    // Longer than the 64 bytes the UTF-8 variant asks with.
    useFake("a-host-name-of-exactly-sixty-four-characters-xxxxxxxxxxxxxxxxxxx");
    // The exact length matters: 64 characters need 65 bytes, while 63 would fit and the call would
    // succeed.
    ASSERT_EQ(std::strlen(gFakeName), 64u);
    EXPECT_EQ(wZEBGetLocalHostNameUtf8(name, sizeof name), ZEB_INTERNAL_ERROR);
}

TEST_F(LocalHost, Utf8FromTheNarrowCodePage) {
    // In Windows-1252 the byte E9 is one character that UTF-8 writes as C3 A9, so four bytes
    // become five.
    useFake("h\xe9st");
    zebSetCodePage(ZEB_CP_WINDOWS_1252);
    char out[128];
    std::memset(out, 'x', sizeof out);
    ASSERT_EQ(wZEBGetLocalHostNameUtf8(out, sizeof out), ZEB_SUCCESS);
    EXPECT_STREQ(out, "h\xc3\xa9st");

    // An output too small keeps what fits, terminated; not reported.
    char small[3];
    // Three bytes cannot hold h, the two-byte character and a terminator. Only the presence of a
    // terminator is checked, not which bytes remain.
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(wZEBGetLocalHostNameUtf8(small, sizeof small), ZEB_SUCCESS);
    EXPECT_NE(std::memchr(small, '\0', sizeof small), nullptr);
}

}  // namespace
