/*
 * Turns XML text into a tree of XmlNode by way of Expat callbacks, and offers lookups on the tree
 * and escaping for output. parseXml hands a Builder to the callbacks: a start tag adds a node and
 * pushes it on path, text goes to the innermost open node, and an end tag pops it. A callback that
 * refuses the input marks the Builder as failed and stops the parser, and the caller's root is
 * then left unchanged.
 */
#include "lib/xml_tree.h"

#include <expat.h>

namespace zebsrv {

const std::string *XmlNode::attribute(const std::string &key) const {
    for (const auto &[k, v] : attributes)
        if (k == key) return &v;
    return nullptr;
}

// The pointers lead into children, so they hold only while this node lives and its children are
// not changed.
std::vector<const XmlNode *> XmlNode::all(const std::string &childName) const {
    std::vector<const XmlNode *> out;
    for (const XmlNode &c : children)
        if (c.name == childName) out.push_back(&c);
    return out;
}

const XmlNode *XmlNode::only(const std::string &childName) const {
    const XmlNode *found = nullptr;
    for (const XmlNode &c : children) {
        if (c.name != childName) continue;
        if (found) return nullptr;
        found = &c;
    }
    return found;
}

namespace {

struct Builder {
    XML_Parser parser;
    XmlNode root;
    // Pointers into children vectors. They stay valid when a vector grows, because a child is
    // added only to the innermost open element, whose earlier children are closed and no longer on
    // path.
    std::vector<XmlNode *> path;  // open elements
    int nodes = 0;
    bool haveRoot = false;
    bool failed = false;

    // Expat may still deliver some callbacks after a stop, which is why the handlers test failed
    // first.
    void fail() {
        failed = true;
        XML_StopParser(parser, XML_FALSE);
    }
};

void XMLCALL onStart(void *data, const XML_Char *name, const XML_Char **attrs) {
    auto *b = static_cast<Builder *>(data);
    if (b->failed) return;
    // Tested before the node is added: element 2049, or one opened inside eight open ones, ends
    // the parse.
    if (++b->nodes > kMaxXmlNodes || static_cast<int>(b->path.size()) >= kMaxXmlDepth) {
        b->fail();
        return;
    }
    XmlNode *node;
    if (b->path.empty()) {
        if (b->haveRoot) { b->fail(); return; }
        b->haveRoot = true;
        node = &b->root;
    } else {
        b->path.back()->children.emplace_back();
        node = &b->path.back()->children.back();
    }
    node->name = name;
    // attrs alternates names and values up to a null; the strings are copied, as Expat keeps them
    // only for the call.
    for (int i = 0; attrs[i] && attrs[i + 1]; i += 2) node->attributes.emplace_back(attrs[i], attrs[i + 1]);
    b->path.push_back(node);
}

void XMLCALL onEnd(void *data, const XML_Char *) {
    auto *b = static_cast<Builder *>(data);
    if (!b->failed && !b->path.empty()) b->path.pop_back();
}

void XMLCALL onText(void *data, const XML_Char *s, int len) {
    auto *b = static_cast<Builder *>(data);
    if (b->failed || b->path.empty()) return;
    // Expat may deliver one text in several pieces, for instance around "&amp;", so it is
    // appended.
    b->path.back()->text.append(s, static_cast<size_t>(len));
}

void XMLCALL onDoctype(void *data, const XML_Char *, const XML_Char *, const XML_Char *, int) {
    static_cast<Builder *>(data)->fail();
}

void XMLCALL onProcessing(void *data, const XML_Char *, const XML_Char *) {
    static_cast<Builder *>(data)->fail();
}

}  // namespace

bool parseXml(const std::string &text, XmlNode *root) {
    // At most 1048576 bytes, which also keeps the size within the int that XML_Parse takes.
    if (text.size() > 1u << 20) return false;
    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (!parser) return false;
    Builder b;
    b.parser = parser;
    XML_SetUserData(parser, &b);
    XML_SetElementHandler(parser, onStart, onEnd);
    XML_SetCharacterDataHandler(parser, onText);
    XML_SetStartDoctypeDeclHandler(parser, onDoctype);
    XML_SetProcessingInstructionHandler(parser, onProcessing);
    bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(parser);
    if (!ok || b.failed || !b.haveRoot) return false;
    *root = std::move(b.root);
    return true;
}

std::string xmlEscape(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input, so an '&' that was just written is not escaped again: "a<b&c" gives
    // "a&lt;b&amp;c".
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace zebsrv
