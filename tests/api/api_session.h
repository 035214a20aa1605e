// What the api tests share: the credentials of the scripted peer's user, the
// configuration file that points the library at the peer, and a session
// opened through the export.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "dwipapi32w.h"
#include "support/tempdir.h"

namespace api {

inline const char *const kUser = "alice";
inline const char *const kPassword = "s3cret!";
inline const char *const kServerSalt = "c2VydmVyLXNhbHQtMDA=";  // at most 29 characters

inline UserCredentials credentials(const std::string &user = kUser,
                                   const std::string &password = kPassword) {
    UserCredentials c;
    std::memset(&c, 0, sizeof c);
    c.size = ZEB_CREDENTIALS_SIZE;
    std::strncpy(c.authnType, "basic", sizeof c.authnType - 1);
    std::strncpy(c.userId, user.c_str(), sizeof c.userId - 1);
    std::memcpy(c.password, password.data(), std::min(password.size(), sizeof c.password));
    return c;
}

// zebconfig.xml in dir for a server on port.
inline void writeConfig(const ScopedTempDir &dir, int port, int timeoutMinutes = 1, int trace = 0) {
    dir.writeFile("zebconfig.xml", "<configuration version=\"1\"><port>" + std::to_string(port) +
                                       "</port><timeout>" + std::to_string(timeoutMinutes) +
                                       "</timeout><trace>" + std::to_string(trace) +
                                       "</trace></configuration>");
}

// Opens a session with the server on 127.0.0.1 as the default user.
inline ResultCode openSession(SessionHandle *handle, const UserCredentials &c = credentials()) {
    return KVDOzebOpenSession("127.0.0.1", 9, &c, "en-US", 5, handle, 0);
}

}  // namespace api
