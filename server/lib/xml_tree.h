// Request bodies read into a small tree (Expat). Only what the protocol
// sends is accepted: no document type declaration (so no entities to
// expand), no processing instructions, at most kMaxDepth levels and
// kMaxNodes elements; text is the element's character data joined.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zebsrv {

struct XmlNode {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string text;
    std::vector<XmlNode> children;

    // The value of an attribute; null when absent.
    const std::string *attribute(const std::string &key) const;
    // The children of that name, in order.
    std::vector<const XmlNode *> all(const std::string &childName) const;
    // The one child of that name: null when absent or present more than once.
    const XmlNode *only(const std::string &childName) const;
};

constexpr int kMaxXmlDepth = 8;
constexpr int kMaxXmlNodes = 2048;

// False for text that is not one well-formed element within the limits.
bool parseXml(const std::string &text, XmlNode *root);

// Escapes &, <, >, " and ' for element text and attribute values.
std::string xmlEscape(const std::string &text);

}  // namespace zebsrv
