/*
 * Holds the reader to its results on small inline documents: the one-shot parse, the raw
 * inner-text search, the tag finder and a reader kept across documents. A helper fills the list
 * with a marker byte before it parses, so a test can tell an entry the reader wrote from one it
 * left alone. The count is the capacity on the way in and the number of entries on the way out,
 * and a refusal must leave both count and list as they were. The kept reader is judged by
 * comparing it with a fresh parse of the same document.
 */
#include "xml/reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/alloc.h"
#include "support/tempdir.h"
#include "support/alloc_failures.h"

namespace {

// Outcome of one parse. The list is one entry longer than the capacity the reader was told, and
// that last entry is a guard which must keep its marker whatever the document holds.
struct Parsed {
    ResultCode rc;
    int count;
    std::vector<XmlElement> list;
};

// Parses doc into a list of the given capacity whose entries start filled
// with a marker, so that untouched entries can be recognised.
Parsed parse(const std::string &doc, int capacity) {
    Parsed p;
    // The extra entry also gives the reader a real, non-null list at capacity 0, where a null
    // pointer would be refused as an invalid argument.
    p.list.resize(static_cast<size_t>(capacity) + 1);
    std::memset(p.list.data(), 0x5a, p.list.size() * sizeof(XmlElement));
    p.count = capacity;
    // The length comes from size(), not from a search for the terminator, so a document with a
    // zero byte inside reaches the reader whole.
    p.rc = wZEBXmlParse(doc.c_str(), static_cast<int>(doc.size()), p.list.data(), &p.count);
    return p;
}

// Compares the raw bytes of the entry, padding included, so a write to any field shows unless it
// happens to store 0x5a. The value must stay the same as the one parse() fills with.
bool untouched(const XmlElement &e) {
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&e);
    for (size_t i = 0; i < sizeof e; ++i)
        if (bytes[i] != 0x5a) return false;
    return true;
}

// Joins the used attribute slots with "|". Names and values alternate and attributeCount counts
// both, so x="1" y="two" has a count of 4 and gives "x|1|y|two", while an empty value shows as a
// trailing bar, as in "k|".
std::string attrs(const XmlElement &e) {
    std::string s;
    for (int i = 0; i < e.attributeCount; ++i) s += std::string(i ? "|" : "") + e.attributes[i];
    return s;
}

// Entries follow the order of the start tags, so C, nested in the first B, comes before the second
// B. The outer elements hold no character data of their own and get an empty text, not that of a
// descendant.
TEST(XmlReader, ElementsInDocumentOrderWithAttributes) {
    Parsed p = parse("<?xml version=\"1.0\"?><A x=\"1\" y=\"two\"><B><C>c</C></B><B k=\"\">b2</B></A>", 10);
    ASSERT_EQ(ZEB_SUCCESS, p.rc);
    ASSERT_EQ(4, p.count);
    const char *names[] = {"A", "B", "C", "B"};
    const char *texts[] = {"", "", "c", "b2"};
    const char *attributes[] = {"x|1|y|two", "", "", "k|"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_STREQ(names[i], p.list[i].name);
        EXPECT_STREQ(texts[i], p.list[i].text);
        EXPECT_EQ(attributes[i], attrs(p.list[i]));
    }
    // Entry 4 is the first one past the count and entry 10 is the guard past the capacity; neither
    // may be written.
    EXPECT_TRUE(untouched(p.list[4]));
    EXPECT_TRUE(untouched(p.list[10]));
}

TEST(XmlReader, MoreElementsThanCapacityGiveTheFirstOnes) {
    // The root and its six children make seven elements for five places. That is still a success:
    // the count stays at 5, so a caller cannot tell from it that f and e were left out.
    Parsed p = parse("<r><a/><b/><c/><d/><e/><f/></r>", 5);
    ASSERT_EQ(ZEB_SUCCESS, p.rc);
    EXPECT_EQ(5, p.count);
    const char *names[] = {"r", "a", "b", "c", "d"};
    for (int i = 0; i < 5; ++i) EXPECT_STREQ(names[i], p.list[i].name);
    EXPECT_TRUE(untouched(p.list[5]));
}

// Beyond the work list (capacity + 10 entries) the surplus is ignored; the
// text of surplus elements lands nowhere.
TEST(XmlReader, DocumentBeyondTheWorkListIsReadWithoutOverrun) {
    for (int capacity : {0, 1, 5, 54}) {
        // The root counts as one of the elements. For capacity 5 the runs have 15 elements, which
        // just fill the work list, then 16, the first to exceed it, and then 200.
        for (int elements : {capacity + 10, capacity + 11, 200}) {
            std::string doc = "<r>";
            for (int i = 1; i < elements; ++i)
                doc += "<e" + std::to_string(i) + " a=\"" + std::to_string(i) + "\">t" +
                       std::to_string(i) + "</e" + std::to_string(i) + ">";
            doc += "tail</r>";
            Parsed p = parse(doc, capacity);
            ASSERT_EQ(ZEB_SUCCESS, p.rc) << capacity << " " << elements;
            ASSERT_EQ(capacity, p.count);
            // Entry 0 is the root, so the numbered children begin at entry 1 and their number
            // equals their index. Their names and texts must be right even when later elements
            // were surplus.
            for (int i = 1; i < capacity; ++i) {
                EXPECT_EQ("e" + std::to_string(i), p.list[i].name);
                EXPECT_EQ("t" + std::to_string(i), p.list[i].text);
            }
            EXPECT_TRUE(untouched(p.list[capacity]));
        }
    }
}

TEST(XmlReader, AttributesAndNamesAreCut) {
    std::string v70(70, 'v'), n70(70, 'n');
    // Six pairs are given but an entry has ten slots, so the sixth pair is dropped and the count
    // is 10. The 70-character name is cut to 64 and does not cause a refusal.
    Parsed p = parse("<" + n70 + " a=\"1\" b=\"2\" c=\"3\" d=\"4\" e=\"5\" f=\"6\"/>", 1);
    ASSERT_EQ(ZEB_SUCCESS, p.rc);
    EXPECT_EQ(std::string(64, 'n'), p.list[0].name);
    EXPECT_EQ(10, p.list[0].attributeCount);
    EXPECT_EQ("a|1|b|2|c|3|d|4|e|5", attrs(p.list[0]));

    p = parse("<A " + n70 + "=\"" + v70 + "\"/>", 1);
    ASSERT_EQ(ZEB_SUCCESS, p.rc);
    EXPECT_EQ(2, p.list[0].attributeCount);
    EXPECT_EQ(std::string(64, 'n'), p.list[0].attributes[0]);
    EXPECT_EQ(std::string(64, 'v'), p.list[0].attributes[1]);
    // The list was full of marker bytes before the call, so the empty strings here prove that the
    // reader also writes the slots it has no attribute for.
    for (int i = 2; i < 10; ++i) EXPECT_STREQ("", p.list[0].attributes[i]);

    // Cut byte-wise, even inside a UTF-8 sequence: 21 three-byte characters
    // and the first byte of the 22nd.
    std::string euro;
    // Thirty characters of three bytes give 90 bytes, well past the limit of 64, which falls one
    // byte into a character (21 * 3 + 1).
    for (int i = 0; i < 30; ++i) euro += "\xe2\x82\xac";
    p = parse("<A v=\"" + euro + "\"/>", 1);
    ASSERT_EQ(ZEB_SUCCESS, p.rc);
    EXPECT_EQ(euro.substr(0, 64), p.list[0].attributes[1]);
}

// One document with the texts expected of its elements; the number of texts is at the same time
// the expected number of elements.
struct TextCase {
    const char *what;
    std::string doc;
    std::vector<std::string> texts;  // of the entries in order
};

// Character data arrives in pieces, and a reference or a line break starts a new one. The element
// opened last takes the first usable piece and ignores later ones: "a&amp;b" comes as "a", "&",
// "b" and leaves "a". An end tag does not hand the role back to the parent, so in "<A><B/>z</A>"
// the z goes to B. Pieces of spaces only are not kept, and one that is too long is dropped whole,
// not cut, which leaves the place free for the next piece.
TEST(XmlReader, TextIsTheFirstPieceOfCharacterData) {
    const TextCase cases[] = {
        {"mixed content: z is lost", "<A>x<B>y</B>z</A>", {"x", "y"}},
        {"empty child takes the following text", "<A><B/>z</A>", {"", "z"}},
        {"empty child with end tag", "<A><B></B>z</A>", {"", "z"}},
        {"three spaces", "<A>   </A>", {""}},
        {"tab is not blank", "<A>\t </A>", {"\t "}},
        {"spaces kept around text", "<A> x </A>", {" x "}},
        {"reference cuts the text", "<A>a&amp;b</A>", {"a"}},
        {"reference first", "<A>&amp;b</A>", {"&"}},
        {"character reference", "<A>&#65;b</A>", {"A"}},
        {"line break cuts the text", "<A>x\ny</A>", {"x"}},
        {"leading line break", "<A>\nx</A>", {"\n"}},
        {"carriage return folded", "<A>\r\nx</A>", {"\n"}},
        {"CDATA", "<A><![CDATA[<x>]]>y</A>", {"<x>"}},
        {"comment before text", "<A><!--c-->x</A>", {"x"}},
        {"exactly 4096 bytes kept", "<A>" + std::string(4096, 'q') + "</A>", {std::string(4096, 'q')}},
        {"5000 bytes ignored", "<A>" + std::string(5000, 'q') + "</A>", {""}},
        {"long piece ignored, next piece taken", "<A>" + std::string(5000, 'q') + "&amp;r</A>", {"&"}},
        {"utf-8 text as delivered", "<A>gr\xc3\xbc\xc3\x9f</A>", {"gr\xc3\xbc\xc3\x9f"}},
    };
    for (const TextCase &c : cases) {
        Parsed p = parse(c.doc, 5);
        ASSERT_EQ(ZEB_SUCCESS, p.rc) << c.what;
        ASSERT_EQ(static_cast<int>(c.texts.size()), p.count) << c.what;
        for (size_t i = 0; i < c.texts.size(); ++i) EXPECT_EQ(c.texts[i], p.list[i].text) << c.what;
    }
}

// In several of these documents the error comes only after complete elements, as with the second
// root after "<A></A>". Results must therefore not reach the caller's list before the whole
// document has been accepted.
TEST(XmlReader, RefusedDocumentsLeaveListAndCountUntouched) {
    const char *docs[] = {
        "<A><B>1</B>",             // cut before the root's end tag
        "<A></A><B></B>",          // two roots
        "<A><B></A></B>",          // badly nested
        "<A x=\"1\" x=\"2\"/>",    // repeated attribute
        "",                        // nothing
        "text only",
        "<A>\x01</A>",             // control character
        "<A>\xff</A>",             // not UTF-8
    };
    for (const char *doc : docs) {
        Parsed p = parse(doc, 3);
        EXPECT_EQ(ZEB_INVALID_XML, p.rc) << doc;
        EXPECT_EQ(3, p.count) << doc;
        // The loop covers the guard entry too, so all four entries must still hold the marker.
        for (const XmlElement &e : p.list) EXPECT_TRUE(untouched(e)) << doc;
    }
    // A zero byte inside the given length.
    const char withZero[] = "<A>\0</A>";
    // The explicit length keeps the inner zero byte and drops only the literal's own terminator.
    // Built from the bare pointer, the string would end at "<A>" and test a cut document instead.
    Parsed p = parse(std::string(withZero, sizeof withZero - 1), 3);
    EXPECT_EQ(ZEB_INVALID_XML, p.rc);
}

TEST(XmlReader, OnlyTheGivenLengthIsParsed) {
    const char *doc = "<A>x</A><B>garbage";
    int count = 2;
    XmlElement list[2];
    // The first 8 bytes are exactly "<A>x</A>", so the broken rest is never seen. The 6 bytes used
    // further down end in the middle of the end tag, at "<A>x</".
    ASSERT_EQ(ZEB_SUCCESS, wZEBXmlParse(doc, 8, list, &count));
    EXPECT_EQ(1, count);
    EXPECT_STREQ("x", list[0].text);
    // The successful call has overwritten the capacity with 1, so it must be set again before the
    // next one.
    count = 2;
    EXPECT_EQ(ZEB_INVALID_XML, wZEBXmlParse(doc, 6, list, &count));
}

TEST(XmlReader, InvalidArguments) {
    XmlElement list[2];
    int count = 2;
    // A null document is a wrong argument even with length 0, whereas an empty string of length 0
    // is accepted as an argument and then refused as invalid XML.
    EXPECT_EQ(ZEB_INVALID_PARAMETER, wZEBXmlParse(nullptr, 0, list, &count));
    EXPECT_EQ(ZEB_INVALID_PARAMETER, wZEBXmlParse("<A/>", 4, nullptr, &count));
    EXPECT_EQ(ZEB_INVALID_PARAMETER, wZEBXmlParse("<A/>", 4, list, nullptr));
    EXPECT_EQ(ZEB_INVALID_PARAMETER, wZEBXmlParse("<A/>", -1, list, &count));
    // The capacity is checked at both ends: a negative one and one of about a thousand million
    // entries are refused, and the count keeps the bad value.
    for (int bad : {-1, 1 << 30}) {
        count = bad;
        EXPECT_EQ(ZEB_INVALID_PARAMETER, wZEBXmlParse("<A/>", 4, list, &count));
        EXPECT_EQ(bad, count);
    }
    // Capacity 0 is valid: the document is still parsed and judged, and no entry is delivered.
    count = 0;
    EXPECT_EQ(ZEB_SUCCESS, wZEBXmlParse("<A/>", 4, list, &count));
    EXPECT_EQ(0, count);
}

// Nothing is ever loaded from outside, and entity declarations are refused
// outright, so no expansion can blow up.
TEST(XmlReader, NoEntitiesAndNothingLoadedFromOutside) {
    ScopedTempDir dir;
    dir.writeFile("secret.txt", "TOPSECRET");
    dir.writeFile("secret.dtd", "<!ENTITY x \"TOPSECRET\">");
    // The declarations cover an external entity by name and by URL, a parameter entity, a plain
    // internal one and a nested one. In the last, a has 10 letters, b 100, c 1000 and d 10000, so
    // its eight references would grow to 80000 characters. The harmless internal entity is refused
    // as well, because the rule is about the declaration and not about its size or source.
    const std::string docs[] = {
        "<!DOCTYPE A [<!ENTITY x SYSTEM \"secret.txt\">]><A>&x;</A>",
        "<!DOCTYPE A [<!ENTITY x SYSTEM \"file://" + dir.path() + "/secret.txt\">]><A>&x;</A>",
        "<!DOCTYPE A [<!ENTITY % p SYSTEM \"secret.dtd\"> %p;]><A>&x;</A>",
        "<!DOCTYPE A [<!ENTITY x \"internal\">]><A>&x;</A>",
        "<!DOCTYPE A [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
        "]><A>&d;&d;&d;&d;&d;&d;&d;&d;</A>",
    };
    for (const std::string &doc : docs) {
        Parsed p = parse(doc, 3);
        EXPECT_EQ(ZEB_INVALID_XML, p.rc) << doc;
    }
    // A document type without declarations is harmless and read; its
    // external subset is not loaded, so the reference stays unresolved.
    Parsed p = parse("<!DOCTYPE A SYSTEM \"secret.dtd\"><A>&x;</A>", 3);
    // The reference that cannot be resolved is no error here; it simply adds no text to the
    // element.
    ASSERT_EQ(ZEB_SUCCESS, p.rc);
    ASSERT_EQ(1, p.count);
    EXPECT_STREQ("", p.list[0].text);
    p = parse("<!DOCTYPE A><A>x</A>", 3);
    ASSERT_EQ(ZEB_SUCCESS, p.rc);
    EXPECT_STREQ("x", p.list[0].text);
}

// Every allocation of a parse can fail: the work list, the parser, and the
// parser's own blocks (which come from the library's allocator too).
TEST(XmlReader, AllocationFailureIsNoMemory) {
    const std::string doc = "<A x=\"1\"><B>" + std::string(3000, 'b') + "</B><C y=\"2\">c</C></A>";
    // The check runs after each parse and gets the number of the allocation that failed, or 0 for
    // the run in which none did. Only that run may succeed; each of the others must report the
    // lack of memory and not call the document invalid.
    const long allocations = zebtest::forEachAllocationFailure(
        [&] { return parse(doc, 4); }, [](long n, const Parsed &p) {
            if (n == 0) {
                ASSERT_EQ(ZEB_SUCCESS, p.rc);
                ASSERT_EQ(3, p.count);
                EXPECT_STREQ("c", p.list[2].text);
            } else {
                ASSERT_EQ(ZEB_NO_MEMORY, p.rc) << "failing allocation " << n;
                EXPECT_EQ(4, p.count);
                for (const XmlElement &e : p.list) EXPECT_TRUE(untouched(e));
            }
        });
    // With a single allocation counted, the failures would not have reached beyond the first block
    // of a parse.
    EXPECT_GT(allocations, 1);
}

// One search. The length is the room in the output including the terminator on the way in, and the
// length of the text without it on success: "abc" needs 4 and reports 3.
struct InnerCase {
    const char *what;
    const char *text;
    const char *name;
    int length;
    ResultCode rc;
    const char *out;  // expected output on success
};

// The search works on the raw text and builds no elements. It looks for "<" and the name, goes on
// to the next ">", and takes all up to the first "</" and name after that, so references and inner
// tags come out unchanged. The name is matched only as a beginning: "<DataX>" is found for "Data".
// A "<" before the closing ">" makes the start tag invalid.
TEST(XmlReader, InnerTextBySearch) {
    const InnerCase cases[] = {
        {"fits", "<Data>abc</Data>", "Data", 4, ZEB_SUCCESS, "abc"},
        {"no room for the terminator", "<Data>abc</Data>", "Data", 3, ZEB_BUFFER_TOO_SMALL, nullptr},
        {"attributes skipped", "<Data a=\"1\" b='2'>abc</Data>", "Data", 4, ZEB_SUCCESS, "abc"},
        {"inside a document", "<M><H>1</H><Data>abc</Data></M>", "Data", 10, ZEB_SUCCESS, "abc"},
        {"markup kept raw", "<Data><b>1</b> &amp;\n</Data>", "Data", 64, ZEB_SUCCESS, "<b>1</b> &amp;\n"},
        {"empty", "<Data></Data>", "Data", 1, ZEB_SUCCESS, ""},
        {"empty with no room", "<Data></Data>", "Data", 0, ZEB_BUFFER_TOO_SMALL, nullptr},
        {"longer name matches too", "<DataX>abc</Data>", "Data", 8, ZEB_SUCCESS, "abc"},
        {"first end tag wins", "<Data>a</Data>b</Data>", "Data", 8, ZEB_SUCCESS, "a"},
        {"no start tag", "<Other>abc</Other>", "Data", 8, ZEB_INVALID_XML, nullptr},
        {"< inside the start tag", "<Data <x>abc</Data>", "Data", 8, ZEB_INVALID_XML, nullptr},
        {"start tag never ends", "<Data a=\"1\"", "Data", 8, ZEB_INVALID_XML, nullptr},
        {"no end tag", "<Data>abc", "Data", 8, ZEB_INVALID_XML, nullptr},
        {"end tag only before", "</Data><Data>abc", "Data", 8, ZEB_INVALID_XML, nullptr},
        {"negative length", "<Data>abc</Data>", "Data", -1, ZEB_INVALID_PARAMETER, nullptr},
    };
    for (const InnerCase &c : cases) {
        char out[80];
        std::memset(out, '#', sizeof out);
        int length = c.length;
        ASSERT_EQ(c.rc, wZEBXmlGetInnerText(c.text, c.name, out, &length)) << c.what;
        if (c.rc == ZEB_SUCCESS) {
            EXPECT_STREQ(c.out, out) << c.what;
            EXPECT_EQ(static_cast<int>(std::strlen(c.out)), length) << c.what;
        } else {
            // A refusal leaves the length at the value passed, even when the room is too small, so
            // a caller cannot read the needed size from it.
            EXPECT_EQ(c.length, length) << c.what;
            EXPECT_EQ('#', out[0]) << c.what;
        }
    }
    char out[8];
    int length = 8;
    EXPECT_EQ(ZEB_INVALID_PARAMETER, wZEBXmlGetInnerText(nullptr, "A", out, &length));
    EXPECT_EQ(ZEB_INVALID_PARAMETER, wZEBXmlGetInnerText("<A></A>", nullptr, out, &length));
    EXPECT_EQ(ZEB_INVALID_PARAMETER, wZEBXmlGetInnerText("<A></A>", "A", nullptr, &length));
    EXPECT_EQ(ZEB_INVALID_PARAMETER, wZEBXmlGetInnerText("<A></A>", "A", out, nullptr));
}

// Only the first 64 characters of the name are searched for.
TEST(XmlReader, InnerTextNameCutAt64) {
    std::string name64(64, 'N');
    // Each of the three names goes on differently after the 64 common characters: Z in the start
    // tag, Y in the end tag and X in the name asked for. Comparing even one character more would
    // find neither tag.
    std::string text = "<" + name64 + "Z>abc</" + name64 + "Y>";
    char out[8];
    int length = sizeof out;
    ASSERT_EQ(ZEB_SUCCESS, wZEBXmlGetInnerText(text.c_str(), (name64 + "XYZ").c_str(), out, &length));
    EXPECT_STREQ("abc", out);
}

// The one tag finder: an exact match of "<name>" and "</name>", or the loose
// match of the inner-text helper; both give the content as a span of the
// text, and neither reads past the length given.
TEST(XmlReader, TagContentByEachMatch) {
    constexpr ZebTagMatch kExact = ZebTagMatch::Exact;
    constexpr ZebTagMatch kLoose = ZebTagMatch::Loose;
    const std::string name65(65, 'N');
    const std::string long65 = "<" + name65 + ">x</" + name65 + ">";
    // One search with its expected span. The offset is checked as well as the content, because the
    // same characters may stand at more than one place in the text.
    struct Case {
        const char *what;
        ZebTagMatch match;
        std::string text;
        size_t length;  // SIZE_MAX: the whole text
        const char *name;
        const char *content;  // null: not found
        size_t at;            // where the content begins
    };
    // Exact needs the complete tags, so attributes or a longer name hide a start tag and "</AB>"
    // is plain content; Loose accepts both and ends at "</AB>". A 65-character name is refused by
    // Exact but cut by Loose, whose content then begins at 67, after "<", 65 letters and ">". With
    // length 8, "<A>12</A>" lacks the last ">", and with 6 only the "<" of its end tag remains.
    const Case cases[] = {
        {"exact", kExact, "<H><A>12</A></H>", SIZE_MAX, "A", "12", 6},
        {"exact: empty", kExact, "<A></A>", SIZE_MAX, "A", "", 3},
        {"exact: attributes refused", kExact, "<A b=\"1\">12</A>", SIZE_MAX, "A", nullptr, 0},
        {"exact: a longer name refused", kExact, "<AB>12</AB>", SIZE_MAX, "A", nullptr, 0},
        {"exact: a longer end tag is content", kExact, "<A>1</AB>2</A>", SIZE_MAX, "A", "1</AB>2", 3},
        {"exact: the first end tag after the start", kExact, "</A><A>1</A>2</A>", SIZE_MAX, "A", "1", 7},
        {"exact: no end tag", kExact, "<A>12", SIZE_MAX, "A", nullptr, 0},
        {"exact: the end tag beyond the length", kExact, "<A>12</A>", 8, "A", nullptr, 0},
        {"exact: the start tag beyond the length", kExact, "<A>12</A>", 2, "A", nullptr, 0},
        {"exact: a name too long", kExact, long65, SIZE_MAX, name65.c_str(), nullptr, 0},
        {"loose", kLoose, "<H><A>12</A></H>", SIZE_MAX, "A", "12", 6},
        {"loose: attributes skipped", kLoose, "<A b=\"1\">12</A>", SIZE_MAX, "A", "12", 9},
        {"loose: a longer name matches", kLoose, "<AB>12</AB>", SIZE_MAX, "A", "12", 4},
        {"loose: a longer end tag ends it", kLoose, "<A>1</AB>2</A>", SIZE_MAX, "A", "1", 3},
        {"loose: < inside the start tag", kLoose, "<A <B>12</A>", SIZE_MAX, "A", nullptr, 0},
        {"loose: the start tag never ends", kLoose, "<A b=\"1\"", SIZE_MAX, "A", nullptr, 0},
        {"loose: the end tag beyond the length", kLoose, "<A>12</A>", 6, "A", nullptr, 0},
        {"loose: a name cut to 64", kLoose, long65, SIZE_MAX, name65.c_str(), "x", 67},
    };
    for (const Case &c : cases) {
        const size_t length = c.length == SIZE_MAX ? c.text.size() : c.length;
        // A block of exactly the length, so that a read beyond it shows in
        // the sanitizer build.
        std::vector<char> exact(c.text.begin(), c.text.begin() + static_cast<long>(length));
        std::string_view content = "untouched";
        const bool found = zebXmlTagContent(exact.data(), length, c.name, c.match, &content);
        ASSERT_EQ(found, c.content != nullptr) << c.what;
        if (!found) {
            EXPECT_EQ(content, "untouched") << c.what;
            continue;
        }
        EXPECT_EQ(content, c.content) << c.what;
        // Compares addresses, not characters: the span must point into the text given and not to a
        // copy, so it is valid only as long as that text is.
        EXPECT_EQ(content.data(), exact.data() + c.at) << c.what;
    }
    std::string_view content;
    // Null arguments are reported as not found, since the finder has no result code to tell them
    // apart.
    EXPECT_FALSE(zebXmlTagContent(nullptr, 0, "A", kExact, &content));
    EXPECT_FALSE(zebXmlTagContent("<A></A>", 7, nullptr, kExact, &content));
    EXPECT_FALSE(zebXmlTagContent("<A></A>", 7, "A", kLoose, nullptr));
}

// A kept reader, reset between documents, reads every document as a fresh
// parse does: after refused ones, entity declarations, surplus elements and
// allocation failures alike.
TEST(XmlReader, KeptReaderReadsEachDocumentAsAFreshParse) {
    // Refused documents stand between good ones, so that a good one is read right after the reader
    // stopped halfway through another.
    const std::string docs[] = {
        "<A x=\"1\" y=\"two\"><B><C>c</C></B><B k=\"\">b2</B></A>",
        "<A><B>1</B>",
        "<r><a/><b/><c/><d/><e/><f/></r>",
        "<!DOCTYPE A [<!ENTITY x \"internal\">]><A>&x;</A>",
        "<A>a&amp;b</A>",
        "<A v=\"1\" w=\"2\" x=\"3\"><B/>z</A>",
        "",
        "<A>" + std::string(3000, 'q') + "</A>",
    };
    ZebXmlReader *reader = nullptr;
    ASSERT_EQ(ZEB_SUCCESS, zebNewXmlReader(&reader));
    // The second round lets the first document follow the last one and repeats each on a reader
    // that has already seen them all.
    for (int round = 0; round < 2; ++round) {
        for (const std::string &doc : docs) {
            Parsed fresh = parse(doc, 4);
            std::vector<XmlElement> list(5);
            int count = 4;
            ResultCode rc = zebXmlParseInto(reader, doc.c_str(), static_cast<int>(doc.size()),
                                            list.data(), &count);
            ASSERT_EQ(fresh.rc, rc) << doc;
            ASSERT_EQ(fresh.count, count) << doc;
            if (rc != ZEB_SUCCESS) continue;
            for (int i = 0; i < count; ++i) {
                EXPECT_STREQ(fresh.list[i].name, list[i].name) << doc;
                EXPECT_STREQ(fresh.list[i].text, list[i].text) << doc;
                EXPECT_EQ(attrs(fresh.list[i]), attrs(list[i])) << doc;
                // Attributes of an earlier document must not show through. The document with v, w
                // and x fills six slots of the first entry; the later one of 3000 letters has no
                // attributes, so all ten slots must be empty again.
                for (int a = fresh.list[i].attributeCount; a < 10; ++a)
                    EXPECT_STREQ("", list[i].attributes[a]) << doc;
            }
        }
    }
    // A parse whose allocations fail leaves the reader usable.
    const std::string doc = "<A x=\"1\"><B>" + std::string(3000, 'b') + "</B><C y=\"2\">c</C></A>";
    // The reader was made before the failures begin, so they hit only what a parse itself
    // allocates.
    zebtest::forEachAllocationFailure(
        [&] {
            std::vector<XmlElement> list(4);
            int count = 4;
            return zebXmlParseInto(reader, doc.c_str(), static_cast<int>(doc.size()), list.data(),
                                   &count);
        },
        [&](long, ResultCode rc) {
            EXPECT_TRUE(rc == ZEB_SUCCESS || rc == ZEB_NO_MEMORY) << rc;
            XmlElement list[4];
            int count = 4;
            // The same reader parses the document again after each run, and must deliver all three
            // elements with text and attributes, whether the run before it failed or not.
            ASSERT_EQ(ZEB_SUCCESS, zebXmlParseInto(reader, doc.c_str(), static_cast<int>(doc.size()),
                                                   list, &count));
            ASSERT_EQ(3, count);
            EXPECT_STREQ("c", list[2].text);
            EXPECT_STREQ("2", list[2].attributes[1]);
        });
    zebFreeXmlReader(reader);
}

}  // namespace
