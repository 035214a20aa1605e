/*
 * Builds the request and answer messages of a licensing protocol for the benchmarks and checks the
 * answers that come back. A workload, built on first use, pairs an operation's inputs with a fixed
 * answer body. formBody turns the inputs into XML; formRequest adds a SHA-1 check, encrypts,
 * encodes as base64 and wraps the result in a readable header. checkResponse undoes these steps in
 * reverse and outputsMatch compares the values it read with those in the workload. For the server
 * side, responseMessage builds the envelope, CannedAnswer replaces the sequence number alone, and
 * answerOpening yields a session's key. Clocks and a temporary configuration directory complete
 * the support code.
 */
#include "support/protocol.h"

#include <openssl/crypto.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "lib/handshake.h"

namespace bench {

// Sent as the client's version in requests and as the server's in answers; checkResponse also
// takes it as the lowest server version it accepts.
const char kClientVersion[] = "3.1.1.0";
const char kSessionId[] = "5f0c8e2a9b7d4e61a3c2f0b8d9e7a615";
const char kUser[] = "bench";
const char kPassword[] = "bench-password";
// The key a Protection starts with. It stays in force until setKey replaces it, so two ends can
// exchange messages without an opening.
const unsigned char kPresetKey[16] = {0x3c, 0x91, 0x5e, 0x07, 0xa2, 0x6b, 0xd4, 0x18,
                                      0xf0, 0x4d, 0x83, 0x2e, 0x75, 0xc9, 0x1a, 0xb6};

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reverse alphabet: 0-63, 64 for '=', 255 for anything else.
struct Reverse {
    // Indexed by the character as an unsigned char, so that a byte above 127 cannot become a
    // negative index. For example 'B' gives 1, '/' gives 63 and '-' gives 255.
    unsigned char v[256];
    Reverse() {
        std::memset(v, 255, sizeof v);
        for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
        v[static_cast<unsigned char>('=')] = 64;
    }
};
const Reverse kReverse;

// Appends to a fixed buffer; the callers size their buffers for the
// largest message.
struct Out {
    char *p;
    size_t n = 0;
    void add(const char *s, size_t len) {
        std::memcpy(p + n, s, len);
        n += len;
    }
    void add(const char *s) { add(s, std::strlen(s)); }
    // Collects the digits from last to first, then writes them back in reverse; the do loop makes
    // 0 come out as one digit. The magnitude is taken in unsigned arithmetic, since negating the
    // smallest long would overflow. For -42 digits holds '2', '4' and the output is -42.
    void number(long value) {
        char digits[24];
        int k = 0;
        bool negative = value < 0;
        unsigned long v = negative ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
        do {
            digits[k++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        if (negative) p[n++] = '-';
        while (k > 0) p[n++] = digits[--k];
    }
    // Lowercase with a 0x prefix and no leading zeros: 31 gives 0x1f and 0 gives 0x0. Eight digits
    // hold the largest 32-bit value.
    void hex(uint32_t value) {
        char digits[8];
        int k = 0;
        do {
            digits[k++] = "0123456789abcdef"[value & 15];
            value >>= 4;
        } while (value != 0);
        p[n++] = '0';
        p[n++] = 'x';
        while (k > 0) p[n++] = digits[--k];
    }
    // Encodes straight into the buffer. base64Encode also writes a terminator that n does not
    // count, so the next piece overwrites it; the buffer needs that byte to spare.
    void base64(const char *s, size_t len) {
        n += base64Encode(reinterpret_cast<const unsigned char *>(s), len, p + n);
    }
    void base64(const char *s) { base64(s, std::strlen(s)); }
    void end() { p[n] = '\0'; }
};

// <name>base64(text)</name>
void base64Element(Out &o, const char *name, const char *text) {
    o.add("<");
    o.add(name);
    o.add(">");
    o.base64(text);
    o.add("</");
    o.add(name);
    o.add(">");
}

// Both numbers are first written as hexadecimal text, and that text is what gets encoded. Sixteen
// bytes are enough for one: 0x, at most eight digits and the terminator make eleven.
void lockCode(Out &o, const char *name, const LockCode &code) {
    char criteria[16], value[16];
    Out c{criteria}, v{value};
    c.hex(static_cast<uint32_t>(code.lockCriteria));
    c.end();
    v.hex(code.lockCode);
    v.end();
    o.add("<");
    o.add(name);
    o.add(" LockCrit=\"");
    o.base64(criteria, c.n);
    o.add("\">");
    o.base64(value, v.n);
    o.add("</");
    o.add(name);
    o.add(">");
}

// Lives on the stack of XmlScanner::parse and reaches the handlers below as the parser's user
// data.
struct ParseState {
    XML_Parser parser;
    Elements *out;
    int open;  // the element receiving character data, or -1
};

// Copies n bytes and a terminator to the end of the arena, or returns null and changes nothing
// when they do not fit. The pointer holds until the next parse, which starts the arena again from
// the front.
char *keep(Elements *e, const char *s, size_t n) {
    if (e->used + n + 1 > Elements::kArena) return nullptr;
    char *at = e->arena + e->used;
    std::memcpy(at, s, n);
    at[n] = '\0';
    e->used += n + 1;
    return at;
}

void XMLCALL onStart(void *data, const XML_Char *name, const XML_Char **attributes) {
    auto *s = static_cast<ParseState *>(data);
    Elements *e = s->out;
    // An element beyond the limit makes the whole parse fail. Clearing open keeps its text from
    // being added to the element before it.
    if (e->count >= Elements::kMax) {
        e->overflowed = true;
        s->open = -1;
        return;
    }
    Elements::Element &el = e->list[e->count];
    el.name = keep(e, name, std::strlen(name));
    el.text = nullptr;
    el.textLength = 0;
    el.attributeCount = 0;
    // The parser gives names and values in turn, ending with null. (i + 1) / 2 counts a pair once
    // its value is stored: i = 0 gives 0, i = 1 gives 1, i = 3 gives 2. Attributes beyond the
    // limit are dropped without failing the parse.
    for (int i = 0; attributes[i] != nullptr && i < 2 * Elements::kMaxAttributes; ++i) {
        el.attributes[i] = keep(e, attributes[i], std::strlen(attributes[i]));
        el.attributeCount = (i + 1) / 2;
    }
    if (el.name == nullptr) {
        e->overflowed = true;
        s->open = -1;
        return;
    }
    // The element is counted once its name is stored, so the searches by name can compare the
    // names of counted elements without a null check.
    s->open = e->count++;
}

// After an end tag no element is open, so text that follows a child is dropped instead of going to
// the parent. With x, a child holding y, then z, the parent keeps x and the child y.
void XMLCALL onEnd(void *data, const XML_Char *) {
    static_cast<ParseState *>(data)->open = -1;
}

// Character data of the innermost open element, pieces joined.
void XMLCALL onText(void *data, const XML_Char *text, int n) {
    auto *s = static_cast<ParseState *>(data);
    if (s->open < 0) return;
    Elements *e = s->out;
    Elements::Element &el = e->list[s->open];
    // The parser may deliver one text in several pieces. The first starts at the free end of the
    // arena; a later one is joined by stepping back over the terminator. For "ab" then "cd" in an
    // empty arena, used goes to 3, back to 2, then to 5, and the text reads "abcd".
    if (el.text == nullptr) {
        el.text = e->arena + e->used;
    } else if (el.text + el.textLength + 1 != e->arena + e->used) {
        return;  // not contiguous: a piece after a child element; ignored
    } else {
        --e->used;  // overwrite the terminator
    }
    if (keep(e, text, static_cast<size_t>(n)) == nullptr) {
        e->overflowed = true;
        return;
    }
    el.textLength += static_cast<size_t>(n);
}

// Needs at least one digit and ignores what follows the number, so "12 " reads as 12. On false the
// output keeps its old value, which lets callers set a default first.
bool readInt(const char *text, int32_t *out) {
    if (text == nullptr) return false;
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// Base 16 takes digits with or without a 0x prefix, so "10" reads as 16 and "0x1f" as 31. Text
// without digits gives 0; false means that there was no text.
bool readHex(const char *text, int32_t *out) {
    if (text == nullptr) return false;
    *out = static_cast<int32_t>(std::strtoul(text, nullptr, 16));
    return true;
}

// Copies at most size - 1 bytes of text (null: nothing) and terminates.
void copyText(char *out, size_t size, const char *text) {
    // size must be at least 1, since size - 1 would wrap around at 0.
    size_t n = text != nullptr ? strnlen(text, size - 1) : 0;
    std::memcpy(out, text != nullptr ? text : "", n);
    out[n] = '\0';
}

// Names are at even places and their values right after them. A missing attribute gives null,
// which readHex and copyText both accept.
const char *attribute(const Elements::Element &e, const char *name) {
    for (int i = 0; i < e.attributeCount; ++i)
        if (std::strcmp(e.attributes[2 * i], name) == 0) return e.attributes[2 * i + 1];
    return nullptr;
}

// The answers' authorization code: five groups of five, as zebserver's.
const char kCode[] = "ABCDE-FGHIJ-KLMNO-PQRST-UVW23";

// The integer attributes of a template the authorization workloads set, in
// identifier order (the order the library writes them in).
struct IntAttribute {
    // Also the index into a template's setFlags, where a 1 marks the attribute as set.
    int32_t id;
    const char *name;
    int32_t LicenseAttributes::*field;
};
// templateGroup sets the first entries of this table and formBody writes the set ones in table
// order, so moving a row changes the bytes of the requests.
constexpr IntAttribute kInts[] = {
    {1, "LockMode", &LicenseAttributes::LockMode},
    {2, "HoldingCrit", &LicenseAttributes::HoldingCrit},
    {3, "SharingCrit", &LicenseAttributes::SharingCrit},
    {4, "ClockTamperFlag", &LicenseAttributes::ClockTamperFlag},
    {5, "NumOfSrv", &LicenseAttributes::NumOfSrv},
    {6, "NumOfNLClients", &LicenseAttributes::NumOfNLClients},
    {7, "NumOfKeys", &LicenseAttributes::NumOfKeys},
    {8, "SoftLimit", &LicenseAttributes::SoftLimit},
    {9, "NumOfSubnet", &LicenseAttributes::NumOfSubnet},
    {10, "ShareLimit", &LicenseAttributes::ShareLimit},
    {11, "KeyLifeUnits", &LicenseAttributes::KeyLifeUnits},
    {12, "KeyLifetime", &LicenseAttributes::KeyLifetime},
    {13, "KeyHoldUnit", &LicenseAttributes::KeyHoldUnit},
    {14, "KeyHoldTime", &LicenseAttributes::KeyHoldTime},
};
constexpr size_t kIntAttributes = sizeof kInts / sizeof kInts[0];

// A group "Group1" of templates T0, T1, ..., each with the first
// `attributes` integer attributes set (the record filled directly, as the
// library's attribute calls fill it).
std::shared_ptr<const TemplateGroup> templateGroup(int templates, size_t attributes) {
    auto group = std::make_shared<TemplateGroup>();
    // Clears the whole record, so an attribute that is not set below has flag 0 and formBody
    // leaves it out.
    std::memset(group.get(), 0, sizeof *group);
    group->size = static_cast<int32_t>(sizeof *group);
    std::snprintf(group->groupName, sizeof group->groupName, "Group1");
    group->templateCount = templates;
    for (int t = 0; t < templates; ++t) {
        LicenseAttributes &a = group->templates[t];
        a.size = ZEB_TEMPLATE_SIZE;
        std::snprintf(a.templateName, sizeof a.templateName, "T%d", t);
        for (size_t k = 0; k < attributes; ++k) {
            // Mixes short and long numbers that differ between templates: for template 0 the first
            // two values are 1 and 1001, for template 39 they are 40 and 40001.
            a.*kInts[k].field = static_cast<int32_t>(k % 3 == 0 ? 1 + t : 1000 * (t + 1) + static_cast<int>(k));
            a.setFlags[kInts[k].id] = 1;
        }
    }
    return group;
}

// <name>base64(decimal value)</name>
void base64Number(Out &o, const char *name, long value) {
    char digits[24];
    Out d{digits};
    d.number(value);
    d.end();
    base64Element(o, name, digits);
}

// The order of the push_back calls must follow the values of Op, because workload() uses the
// operation as an index into this vector.
std::vector<Workload> makeWorkloads() {
    std::vector<Workload> all;
    const std::string authCode = "AC-7f3e9d2b1c4a5e6f8091a2b3c4d5e6f708192a3b";

    Workload count;
    count.op = Op::Count;
    count.group = "Group1";
    count.answer =
        "<RespLicCount><ErrorCode>0</ErrorCode><TotalCount>12</TotalCount>"
        "<GroupCount>3</GroupCount></RespLicCount>";
    all.push_back(count);

    Workload selector;
    selector.op = Op::LockSelector;
    selector.authCode = authCode;
    // The attributes are read as hexadecimal with or without a prefix: Min="10" arrives as 16,
    // which is the 0x10 that outputsMatch expects.
    selector.answer =
        "<RespLockSel><ErrorCode>0</ErrorCode><NumSubnets>2</NumSubnets>"
        "<NumSrvLocks>1</NumSrvLocks><SrvLockSel Reqd=\"0x1f\" Float=\"6\" Min=\"10\">"
        "</SrvLockSel><NumClLocks>3</NumClLocks><ClientLockSel Reqd=\"3\" Float=\"2\" "
        "Min=\"1\"></ClientLockSel></RespLockSel>";
    all.push_back(selector);

    Workload activation;
    activation.op = Op::Activation;
    activation.authCode = authCode;
    activation.answer =
        "<RespActivation><ErrorCode>0</ErrorCode><activationCount>5</activationCount>"
        "</RespActivation>";
    all.push_back(activation);

    // Generation: a typical call (one server and one client lock code, two
    // licences) and the largest (11 and 7 lock codes, a 64-character
    // comment, 40 licences filling the largest body the client reads).
    for (int largest = 0; largest < 2; ++largest) {
        Workload g;
        g.op = largest ? Op::GenerationLargest : Op::Generation;
        g.authCode = authCode;
        // Clears the lock slots beyond the counts set below, so the record holds no leftover
        // bytes.
        std::memset(&g.locks, 0, sizeof g.locks);
        g.locks.size = ZEB_LOCK_INFO_NUMERIC_SIZE;
        g.locks.serverLockCount = largest ? ZEB_MAX_SERVER_LOCKS : 1;
        for (int i = 0; i < g.locks.serverLockCount; ++i)
            g.locks.serverLocks[i] = LockCode{1 << (i % 12), 0x9a3c0000u + static_cast<uint32_t>(i)};
        g.locks.clientLockCount = largest ? ZEB_MAX_CLIENT_LOCKS : 1;
        for (int i = 0; i < g.locks.clientLockCount; ++i)
            g.locks.clientLocks[i] = LockCode{0x10, 0xdeadbe00u + static_cast<uint32_t>(i)};
        g.comment = largest ? std::string(64, 'c') : std::string("order 4711");
        g.licences = largest ? ZEB_MAX_LICENSES : 2;
        // The length the answer body is filled up to; rounding down below may leave it a few
        // characters short.
        const size_t maxBody = largest ? 10960 : 700;
        std::string head = "<RespLicGen><ErrorCode>0</ErrorCode>", tail = "</RespLicGen>";
        size_t fixed = head.size() + tail.size();
        for (int i = 0; i < g.licences; ++i)
            fixed += std::string("<License TmplName=\"T" + std::to_string(i) + "\"></License>").size();
        // Shares what the fixed markup leaves equally among the licences. In the typical case the
        // markup takes 49 + 2 * 33 = 115 characters, each licence gets (700 - 115) / 2 = 292, and
        // the body has 699.
        size_t each = (maxBody - fixed) / static_cast<size_t>(g.licences);
        std::string body = head;
        for (int i = 0; i < g.licences; ++i) {
            std::string text(each, 'A');
            // Steps of 7 pass through all 64 characters before repeating, as 7 and 64 have no
            // common factor. Licence 0 starts with 'A', which outputsMatch tests.
            for (size_t k = 0; k < each; ++k) text[k] = kAlphabet[(k * 7 + static_cast<size_t>(i)) % 64];
            body += "<License TmplName=\"T" + std::to_string(i) + "\">" + text + "</License>";
        }
        g.answer = body + tail;
        all.push_back(g);
    }

    // Authorization: a typical request (one template with two attributes)
    // and the largest (forty templates with as many integer attributes
    // each as keep the body within the 11,264 characters the library
    // writes), then the list of a customer's codes (twenty, the most one
    // answer holds).
    for (int largest = 0; largest < 2; ++largest) {
        Workload a;
        a.op = largest ? Op::AuthorizationLargest : Op::Authorization;
        a.comment = largest ? std::string(64, 'c') : std::string("order 4711");
        a.customer = largest ? std::string(256, 'r') : std::string("ACME");
        a.terms = ActivationInfo{ZEB_ACTIVATION_SIZE, 15, 1, 2027, 365, 10};
        const int templates = largest ? ZEB_MAX_TEMPLATES : 1;
        // Tries attribute counts downwards and stops at the first that fits, so a.templates keeps
        // the last group built. The comment, customer and terms must be set before this loop,
        // because formBody measures them too. The trial buffer is twice the usual size, as the
        // first tries may be longer than a body that is finally used.
        for (size_t attributes = largest ? kIntAttributes : 2; attributes > 0; --attributes) {
            a.templates = templateGroup(templates, attributes);
            auto body = std::make_unique<char[]>(2 * kBufferSize);
            if (formBody(a, body.get()) < 11264) break;
        }
        a.answer = "<RespAuthCode><ErrorCode>0</ErrorCode><AuthCode>" + std::string(kCode) +
                   "</AuthCode></RespAuthCode>";
        all.push_back(a);
    }
    Workload list;
    list.op = Op::AuthorizationList;
    list.customer = "ACME";
    list.codes = ZEB_MAX_AUTH_CODES;
    // The total is larger than the number of codes listed, so a client that confuses the two fails
    // outputsMatch.
    list.answer = "<RespAuthCodeList><ErrorCode>0</ErrorCode><AuthCodeTotal>25</AuthCodeTotal>";
    for (int i = 0; i < list.codes; ++i) {
        std::string code = kCode;
        // Makes the codes differ in their first letter, from 'A' to 'T' for twenty, so that a
        // check of the last one also shows their order.
        code[0] = static_cast<char>('A' + i);
        list.answer += "<AuthCode>" + code + "</AuthCode>";
    }
    list.answer += "</RespAuthCodeList>";
    all.push_back(list);
    return all;
}

}  // namespace

// Needs room for four characters per started group of three bytes, plus a terminator that the
// returned length leaves out. A 20-byte digest gives six full groups and one of two bytes: 28
// characters ending in one '='.
size_t base64Encode(const unsigned char *in, size_t n, char *out) {
    size_t o = 0, i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = kAlphabet[(v >> 6) & 63];
        out[o++] = kAlphabet[v & 63];
    }
    // One byte left over gives two characters and "==", two bytes give three characters and "=".
    // The missing bytes count as zero bits.
    if (i < n) {
        uint32_t v = uint32_t{in[i]} << 16;
        if (i + 1 < n) v |= uint32_t{in[i + 1]} << 8;
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
        out[o++] = '=';
    }
    out[o] = '\0';
    return o;
}

// Strict decoding: -1 for a length that is not a multiple of 4, a character outside the alphabet
// (line breaks too) or misplaced padding. Empty input gives 0. Output may already have been
// written when -1 is returned.
long base64Decode(const char *in, size_t n, unsigned char *out) {
    if (n % 4 != 0) return -1;
    size_t o = 0;
    for (size_t i = 0; i < n; i += 4) {
        unsigned char a = kReverse.v[static_cast<unsigned char>(in[i])];
        unsigned char b = kReverse.v[static_cast<unsigned char>(in[i + 1])];
        unsigned char c = kReverse.v[static_cast<unsigned char>(in[i + 2])];
        unsigned char d = kReverse.v[static_cast<unsigned char>(in[i + 3])];
        bool last = i + 4 == n;
        // The first two characters of a group must be data, as one byte needs both. The tests
        // after this allow '=' in the last group alone, and in third place only if the fourth is
        // '=' as well.
        if (a > 63 || b > 63 || c == 255 || d == 255) return -1;
        if ((c == 64 || d == 64) && !last) return -1;
        if (c == 64 && d != 64) return -1;
        // The mask turns the 64 that stands for '=' into zero bits. For "TQ==" the values 19 and
        // 16 give 19 * 4 + 1 = 77, the single byte 'M'.
        uint32_t v = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c & 63u} << 6) | (d & 63u);
        out[o++] = static_cast<unsigned char>(v >> 16);
        if (c != 64) out[o++] = static_cast<unsigned char>(v >> 8);
        if (d != 64) out[o++] = static_cast<unsigned char>(v);
    }
    return static_cast<long>(o);
}

// The algorithms are fetched once and kept, so that changing a key or taking a digest does not
// look them up again. ok_ ends up true only if the objects exist and the preset key was set.
Protection::Protection() {
    aes_ = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    sha1_ = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    encrypt_ = EVP_CIPHER_CTX_new();
    decrypt_ = EVP_CIPHER_CTX_new();
    digest_ = EVP_MD_CTX_new();
    ok_ = aes_ != nullptr && sha1_ != nullptr && encrypt_ != nullptr && decrypt_ != nullptr &&
          digest_ != nullptr;
    setKey(kPresetKey);
}

// The OpenSSL free functions accept null, so this also works after a constructor that got only
// some of its objects.
Protection::~Protection() {
    EVP_CIPHER_CTX_free(encrypt_);
    EVP_CIPHER_CTX_free(decrypt_);
    EVP_MD_CTX_free(digest_);
    EVP_CIPHER_free(aes_);
    EVP_MD_free(sha1_);
}

// Sets both directions, so one object can encrypt requests and decrypt answers under the same key.
// ECB has no initialization vector, hence the null. Padding is switched off because encrypt fills
// the last block itself, and decrypt must return that block whole. With an object missing, ok_
// stays false.
void Protection::setKey(const unsigned char key[16]) {
    if (aes_ == nullptr || encrypt_ == nullptr || decrypt_ == nullptr) return;
    ok_ = EVP_CipherInit_ex2(encrypt_, aes_, key, nullptr, 1, nullptr) == 1 &&
          EVP_CIPHER_CTX_set_padding(encrypt_, 0) == 1 &&
          EVP_CipherInit_ex2(decrypt_, aes_, key, nullptr, 0, nullptr) == 1 &&
          EVP_CIPHER_CTX_set_padding(decrypt_, 0) == 1 && sha1_ != nullptr && digest_ != nullptr;
}

// With padding off and whole blocks in, an update gives every block out and
// keeps nothing back, so the kept context never needs a final step.
size_t Protection::encrypt(const char *in, size_t n, unsigned char *out) {
    // Rounds up to whole blocks of 16 and fills with zeros: 17 bytes become 32, 16 stay 16, and
    // empty input still gives one block. out needs room for the rounded length and must not
    // overlap in, since the text is copied there and encrypted in place.
    size_t padded = (n + 15) / 16 * 16;
    if (padded == 0) padded = 16;
    std::memcpy(out, in, n);
    std::memset(out + n, 0, padded - n);
    int written = 0;
    if (EVP_CipherUpdate(encrypt_, out, &written, out, static_cast<int>(padded)) != 1 ||
        static_cast<size_t>(written) != padded)
        return 0;
    return padded;
}

// Needs whole blocks and leaves the zero filling in the output, so the caller has to find the end
// of the text. 0 means failure, but is also the result for empty input; checkResponse rules that
// out beforehand.
size_t Protection::decrypt(const unsigned char *in, size_t n, unsigned char *out) {
    if (n % 16 != 0) return 0;
    int written = 0;
    if (EVP_CipherUpdate(decrypt_, out, &written, in, static_cast<int>(n)) != 1 ||
        static_cast<size_t>(written) != n)
        return 0;
    return n;
}

// There is no error result: if a digest step fails, out is filled with zeros instead of keeping
// undefined bytes.
void Protection::sha1(const void *data, size_t n, unsigned char out[20]) {
    unsigned int length = 0;
    if (EVP_DigestInit_ex2(digest_, sha1_, nullptr) != 1 || EVP_DigestUpdate(digest_, data, n) != 1 ||
        EVP_DigestFinal_ex(digest_, out, &length) != 1)
        std::memset(out, 0, 20);
}

// The first match in document order, at any depth, or null. The pointer goes into the list that
// the next parse overwrites.
const Elements::Element *Elements::find(const char *name) const {
    for (int i = 0; i < count; ++i)
        if (std::strcmp(list[i].name, name) == 0) return &list[i];
    return nullptr;
}

XmlScanner::XmlScanner() {
    parser_ = XML_ParserCreate(nullptr);
    // Drawn once per scanner and given to the parser again for every text. The fixed value serves
    // when the system gives no random bytes.
    if (getrandom(&salt_, sizeof salt_, 0) != sizeof salt_) salt_ = 0x5eed5eedul;
    if (salt_ == 0) salt_ = 1;  // 0 would make the parser draw its own
}

XmlScanner::~XmlScanner() {
    if (parser_ != nullptr) XML_ParserFree(parser_);
}

bool XmlScanner::parse(const char *text, size_t n, Elements *out) {
    // Results of the previous parse end here: its elements and their texts are overwritten.
    out->count = 0;
    out->used = 0;
    out->overflowed = false;
    ParseState state{parser_, out, -1};
    // One parser is reused to avoid creating one per message. A reset clears its handlers, so they
    // are set again each time, and the salt must be in place before parsing starts.
    XML_ParserReset(parser_, nullptr);
    XML_SetHashSalt(parser_, salt_);
    XML_SetUserData(parser_, &state);
    XML_SetElementHandler(parser_, onStart, onEnd);
    XML_SetCharacterDataHandler(parser_, onText);
    // XML_TRUE marks the text as complete, so a document that breaks off early is an error and not
    // a wait for more input.
    bool ok = XML_Parse(parser_, text, static_cast<int>(n), XML_TRUE) == XML_STATUS_OK;
    return ok && !out->overflowed;
}

const char *opName(Op op) {
    switch (op) {
    case Op::Count: return "licence count";
    case Op::LockSelector: return "lock selector";
    case Op::Activation: return "activation count";
    case Op::Generation: return "generation (1+1 locks, 2 licences)";
    case Op::GenerationLargest: return "generation (11+7 locks, 40 licences)";
    case Op::Authorization: return "authorization (1 template)";
    case Op::AuthorizationLargest: return "authorization (40 templates)";
    case Op::AuthorizationList: return "authorization list (20 codes)";
    }
    return "?";
}

const char *opKey(Op op) {
    switch (op) {
    case Op::Count: return "count";
    case Op::LockSelector: return "locksel";
    case Op::Activation: return "activation";
    case Op::Generation: return "gen";
    case Op::GenerationLargest: return "gen_largest";
    case Op::Authorization: return "auth";
    case Op::AuthorizationLargest: return "auth_largest";
    case Op::AuthorizationList: return "auth_list";
    }
    return "?";
}

// The codes of requests, all even. An answer carries the code plus one, as checkResponse demands,
// and answerSlot halves it. The typical and largest forms share a code because they differ in size
// alone.
int opCode(Op op) {
    switch (op) {
    case Op::Count: return 10;
    case Op::LockSelector: return 6;
    case Op::Activation: return 12;
    case Op::Generation:
    case Op::GenerationLargest: return 8;
    case Op::Authorization:
    case Op::AuthorizationLargest: return 4;
    case Op::AuthorizationList: return 14;
    }
    return -1;
}

// Codes 0 to 27 are halved to slots 0 to 13, so 10 gives 5; slots 14 and 15 belong to the two
// largest requests, which the code cannot tell from the typical ones. Their typical forms must
// therefore stay within 1500. Codes outside the range give -1.
int answerSlot(long opCode, size_t requestLength) {
    if (opCode == 8 && requestLength > 1500) return 15;  // the largest generation
    if (opCode == 4 && requestLength > 1500) return 14;  // the largest authorization
    if (opCode < 0 || opCode / 2 >= 14) return -1;
    return static_cast<int>(opCode / 2);
}

// Must agree with the overload above, which has just the code and length to go by: generation
// gives 8 / 2 = 4 in both, the largest one 15.
int answerSlot(Op op) {
    if (op == Op::GenerationLargest) return 15;
    if (op == Op::AuthorizationLargest) return 14;
    return opCode(op) / 2;
}

const Workload &workload(Op op) {
    // Built on the first call and shared from then on; the language makes that first call run once
    // even with several threads. Calling it before timing starts keeps the building out of the
    // measurement.
    static const std::vector<Workload> all = makeWorkloads();
    return all[static_cast<size_t>(op)];
}

size_t formBody(const Workload &w, char *out) {
    // Returns the length without the terminator. out must have room for the whole body, which
    // depends on the workload; for the authorization operations w.templates must be set.
    Out o{out};
    switch (w.op) {
    case Op::Count:
        o.add("<ReqLicCount>");
        base64Element(o, "TGroup", w.group.c_str());
        o.add("</ReqLicCount>");
        break;
    case Op::LockSelector:
        o.add("<ReqLockSel>");
        base64Element(o, "AuthCode", w.authCode.c_str());
        o.add("</ReqLockSel>");
        break;
    case Op::Activation:
        o.add("<ReqActivation>");
        base64Element(o, "AuthCode", w.authCode.c_str());
        o.add("</ReqActivation>");
        break;
    case Op::Generation:
    case Op::GenerationLargest:
        o.add("<ReqLicGen>");
        base64Element(o, "AuthCode", w.authCode.c_str());
        o.add("<LockInfo>");
        for (int i = 0; i < w.locks.serverLockCount; ++i) lockCode(o, "SrvLockCode", w.locks.serverLocks[i]);
        for (int i = 0; i < w.locks.clientLockCount; ++i) lockCode(o, "ClLockCode", w.locks.clientLocks[i]);
        o.add("</LockInfo>");
        base64Element(o, "LogComment", w.comment.c_str());
        o.add("</ReqLicGen>");
        break;
    case Op::Authorization:
    case Op::AuthorizationLargest: {
        const TemplateGroup &g = *w.templates;
        o.add("<ReqAuthCode><TmplGroup name=\"");
        o.base64(g.groupName);
        o.add("\">");
        for (int t = 0; t < g.templateCount; ++t) {
            const LicenseAttributes &a = g.templates[t];
            o.add("<Tmpl name=\"");
            o.base64(a.templateName);
            o.add("\">");
            // An attribute is written if its flag is 1, whatever its value, so a value of 0 that
            // was set is still sent.
            for (const IntAttribute &i : kInts)
                if (a.setFlags[i.id] == 1) base64Number(o, i.name, a.*i.field);
            o.add("</Tmpl>");
        }
        o.add("</TmplGroup><Activation StartDate=\"");
        char date[40];
        std::snprintf(date, sizeof date, "%d/%d/%d", w.terms.startMonth, w.terms.startDay, w.terms.startYear);
        o.base64(date);
        char number[16];
        std::snprintf(number, sizeof number, "%d", w.terms.duration);
        o.add("\" Duration=\"");
        o.base64(number);
        std::snprintf(number, sizeof number, "%d", w.terms.count);
        o.add("\" Count=\"");
        o.base64(number);
        o.add("\"></Activation>");
        base64Element(o, "LogComment", w.comment.c_str());
        base64Number(o, "ProtectionType", 0);
        base64Element(o, "CusRef", w.customer.c_str());
        o.add("</ReqAuthCode>");
        break;
    }
    case Op::AuthorizationList:
        o.add("<ReqAuthorizationList>");
        base64Number(o, "GetFlag", w.codes != 0 ? 1 : 0);
        base64Number(o, "AuthorizationIndex", 0);
        base64Element(o, "CusRef", w.customer.c_str());
        base64Number(o, "AuthCodeTotal", w.codes);
        o.add("</ReqAuthorizationList>");
        break;
    }
    o.end();
    return o.n;
}

// The expected values repeat those in the answers of makeWorkloads, so a change there needs one
// here. Testing the last licence or code as well as the count shows that the whole list was read.
bool outputsMatch(const Workload &w, const CallOutputs &out) {
    switch (w.op) {
    case Op::Count: return out.total == 12 && out.group == 3;
    case Op::LockSelector:
        return out.selector.NumSrvLocks == 1 && out.selector.srvReqd == 0x1f &&
               out.selector.srvMin == 0x10 && out.selector.clFloat == 2 && out.selector.NumSubnets == 2;
    case Op::Activation: return out.activations == 5;
    case Op::Generation:
    case Op::GenerationLargest: {
        char last[16];
        std::snprintf(last, sizeof last, "T%d", w.licences - 1);
        return out.licenceCount == w.licences &&
               std::strcmp(out.licences[w.licences - 1].templateName, last) == 0 &&
               out.licences[0].license[0] == 'A';
    }
    case Op::Authorization:
    case Op::AuthorizationLargest: return std::strcmp(out.authCode, kCode) == 0;
    case Op::AuthorizationList:
        return out.listTotal == 25 && out.list.codeCount == w.codes &&
               std::strcmp(out.list.codes[w.codes - 1] + 1, kCode + 1) == 0 &&
               out.list.codes[w.codes - 1][0] == 'A' + w.codes - 1;
    }
    return false;
}

// Before setSession the client sends the fixed session identifier and works under the preset key
// that protection_ starts with. The copy's length comes from sessionId_, so its size and that of
// kSessionId must be kept in step.
MinimalClient::MinimalClient() { std::memcpy(sessionId_, kSessionId, sizeof sessionId_ - 1); }

// Identifier and key belong to the same session and are changed together; call it between an
// opening and the first request of that session.
void MinimalClient::setSession(const char *sessionId, const unsigned char key[16]) {
    std::snprintf(sessionId_, sizeof sessionId_, "%s", sessionId);
    protection_.setKey(key);
}

// Works from the inside out: the body, its digest, the text holding both, the encrypted text, then
// the envelope. The digest covers exactly the bytes inside the Data element, and the sequence
// number stays outside the encrypted part. The result is terminated, and its length does not count
// the terminator.
size_t MinimalClient::formRequest(const Workload &w, int32_t seq, char *out) {
    size_t bodyLength = formBody(w, body_);
    unsigned char digest[20];
    protection_.sha1(body_, bodyLength, digest);

    Out t{text_};
    t.add("<Text><Data>");
    t.add(body_, bodyLength);
    t.add("</Data><Check>");
    t.n += base64Encode(digest, sizeof digest, text_ + t.n);
    t.add("</Check></Text>");
    size_t cipherLength = protection_.encrypt(text_, t.n, cipher_);

    Out o{out};
    o.add("<Message><Header><OpCode>");
    o.number(opCode(w.op));
    o.add("</OpCode><ClientVer>");
    o.add(kClientVersion);
    o.add("</ClientVer><SessionId>");
    o.add(sessionId_);
    o.add("</SessionId><SeqNum>");
    o.number(seq);
    o.add("</SeqNum><Lang>en-US</Lang></Header><Body>");
    o.n += base64Encode(cipher_, cipherLength, out + o.n);
    o.add("</Body></Message>");
    o.end();
    return o.n;
}

// Checks in layers and returns false at the first that fails: envelope, header, encryption,
// digest, server error, then the operation's own values. out may be partly filled on false, so it
// counts only after true.
bool MinimalClient::checkResponse(const Workload &w, int32_t seq, char *message, size_t n,
                                  CallOutputs *out) {
    // The envelope: the base64 body found by its tags, as the library finds
    // it, and the rest (the header) parsed as XML without the body's text,
    // which only the strict base64 decoder needs to read.
    const char *bodyOpen = static_cast<const char *>(memmem(message, n, "<Body>", 6));
    if (bodyOpen == nullptr) return false;
    const char *bodyText = bodyOpen + 6;
    const char *bodyClose = static_cast<const char *>(
        memmem(bodyText, n - static_cast<size_t>(bodyText - message), "</Body>", 7));
    size_t headLength = static_cast<size_t>(bodyText - message);
    // The closing tags added below take 17 characters, and the eighteenth is a spare byte. body_
    // serves as scratch space here, so the body of the last request is lost.
    if (bodyClose == nullptr || headLength + 18 > sizeof body_) return false;
    std::memcpy(body_, message, headLength);
    std::memcpy(body_ + headLength, "</Body></Message>", 17);
    if (!scanner_.parse(body_, headLength + 17, &elements_)) return false;
    const Elements::Element *op = elements_.find("OpCode");
    const Elements::Element *ver = elements_.find("ServerVer");
    const Elements::Element *sid = elements_.find("SessionId");
    const Elements::Element *sn = elements_.find("SeqNum");
    int32_t respOp = 0, respSeq = 0;
    if (op == nullptr || ver == nullptr || sid == nullptr || sn == nullptr || ver->text == nullptr ||
        !readInt(op->text, &respOp) || !readInt(sn->text, &respSeq))
        return false;
    // An answer fits if its code is the request's plus one (11 for the count's 10) and it repeats
    // the sequence number, which rules out a late answer to another request. The versions are
    // compared as text.
    if (respOp != opCode(w.op) + 1 || respSeq != seq || std::strcmp(ver->text, kClientVersion) < 0)
        return false;

    long cipherLength = base64Decode(bodyText, static_cast<size_t>(bodyClose - bodyText), cipher_);
    // Refuses a malformed or an empty body, so a 0 from decrypt below can mean nothing but
    // failure.
    if (cipherLength <= 0 || cipherLength % 16 != 0) return false;
    if (protection_.decrypt(cipher_, static_cast<size_t>(cipherLength),
                            reinterpret_cast<unsigned char *>(text_)) == 0)
        return false;
    // The text ends at the first zero of the block filling. If it filled its last block there is
    // none, and the length of the cipher text is the limit; the terminator then goes one byte past
    // it, so text_ needs that room.
    size_t textLength = strnlen(text_, static_cast<size_t>(cipherLength));
    text_[textLength] = '\0';

    // The Data element's raw inner text carries the check digest.
    const char *data = static_cast<const char *>(memmem(text_, textLength, "<Data>", 6));
    if (data == nullptr) return false;
    data += 6;
    const char *dataEnd = static_cast<const char *>(
        memmem(data, textLength - static_cast<size_t>(data - text_), "</Data>", 7));
    if (dataEnd == nullptr) return false;
    size_t dataLength = static_cast<size_t>(dataEnd - data);
    unsigned char digest[20];
    // Taken from the bytes as received, before any parsing, because the parser decodes entities
    // and line ends and the digest would no longer agree.
    protection_.sha1(data, dataLength, digest);
    char digestText[32];
    base64Encode(digest, sizeof digest, digestText);

    // Reuses elements_, so the header elements found above must not be used after this.
    if (!scanner_.parse(text_, textLength, &elements_)) return false;
    const Elements::Element *check = elements_.find("Check");
    if (check == nullptr || check->text == nullptr || std::strcmp(check->text, digestText) != 0)
        return false;
    const Elements::Element *error = elements_.find("ErrorCode");
    // Starts at a value that is not success, and a missing or unreadable code fails as well. An
    // answer carrying a server error stops here, before the operation's elements are looked at.
    int32_t serverError = -1;
    if (error == nullptr || !readInt(error->text, &serverError) || serverError != 0) return false;

    switch (w.op) {
    case Op::Count: {
        const Elements::Element *t = elements_.find("TotalCount");
        const Elements::Element *g = elements_.find("GroupCount");
        return t != nullptr && g != nullptr && readInt(t->text, &out->total) &&
               readInt(g->text, &out->group);
    }
    case Op::Activation: {
        const Elements::Element *a = elements_.find("activationCount");
        return a != nullptr && readInt(a->text, &out->activations);
    }
    case Op::LockSelector: {
        LockSelectorInfo &s = out->selector;
        // Whatever the answer leaves out stays 0, because the results of the reads below are not
        // tested; outputsMatch notices the difference for the fields it compares.
        std::memset(&s, 0, sizeof s);
        for (int i = 0; i < elements_.count; ++i) {
            const Elements::Element &e = elements_.list[i];
            if (std::strcmp(e.name, "NumSrvLocks") == 0) readInt(e.text, &s.NumSrvLocks);
            else if (std::strcmp(e.name, "NumClLocks") == 0) readInt(e.text, &s.NumClLocks);
            else if (std::strcmp(e.name, "NumSubnets") == 0) readInt(e.text, &s.NumSubnets);
            else if (std::strcmp(e.name, "SrvLockSel") == 0) {
                readHex(attribute(e, "Reqd"), &s.srvReqd);
                readHex(attribute(e, "Float"), &s.srvFloat);
                readHex(attribute(e, "Min"), &s.srvMin);
            } else if (std::strcmp(e.name, "ClientLockSel") == 0) {
                readHex(attribute(e, "Reqd"), &s.clReqd);
                readHex(attribute(e, "Float"), &s.clFloat);
                readHex(attribute(e, "Min"), &s.clMin);
            }
        }
        s.size = ZEB_LOCK_SELECTOR_FILLED_SIZE;
        return true;
    }
    case Op::Generation:
    case Op::GenerationLargest: {
        int32_t found = 0;
        for (int i = 0; i < elements_.count; ++i) {
            const Elements::Element &e = elements_.list[i];
            if (std::strcmp(e.name, "License") != 0) continue;
            // One licence more than the array holds fails the whole answer instead of being cut
            // off.
            if (found >= ZEB_MAX_LICENSES) return false;
            GeneratedLicense &l = out->licences[found++];
            copyText(l.license, sizeof l.license, e.text);
            copyText(l.templateName, sizeof l.templateName, attribute(e, "TmplName"));
        }
        out->licenceCount = found;
        return true;
    }
    case Op::Authorization:
    case Op::AuthorizationLargest: {
        const Elements::Element *c = elements_.find("AuthCode");
        if (c == nullptr) return false;
        copyText(out->authCode, sizeof out->authCode, c->text);
        return true;
    }
    case Op::AuthorizationList: {
        AuthorizationList &l = out->list;
        // Starts the count again, so the same outputs can be used for repeated calls.
        l.codeCount = 0;
        for (int i = 0; i < elements_.count; ++i) {
            const Elements::Element &e = elements_.list[i];
            if (std::strcmp(e.name, "AuthCodeTotal") == 0) {
                if (!readInt(e.text, &out->listTotal)) return false;
            } else if (std::strcmp(e.name, "AuthCode") == 0) {
                // Tested before the copy, so a full list is accepted and one code more is refused.
                if (l.codeCount == ZEB_MAX_AUTH_CODES) return false;
                copyText(l.codes[l.codeCount++], sizeof l.codes[0], e.text);
            }
        }
        return true;
    }
    }
    return false;
}

// With a key the text is encrypted and encoded as in formRequest; with null it goes into the
// envelope as it is, which answerOpening uses. opCode is the answer's own code, not the request's.
std::string responseMessage(int opCode, const std::string &sessionId, int32_t seq,
                            const std::string &body, const unsigned char *key) {
    std::string text = "<Text><Data>" + body + "</Data><Check>" + zebsrv::digestText(body) +
                       "</Check></Text>";
    std::string wire = text;
    if (key != nullptr) {
        Protection p;
        p.setKey(key);
        // Filling adds at most 16 bytes, so 32 more is ample. For the encoded form, n = 32 gives
        // 10 * 4 + 8 = 48 characters of room, where 44 and a terminator are needed.
        std::vector<unsigned char> cipher(text.size() + 32);
        size_t n = p.encrypt(text.data(), text.size(), cipher.data());
        std::vector<char> encoded(n / 3 * 4 + 8);
        base64Encode(cipher.data(), n, encoded.data());
        wire = encoded.data();
    }
    return "<Message><Header><OpCode>" + std::to_string(opCode) + "</OpCode><ServerVer>" +
           kClientVersion + "</ServerVer><SessionId>" + sessionId + "</SessionId><SeqNum>" +
           std::to_string(seq) + "</SeqNum></Header><Body>" + wire + "</Body></Message>";
}

// Splits the message around its sequence number: head ends with the opening tag, hence the 8 for
// its length, and tail begins with the closing one. The message must contain both tags; the number
// between them is dropped.
CannedAnswer CannedAnswer::of(const std::string &message) {
    CannedAnswer a;
    size_t open = message.find("<SeqNum>") + 8;
    size_t close = message.find("</SeqNum>");
    a.head = message.substr(0, open);
    a.tail = message.substr(close);
    return a;
}

// The number lies in the header, outside the encrypted and digested body, so a new one needs no
// new encryption. out must hold head, tail, up to eleven characters for the number and the
// terminator.
size_t CannedAnswer::write(int32_t seq, char *out) const {
    Out o{out};
    o.add(head.data(), head.size());
    o.number(seq);
    o.add(tail.data(), tail.size());
    o.end();
    return o.n;
}

// Reads the number after the first occurrence of the tag without parsing the message. The tag's
// name may have at most 29 characters, as the brackets and terminator share the 32 bytes. The
// conversion does not know n, so something other than a digit must follow the number in memory.
bool headerNumber(const char *message, size_t n, const char *tag, long *value) {
    char open[32];
    int k = std::snprintf(open, sizeof open, "<%s>", tag);
    const char *at = static_cast<const char *>(memmem(message, n, open, static_cast<size_t>(k)));
    if (at == nullptr) return false;
    char *end = nullptr;
    *value = std::strtol(at + k, &end, 10);
    // Asks for at least one digit and the next tag right behind it: "7" passes, "7x" and an empty
    // element do not. The value has been written even when this gives false.
    return end != at + k && *end == '<';
}

// Plays the server in the opening exchange. On false neither output has been touched; on true key
// holds the 16 bytes for the later messages, while the answer itself goes out unencrypted.
bool answerOpening(const std::string &request, std::string *answer, unsigned char key[16]) {
    size_t data = request.find("<Text><Data>");
    size_t dataEnd = request.rfind("</Data><Check>");
    long seq = 0;
    if (data == std::string::npos || dataEnd == std::string::npos || dataEnd < data ||
        !headerNumber(request.data(), request.size(), "SeqNum", &seq))
        return false;
    std::string salt2;
    if (!zebsrv::makeServerSalt(&salt2)) return false;
    // 12 is the length of the two opening tags found above, so what is passed on is the content of
    // the Data element without its tags.
    zebsrv::OpenSessionOutcome outcome = zebsrv::answerOpenSession(
        request.substr(data + 12, dataEnd - data - 12), kUser, kPassword, salt2);
    if (!outcome.accepted || outcome.key.size() != 16) return false;
    std::memcpy(key, outcome.key.data(), 16);
    *answer = responseMessage(1, kSessionId, static_cast<int32_t>(seq), outcome.body, nullptr);
    return true;
}

// Processor time of the calling thread: waiting in a blocking call does not add to it. A
// difference makes sense only between two readings by the same thread.
int64_t threadCpuNs() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Elapsed time from an arbitrary start, so only differences mean something; setting the system's
// clock does not make it jump.
int64_t monotonicNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

namespace {
char gConfigDir[32];
// A forked child inherits the exit handler, and the comparison with this process id keeps its exit
// from deleting the directory its parent still uses.
pid_t gConfigOwner = 0;
void removeConfigDir() {
    if (gConfigDir[0] == '\0' || getpid() != gConfigOwner) return;
    // The file goes first, because rmdir removes empty directories only. The full path is used, so
    // the working directory at exit does not matter.
    unlink((std::string(gConfigDir) + "/zebconfig.xml").c_str());
    rmdir(gConfigDir);
}
}  // namespace

// Moves the whole process into a new directory, so later relative paths start there. It returns
// the path, or an empty string on failure. One directory is remembered for removal, so call it
// once per process.
std::string enterConfigDir(int port) {
    char path[] = "/tmp/zebbench.XXXXXX";
    if (mkdtemp(path) == nullptr) return std::string();
    std::snprintf(gConfigDir, sizeof gConfigDir, "%s", path);
    gConfigOwner = getpid();
    // Registered before the steps that can still fail, so the directory is removed at a normal
    // exit even if the configuration could not be written.
    std::atexit(removeConfigDir);
    if (chdir(path) != 0 || !writeConfig(port)) return std::string();
    return path;
}

// Writes into the current directory, so enterConfigDir goes first; a later call replaces the file,
// for instance with another port.
bool writeConfig(int port) {
    std::ofstream out("zebconfig.xml", std::ios::trunc);
    out << "<configuration version=\"1\"><port>" << port
        << "</port><timeout>1</timeout><trace>0</trace></configuration>";
    // Closing writes out what is still buffered, so the state tested afterwards includes errors
    // that show up only then.
    out.close();
    return static_cast<bool>(out);
}

}  // namespace bench
