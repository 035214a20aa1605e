/*
 * Checks how zebconfig.xml becomes a LibraryConfig, at two levels: whole files through
 * wZEBReadConfigFile, and the steps under it (opening, reading, blanking, validating) called
 * directly. Most file tests write a document into a ScopedTempDir, read it back by its relative
 * name, and compare the four settings as one Values. A refused file still returns ZEB_SUCCESS, so
 * the tests tell refusal from acceptance by the values alone: refusal gives kDefaults, acceptance
 * gives 0 for each missing key. Allocation failures and a null output are the cases where the
 * reader's code changes. The trace tests switch the trace file on, read, and shut tracing down
 * before they look at the log.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/alloc.h"
#include "platform/named_mutex.h"
#include "support/tempdir.h"
#include "trace/trace.h"
#include "support/mutex_namespace.h"
#include "support/alloc_failures.h"


zebtest::MutexNamespace *const gNamespace = zebtest::addMutexNamespace("config");

namespace {

// The order matters, as expected values are written by position: {1, 6000, 3, 1} is protocol 1,
// port 6000, timeout 3, trace 1.
struct Values {
    int protocol, port, timeout, trace;
    bool operator==(const Values &) const = default;
};

// GoogleTest picks this up to print both sides of a failed comparison; without it a mismatch would
// show as raw bytes.
std::ostream &operator<<(std::ostream &out, const Values &v) {
    return out << "{" << v.protocol << ", " << v.port << ", " << v.timeout << ", " << v.trace << "}";
}

// Port 5094 and timeout 2 are what mark a refused file. An accepted file without those keys gives
// 0 for both, so {1, 0, 0, 0} and kDefaults must never be mixed up in an expectation.
const Values kDefaults = {1, 5094, 2, 0};

Values of(const LibraryConfig &c) { return {c.protocol, c.port, c.timeoutMinutes, c.traceLevel}; }

// Reads zebconfig.xml holding the given bytes (in a fresh directory).
Values readWith(const std::string &file) {
    // The name read below is relative, so the directory has to stay alive until the reader is
    // done.
    ScopedTempDir dir;
    dir.writeFile(ZEB_CONFIG_FILE, file);
    LibraryConfig config;
    // Filled with a value no case expects, so a field the reader forgets to set shows up as a
    // mismatch instead of passing by luck.
    std::memset(&config, 0x7f, sizeof config);
    EXPECT_EQ(ZEB_SUCCESS, wZEBReadConfigFile(ZEB_CONFIG_FILE, &config));
    return of(config);
}

// Both arguments are pasted in unescaped, which lets a case put malformed or unusual markup in
// either place. The default root attribute is the one the reader accepts.
std::string configuration(const std::string &children, const std::string &root = "version=\"1\"") {
    return "<configuration " + root + ">" + children + "</configuration>";
}

TEST(ConfigFile, NoFileGivesTheDefaults) {
    ScopedTempDir dir;
    LibraryConfig config;
    std::memset(&config, 0x7f, sizeof config);
    EXPECT_EQ(ZEB_SUCCESS, wZEBReadConfigFile(ZEB_CONFIG_FILE, &config));
    EXPECT_EQ(kDefaults, of(config));
    // An absent name means zebconfig.xml; an empty one reads nothing.
    dir.writeFile(ZEB_CONFIG_FILE, configuration("<trace>2</trace>"));
    // The file written just above is found without being named: trace is 2, and port and timeout
    // are 0 rather than 5094 and 2, which proves it was read.
    EXPECT_EQ(ZEB_SUCCESS, wZEBReadConfigFile(nullptr, &config));
    EXPECT_EQ((Values{1, 0, 0, 2}), of(config));
    EXPECT_EQ(ZEB_SUCCESS, wZEBReadConfigFile("", &config));
    EXPECT_EQ(kDefaults, of(config));
    // The file exists and is valid here, so the code comes from the null output alone.
    EXPECT_EQ(ZEB_INVALID_PARAMETER, wZEBReadConfigFile(ZEB_CONFIG_FILE, nullptr));
}

// A configuration file that another user controls, or that is no regular
// file, counts as unreadable: the defaults apply, and nothing waits.
TEST(ConfigFile, FileAnotherUserControlsIsIgnored) {
    constexpr uid_t kNobody = 65534;
    const std::string valid = configuration("<trace>2</trace>");
    struct Case {
        const char *what;
        mode_t mode;
        uid_t owner;  // (uid_t)-1: the caller
        bool used;
    };
    // Only a marker for "leave the owner alone": such cases skip the chown below.
    const uid_t me = static_cast<uid_t>(-1);
    // The valid document is the same in each case, so only mode and owner decide. 0664 adds the
    // group's write bit and 0646 the write bit for others; either one is enough for refusal.
    std::vector<Case> cases = {
        {"own, 0644", 0644, me, true},
        {"own, 0600", 0600, me, true},
        {"own, group-writable", 0664, me, false},
        {"own, writable by all", 0646, me, false},
    };
    // Giving a file away needs root. Root could read the file whatever its mode, so the defaults
    // here come from the owner check and not from a failed open.
    if (::geteuid() == 0) cases.push_back({"another user's, 0644", 0644, kNobody, false});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScopedTempDir dir;
        dir.writeFile(ZEB_CONFIG_FILE, valid);
        // Set by chmod after writing, because a mode given at creation would be narrowed by the
        // umask and 0664 could silently become 0644.
        ASSERT_EQ(::chmod(ZEB_CONFIG_FILE, c.mode), 0);
        if (c.owner != me) {
            ASSERT_EQ(::chown(ZEB_CONFIG_FILE, c.owner, c.owner), 0);
        }
        LibraryConfig config;
        EXPECT_EQ(ZEB_SUCCESS, wZEBReadConfigFile(ZEB_CONFIG_FILE, &config));
        EXPECT_EQ(c.used ? (Values{1, 0, 0, 2}) : kDefaults, of(config));
    }

    // Not a regular file: a folder, and a FIFO with no writer (an open that
    // waited for one would hang here).
    for (bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "fifo" : "folder");
        ScopedTempDir dir;
        ASSERT_EQ(fifo ? ::mkfifo(ZEB_CONFIG_FILE, 0600) : ::mkdir(ZEB_CONFIG_FILE, 0700), 0);
        LibraryConfig config;
        EXPECT_EQ(ZEB_SUCCESS, wZEBReadConfigFile(ZEB_CONFIG_FILE, &config));
        EXPECT_EQ(kDefaults, of(config));
    }

    // A link to the caller's own file is read as that file.
    ScopedTempDir dir;
    dir.writeFile("real.xml", valid);
    // The target is relative and resolves against the link's own folder, which is the temporary
    // one.
    ASSERT_EQ(::symlink("real.xml", ZEB_CONFIG_FILE), 0);
    LibraryConfig config;
    EXPECT_EQ(ZEB_SUCCESS, wZEBReadConfigFile(ZEB_CONFIG_FILE, &config));
    EXPECT_EQ((Values{1, 0, 0, 2}), of(config));
}

struct FileCase {
    const char *what;
    std::string file;
    Values expected;
};

TEST(ConfigFile, RulesOfTheFile) {
    // Numbers must be digits only and fit an int, else the key counts as 0: 2147483647 is kept,
    // 2147483648 gives 0. The last of repeated keys wins. Only the first five children are looked
    // at: ports 1 to 4 and timeout 9 give {1, 4, 9, 0} although an unknown sixth child follows,
    // while an unknown child in fifth place refuses the whole file.
    const FileCase cases[] = {
        {"trace 2 only: missing keys become 0", configuration("<trace>2</trace>"), {1, 0, 0, 2}},
        {"all four keys",
         configuration("<protocol>tcp</protocol><port>6000</port><timeout>3</timeout><trace>1</trace>"),
         {1, 6000, 3, 1}},
        {"any order", configuration("<trace>1</trace><timeout>4</timeout><port>7</port>"), {1, 7, 4, 1}},
        {"pretty-printed with declaration",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<configuration version=\"1\">\r\n"
         "\t<port>6000</port>\r\n\t<timeout>3</timeout>\r\n</configuration>\r\n",
         {1, 6000, 3, 0}},
        {"version 01", configuration("<trace>2</trace>", "version=\"01\""), {1, 0, 0, 2}},
        {"version 1.0", configuration("<trace>2</trace>", "version=\"1.0\""), kDefaults},
        {"version 2", configuration("<trace>2</trace>", "version=\"2\""), kDefaults},
        {"version empty", configuration("<trace>2</trace>", "version=\"\""), kDefaults},
        {"version with space", configuration("<trace>2</trace>", "version=\" 1\""), kDefaults},
        {"version beyond int", configuration("<trace>2</trace>", "version=\"4294967297\""), kDefaults},
        {"version missing", "<configuration><trace>2</trace></configuration>", kDefaults},
        {"version second", configuration("<trace>2</trace>", "name=\"x\" version=\"1\""), kDefaults},
        {"more root attributes after version", configuration("<trace>2</trace>", "version=\"1\" x=\"y\""),
         {1, 0, 0, 2}},
        {"root name case", "<Configuration version=\"1\"><trace>2</trace></Configuration>", kDefaults},
        {"space before the port", configuration("<port> 5094</port>"), {1, 0, 0, 0}},
        {"port with sign", configuration("<port>+5094</port>"), {1, 0, 0, 0}},
        {"empty port", configuration("<port></port><trace>2</trace>"), {1, 0, 0, 2}},
        {"Port with a capital", configuration("<Port>5094</Port>"), kDefaults},
        {"unknown key", configuration("<trace>2</trace><host>x</host>"), kDefaults},
        {"unknown sixth child not looked at",
         configuration("<port>1</port><port>2</port><port>3</port><port>4</port><timeout>9</timeout>"
                       "<unknown/>"),
         {1, 4, 9, 0}},
        {"unknown fifth child",
         configuration("<port>1</port><port>2</port><port>3</port><unknown/><timeout>9</timeout>"),
         kDefaults},
        {"children beyond the reader's work list",
         configuration("<port>1</port><trace>2</trace><timeout>3</timeout><timeout>4</timeout>"
                       "<port>5</port>" + [] {
             // Thirty distinct unknown children after the five known ones, 35 in all. Looking at
             // any of them would refuse the file and give kDefaults.
             std::string more;
             for (int i = 0; i < 30; ++i) more += "<x" + std::to_string(i) + "/>";
             return more;
         }()),
         {1, 5, 4, 2}},
        {"timeout twice", configuration("<timeout>5</timeout><timeout>7</timeout>"), {1, 0, 7, 0}},
        {"trace 3", configuration("<trace>3</trace>"), {1, 0, 0, 0}},
        {"trace 0", configuration("<trace>0</trace>"), {1, 0, 0, 0}},
        {"trace 02", configuration("<trace>02</trace>"), {1, 0, 0, 2}},
        {"protocol text selects nothing", configuration("<protocol>2</protocol><port>9</port>"),
         {1, 9, 0, 0}},
        {"largest int", configuration("<port>2147483647</port><timeout>0</timeout>"),
         {1, 2147483647, 0, 0}},
        {"port beyond int", configuration("<port>99999999999</port><timeout>2147483648</timeout>"),
         {1, 0, 0, 0}},
        {"line break inside a value", configuration("<port>50\n94</port><timeout>\n3</timeout>"),
         {1, 0, 0, 0}},
        {"tab around a value", configuration("<port>\t5094</port>"), {1, 0, 0, 0}},
        {"reference cuts a value", configuration("<port>1&#50;</port>"), {1, 1, 0, 0}},
        {"attributes of children ignored", configuration("<port x=\"1\">8</port>"), {1, 8, 0, 0}},
        {"value longer than 64 characters", configuration("<port>" + std::string(70, '1') + "</port>"),
         {1, 0, 0, 0}},
        {"not well-formed", "<configuration version=\"1\"><trace>2</trace>", kDefaults},
        {"empty file", "", kDefaults},
        {"zero byte", configuration("<trace>2</trace>") + std::string(1, '\0'), kDefaults},
        {"zero byte inside", "<configuration version=\"1\"><trace>2" + std::string(1, '\0') +
                                 "</trace></configuration>",
         kDefaults},
        {"root alone", "<configuration version=\"1\"/>", {1, 0, 0, 0}},
        {"namespaced root", "<x:configuration xmlns:x=\"u\" version=\"1\"/>", kDefaults},
    };
    for (const FileCase &c : cases) EXPECT_EQ(c.expected, readWith(c.file)) << c.what;
}

// At most 2048 characters are used: a document that ends exactly there is
// whole, one character more cuts its last ">".
TEST(ConfigFile, FirstTwoThousandFortyEightCharactersAreUsed) {
    const std::string head = "<configuration version=\"1\"><trace>2</trace>";
    const std::string tail = "</configuration>";
    for (size_t total : {2048u, 2049u}) {
        // Head and tail take 43 and 16 characters, so 1989 spaces make 2048 and 1990 make 2049. In
        // the longer file the closing tag loses its ">" and the document is no longer well-formed.
        std::string file = head + std::string(total - head.size() - tail.size(), ' ') + tail;
        ASSERT_EQ(total, file.size());
        EXPECT_EQ(total == 2048 ? (Values{1, 0, 0, 2}) : kDefaults, readWith(file)) << total;
    }
    // Whatever follows the 2048th character is not looked at, a zero byte
    // included.
    std::string file = head + tail;
    // Padded to exactly 2048 first, so the zero byte is character 2049. The same byte within the
    // limit refuses the file, as the table above shows.
    file += std::string(2048 - file.size(), ' ') + std::string(1, '\0') + "<garbage";
    EXPECT_EQ((Values{1, 0, 0, 2}), readWith(file));
}

TEST(ConfigFile, FileNameCutAt64Characters) {
    ScopedTempDir dir;
    // 60 letters and ".xml" make exactly 64. Only the short name exists on disk, so reading trace
    // 1 through the longer name shows that the cut took place.
    const std::string name64 = std::string(60, 'c') + ".xml";
    dir.writeFile(name64, configuration("<trace>1</trace>"));
    LibraryConfig config;
    EXPECT_EQ(ZEB_SUCCESS, wZEBReadConfigFile((name64 + "-and-more").c_str(), &config));
    EXPECT_EQ((Values{1, 0, 0, 1}), of(config));
}

TEST(ConfigFile, AllocationFailureKeepsTheDefaults) {
    ScopedTempDir dir;
    dir.writeFile(ZEB_CONFIG_FILE, configuration("<port>6000</port><trace>2</trace>"));
    struct Read {
        ResultCode rc;
        LibraryConfig config;
    };
    const long allocations = zebtest::forEachAllocationFailure(
        [] {
            // Starts zeroed, so the defaults checked after a failure must have been written by the
            // reader itself.
            Read r{};
            r.rc = wZEBReadConfigFile(ZEB_CONFIG_FILE, &r.config);
            return r;
        },
        [](long n, const Read &r) {
            // The run with n at 0 is the one expected to succeed; any other n is a run with a
            // failed allocation.
            if (n == 0) {
                EXPECT_EQ(ZEB_SUCCESS, r.rc);
                EXPECT_EQ((Values{1, 6000, 0, 2}), of(r.config));
                return;
            }
            // Every allocation failure on the way is reported, with the
            // defaults in place: a caller must not go on with the defaults
            // as if the file had been read.
            EXPECT_EQ(kDefaults, of(r.config)) << n;
            ASSERT_EQ(ZEB_NO_MEMORY, r.rc) << n;
        });
    // Without this the test would pass even if no allocation had ever been made to fail.
    EXPECT_GT(allocations, 0);
}

// The record starts zeroed, so it has no attributes. The copies are unchecked: name and text must
// fit the record's fields.
XmlElement element(const char *name, const char *text = "") {
    XmlElement e = {};
    std::strcpy(e.name, name);
    std::strcpy(e.text, text);
    return e;
}

TEST(ConfigValidation, WalksTheRecordsItIsGiven) {
    XmlElement root = element("configuration");
    // Attributes lie flat, name then value, and the count covers both entries: one attribute gives
    // a count of 2.
    std::strcpy(root.attributes[0], "version");
    std::strcpy(root.attributes[1], "1");
    root.attributeCount = 2;
    std::vector<XmlElement> list = {root, element("port", "12"), element("protocol", "udp"),
                                    element(""), element("unknown")};
    LibraryConfig config;
    // The record with an empty name ends the walk before the unknown one.
    EXPECT_EQ(1, wZEBValidateAndFillConfiguration(list.data(), 5, &config));
    EXPECT_EQ((Values{1, 12, 0, 0}), of(config));
    // The count bounds the walk.
    list[3] = element("unknown");
    // Three records end just before the unknown one and four include it. A refused list leaves all
    // four values at 0, not at the defaults that a refused file gives.
    EXPECT_EQ(1, wZEBValidateAndFillConfiguration(list.data(), 3, &config));
    EXPECT_EQ(0, wZEBValidateAndFillConfiguration(list.data(), 4, &config));
    EXPECT_EQ((Values{0, 0, 0, 0}), of(config));
    // Nothing to look at.
    std::memset(&config, 0x7f, sizeof config);
    EXPECT_EQ(0, wZEBValidateAndFillConfiguration(nullptr, 5, &config));
    EXPECT_EQ((Values{0, 0, 0, 0}), of(config));
    EXPECT_EQ(0, wZEBValidateAndFillConfiguration(list.data(), 0, &config));
    EXPECT_EQ(0, wZEBValidateAndFillConfiguration(list.data(), 1, nullptr));
    // Records whose fields are not terminated are read within their sizes.
    std::vector<XmlElement> junk(3);
    // This overwrites the terminators and also attributeCount, so neither string ends nor the
    // count can be relied on to stop a read.
    std::memset(junk.data(), 'A', junk.size() * sizeof(XmlElement));
    EXPECT_EQ(0, wZEBValidateAndFillConfiguration(junk.data(), 3, &config));
    // With a proper root the walk gets as far as the second record, whose text fills its field
    // with no terminator. The list is accepted and the port becomes 0, as for any number too
    // large.
    junk[0] = root;
    std::memset(junk[1].text, '7', sizeof junk[1].text);
    std::strcpy(junk[1].name, "port");
    EXPECT_EQ(1, wZEBValidateAndFillConfiguration(junk.data(), 2, &config));
    EXPECT_EQ(0, config.port);  // 64 sevens: far beyond an int
}

TEST(ConfigFileHelpers, ReadFileKeepsWhatFitsAndReadsToTheEnd) {
    ScopedTempDir dir;
    dir.writeFile("f", std::string(5000, 'z'));
    for (int capacity : {1, 5, 1024, 1025, 2049, 6000}) {
        FILE *file = wZEBOpenFile("f", "r");
        ASSERT_NE(nullptr, file);
        // One byte more than the reader is told about; it must still be '#' afterwards, which
        // shows that nothing was written past the capacity.
        std::vector<char> buffer(static_cast<size_t>(capacity) + 1, '#');
        int count = -1;
        ASSERT_EQ(ZEB_SUCCESS, wZEBReadFile(file, buffer.data(), capacity, &count));
        // One place goes to the terminator: capacity 1 keeps nothing, 1025 keeps 1024, and 6000
        // keeps the whole 5000.
        const int kept = std::min(capacity - 1, 5000);
        EXPECT_EQ(kept, count);
        EXPECT_EQ(std::string(static_cast<size_t>(kept), 'z'), std::string(buffer.data()));
        EXPECT_EQ('#', buffer[static_cast<size_t>(capacity)]);
        // The stream is at its end even when most of the text did not fit, so the reader drains
        // what it drops.
        EXPECT_EQ(EOF, std::fgetc(file));
        EXPECT_EQ(ZEB_SUCCESS, wZEBCloseFile(file));
    }
}

TEST(ConfigFileHelpers, ReadFileFailures) {
    ScopedTempDir dir;
    char buffer[8];
    int count = 5;
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(ZEB_INVALID_PARAMETER, wZEBReadFile(nullptr, buffer, sizeof buffer, &count));
    // Even with no file to read, the buffer is cleared and the count reset, so a caller never sees
    // stale content.
    EXPECT_EQ(std::string(8, '\0'), std::string(buffer, 8));
    EXPECT_EQ(0, count);

    FILE *file = wZEBOpenFile("w", "w");
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(ZEB_INVALID_PARAMETER, wZEBReadFile(file, nullptr, 8, &count));
    EXPECT_EQ(ZEB_INVALID_PARAMETER, wZEBReadFile(file, buffer, 0, &count));
    EXPECT_EQ(ZEB_INVALID_PARAMETER, wZEBReadFile(file, buffer, sizeof buffer, nullptr));
    // A file open for writing only cannot be read.
    EXPECT_EQ(ZEB_FILE_READ_ERROR, wZEBReadFile(file, buffer, sizeof buffer, &count));
    EXPECT_EQ(ZEB_SUCCESS, wZEBCloseFile(file));

    dir.writeFile("r", "abc");
    file = wZEBOpenFile("r", "r");
    ASSERT_NE(nullptr, file);
    // Armed for this one read and cleared straight after it, so that the calls below do not meet
    // the failure. Three bytes would fit the buffer easily; the code is about memory, not size.
    zebAllocFailAt(1);
    ResultCode rc = wZEBReadFile(file, buffer, sizeof buffer, &count);
    zebAllocFailAt(0);
    EXPECT_EQ(ZEB_NO_MEMORY, rc);
    // A failed read leaves the file open, and closing it stays the caller's task.
    EXPECT_EQ(ZEB_SUCCESS, wZEBCloseFile(file));

    EXPECT_EQ(nullptr, wZEBOpenFile(nullptr, "r"));
    EXPECT_EQ(nullptr, wZEBOpenFile("r", nullptr));
    EXPECT_EQ(nullptr, wZEBOpenFile("missing", "r"));
    EXPECT_EQ(ZEB_INVALID_PARAMETER, wZEBCloseFile(nullptr));
}

TEST(ConfigFileHelpers, BlankControlCharsTouchesOnlyTabCrLf) {
    // An array and not a literal, since the text is changed in place. Each tab, CR and LF becomes
    // one space, so the length stays the same; vertical tab and form feed remain.
    char text[] = "a\tb\rc\nd\v\fe";
    wZEBBlankControlChars(text);
    EXPECT_STREQ("a b c d\v\fe", text);
    wZEBBlankControlChars(nullptr);
    LibraryConfig config = {};
    wZEBFillDefaultConfiguration(&config);
    EXPECT_EQ(kDefaults, of(config));
    wZEBFillDefaultConfiguration(nullptr);
}

// With the trace file on, the reader writes its entry lines; the file name
// is traced as an argument, percent signs and all.
TEST(ConfigFile, TraceLines) {
    ScopedTempDir dir;
    ASSERT_EQ(ZEB_SUCCESS, wZEBInitTrace());
    ASSERT_EQ(ZEB_SUCCESS, wZEBSetTraceLevel(ZEB_TRACE_FILE));
    // If the name were used as the format itself, its "%s" would ask for an argument that was
    // never passed.
    dir.writeFile("50%s.xml", configuration("<trace>2</trace>"));
    LibraryConfig config;
    EXPECT_EQ(ZEB_SUCCESS, wZEBReadConfigFile("50%s.xml", &config));
    EXPECT_EQ((Values{1, 0, 0, 2}), of(config));
    // Tracing is switched off and freed before the log is read, and before the directory holding
    // it goes away.
    wZEBSetTraceLevel(ZEB_TRACE_OFF);
    wZEBFreeTrace();
    const std::string log = dir.readFile("zebtrace.log");
    size_t read = log.find("] wZEBReadConfigFile(50%s.xml)");
    size_t fill = log.find("] wZEBFillDefaultConfiguration()");
    size_t validate = log.find("] wZEBValidateAndFillConfiguration()");
    ASSERT_NE(std::string::npos, read) << log;
    ASSERT_NE(std::string::npos, fill) << log;
    ASSERT_NE(std::string::npos, validate) << log;
    // The defaults are filled in before validation begins, so the entry lines must appear in this
    // order.
    EXPECT_LT(read, fill);
    EXPECT_LT(fill, validate);
}

// The entry line shows the name as it was given, also beyond the 64
// characters that are used to open the file.
TEST(ConfigFile, TraceLineShowsTheWholeName) {
    ScopedTempDir dir;
    ASSERT_EQ(ZEB_SUCCESS, wZEBInitTrace());
    ASSERT_EQ(ZEB_SUCCESS, wZEBSetTraceLevel(ZEB_TRACE_FILE));
    // 73 characters, of which the first 64 would name the file. No such file exists, so the read
    // succeeds with the defaults; only the traced name matters here.
    const std::string given = std::string(60, 'c') + ".xml-and-more";
    LibraryConfig config;
    EXPECT_EQ(ZEB_SUCCESS, wZEBReadConfigFile(given.c_str(), &config));
    // The entry line is written before the parameters are refused, and a null name appears in it
    // as "(null)".
    EXPECT_EQ(ZEB_INVALID_PARAMETER, wZEBReadConfigFile(nullptr, nullptr));
    wZEBSetTraceLevel(ZEB_TRACE_OFF);
    wZEBFreeTrace();
    const std::string log = dir.readFile("zebtrace.log");
    EXPECT_NE(std::string::npos, log.find("] wZEBReadConfigFile(" + given + ")")) << log;
    EXPECT_NE(std::string::npos, log.find("] wZEBReadConfigFile((null))")) << log;
}

}  // namespace
