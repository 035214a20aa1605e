// The protocol written minimally, for the benchmarks: the floor that the
// library's work per call is measured against, the "minimal client" of the
// round-trip benchmark, and the server side of the loopback peers.
//
// Minimal means: AES-128-ECB and SHA-1 fetched once with their contexts kept
// and keyed once, base64 into caller buffers, one Expat parser reset for
// every document (its hash salt drawn once), and no heap traffic per call.
#pragma once

#include <expat.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dwipapi32w.h"

namespace bench {

constexpr size_t kMaxMessage = 15360;  // the bound of every message
constexpr size_t kBufferSize = kMaxMessage + 64;
extern const char kClientVersion[];    // "3.1.1.0"
extern const char kSessionId[];        // what the peers issue
extern const char kUser[];
extern const char kPassword[];
// The key of peer connections that skip the handshake (the minimal client).
extern const unsigned char kPresetKey[16];

// Standard base64 into out (room for 4 * ceil(n / 3) + 1); returns the
// length, out terminated.
size_t base64Encode(const unsigned char *in, size_t n, char *out);
// Strict decoding into out (room for n / 4 * 3); -1 when in is not base64.
long base64Decode(const char *in, size_t n, unsigned char *out);

// AES-128-ECB with zero padding and SHA-1, fetched once, contexts kept.
class Protection {
public:
    Protection();
    ~Protection();
    Protection(const Protection &) = delete;
    Protection &operator=(const Protection &) = delete;
    bool ok() const { return ok_; }

    void setKey(const unsigned char key[16]);
    // in is enciphered into out, zero-padded to whole blocks; returns the
    // padded length (0 on failure).
    size_t encrypt(const char *in, size_t n, unsigned char *out);
    // n a multiple of 16; returns n (0 on failure).
    size_t decrypt(const unsigned char *in, size_t n, unsigned char *out);
    void sha1(const void *data, size_t n, unsigned char out[20]);

private:
    EVP_CIPHER *aes_ = nullptr;
    EVP_MD *sha1_ = nullptr;
    EVP_CIPHER_CTX *encrypt_ = nullptr;
    EVP_CIPHER_CTX *decrypt_ = nullptr;
    EVP_MD_CTX *digest_ = nullptr;
    bool ok_ = false;
};

// A flat list of the elements of one document, held in fixed storage.
struct Elements {
    static constexpr int kMax = 64;
    static constexpr int kMaxAttributes = 4;
    static constexpr size_t kArena = 2 * kBufferSize;
    struct Element {
        const char *name;
        const char *text;  // the element's character data, terminated
        size_t textLength;
        int attributeCount;
        const char *attributes[2 * kMaxAttributes];
    };
    Element list[kMax];
    int count = 0;
    bool overflowed = false;
    char arena[kArena];
    size_t used = 0;

    const Element *find(const char *name) const;
};

// One Expat parser, reset for every document.
class XmlScanner {
public:
    XmlScanner();
    ~XmlScanner();
    XmlScanner(const XmlScanner &) = delete;
    XmlScanner &operator=(const XmlScanner &) = delete;
    bool ok() const { return parser_ != nullptr; }
    bool parse(const char *text, size_t n, Elements *out);

private:
    XML_Parser parser_ = nullptr;
    unsigned long salt_ = 0;
};

// The operations the benchmarks run, with their arguments and the peer's
// answers.
enum class Op {
    Count,
    LockSelector,
    Activation,
    Generation,
    GenerationLargest,
    Authorization,
    AuthorizationLargest,
    AuthorizationList
};
constexpr Op kAllOps[] = {Op::Count,          Op::LockSelector,  Op::Activation,
                          Op::Generation,     Op::GenerationLargest, Op::Authorization,
                          Op::AuthorizationLargest, Op::AuthorizationList};
const char *opName(Op op);
// The short name of an operation in benchmark names and options ("count", "gen", ...).
const char *opKey(Op op);
int opCode(Op op);

struct Workload {
    Op op;
    std::string authCode;  // lock selector, activation, generation
    std::string group;     // licence count
    LockInfo locks;        // generation
    std::string comment;   // generation
    int licences = 0;      // generation: licences in the answer
    std::string answer;    // the response body the peer sends
    // Authorization: the template group and its terms; the list: the codes
    // asked for. Both: the customer reference.
    std::shared_ptr<const TemplateGroup> templates;
    ActivationInfo terms{};
    std::string customer;
    int codes = 0;
};
const Workload &workload(Op op);

// The canned answers are kept by slot: a request's OpCode / 2, but the
// largest generation and the largest authorization (told from the typical
// ones by their size) have slots of their own. -1 for an OpCode outside
// the protocol's.
constexpr int kAnswerSlots = 16;
int answerSlot(long opCode, size_t requestLength);
int answerSlot(Op op);  // the slot of the workload's requests

// The request body of a workload, written as the client writes it.
size_t formBody(const Workload &w, char *out);

// Outputs of one call, as the library gives them to its caller.
struct CallOutputs {
    int32_t total = 0, group = 0, activations = 0;
    LockSelectorInfo selector;
    GeneratedLicense licences[ZEB_MAX_LICENSES];
    int32_t licenceCount = 0;
    char authCode[130] = {};
    AuthorizationList list{};
    int32_t listTotal = 0;
};
// Whether the outputs are those of the workload's answer.
bool outputsMatch(const Workload &w, const CallOutputs &out);

// The client side of the protocol, minimal.
class MinimalClient {
public:
    MinimalClient();
    bool ok() const { return protection_.ok() && scanner_.ok(); }
    void setSession(const char *sessionId, const unsigned char key[16]);
    // The request message of w with sequence number seq into out (room
    // kBufferSize); returns its length.
    size_t formRequest(const Workload &w, int32_t seq, char *out);
    // Checks a response message (changed in place) as the library does and
    // fills out; false when it is refused.
    bool checkResponse(const Workload &w, int32_t seq, char *message, size_t n, CallOutputs *out);

private:
    Protection protection_;
    XmlScanner scanner_;
    Elements elements_;
    char sessionId_[33] = {0};
    char body_[kBufferSize];
    char text_[kBufferSize];
    unsigned char cipher_[kBufferSize];
};

// A response message of the envelope (encrypted under key unless null).
std::string responseMessage(int opCode, const std::string &sessionId, int32_t seq,
                            const std::string &body, const unsigned char *key);

// A response message split around its sequence number, so that a peer
// answers each request by writing head, the number and tail.
struct CannedAnswer {
    std::string head, tail;
    static CannedAnswer of(const std::string &message);
    size_t write(int32_t seq, char *out) const;
};

// Header fields of a request message (plain text): false when missing.
bool headerNumber(const char *message, size_t n, const char *tag, long *value);

// The server side of the handshake for the benchmark user: the opening
// answer to an opening request message and the session key; false when the
// request is refused.
bool answerOpening(const std::string &request, std::string *answer, unsigned char key[16]);

// Thread CPU time and monotonic time in nanoseconds.
int64_t threadCpuNs();
int64_t monotonicNs();

// A fresh working directory holding zebconfig.xml for a server on port
// (the library reads it at every open); the process moves into it. It is
// removed when the process exits (relative paths given later no longer
// name the caller's folder).
std::string enterConfigDir(int port);
// Writes zebconfig.xml for a server on port into the current folder.
bool writeConfig(int port);

}  // namespace bench
