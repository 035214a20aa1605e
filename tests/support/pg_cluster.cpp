/*
 * Hands out PostgreSQL databases to tests by running an external script as a child process. One
 * mutex-guarded record per process holds the outcome of the first start, so later callers reuse
 * the running cluster or get the same failure back without a second attempt. Each request that
 * finds the cluster up runs the script again to create a numbered database. Pause, resume and stop
 * pass the recorded directory to the same script, so they have something to act on only after a
 * successful start.
 */
#include "support/pg_cluster.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace zebtest {
namespace {

constexpr int kNoBinaries = 3;  // the script's status when PostgreSQL is absent

// Runs the script with the arguments; its standard output goes to `out`, its
// standard error to ours. Returns its exit status, or -1.
int runScript(const std::vector<std::string> &args, std::string &out) {
    std::vector<std::string> argv{ZEB_PG_CLUSTER_SCRIPT};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv;
    // Pointers are taken once argv has its final size, because growing the vector could move the
    // strings and leave them dangling.
    for (auto &a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write end, or the read loop would never see the end of the
    // output.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return -1;
    }
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    // A script killed by a signal has no exit status and counts as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string lastLine(const std::string &text) {
    std::string t = text;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    size_t nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

// The process's cluster. Only the process that started it stops it: a
// forked child that exits leaves it alone.
struct Cluster {
    std::mutex mutex;
    bool tried = false;
    PgStatus status = PgStatus::failed;
    std::string why;
    std::string dir;
    pid_t owner = 0;
    int databases = 0;

    void stop() {
        // A forked child inherits dir but has another pid, so its copy of this object leaves the
        // cluster running.
        if (dir.empty() || getpid() != owner) return;
        std::string ignored;
        runScript({"stop", dir}, ignored);
        dir.clear();
        // Lets the next freshPgDatabase start a new cluster; the database counter is not reset.
        tried = false;
    }
    ~Cluster() { stop(); }
};

Cluster &cluster() {
    // Built on first use; its destructor stops the cluster when the process exits normally.
    static Cluster c;
    return c;
}

}  // namespace

PgStatus freshPgDatabase(std::string &uri, std::string &why) {
    Cluster &c = cluster();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.tried) {
        c.tried = true;
        std::string out;
        int rc = runScript({"start", "--watch", std::to_string(getpid())}, out);
        if (rc == 0) {
            c.status = PgStatus::ok;
            // The first output line is the directory; without a newline, find gives npos and
            // substr takes the whole output.
            c.dir = out.substr(0, out.find('\n'));
            c.owner = getpid();
        } else if (rc == kNoBinaries) {
            c.status = PgStatus::absent;
            c.why = "PostgreSQL is not installed here (no initdb); scripts/install-deps installs it";
        } else {
            c.status = PgStatus::failed;
            c.why = "the throwaway PostgreSQL cluster did not start (" ZEB_PG_CLUSTER_SCRIPT
                    " start, status " + std::to_string(rc) + "; its messages are above)";
        }
    }
    if (c.status != PgStatus::ok) {
        why = c.why;
        return c.status;
    }
    std::string out;
    // The first name is t1, and a failed creation still uses up its number.
    std::string name = "t" + std::to_string(++c.databases);
    if (runScript({"createdb", c.dir, name}, out) != 0) {
        why = "creating the database " + name + " failed";
        return PgStatus::failed;
    }
    uri = lastLine(out);
    return PgStatus::ok;
}

namespace {
bool runOnCluster(const char *command) {
    Cluster &c = cluster();
    std::lock_guard<std::mutex> lock(c.mutex);
    std::string ignored;
    // With no cluster started, the empty directory fails the test without running the script.
    if (c.dir.empty() || runScript({command, c.dir}, ignored) != 0) {
        ADD_FAILURE() << "pg-cluster " << command << " failed";
        return false;
    }
    return true;
}
}  // namespace

bool pausePgCluster() { return runOnCluster("pause"); }
bool resumePgCluster() { return runOnCluster("resume"); }

void stopPgCluster() {
    Cluster &c = cluster();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.stop();
}

}  // namespace zebtest
