// The library's message of a result code, as the last error text shows it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/errors.h"

namespace zebtest {

// The text of code, read into a 513-byte room with guards around it: the
// lookup must succeed and terminate the text within the room.
inline std::string messageOf(ResultCode code) {
    char buffer[600];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(wZEBGetErrorMessage(code, buffer, 513), 1) << code;
    EXPECT_EQ(buffer[512], '\0') << code;
    EXPECT_EQ(buffer[513], 'x') << code;
    return buffer;
}

}  // namespace zebtest
