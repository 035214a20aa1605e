// Licence strings: a compact payload signed with the server's Ed25519 key.
//
//   ZL1.<serial>.<code>.<template>.<from>.<to>.<digest>.<signature>
//
// serial: decimal; code: the authorization code; template: the template's
// position in its group (1 to 40); from, to: validity as YYYYMMDD (to 0:
// no end); digest: base64url (no padding) of the first 16 bytes of SHA-256
// over the code, the serial, the template's name and attributes and the lock
// codes; signature: base64url of the Ed25519 signature of everything before
// the last '.'. At most 175 characters, nothing that XML must escape, no
// line break.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>

#include "store/store.h"

namespace zebsrv {

struct LicencePayload {
    int64_t serial = 0;
    std::string code;
    int templateIndex = 0;
    int64_t validFrom = 0;  // YYYYMMDD
    int64_t validTo = 0;    // YYYYMMDD, 0 for no end
    std::string digest;     // 16 raw bytes
};

class LicenceSigner {
public:
    // The store's key pair, made (and stored, PEM) on first use.
    static std::unique_ptr<LicenceSigner> fromStore(Store &store, bool create, std::string *error);
    // A key pair from its PEM private key text.
    static std::unique_ptr<LicenceSigner> fromPem(const std::string &pem, std::string *error);
    // A new random key's PEM text (empty on failure).
    static std::string newKeyPem();
    ~LicenceSigner();

    // Empty on failure.
    std::string sign(const LicencePayload &payload) const;
    // True only for a licence of the right form whose signature is valid.
    bool verify(const std::string &licence, LicencePayload *out) const;

private:
    explicit LicenceSigner(EVP_PKEY *key) : key_(key) {}
    EVP_PKEY *key_;
};

// The 16-byte digest of a licence's content.
std::string licenceDigest(const std::string &code, int64_t serial, const TemplateRecord &tmpl,
                          const std::string &lockCodes);

std::string base64Url(const std::string &bytes);
bool fromBase64Url(const std::string &text, std::string *bytes);

}  // namespace zebsrv
