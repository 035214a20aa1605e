// zebserver: the reference licence server. Options (CLI11), the user and
// verify commands, listening (Asio coroutines on --threads threads, each
// running an io_context of its own and the connections dealt to them in
// turn), graceful stop on SIGINT and SIGTERM, one log line per
// request on standard error.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <csignal>
#include <pthread.h>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/envelope.h"
#include "lib/handshake.h"
#include "ops/licence.h"
#include "session/session.h"

using asio::ip::tcp;
namespace asio_ex = asio::experimental;
using namespace zebsrv;

namespace {

struct Options {
    std::string listen = "127.0.0.1:5094";
    std::string db = "zebserver.db";
    unsigned threads = 0;
    int idleTimeout = 300;
    std::optional<uint64_t> seed;
    std::string now;
    std::string fault;
};

// Short lines share it, a long line holds it alone (see logLine).
std::shared_mutex gLogMutex;

// All of data to standard error, by write(2) itself (standard error is
// unbuffered, so nothing waits in a buffer for a stop), until an error.
void writeAll(const char *data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(STDERR_FILENO, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the reader went away: nothing more to do
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void logLine(const std::string &text) {
    char stamp[32];
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::string line = std::string(stamp) + " " + text;
    for (char &c : line)
        if (c == '\n' || c == '\r') c = ' ';  // one line, whatever a store's message holds
    line += "\n";
    // A line of at most PIPE_BUF bytes is one write(2), which a pipe or a
    // file takes whole whatever other threads write, so such lines need no
    // turn of their own; a longer one may be split, so it waits until no
    // other line is being written.
    if (line.size() <= PIPE_BUF) {
        std::shared_lock<std::shared_mutex> lock(gLogMutex);
        writeAll(line.data(), line.size());
    } else {
        std::unique_lock<std::shared_mutex> lock(gLogMutex);
        writeAll(line.data(), line.size());
    }
}

// Only printable ASCII of a client's text reaches the log.
std::string printable(const std::string &text) {
    std::string out;
    for (unsigned char c : text.substr(0, 64)) out += (c >= 0x20 && c < 0x7f && c != ' ') ? static_cast<char>(c) : '?';
    return out.empty() ? "-" : out;
}

// One line on standard error and exit 1 (a store's message may hold line
// breaks: they become spaces).
[[noreturn]] void fail(const std::string &message) {
    std::string line = message;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    for (char &c : line)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    std::fprintf(stderr, "zebserver: %s\n", line.c_str());
    std::exit(1);
}

// A seed is a decimal count of digits only: a sign or a number beyond 64
// bits is refused rather than wrapped into another seed.
std::string seedError(std::string &text) {
    uint64_t value = 0;
    const char *end = text.data() + text.size();
    auto [at, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || at != end)
        return "takes a decimal number from 0 to 18446744073709551615: " + text;
    return std::string();
}

bool parseDay(const std::string &text, int64_t *day) {
    int y = 0, m = 0, d = 0;
    char tail = 0;
    if (text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3 ||
        m < 1 || m > 12 || d < 1 || d > 31 || y < 1970)
        return false;
    *day = daysFromCivil(y, m, d);
    int cy, cm, cd;
    civilFromDays(*day, &cy, &cm, &cd);
    return cd == d;  // no 31 February
}

class Server;

// One connection: reads whole messages, hands them to its session, sends
// what the session says. Its deadline moves on with every answered request.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, Server &server);
    // Each coroutine holds the connection alive through its parameter.
    void start() {
        asio::co_spawn(socket_.get_executor(), run(shared_from_this()), asio::detached);
        asio::co_spawn(socket_.get_executor(), watchdog(shared_from_this()), asio::detached);
    }
    asio::awaitable<void> run(std::shared_ptr<Connection> self);
    asio::awaitable<void> watchdog(std::shared_ptr<Connection> self);
    void stop();  // closes at once unless a request is being answered

private:
    asio::awaitable<bool> send(const Outcome &o);
    tcp::socket socket_;
    asio::steady_timer deadline_;
    Server &server_;
    Session session_;
    bool busy_ = false;
    bool stopping_ = false;
    std::mutex mutex_;
};

class Server {
public:
    Server(std::vector<std::unique_ptr<asio::io_context>> &ios, ServerContext &ctx, FaultPlan fault,
           int idleTimeout)
        : ios_(ios), ctx_(ctx), fault_(fault), idle_(idleTimeout) {}

    asio::awaitable<void> accept(tcp::acceptor &acceptor) {
        for (;;) {
            // Each connection lives on a strand of its own: its reader, its
            // watchdog and a stop never run at once. The connections are
            // dealt in turn to the threads, each running an io_context of
            // its own: a completion is run by the thread that waited for it,
            // with no other thread woken to take it.
            asio::io_context &io = *ios_[next_];
            next_ = (next_ + 1) % ios_.size();
            auto [ec, socket] =
                co_await acceptor.async_accept(asio::make_strand(io), asio_ex::as_tuple(asio::use_awaitable));
            if (ec) {
                if (!acceptor.is_open()) co_return;
                if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
                    logLine("accept: " + ec.message());
                    asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
                    co_await pause.async_wait(asio::use_awaitable);
                }
                continue;
            }
            auto c = std::make_shared<Connection>(std::move(socket), *this);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_) continue;
                connections_.insert(c);
            }
            c->start();
        }
    }

    void stop() {
        std::set<std::shared_ptr<Connection>> all;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            all = connections_;
        }
        for (auto &c : all) c->stop();
    }

    void finished(const std::shared_ptr<Connection> &c) {
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.erase(c);
    }

    ServerContext &ctx() { return ctx_; }
    const FaultPlan &fault() const { return fault_; }
    std::chrono::seconds idle() const { return std::chrono::seconds(idle_); }

private:
    std::vector<std::unique_ptr<asio::io_context>> &ios_;
    size_t next_ = 0;  // the acceptor's alone
    ServerContext &ctx_;
    FaultPlan fault_;
    int idle_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::set<std::shared_ptr<Connection>> connections_;
};

Connection::Connection(tcp::socket socket, Server &server)
    : socket_(std::move(socket)), deadline_(socket_.get_executor()), server_(server),
      session_(server.ctx(), server.fault()) {
    deadline_.expires_after(server.idle());
}

void Connection::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    if (!busy_) asio::post(socket_.get_executor(), [self = shared_from_this()] {
        asio::error_code ignored;
        self->socket_.close(ignored);
        self->deadline_.cancel();
    });
}

asio::awaitable<void> Connection::watchdog(std::shared_ptr<Connection> /*self: keeps it alive*/) {
    while (socket_.is_open()) {
        co_await deadline_.async_wait(asio_ex::as_tuple(asio::use_awaitable));
        if (deadline_.expiry() <= asio::steady_timer::clock_type::now()) {
            if (socket_.is_open()) logLine("session=" + session_.id() + " closed: idle");
            asio::error_code ignored;
            socket_.close(ignored);
            co_return;
        }
    }
}

asio::awaitable<bool> Connection::send(const Outcome &o) {
    std::vector<std::string> pieces;
    if (o.action == Outcome::Pieces) {
        const size_t third = o.bytes.size() / 3 + 1;
        for (size_t at = 0; at < o.bytes.size(); at += third) pieces.push_back(o.bytes.substr(at, third));
    } else {
        pieces.push_back(o.bytes);
    }
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
            asio::steady_timer pause(socket_.get_executor(), std::chrono::milliseconds(50));
            co_await pause.async_wait(asio_ex::as_tuple(asio::use_awaitable));
        }
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(pieces[i]),
                                                  asio_ex::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) co_return false;
    }
    co_return true;
}

asio::awaitable<void> Connection::run(std::shared_ptr<Connection> self) {
    std::string pending;
    char buffer[4096];
    bool open = true;
    while (open) {
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), asio_ex::as_tuple(asio::use_awaitable));
        if (ec) break;
        pending.append(buffer, n);
        for (;;) {
            std::string message;
            Frame f = takeMessage(&pending, &message);
            if (f == Frame::NeedMore) break;
            if (f == Frame::TooLong) {
                logLine("session=" + session_.id() + " closed: request too long");
                open = false;
                break;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_) { open = false; break; }
                busy_ = true;
            }
            const auto started = std::chrono::steady_clock::now();
            Outcome o = session_.handle(message);
            if (!o.operation.empty()) {
                const auto ms = std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now() - started).count() / 1000.0;
                char took[32];
                std::snprintf(took, sizeof took, "%.1f", ms);
                std::string line = "session=" + session_.id() + " op=" + o.operation;
                if (o.operation == "open") line += " user=" + printable(session_.user());
                line += " result=" + std::to_string(o.result) + " ms=" + took;
                if (!o.note.empty()) line += " " + o.note;
                logLine(line);
            } else if (!o.note.empty()) {
                logLine("session=" + session_.id() + " " + o.note);  // a violation: closed unanswered
            }
            bool sent = true;
            if (o.action == Outcome::Send || o.action == Outcome::SendClose || o.action == Outcome::Pieces)
                sent = co_await send(o);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                busy_ = false;
                if (stopping_) open = false;
            }
            if (!sent || o.action == Outcome::Close || o.action == Outcome::SendClose) {
                open = false;
                break;
            }
            deadline_.expires_after(server_.idle());
        }
    }
    asio::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
    deadline_.cancel();
    server_.finished(self);
}

// HOST:PORT (HOST may be [v6]).
bool splitListen(const std::string &text, std::string *host, std::string *port) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    *host = text.substr(0, colon);
    *port = text.substr(colon + 1);
    if (host->size() > 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
    int64_t p = 0;
    return decimal(*port, 0, 65535, &p);
}

int serve(const Options &o) {
    // SIGINT and SIGTERM stay blocked in every thread and are taken by one
    // waiting thread (sigwait), so no signal handler runs at all: a stop
    // asked for while the store opens is kept until the server listens,
    // and one asked for while stopping waits, blocked, until the process
    // has ended normally.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    FaultPlan fault;
    if (!o.fault.empty() && !parseFault(o.fault, &fault)) fail("unknown fault mode: " + o.fault);
    ServerContext ctx;
    if (!o.now.empty()) {
        int64_t day = 0;
        if (!parseDay(o.now, &day)) fail("--now takes a date YYYY-MM-DD: " + o.now);
        ctx.clock.fixedDay = day;
    }
    std::string host, port;
    if (!splitListen(o.listen, &host, &port)) fail("--listen takes HOST:PORT: " + o.listen);

    // A store call blocks its thread, and with it the connections on that
    // thread: the store keeps a connection for each thread.
    const unsigned threads = o.threads ? o.threads : std::max(1u, std::thread::hardware_concurrency());
    std::string error;
    std::unique_ptr<Store> store = openStore(o.db, &error, static_cast<int>(threads));
    if (!store) fail("cannot open the store: " + error);
    std::unique_ptr<LicenceSigner> signer = LicenceSigner::fromStore(*store, true, &error);
    if (!signer) fail(error);
    IdSource ids(o.seed);
    ctx.store = store.get();
    ctx.ids = &ids;
    ctx.signer = signer.get();

    // A reader of the log or of "port N" that goes away must not stop us.
    std::signal(SIGPIPE, SIG_IGN);
    // A thousand connections and more need descriptors.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }

    // One io_context per thread (a connection stays on the thread it was
    // given); the first also runs the acceptor and the signals.
    std::vector<std::unique_ptr<asio::io_context>> ios;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
    for (unsigned i = 0; i < threads; ++i) {
        ios.push_back(std::make_unique<asio::io_context>(1));
        keep.push_back(asio::make_work_guard(*ios.back()));
    }
    asio::io_context &io = *ios.front();
    // The acceptor lives on a strand: its coroutine and the stop never run
    // at once.
    tcp::acceptor acceptor(asio::make_strand(io));
    try {
        tcp::resolver resolver(io);
        auto endpoints = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service);
        tcp::endpoint endpoint = endpoints.begin()->endpoint();
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen(asio::socket_base::max_listen_connections);
    } catch (const std::exception &e) {
        fail("cannot listen on " + o.listen + ": " + e.what());
    }
    Server server(ios, ctx, fault, o.idleTimeout);
    std::thread waiter([&] {
        int signal = 0;
        while (sigwait(&stops, &signal) != 0) {
        }
        logLine("stopping");
        asio::post(acceptor.get_executor(), [&] {
            asio::error_code ignored;
            acceptor.close(ignored);
            server.stop();
            // Each thread ends once its connections have.
            for (auto &k : keep) k.reset();
        });
    });
    asio::co_spawn(acceptor.get_executor(), server.accept(acceptor), asio::detached);

    std::printf("port %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);
    logLine("listening on " + o.listen + " (port " + std::to_string(acceptor.local_endpoint().port()) + ")");

    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&ios, i] { ios[i]->run(); });
    io.run();
    for (auto &t : pool) t.join();
    waiter.join();  // it has asked for the stop that ended io.run()
    store.reset();
    logLine("stopped");
    return 0;
}

// Only serving and `user add` make a new SQLite store: listing, removing
// and verifying name one that must be there already, so that a mistyped
// path is an error rather than a new empty store.
std::unique_ptr<Store> openOrFail(const std::string &db, bool create = false) {
    struct stat st {};
    if (!create && !isPostgresLocation(db) && ::stat(db.c_str(), &st) != 0 && errno == ENOENT)
        fail("no store at " + db + ": zebserver or its user add command makes one");
    std::string error;
    std::unique_ptr<Store> store = openStore(db, &error);
    if (!store) fail("cannot open the store: " + error);
    return store;
}

int userAdd(const std::string &db, const std::string &name, const std::string &type) {
    if (name.empty() || name.size() > 128) fail("a user name has 1 to 128 bytes");
    if (type.empty() || type.size() > 64) fail("an authentication type has 1 to 64 characters");
    std::string password;
    if (const char *env = std::getenv("ZEB_PASSWORD")) {
        password = env;
    } else if (!std::getline(std::cin, password)) {
        fail("no password: give it on standard input (one line) or in ZEB_PASSWORD");
    }
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.empty()) fail("the password is empty");
    auto store = openOrFail(db, true);
    Status st = store->addUser(UserRecord{name, type, passwordDigest(password)});
    std::fill(password.begin(), password.end(), '\0');
    if (st.code == StoreCode::Exists) fail("user " + name + " exists already");
    if (!st.ok()) fail("cannot add the user: " + st.message);
    std::printf("user %s added\n", name.c_str());
    return 0;
}

int userList(const std::string &db) {
    auto store = openOrFail(db);
    std::vector<UserRecord> users;
    Status st = store->listUsers(&users);
    if (!st.ok()) fail("cannot list the users: " + st.message);
    for (const UserRecord &u : users) std::printf("%s\t%s\n", u.name.c_str(), u.authnType.c_str());
    return 0;
}

int userRemove(const std::string &db, const std::string &name) {
    auto store = openOrFail(db);
    Status st = store->removeUser(name);
    if (st.code == StoreCode::NotFound) fail("no user " + name);
    if (!st.ok()) fail("cannot remove the user: " + st.message);
    std::printf("user %s removed\n", name.c_str());
    return 0;
}

std::string dayText(int64_t compact) {
    if (compact == 0) return "none";
    char b[16];
    std::snprintf(b, sizeof b, "%04d-%02d-%02d", static_cast<int>(compact / 10000),
                  static_cast<int>(compact / 100 % 100), static_cast<int>(compact % 100));
    return b;
}

int verify(const std::string &db, const std::string &licence) {
    auto store = openOrFail(db);
    std::string error;
    auto signer = LicenceSigner::fromStore(*store, false, &error);
    if (!signer) fail(error);
    LicencePayload p;
    if (!signer->verify(licence, &p))
        fail("the licence is not valid: changed, malformed or not signed by this server's key");
    std::string templateName = "?";
    AuthorizationRecord auth;
    if (store->findAuthorization(p.code, &auth).ok() && p.templateIndex <= static_cast<int>(auth.templates.size()))
        templateName = auth.templates[static_cast<size_t>(p.templateIndex - 1)].name;
    std::printf("valid licence\nserial: %lld\ncode: %s\ntemplate: %d %s\nvalid from: %s\nvalid to: %s\ndigest: %s\n",
                static_cast<long long>(p.serial), p.code.c_str(), p.templateIndex, templateName.c_str(),
                dayText(p.validFrom).c_str(), dayText(p.validTo).c_str(), base64Url(p.digest).c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"zebserver: the reference licence server"};
    app.require_subcommand(0, 1);
    // --help shows every subcommand with its options.
    app.set_help_flag();
    app.set_help_all_flag("-h,--help", "show every subcommand and option, and exit");
    Options o;
    app.add_option("--listen", o.listen, "HOST:PORT to listen on (port 0: any free port)")
        ->capture_default_str();
    app.add_option("--db", o.db, "store: an SQLite file, or a postgresql:// URI")->capture_default_str();
    app.add_option("--threads", o.threads, "threads serving connections (default: the cores)")
        ->check(CLI::Range(0u, 1024u));
    app.add_option("--idle-timeout", o.idleTimeout, "seconds after which an idle connection is closed")
        ->capture_default_str()->check(CLI::Range(1, 86400));
    app.add_option("--seed", o.seed, "make salts, session identifiers and codes reproducible from N")
        ->check(CLI::Validator(seedError, "N"));
    app.add_option("--now", o.now, "take YYYY-MM-DD as today");
    app.add_option("--fault", o.fault,
                   "misbehave on purpose: silent, close, pieces, bad-digest, wrong-seq or old-version, "
                   "optionally :OPCODE");

    CLI::App *user = app.add_subcommand("user", "manage users");
    user->require_subcommand(1);
    std::string name, authnType = "basic", licence;
    CLI::App *add = user->add_subcommand("add", "add a user; the password comes from standard input or ZEB_PASSWORD");
    add->add_option("NAME", name, "user name")->required();
    add->add_option("--db", o.db, "store")->capture_default_str();
    add->add_option("--authn-type", authnType, "authentication type")->capture_default_str();
    CLI::App *list = user->add_subcommand("list", "list the users");
    list->add_option("--db", o.db, "store")->capture_default_str();
    CLI::App *remove = user->add_subcommand("remove", "remove a user");
    remove->add_option("NAME", name, "user name")->required();
    remove->add_option("--db", o.db, "store")->capture_default_str();
    CLI::App *check = app.add_subcommand("verify", "check a licence string's signature and show its content");
    check->add_option("LICENCE", licence, "the licence string")->required();
    check->add_option("--db", o.db, "store")->capture_default_str();

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &) {
        // Every subcommand with its options, those of "user" included.
        std::cout << app.help("", CLI::AppFormatMode::All);
        for (CLI::App *sub : {add, list, remove})
            std::cout << "\nuser " << sub->get_name() << ":\n" << sub->help("", CLI::AppFormatMode::Sub);
        return 0;
    } catch (const CLI::ParseError &e) {
        std::fprintf(stderr, "zebserver: %s (see --help)\n", e.what());
        return 2;
    }
    if (add->parsed()) return userAdd(o.db, name, authnType);
    if (list->parsed()) return userList(o.db);
    if (remove->parsed()) return userRemove(o.db, name);
    if (check->parsed()) return verify(o.db, licence);
    return serve(o);
}
