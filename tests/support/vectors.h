// The reference values of tests/vectors (computed independently of this
// project) and small byte helpers.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

// Parsed contents of tests/vectors/<name> (for example "sha1.json").
nlohmann::json loadVectors(const std::string &name);
// "00ff" -> "\x00\xff"; fails the test on odd length or non-hex digits.
std::string hexToBytes(const std::string &hex);
std::string bytesToHex(const std::string &bytes);

// Base64 of bytes and their SHA-1 digest (20 raw bytes), computed with
// OpenSSL, independently of the library's own coder.
std::string base64(const std::string &bytes);
std::string sha1(const std::string &bytes);
// The body of the first case of bodies.json whose "what" begins with prefix.
std::string vectorBody(const std::string &whatPrefix);
