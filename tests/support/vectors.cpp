/*
 * Loads JSON reference cases and converts test bytes to and from text forms, leaving base64 and
 * SHA-1 to OpenSSL. Bad hex or an unmatched prefix is recorded as a non-fatal gtest failure and
 * still yields an empty or partial value, so the caller keeps running.
 */
#include "support/vectors.h"

#include <gtest/gtest.h>

#include <fstream>

nlohmann::json loadVectors(const std::string &name) {
    std::ifstream in(std::string(ZEB_VECTORS_DIR) + "/" + name);
    if (!in) {
        ADD_FAILURE() << "missing vector file " << name;
        return nlohmann::json::object();
    }
    // Malformed JSON throws a parse exception instead of adding a failure.
    return nlohmann::json::parse(in);
}

static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string hexToBytes(const std::string &hex) {
    std::string out;
    if (hex.size() % 2 != 0) {
        ADD_FAILURE() << "odd hex length: " << hex;
        return out;
    }
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            ADD_FAILURE() << "bad hex: " << hex;
            // Bytes decoded before the bad pair are kept: "00zz" returns one zero byte.
            return out;
        }
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

std::string bytesToHex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps the shift from giving a negative index for bytes above 127.
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

#include <openssl/evp.h>

#include <vector>

std::string base64(const std::string &bytes) {
    // Four characters for each started group of three bytes, plus the terminating NUL: 4 bytes
    // need 4 * 2 + 1 = 9.
    std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char *>(bytes.data()),
                            static_cast<int>(bytes.size()));
    return std::string(reinterpret_cast<char *>(out.data()), n < 0 ? 0 : static_cast<size_t>(n));
}

std::string sha1(const std::string &bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr), 1);
    return std::string(reinterpret_cast<char *>(digest), length);
}

std::string vectorBody(const std::string &whatPrefix) {
    const nlohmann::json vectors = loadVectors("bodies.json");
    // Searching backwards from position 0 can match only at the start, which makes rfind a prefix
    // test.
    for (const auto &c : vectors["cases"])
        if (c["what"].get<std::string>().rfind(whatPrefix, 0) == 0) return c["body"];
    ADD_FAILURE() << "no vector " << whatPrefix;
    return {};
}
