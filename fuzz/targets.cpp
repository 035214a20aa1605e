/*
 * Feeds fuzzer input to the client library's parsers, from XML and the message envelope to the
 * server's answers and attribute texts. Each entry copies the bytes into a buffer of its own,
 * passes along the capacity of the arrays to be filled, and returns 0 whatever the parser answers,
 * so only a crash or a sanitizer report counts as a finding. The runner picks an entry by name
 * from the table at the end.
 */
#include "fuzz/targets.h"

#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "protect/base64.h"
#include "net/envelope.h"
#include "platform/alloc.h"
#include "ops/attributes.h"
#include "ops/authorization.h"
#include "ops/license_generation.h"
#include "ops/queries.h"
#include "ops/session.h"
#include "xml/reader.h"

namespace {

// The input as a terminated text (parsers take terminated texts).
std::string text(const uint8_t *data, size_t size) {
    // The length is given, so zero bytes inside the input are kept, and std::string supplies the
    // one after the last.
    return std::string(reinterpret_cast<const char *>(data), size);
}

int xmlParse(const uint8_t *data, size_t size) {
    std::string t = text(data, size);
    std::vector<XmlElement> list(54);
    // Goes in as the room in list, so the two have to agree.
    int count = static_cast<int>(list.size());
    wZEBXmlParse(t.c_str(), static_cast<int>(t.size()), list.data(), &count);
    char inner[64];
    int length = sizeof inner;
    wZEBXmlGetInnerText(t.c_str(), "Data", inner, &length);
    return 0;
}

int configFile(const uint8_t *data, size_t size) {
    std::string t = text(data, size);
    std::vector<XmlElement> list(6);
    int count = static_cast<int>(list.size());
    // Validation works on list and count as the parse left them, so it runs only after a parse
    // that returned 0.
    if (wZEBXmlParse(t.c_str(), static_cast<int>(t.size()), list.data(), &count) == 0) {
        LibraryConfig config;
        wZEBValidateAndFillConfiguration(list.data(), count, &config);
    }
    return 0;
}

int envelope(const uint8_t *data, size_t size) {
    std::vector<char> message(ZEB_MAX_MESSAGE + 1, 0);
    // Input beyond ZEB_MAX_MESSAGE is cut off. The buffer is one byte longer and starts zeroed, so
    // the message ends in a zero even at full length.
    std::memcpy(message.data(), data, size < ZEB_MAX_MESSAGE ? size : ZEB_MAX_MESSAGE);
    ZebContextPtr context = zebNewExchangeContext();
    if (!context) return 0;
    // A fixed key, so that it does not vary between runs; copying 16 bytes leaves out the
    // literal's terminating zero.
    std::memcpy(context->sessionKey, "0123456789abcdef", 16);
    wZEBCheckResponseMessage(context.get(), message.data());
    return 0;
}

int base64(const uint8_t *data, size_t size) {
    std::string t = text(data, size);
    int count = 0;
    char *decoded = wZEBBase64DecodeNew(t.c_str(), &count);
    zebFree(decoded);
    return 0;
}

int licenseResponse(const uint8_t *data, size_t size) {
    std::string t = text(data, size);
    std::vector<GeneratedLicense> licenses(40);
    int32_t count = 40, error = 0;
    char message[513];
    wZEBParseGenerateLicResp(t.c_str(), &error, message, sizeof message, licenses.data(), &count);
    return 0;
}

int openSessionResponse(const uint8_t *data, size_t size) {
    std::string t = text(data, size);
    int32_t error = 0;
    char message[513], salt[30], hash[30];
    wZEBParseOpenSessionResp(t.c_str(), &error, message, sizeof message, salt, sizeof salt, hash,
                             sizeof hash);
    return 0;
}

int authCodeResponse(const uint8_t *data, size_t size) {
    std::string t = text(data, size);
    int32_t error = 0, length = 64;
    char message[513], code[64];
    wZEBParseAuthCodeResp(t.c_str(), &error, message, sizeof message, code, &length);
    AuthorizationList list;
    int32_t count = 20;
    wZEBParseAuthCodeListResp(t.c_str(), &error, message, sizeof message, &list, &count);
    return 0;
}

int queryResponses(const uint8_t *data, size_t size) {
    std::string t = text(data, size);
    int32_t error = 0, total = 0, group = 0, activations = 0;
    char message[513];
    LockSelectorInfo selector;
    wZEBParseLockSelResp(t.c_str(), &error, message, sizeof message, &selector);
    wZEBParseLicCountResp(t.c_str(), &error, message, sizeof message, &total, &group);
    wZEBParseActivationResp(t.c_str(), &error, message, sizeof message, &activations);
    return 0;
}

int attributeTexts(const uint8_t *data, size_t size) {
    std::string t = text(data, size);
    int32_t a = 0, b = 0, c = 0;
    // Both parsers take writable text, so each gets a fresh copy: the second must see the fuzzer's
    // input, not what the first may have left of it.
    std::string copy = t;
    wZEBParseDate(copy.data(), &a, &b, &c);
    copy = t;
    wZEBParseLocalLockCrit(copy.data(), &a, &b, &c);
    return 0;
}

}  // namespace

// The names are what ZEB_FUZZ_NAME is compared with. The lookup stops at the null row, so new
// entries have to go before it.
const ZebFuzzTarget kZebFuzzTargets[] = {
    {"xml", xmlParse},
    {"config", configFile},
    {"envelope", envelope},
    {"base64", base64},
    {"license_response", licenseResponse},
    {"open_session_response", openSessionResponse},
    {"auth_code_response", authCodeResponse},
    {"query_responses", queryResponses},
    {"attribute_texts", attributeTexts},
    {nullptr, nullptr},
};
