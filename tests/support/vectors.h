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
