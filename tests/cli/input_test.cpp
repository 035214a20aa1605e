// zeb's readers of its input: template files, lock code options and dates.
#include <gtest/gtest.h>

#include <string>

#include "arguments.h"
#include "support/tempdir.h"
#include "template_file.h"

namespace {

using zebcli::templatesFromJson;

// One document holds a value of each kind: positive and negative integers, a text, a date, lock
// criteria, a list of texts and a plain zero. The second template has no attributes and shows what
// stays unset.
TEST(TemplateFile, EveryKindOfAttributeFillsItsTemplate) {
    auto loaded = templatesFromJson("Group1", R"([
      {"name": "Base", "attributes": {"LicenseType": 1, "NumOfKeys": 5, "LockMode": -2,
                                      "VendorInfo": "for ACME", "StartDate": "12/31/2027",
                                      "LocalReqLockCrit": "0x3:0x7:2", "SecretInfo": ["one", "two"],
                                      "TrialElapsedHours": 0}},
      {"name": "Extra"}
    ])");
    // The record is reached through loaded.group, so a failed load has to end the test here, with
    // the reader's error printed.
    ASSERT_TRUE(loaded.group) << loaded.error;
    const TemplateGroup &g = loaded.group->record();
    EXPECT_STREQ(g.groupName, "Group1");
    ASSERT_EQ(g.templateCount, 2);
    const LicenseAttributes &base = g.templates[0];
    EXPECT_STREQ(base.templateName, "Base");
    EXPECT_EQ(base.LicenseType, 1);
    EXPECT_EQ(base.NumOfKeys, 5);
    EXPECT_EQ(base.LockMode, -2);
    EXPECT_STREQ(base.VendorInfo, "for ACME");
    // The document writes the month first, while the record keeps day, month, year: "12/31/2027"
    // becomes 31, 12, 2027.
    EXPECT_EQ(base.StartDate[0], 31);
    EXPECT_EQ(base.StartDate[1], 12);
    EXPECT_EQ(base.StartDate[2], 2027);
    // The second mask comes back without the bits that the first one has already: 0x7 less 0x3
    // leaves 0x4.
    EXPECT_EQ(base.LocalReqLockCrit[1], 4);
    EXPECT_STREQ(base.secrets[0], "one");
    EXPECT_STREQ(base.secrets[1], "two");
    // A value of 0 still counts as given: TrialElapsedHours is 0 in the document and its flag is
    // set, while the flag of an attribute that the document leaves out stays 0.
    EXPECT_EQ(base.setFlags[ATTR_TRIAL_ELAPSED_HOURS], 1);
    EXPECT_EQ(base.setFlags[ATTR_ADDITIVE], 0);
    EXPECT_STREQ(g.templates[1].templateName, "Extra");
    // Nothing carries over from the template before it: "Extra" has none of the flags that "Base"
    // has set.
    for (int id = 0; id < ZEB_ATTRIBUTE_COUNT; ++id) EXPECT_EQ(g.templates[1].setFlags[id], 0) << id;
}

TEST(TemplateFile, AWrongDocumentSaysWhereAndWhy) {
    // Holds 41 templates, T0 to T40, one more than the reader takes. The comma goes before each
    // object but the first, so the document is valid JSON and only the count can be refused. The
    // string must outlive the cases, which keep a pointer to its characters.
    const std::string forty = [] {
        std::string doc = "[";
        for (int i = 0; i < 41; ++i) doc += std::string(i ? "," : "") + "{\"name\":\"T" + std::to_string(i) + "\"}";
        return doc + "]";
    }();
    // Each case has one thing wrong, so the expected part of the error shows which rule refused
    // it. The limits are tried just past their edge: 2147483648 and -2147483649 lie one outside
    // the 32-bit range, and eight secrets are one more than the seven allowed.
    struct Case {
        const char *document;
        std::string group;
        std::string expected;  // a part of the error
    } cases[] = {
        {"[{\"name\": \"T\"", "G", "not a JSON document"},
        {"{\"name\": \"T\"}", "G", "an array of 1 to 40"},
        {"[]", "G", "an array of 1 to 40"},
        {forty.c_str(), "G", "an array of 1 to 40"},
        {"[{\"name\": \"T\"}]", std::string(52, 'g'), "group name"},
        {"[{\"attributes\": {}}]", "G", "template 1: each template is an object with a \"name\""},
        {"[{\"name\": \"T\", \"atributes\": {}}]", "G", "unknown key \"atributes\""},
        {"[{\"name\": \"\"}]", "G", "template name"},
        {"[{\"name\": \"T\"}, {\"name\": \"U\", \"attributes\": {\"NumOfKey\": 1}}]", "G",
         "template 2 (U): no licence attribute is named \"NumOfKey\""},
        {"[{\"name\": \"T\", \"attributes\": {\"NumOfKeys\": \"5\"}}]", "G", "NumOfKeys takes an integer"},
        {"[{\"name\": \"T\", \"attributes\": {\"NumOfKeys\": 2.5}}]", "G", "NumOfKeys takes an integer"},
        {"[{\"name\": \"T\", \"attributes\": {\"NumOfKeys\": 2147483648}}]", "G", "32-bit"},
        {"[{\"name\": \"T\", \"attributes\": {\"NumOfKeys\": -2147483649}}]", "G", "32-bit"},
        {"[{\"name\": \"T\", \"attributes\": {\"VendorInfo\": 5}}]", "G", "VendorInfo takes a text"},
        {"[{\"name\": \"T\", \"attributes\": {\"StartDate\": \"2027-12-31\"}}]", "G", "ZEB_INVALID_DATE"},
        {"[{\"name\": \"T\", \"attributes\": {\"LocalReqLockCrit\": \"0x800\"}}]", "G", "ZEB_INVALID_LOCAL_LOCK_CRIT"},
        {"[{\"name\": \"T\", \"attributes\": {\"TrialElapsedHours\": -1}}]", "G", "TrialElapsedHours"},
        {"[{\"name\": \"T\", \"attributes\": {\"SecretInfo\": [\"1\",\"2\",\"3\",\"4\",\"5\",\"6\",\"7\",\"8\"]}}]",
         "G", "1 to 7 texts"},
        {"[{\"name\": \"T\", \"attributes\": {\"SecretInfo\": [\"12345678901234567\"]}}]", "G",
         "ZEB_INVALID_PARAMETER: SecretInfo"},
        {"[{\"name\": \"T\", \"attributes\": [1]}]", "G", "\"attributes\" is an object"},
    };
    for (const Case &c : cases) {
        auto loaded = templatesFromJson(c.group, c.document);
        EXPECT_FALSE(loaded.group) << c.document;
        EXPECT_NE(loaded.error.find(c.expected), std::string::npos) << c.document << "\n  gave: " << loaded.error;
    }
}

TEST(TemplateFile, AFileIsReadOrNamedInTheError) {
    ScopedTempDir dir;
    dir.writeFile("t.json", R"([{"name": "T1", "attributes": {"NumOfKeys": 2}}])");
    auto loaded = zebcli::templatesFromFile("G", dir.path() + "/t.json");
    ASSERT_TRUE(loaded.group) << loaded.error;
    EXPECT_EQ(loaded.group->record().templates[0].NumOfKeys, 2);
    // The whole message is compared, not a part of it, so the path must appear just as the caller
    // gave it.
    auto missing = zebcli::templatesFromFile("G", dir.path() + "/none.json");
    EXPECT_EQ(missing.error, dir.path() + "/none.json: cannot be read");
}

TEST(LockOption, CriteriaAndCodeOrNothing) {
    // The first colon splits the option, and both sides must be present. Hexadecimal criteria may
    // use all 32 bits, so 0x80000000 becomes INT32_MIN, but the same number in decimal,
    // 2147483648, is refused as too large for int32_t. 0x100000000 needs a 33rd bit and is refused
    // too.
    struct Case {
        const char *text;
        bool ok;
        int32_t criteria;
        const char *code;
    } cases[] = {
        {"4:0x1f", true, 4, "0x1f"},
        {"0x10:DEADBEEF", true, 0x10, "DEADBEEF"},
        {"0x80000000:1", true, INT32_MIN, "1"},
        {"1:*1ABC:x", true, 1, "*1ABC:x"},  // the code is the rest
        {"2147483648:1", false, 0, ""},
        {"0x100000000:1", false, 0, ""},
        {"4", false, 0, ""},
        {"4:", false, 0, ""},
        {":1f", false, 0, ""},
        {"-1:1f", false, 0, ""},
        {"0xg:1f", false, 0, ""},
        {"4 :1f", false, 0, ""},
    };
    for (const Case &c : cases) {
        auto code = zebcli::parseLockOption(c.text);
        ASSERT_EQ(code.has_value(), c.ok) << c.text;
        // A refused option has no value to look into, so its criteria and code in the table are
        // only fillers.
        if (!c.ok) continue;
        EXPECT_EQ(code->criteria, c.criteria) << c.text;
        EXPECT_EQ(code->code, c.code) << c.text;
    }
}

TEST(IsoDate, OnlyRealCalendarDays) {
    auto d = zebcli::parseIsoDate("2028-02-29");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->day, 29);
    EXPECT_EQ(d->month, 2);
    EXPECT_EQ(d->year, 2028);
    // 2027 is no leap year, and 2100 is none either, as it divides by 100 but not by 400. The rest
    // break the fixed form: four, two and two digits, joined by dashes, with nothing after them.
    for (const char *bad : {"2027-02-29", "2100-02-29", "2027-04-31", "2027-13-01", "2027-00-10", "2027-1-1",
                            "27-01-01", "2027/01/01", "2027-01-01x", ""})
        EXPECT_FALSE(zebcli::parseIsoDate(bad)) << bad;
    // 2000 divides by 400, so it does have a 29 February, unlike 2100 above.
    EXPECT_TRUE(zebcli::parseIsoDate("2000-02-29"));
}

}  // namespace
