/*
 * Signs licence payloads into dotted text and checks such text again. Signing and verifying both
 * build the signed text with payloadText, so a change to its form also invalidates licences
 * already issued. A signer owns one Ed25519 key, loaded from PEM text that normally comes from the
 * store, and frees it when destroyed. The digest is computed apart from the signer, and the caller
 * must put it in the payload before signing. OpenSSL failures come back as empty strings, null or
 * false.
 */
#include "ops/licence.h"

#include <openssl/pem.h>

#include <vector>

#include "lib/handshake.h"
#include "ops/context.h"

namespace zebsrv {

namespace {

struct BioDeleter {
    void operator()(BIO *b) const { BIO_free(b); }
};
struct CtxDeleter {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

// Gives one part more than there are separators and keeps empty parts, so "a..b" yields three and
// an empty text yields one. verify can therefore count fields exactly.
std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == separator) parts.emplace_back();
        else parts.back() += c;
    }
    return parts;
}

// The fields are joined unescaped, so a code holding a '.' would shift the fields that verify
// splits.
std::string payloadText(const LicencePayload &p) {
    return "ZL1." + std::to_string(p.serial) + "." + p.code + "." + std::to_string(p.templateIndex) +
           "." + std::to_string(p.validFrom) + "." + std::to_string(p.validTo) + "." +
           base64Url(p.digest);
}

}  // namespace

std::string base64Url(const std::string &bytes) {
    std::string t = base64Encode(bytes);
    while (!t.empty() && t.back() == '=') t.pop_back();
    for (char &c : t) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return t;
}

// Takes only the unpadded URL alphabet, so the padding is restored before decoding: the 22
// characters of a 16-byte digest get two '='.
bool fromBase64Url(const std::string &text, std::string *bytes) {
    std::string t = text;
    for (char &c : t) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
        else if (c == '+' || c == '/' || c == '=') return false;
    }
    // One character left over carries only 6 bits, less than a byte, so no encoding has this
    // length.
    if (t.size() % 4 == 1) return false;
    while (t.size() % 4 != 0) t += '=';
    // Encoding again refuses a second spelling of the same bytes: "QQ" stands for the byte "A",
    // while "QR" differs only in unused bits.
    return base64Decode(t, bytes) && base64Url(*bytes) == text;
}

std::string licenceDigest(const std::string &code, int64_t serial, const TemplateRecord &tmpl,
                          const std::string &lockCodes) {
    // Every part is length-prefixed, so that no two contents share a text.
    std::string input;
    // The parts "ab" and "c" give 2:ab1:c, while "a" and "bc" give 1:a2:bc.
    auto add = [&input](const std::string &part) {
        input += std::to_string(part.size()) + ":" + part;
    };
    add(code);
    add(std::to_string(serial));
    add(tmpl.name);
    for (const auto &[name, value] : tmpl.attributes) {
        add(name);
        add(value);
    }
    add(lockCodes);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return std::string();
    // Half of the 32-byte hash is kept. The empty string returned on failure is caught by the
    // caller's test for 16 bytes.
    return std::string(reinterpret_cast<const char *>(digest), 16);
}

std::string LicenceSigner::newKeyPem() {
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!key) return std::string();
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
    std::string pem;
    if (bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
        char *data = nullptr;
        // data points into the memory owned by bio, so the text must be copied before bio goes.
        long n = BIO_get_mem_data(bio.get(), &data);
        if (n > 0) pem.assign(data, static_cast<size_t>(n));
    }
    EVP_PKEY_free(key);
    return pem;
}

std::unique_ptr<LicenceSigner> LicenceSigner::fromPem(const std::string &pem, std::string *error) {
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    EVP_PKEY *key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    // The type is tested because sign and verify count on 64-byte Ed25519 signatures. Freeing a
    // null key does nothing.
    if (!key || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        *error = "the store's signing key is not an Ed25519 key";
        return nullptr;
    }
    return std::unique_ptr<LicenceSigner>(new LicenceSigner(key));
}

std::unique_ptr<LicenceSigner> LicenceSigner::fromStore(Store &store, bool create, std::string *error) {
    std::string candidate;
    if (create) {
        candidate = newKeyPem();
        if (candidate.empty()) {
            *error = "cannot make a signing key";
            return nullptr;
        }
    }
    // The signer is built from the key the store gives back, not from candidate, so it uses the
    // key actually held there. Without create, candidate stays empty.
    std::string stored;
    Status st = store.signingKey(candidate, &stored);
    if (!st.ok()) {
        *error = st.code == StoreCode::NotFound ? "the store holds no signing key yet"
                                                : "signing key: " + st.message;
        return nullptr;
    }
    return fromPem(stored, error);
}

LicenceSigner::~LicenceSigner() { EVP_PKEY_free(key_); }

std::string LicenceSigner::sign(const LicencePayload &payload) const {
    const std::string text = payloadText(payload);
    std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx(EVP_MD_CTX_new());
    unsigned char sig[64];
    size_t length = sizeof sig;
    // Ed25519 hashes internally, so the digest argument must be null and the whole text goes
    // through one call.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &length, reinterpret_cast<const unsigned char *>(text.data()),
                       text.size()) != 1)
        return std::string();
    return text + "." + base64Url(std::string(reinterpret_cast<const char *>(sig), length));
}

// Proves form and signature only: the dates are range-checked but not compared with today, and the
// digest is not recomputed. out is written only on success.
bool LicenceSigner::verify(const std::string &licence, LicencePayload *out) const {
    std::vector<std::string> parts = split(licence, '.');
    if (parts.size() != 8 || parts[0] != "ZL1") return false;
    LicencePayload p;
    int64_t index = 0;
    if (!decimal(parts[1], 1, INT64_MAX, &p.serial) || parts[2].empty() ||
        !decimal(parts[3], 1, 40, &index) || !decimal(parts[4], 0, 99991231, &p.validFrom) ||
        !decimal(parts[5], 0, 99991231, &p.validTo) || !fromBase64Url(parts[6], &p.digest) ||
        p.digest.size() != 16)
        return false;
    p.code = parts[2];
    p.templateIndex = static_cast<int>(index);
    std::string sig;
    if (!fromBase64Url(parts[7], &sig) || sig.size() != 64) return false;
    // The signed text is exactly what sign() would write for this content.
    const std::string text = payloadText(p);
    // Rebuilding the text from the parsed values leaves one accepted spelling per licence: a
    // serial written 007 would be rebuilt as 7 and fail here.
    if (licence.compare(0, text.size(), text) != 0 || licence.size() != text.size() + 1 + parts[7].size())
        return false;
    std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key_) != 1 ||
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(sig.data()), sig.size(),
                         reinterpret_cast<const unsigned char *>(text.data()), text.size()) != 1)
        return false;
    *out = std::move(p);
    return true;
}

}  // namespace zebsrv
