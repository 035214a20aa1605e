/*
 * Gets a password from the environment or, failing that, from the controlling terminal with echo
 * off. gSaved and gTty carry the terminal's old settings to a signal handler, which puts them back
 * if the prompt is interrupted. They must be filled before the handler is installed, and gTty is
 * reset only after the settings have been restored.
 */
#include "terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zebcli {

namespace {

// The terminal's settings while echo is off, for the signal handler.
int gTty = -1;
struct termios gSaved;

// With the terminal restored, the signal is raised again under its default action, so the process
// still ends by that signal and its parent can see so.
void restoreAndRaise(int signo) {
    if (gTty >= 0) ::tcsetattr(gTty, TCSAFLUSH, &gSaved);
    ::signal(signo, SIG_DFL);
    ::raise(signo);
}

void writeAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

void wipe(std::string &secret) {
    // The volatile access keeps the compiler from dropping these writes as useless ahead of
    // clear().
    volatile char *p = secret.data();
    for (size_t i = 0; i < secret.size(); ++i) p[i] = 0;
    secret.clear();
}

std::optional<std::string> readPassword(const std::string &user) {
    // A variable that is set but empty counts as an empty password, and no prompt appears.
    if (const char *env = std::getenv("ZEB_PASSWORD")) return std::string(env);

    int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) return std::nullopt;
    struct termios off;
    if (::tcgetattr(tty, &gSaved) != 0) {
        ::close(tty);
        return std::nullopt;
    }
    off = gSaved;
    off.c_lflag &= static_cast<tcflag_t>(~ECHO);
    off.c_lflag |= ECHONL;
    gTty = tty;
    struct sigaction restore {}, oldInt {}, oldTerm {}, oldHup {};
    restore.sa_handler = restoreAndRaise;
    ::sigaction(SIGINT, &restore, &oldInt);
    ::sigaction(SIGTERM, &restore, &oldTerm);
    ::sigaction(SIGHUP, &restore, &oldHup);

    // Echo goes off before the prompt shows, so that nothing typed after it
    // is ever echoed.
    ::tcsetattr(tty, TCSAFLUSH, &off);
    writeAll(tty, "Password for " + user + ": ");
    std::string password;
    bool ended = false;
    char c = 0;
    for (;;) {
        ssize_t n = ::read(tty, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // End-of-file after "abc" still gives "abc"; only with nothing typed is there no
            // password. Enter alone gives an empty one.
            ended = password.empty();
            break;
        }
        if (c == '\n' || c == '\r') break;
        if (password.size() < 4096) password += c;
    }
    c = 0;
    ::tcsetattr(tty, TCSAFLUSH, &gSaved);
    gTty = -1;
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);
    ::sigaction(SIGHUP, &oldHup, nullptr);
    ::close(tty);
    if (ended) return std::nullopt;
    return password;
}

}  // namespace zebcli
