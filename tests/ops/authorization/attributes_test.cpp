// The licence attribute set: Init, Set, Get, the date and lock criteria
// parsers and the element of each attribute in the request.
#include "ops/attributes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "protect/base64.h"
#include "platform/alloc.h"
#include "support/vectors.h"

namespace {

// Holds one attribute record on the heap and wraps the Set, Get and field calls, filling in the
// value structure for each. The arrow operator reaches the record's fields directly, which lets a
// test plant or inspect contents without going through Set. The get without arguments returns the
// record, the one with an identifier calls Get.
struct Attributes {
    std::unique_ptr<LicenseAttributes> record = std::make_unique<LicenseAttributes>();
    Attributes() {
        std::memset(record.get(), 0x5A, sizeof *record);  // Init must clear it all
        EXPECT_EQ(vZEBInitLicenseAttributes(record.get()), ZEB_SUCCESS);
    }
    LicenseAttributes *operator->() { return record.get(); }
    LicenseAttributes *get() { return record.get(); }

    ResultCode setInt(int32_t id, int32_t v) {
        LicenseAttributeValue value{};
        value.type = ATTR_TYPE_INTEGER;
        value.value.intValue = v;
        return vZEBSetLicenseAttribute(record.get(), &id, &value);
    }
    // The value starts zeroed, so a text shorter than the buffer is terminated. A text of 512
    // characters fills it completely and leaves no terminator, which some tests rely on.
    ResultCode setText(int32_t id, const std::string &text, int32_t index = 0) {
        LicenseAttributeValue value{};
        value.type = ATTR_TYPE_STRING;
        value.index = index;
        std::memcpy(value.value.stringValue, text.data(),
                    std::min(text.size(), sizeof value.value.stringValue));
        return vZEBSetLicenseAttribute(record.get(), &id, &value);
    }
    // Get, as (result, type, int or text).
    ResultCode get(int32_t id, LicenseAttributeValue &value, int32_t index = 0) {
        // The filler shows which members Get really writes. The index is set after it because the
        // fill would overwrite it.
        std::memset(&value, 0x77, sizeof value);
        value.index = index;
        return vZEBGetLicenseAttribute(record.get(), &id, &value);
    }
    // The length is bounded by the buffer, so an unterminated result cannot make the helper read
    // past it. A failed Get is recorded, but the helper still returns what the buffer holds.
    std::string text(int32_t id, int32_t index = 0) {
        LicenseAttributeValue value;
        EXPECT_EQ(get(id, value, index), ZEB_SUCCESS);
        EXPECT_EQ(value.type, ATTR_TYPE_STRING);
        return std::string(value.value.stringValue,
                           strnlen(value.value.stringValue, sizeof value.value.stringValue));
    }
    // The element and its text as wZEBFormTemplateField gives them.
    std::pair<std::string, std::string> field(int32_t id) {
        char name[ZEB_FIELD_NAME_SIZE];
        char text[ZEB_FIELD_TEXT_SIZE];
        EXPECT_EQ(wZEBFormTemplateField(record.get(), id, name, text), ZEB_SUCCESS);
        return {name, text};
    }
};

// Indexed by attribute identifier, so the order is part of the check: Additive is 0 and
// PlainVendorInfo is 40. Inserting a name in the middle shifts all those after it.
const char *const kElementNames[ZEB_ATTRIBUTE_COUNT] = {
    "Additive", "LockMode", "HoldingCrit", "SharingCrit", "ClockTamperFlag", "NumOfSrv",
    "NumOfNLClients", "NumOfKeys", "SoftLimit", "NumOfSubnet", "ShareLimit", "KeyLifeUnits",
    "KeyLifetime", "KeyHoldUnit", "KeyHoldTime", "SecretInfo", "VendorInfo", "LicenseType",
    "TrialDaysCount", "NumericType", "IsRedundant", "MajorityRule", "IsCommuter",
    "MaxCheckoutDays", "LogEncryptLevel", "CapacityFlag", "CapacityUnits", "Capacity",
    "GraceFlag", "GraceDays", "GraceHours", "ODFlag", "ODHours", "ODUsers", "ODUsersIsPercent",
    "LocalReqFlag", "LocalReqLockCrit", "StartDate", "EndDate", "TrialElapsedHours",
    "PlainVendorInfo"};

// Six attributes are texts, secrets, dates or criteria and every other one is an int. A new
// attribute that is not an int must be listed here, or the int test will try to store a number in
// it.
bool isIntAttribute(int32_t id) {
    return id != ATTR_SECRET_INFO && id != ATTR_VENDOR_INFO && id != ATTR_PLAIN_VENDOR_INFO &&
           id != ATTR_LOCAL_REQ_LOCK_CRIT && id != ATTR_START_DATE && id != ATTR_END_DATE;
}

// Where each int attribute lives in the record.
int32_t *intField(LicenseAttributes *a, int32_t id) {
    // Same order as the element names. The null entries are the six attributes that isIntAttribute
    // rejects, so callers must ask it before they dereference the result.
    int32_t *const fields[ZEB_ATTRIBUTE_COUNT] = {
        &a->Additive, &a->LockMode, &a->HoldingCrit, &a->SharingCrit, &a->ClockTamperFlag,
        &a->NumOfSrv, &a->NumOfNLClients, &a->NumOfKeys, &a->SoftLimit, &a->NumOfSubnet,
        &a->ShareLimit, &a->KeyLifeUnits, &a->KeyLifetime, &a->KeyHoldUnit, &a->KeyHoldTime,
        nullptr, nullptr, &a->LicenseType, &a->TrialDaysCount, &a->NumericType,
        &a->IsRedundant, &a->MajorityRule, &a->IsCommuter, &a->MaxCheckoutDays,
        &a->LogEncryptLevel, &a->CapacityFlag, &a->CapacityUnits, &a->Capacity, &a->GraceFlag,
        &a->GraceDays, &a->GraceHours, &a->ODFlag, &a->ODHours, &a->ODUsers,
        &a->ODUsersIsPercent, &a->LocalReqFlag, nullptr, nullptr, nullptr,
        &a->TrialElapsedHours, nullptr};
    return fields[id];
}

TEST(LicenseAttributes, InitClearsEverythingAndDefaultsRead) {
    Attributes a;
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(a.get());
    // Comparing raw bytes covers every member and the padding, so a member added later is checked
    // without a change here.
    for (size_t i = 0; i < sizeof(LicenseAttributes); ++i) ASSERT_EQ(bytes[i], 0) << i;

    LicenseAttributeValue value;
    ASSERT_EQ(a.get(ATTR_NUM_OF_KEYS, value), ZEB_SUCCESS);
    EXPECT_EQ(value.type, ATTR_TYPE_INTEGER);
    EXPECT_EQ(value.value.intValue, 0);
    // Attributes that were never set can still be read. Get succeeds and renders the zeros instead
    // of reporting that something is missing.
    EXPECT_EQ(a.text(ATTR_START_DATE), "0/0/0");
    EXPECT_EQ(a.text(ATTR_END_DATE), "0/0/0");
    EXPECT_EQ(a.text(ATTR_LOCAL_REQ_LOCK_CRIT), "0x0:0x0:0");
    EXPECT_EQ(a.text(ATTR_VENDOR_INFO), "");
    EXPECT_EQ(a.text(ATTR_PLAIN_VENDOR_INFO), "");
    EXPECT_EQ(a.text(ATTR_SECRET_INFO, 6), "");

    EXPECT_EQ(vZEBInitLicenseAttributes(nullptr), ZEB_INVALID_PARAMETER);
}

// Every int attribute: its element name, where it is stored, that any int
// is taken and read back, and that it travels as signed decimal.
TEST(LicenseAttributes, EveryIntAttributeStoresReadsAndRenders) {
    for (int32_t id = 0; id < ZEB_ATTRIBUTE_COUNT; ++id) {
        SCOPED_TRACE(kElementNames[id]);
        EXPECT_STREQ(wZEBTemplateFieldName(id), kElementNames[id]);
        // The element name is checked for all identifiers, and storing only for the ints.
        if (!isIntAttribute(id)) continue;
        Attributes a;
        // The identifier is part of the value, so a number that lands in another attribute's field
        // is noticed: identifier 7 stores -1007. Negative values show that no range is applied,
        // except for the elapsed hours, which refuse them and get 1039.
        const int32_t v = id == ATTR_TRIAL_ELAPSED_HOURS ? 1000 + id : -1000 - id;
        ASSERT_EQ(a.setInt(id, v), ZEB_SUCCESS);
        EXPECT_EQ(a->setFlags[id], 1);
        // Looks into the record itself, because a Set and a Get that agreed on the same wrong
        // field would pass the round trip below.
        EXPECT_EQ(*intField(a.get(), id), v);
        LicenseAttributeValue value;
        ASSERT_EQ(a.get(id, value), ZEB_SUCCESS);
        EXPECT_EQ(value.type, ATTR_TYPE_INTEGER);
        EXPECT_EQ(value.value.intValue, v);
        auto [name, text] = a.field(id);
        EXPECT_EQ(name, kElementNames[id]);
        EXPECT_EQ(text, std::to_string(v));
        // Storing one attribute must raise its own flag and no other.
        for (int32_t other = 0; other < ZEB_ATTRIBUTE_COUNT; ++other)
            if (other != id) {
                EXPECT_EQ(a->setFlags[other], 0);
            }
    }
    Attributes a;
    EXPECT_EQ(a.setInt(ATTR_CAPACITY, INT32_MIN), ZEB_SUCCESS);
    EXPECT_EQ(a.field(ATTR_CAPACITY).second, "-2147483648");
}

TEST(LicenseAttributes, WrongTypeRaisesTheFlagAndStoresNothing) {
    Attributes a;
    // Planted directly, so the flag is still 0 and the 9 shows later that the refused call did not
    // touch the number.
    a->NumOfKeys = 9;
    EXPECT_EQ(a.setText(ATTR_NUM_OF_KEYS, "5"), ZEB_WRONG_DATA_TYPE);
    // A raised flag therefore means that Set was called for this attribute, not that a value was
    // stored.
    EXPECT_EQ(a->setFlags[ATTR_NUM_OF_KEYS], 1);
    EXPECT_EQ(a->NumOfKeys, 9);

    const int32_t textIds[] = {ATTR_SECRET_INFO, ATTR_VENDOR_INFO, ATTR_PLAIN_VENDOR_INFO,
                               ATTR_LOCAL_REQ_LOCK_CRIT, ATTR_START_DATE, ATTR_END_DATE};
    for (int32_t id : textIds) {
        SCOPED_TRACE(id);
        EXPECT_EQ(a.setInt(id, 3), ZEB_WRONG_DATA_TYPE);
        EXPECT_EQ(a->setFlags[id], 1);
    }
    EXPECT_EQ(a.text(ATTR_START_DATE), "0/0/0");
    EXPECT_EQ(a.text(ATTR_LOCAL_REQ_LOCK_CRIT), "0x0:0x0:0");
    EXPECT_EQ(a.text(ATTR_SECRET_INFO), "");
}

TEST(LicenseAttributes, IdentifiersOutsideTheTableAndNullPointers) {
    Attributes a;
    LicenseAttributeValue value{};
    for (int32_t id : {-1, 41, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(vZEBSetLicenseAttribute(a.get(), &id, &value), ZEB_INVALID_PARAMETER);
        // Set to string first so that the integer type written by Get can be told from what was
        // there before.
        value.type = ATTR_TYPE_STRING;
        EXPECT_EQ(vZEBGetLicenseAttribute(a.get(), &id, &value), ZEB_INVALID_TEMPLATE_FIELD);
        EXPECT_EQ(value.type, ATTR_TYPE_INTEGER);  // set before the identifier is tested
        // The marks in both buffers show that a refused identifier leaves the caller's output
        // alone.
        char name[ZEB_FIELD_NAME_SIZE] = "x";
        char text[ZEB_FIELD_TEXT_SIZE] = "y";
        EXPECT_EQ(wZEBFormTemplateField(a.get(), id, name, text), ZEB_INVALID_PARAMETER);
        EXPECT_STREQ(name, "x");
        EXPECT_STREQ(text, "y");
    }
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(a.get());
    // None of the refused identifiers may have written anywhere in the record, the flags included,
    // since they would index outside that array.
    for (size_t i = 0; i < sizeof(LicenseAttributes); ++i) ASSERT_EQ(bytes[i], 0) << i;

    int32_t id = ATTR_NUM_OF_KEYS;
    EXPECT_EQ(vZEBSetLicenseAttribute(nullptr, &id, &value), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(vZEBSetLicenseAttribute(a.get(), nullptr, &value), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(vZEBSetLicenseAttribute(a.get(), &id, nullptr), ZEB_INVALID_PARAMETER);
    // A null argument is refused before the flag is raised, unlike a wrong type, which raises it.
    EXPECT_EQ(a->setFlags[ATTR_NUM_OF_KEYS], 0);
    EXPECT_EQ(vZEBGetLicenseAttribute(nullptr, &id, &value), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(vZEBGetLicenseAttribute(a.get(), nullptr, &value), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(vZEBGetLicenseAttribute(a.get(), &id, nullptr), ZEB_INVALID_PARAMETER);
    char name[ZEB_FIELD_NAME_SIZE], text[ZEB_FIELD_TEXT_SIZE];
    EXPECT_EQ(wZEBFormTemplateField(nullptr, id, name, text), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBFormTemplateField(a.get(), id, nullptr, text), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(wZEBFormTemplateField(a.get(), id, name, nullptr), ZEB_INVALID_PARAMETER);
}

TEST(LicenseAttributes, TrialElapsedHoursRefusesNegativeBeforeTheType) {
    Attributes a;
    EXPECT_EQ(a.setInt(ATTR_TRIAL_ELAPSED_HOURS, 0), ZEB_SUCCESS);
    EXPECT_EQ(a.setInt(ATTR_TRIAL_ELAPSED_HOURS, 12), ZEB_SUCCESS);
    EXPECT_EQ(a.setInt(ATTR_TRIAL_ELAPSED_HOURS, -1), ZEB_INVALID_PARAMETER);
    // The refused -1 leaves the earlier 12 in place.
    EXPECT_EQ(a->TrialElapsedHours, 12);
    // A negative int under a string tag: the sign is looked at first.
    LicenseAttributeValue value{};
    value.type = ATTR_TYPE_STRING;
    value.value.intValue = -5;
    int32_t id = ATTR_TRIAL_ELAPSED_HOURS;
    EXPECT_EQ(vZEBSetLicenseAttribute(a.get(), &id, &value), ZEB_INVALID_PARAMETER);
    // With a sign that passes, the same string tag now gets as far as the type test and gives the
    // other error.
    value.value.intValue = 5;
    EXPECT_EQ(vZEBSetLicenseAttribute(a.get(), &id, &value), ZEB_WRONG_DATA_TYPE);
    EXPECT_EQ(a->TrialElapsedHours, 12);
    EXPECT_EQ(a->setFlags[ATTR_TRIAL_ELAPSED_HOURS], 1);
}

TEST(LicenseAttributes, VendorTextsUpTo511Characters) {
    for (int32_t id : {ATTR_VENDOR_INFO, ATTR_PLAIN_VENDOR_INFO}) {
        SCOPED_TRACE(id);
        Attributes a;
        // The longest text that fits: 511 characters and the terminator fill the 512 bytes of the
        // field.
        const std::string longest(511, 'v');
        ASSERT_EQ(a.setText(id, longest), ZEB_SUCCESS);
        EXPECT_EQ(a.text(id), longest);
        EXPECT_EQ(a.field(id).second, longest);
        // A shorter text clears the rest of the field.
        ASSERT_EQ(a.setText(id, "acme"), ZEB_SUCCESS);
        const char *field = id == ATTR_VENDOR_INFO ? a->VendorInfo : a->PlainVendorInfo;
        // Checked in the record from index 4, the length of "acme", because text() stops at the
        // first terminator and would not see leftovers of the longer text.
        for (size_t i = 4; i < 512; ++i) ASSERT_EQ(field[i], '\0') << i;
        // 512 characters: no terminator within the value, refused.
        EXPECT_EQ(a.setText(id, std::string(512, 'w')), ZEB_INVALID_PARAMETER);
        EXPECT_EQ(a.text(id), "acme");
    }
}

TEST(LicenseAttributes, VendorTextWrittenDirectlyWithoutTerminatorIsReadWithinItsField) {
    Attributes a;
    // Fills all 512 bytes and leaves no terminator. Readers must stop by size and give 511
    // characters, keeping the last byte for their own terminator.
    std::memset(a->VendorInfo, 'q', sizeof a->VendorInfo);
    EXPECT_EQ(a.text(ATTR_VENDOR_INFO), std::string(511, 'q'));
    EXPECT_EQ(a.field(ATTR_VENDOR_INFO).second, std::string(511, 'q'));
}

TEST(LicenseAttributes, SecretSlots) {
    Attributes a;
    EXPECT_EQ(a.setText(ATTR_SECRET_INFO, "s0", 0), ZEB_SUCCESS);
    EXPECT_EQ(a.setText(ATTR_SECRET_INFO, "s1", 1), ZEB_SUCCESS);
    EXPECT_EQ(a.setText(ATTR_SECRET_INFO, "s2", 2), ZEB_SUCCESS);
    // Each secret is encoded separately and the slots appear in index order.
    EXPECT_EQ(a.field(ATTR_SECRET_INFO).second,
              "<Secrets><Secret>" + base64("s0") + "</Secret><Secret>" + base64("s1") +
                  "</Secret><Secret>" + base64("s2") + "</Secret></Secrets>");
    // Writing slot 0 again ends the list after it.
    EXPECT_EQ(a.setText(ATTR_SECRET_INFO, "again", 0), ZEB_SUCCESS);
    EXPECT_EQ(a.text(ATTR_SECRET_INFO, 0), "again");
    // Slot 1 held "s1" before, so this shows that rewriting slot 0 changes more than slot 0.
    // Callers have to write the slots in ascending order to keep them all.
    EXPECT_EQ(a.text(ATTR_SECRET_INFO, 1), "");
    EXPECT_EQ(a.field(ATTR_SECRET_INFO),
              std::make_pair(std::string("SecretInfo"),
                             "<Secrets><Secret>" + base64("again") + "</Secret></Secrets>"));

    // Slot 6 is the last one and 16 characters the longest secret. It can be filled while earlier
    // slots are empty.
    EXPECT_EQ(a.setText(ATTR_SECRET_INFO, std::string(16, 'k'), 6), ZEB_SUCCESS);
    EXPECT_EQ(a.text(ATTR_SECRET_INFO, 6), std::string(16, 'k'));
    EXPECT_EQ(a.setText(ATTR_SECRET_INFO, std::string(17, 'k'), 5), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(a.setText(ATTR_SECRET_INFO, "x", 7), ZEB_INVALID_INDEX);
    EXPECT_EQ(a.setText(ATTR_SECRET_INFO, "x", -1), ZEB_INVALID_INDEX);
    EXPECT_EQ(a.text(ATTR_SECRET_INFO, 5), "");

    // The checks in their order: type, then index, then length.
    struct OrderCase {
        // Each row breaks the check it expects and the ones after it. The first row is wrong in
        // type, index and length and must report the type, while the last is wrong in length
        // alone.
        uint32_t type;
        int32_t index;
        size_t length;
        ResultCode rc;
    } order[] = {
        {ATTR_TYPE_INTEGER, 7, 17, ZEB_WRONG_DATA_TYPE},
        {ATTR_TYPE_STRING, 7, 17, ZEB_INVALID_INDEX},
        {ATTR_TYPE_STRING, -1, 17, ZEB_INVALID_INDEX},
        {ATTR_TYPE_STRING, 6, 17, ZEB_INVALID_PARAMETER},
    };
    for (const OrderCase &c : order) {
        SCOPED_TRACE(c.index);
        LicenseAttributeValue v{};
        v.type = c.type;
        v.index = c.index;
        std::memset(v.value.stringValue, 's', c.length);
        int32_t id = ATTR_SECRET_INFO;
        EXPECT_EQ(vZEBSetLicenseAttribute(a.get(), &id, &v), c.rc);
    }
    // The last row aimed at slot 6, so its old secret must have survived the refusal.
    EXPECT_EQ(a.text(ATTR_SECRET_INFO, 6), std::string(16, 'k'));

    LicenseAttributeValue value;
    EXPECT_EQ(a.get(ATTR_SECRET_INFO, value, 7), ZEB_INVALID_INDEX);
    // The type is written before the index is tested, so it is valid even though the call fails.
    EXPECT_EQ(value.type, ATTR_TYPE_STRING);
    EXPECT_EQ(a.get(ATTR_SECRET_INFO, value, -1), ZEB_INVALID_INDEX);
}

TEST(LicenseAttributes, SecretsFragment) {
    Attributes a;
    // No secret set: an empty list.
    EXPECT_EQ(a.field(ATTR_SECRET_INFO).second, "<Secrets></Secrets>");
    // All seven slots full, each 16 characters; the list stops after the
    // seventh, even when the slots are not terminated.
    std::string expected = "<Secrets>";
    for (int slot = 0; slot < 7; ++slot) {
        std::string s(16, static_cast<char>('a' + slot));
        std::memcpy(a->secrets[slot], s.data(), 16);
        // Puts a character where the terminator would be. Readers must stop after 16 characters by
        // count, or the Z would show up in the list and in the text.
        a->secrets[slot][16] = 'Z';
        expected += "<Secret>" + base64(s) + "</Secret>";
    }
    expected += "</Secrets>";
    EXPECT_EQ(a.field(ATTR_SECRET_INFO).second, expected);
    // Slot 3 was filled with 'a' + 3, which is 'd'.
    EXPECT_EQ(a.text(ATTR_SECRET_INFO, 3), std::string(16, 'd'));
}

TEST(LicenseAttributes, FieldTextsOfDatesAndLockCriteria) {
    Attributes a;
    // The record keeps day, month, year, while the text puts the month first: 5, 1, 2007 becomes
    // "1/5/2007".
    a->EndDate[0] = 5;
    a->EndDate[1] = 1;
    a->EndDate[2] = 2007;
    // The first two numbers are masks and are printed as unsigned hexadecimal, so -1 becomes
    // 0xffffffff. The third is a signed decimal and stays -3.
    a->LocalReqLockCrit[0] = -1;
    a->LocalReqLockCrit[1] = 0x7ff;
    a->LocalReqLockCrit[2] = -3;
    EXPECT_EQ(a.field(ATTR_END_DATE), std::make_pair(std::string("EndDate"), std::string("1/5/2007")));
    EXPECT_EQ(a.field(ATTR_LOCAL_REQ_LOCK_CRIT).second, "0xffffffff:0x7ff:-3");
    EXPECT_EQ(a.text(ATTR_LOCAL_REQ_LOCK_CRIT), "0xffffffff:0x7ff:-3");
}

// ---- dates ----------------------------------------------------------------

struct DateCase {
    const char *text;
    ResultCode rc;
    int32_t month, day, year;  // stored after the call (from 0/0/0)
};

TEST(LicenseAttributes, StartAndEndDates) {
    // Parts are handled from left to right and the first bad one ends the work, so earlier parts
    // stay stored. A part of the wrong shape, such as "001", "+1" or the year "07", is not stored
    // at all, while one that is only out of range, such as month 13, is stored and then refused.
    const DateCase cases[] = {
        {"12/31/2007", ZEB_SUCCESS, 12, 31, 2007},
        {"01/05/2007", ZEB_SUCCESS, 1, 5, 2007},
        {"1\\5\\2007", ZEB_SUCCESS, 1, 5, 2007},
        {"2/31/2007", ZEB_SUCCESS, 2, 31, 2007},     // day and month not compared
        {"/1//5/2007/", ZEB_SUCCESS, 1, 5, 2007},  // runs and outer separators
        {"1/\\5\\/2007", ZEB_SUCCESS, 1, 5, 2007},
        {"9/9/0001", ZEB_SUCCESS, 9, 9, 1},
        {"13/1/2007", ZEB_INVALID_DATE, 13, 0, 0},   // stored before the range test
        {"0/1/2007", ZEB_INVALID_DATE, 0, 0, 0},
        {"1/32/2007", ZEB_INVALID_DATE, 1, 32, 0},
        {"1/0/2007", ZEB_INVALID_DATE, 1, 0, 0},
        {"1/1/07", ZEB_INVALID_DATE, 1, 1, 0},
        {"1/1/20071", ZEB_INVALID_DATE, 1, 1, 0},
        {"1/1/0000", ZEB_INVALID_DATE, 1, 1, 0},
        {"1/1/2007/x", ZEB_INVALID_DATE, 1, 1, 2007},
        {"1/1/2007/1", ZEB_INVALID_DATE, 1, 1, 2007},
        {"1/1", ZEB_INVALID_DATE, 1, 1, 0},
        {"", ZEB_INVALID_DATE, 0, 0, 0},
        {"///", ZEB_INVALID_DATE, 0, 0, 0},
        {"001/1/2007", ZEB_INVALID_DATE, 0, 0, 0},
        {"1/+1/2007", ZEB_INVALID_DATE, 1, 0, 0},
        {"1-1-2007", ZEB_INVALID_DATE, 0, 0, 0},
        {"1/ 1/2007", ZEB_INVALID_DATE, 1, 0, 0},
        {"1/1/2007////", ZEB_SUCCESS, 1, 1, 2007},  // 12 characters
        {"1/1/2007/////", ZEB_INVALID_DATE, 0, 0, 0},  // 13 characters, whatever they hold
    };
    for (int32_t id : {ATTR_START_DATE, ATTR_END_DATE}) {
        for (const DateCase &c : cases) {
            SCOPED_TRACE(std::string(c.text) + (id == ATTR_START_DATE ? " start" : " end"));
            // A fresh record for each case, so a part that was not stored reads as 0 and not as
            // the value of the case before.
            Attributes a;
            EXPECT_EQ(a.setText(id, c.text), c.rc);
            EXPECT_EQ(a->setFlags[id], 1);
            const int32_t *date = id == ATTR_START_DATE ? a->StartDate : a->EndDate;
            EXPECT_EQ(date[0], c.day);
            EXPECT_EQ(date[1], c.month);
            EXPECT_EQ(date[2], c.year);
            const int32_t *other = id == ATTR_START_DATE ? a->EndDate : a->StartDate;
            // The OR is 0 only if all three numbers are, so this shows that the other date was
            // left alone.
            EXPECT_EQ(other[0] | other[1] | other[2], 0);
        }
    }
    Attributes a;
    ASSERT_EQ(a.setText(ATTR_START_DATE, "01/05/2007"), ZEB_SUCCESS);
    // Only numbers are kept, so the leading zeros of the input are gone when it is read back.
    EXPECT_EQ(a.text(ATTR_START_DATE), "1/5/2007");
    EXPECT_EQ(a.setText(ATTR_START_DATE, "13/1/2007"), ZEB_INVALID_DATE);
    // Only the month was replaced before the refusal, and day and year are left from the earlier
    // date. A failed Set can thus leave a mixture of two dates in the record.
    EXPECT_EQ(a.text(ATTR_START_DATE), "13/5/2007");
    // The year too is stored before its range is tested.
    EXPECT_EQ(a.setText(ATTR_START_DATE, "2/3/0000"), ZEB_INVALID_DATE);
    EXPECT_EQ(a.text(ATTR_START_DATE), "2/3/0");
}

TEST(LicenseAttributes, DateAndLockCriteriaTextsMustEndWithinTheValue) {
    for (int32_t id : {ATTR_START_DATE, ATTR_END_DATE, ATTR_LOCAL_REQ_LOCK_CRIT}) {
        SCOPED_TRACE(id);
        Attributes a;
        LicenseAttributeValue value{};
        value.type = ATTR_TYPE_STRING;
        // Fills the whole value without a terminator. The error is the one for a bad parameter,
        // not that of the date or criteria parser, so the text is refused before it is parsed.
        std::memset(value.value.stringValue, '1', sizeof value.value.stringValue);
        EXPECT_EQ(vZEBSetLicenseAttribute(a.get(), &id, &value), ZEB_INVALID_PARAMETER);
        EXPECT_EQ(a->setFlags[id], 1);
        // These are the numbers a parse would store first, the month of each date and the first
        // mask, so zeros here mean that no parsing began.
        EXPECT_EQ(a->StartDate[1] | a->EndDate[1] | a->LocalReqLockCrit[0], 0);
    }
}

TEST(LicenseAttributes, ParseDateDirectly) {
    // The parser takes month, day, year, whereas the record keeps day first. Starting from -1
    // shows that all three are written.
    int32_t month = -1, day = -1, year = -1;
    char text[] = "3/4/2030";
    EXPECT_EQ(wZEBParseDate(text, &month, &day, &year), ZEB_SUCCESS);
    EXPECT_EQ(month, 3);
    EXPECT_EQ(day, 4);
    EXPECT_EQ(year, 2030);
    EXPECT_EQ(wZEBParseDate(nullptr, &month, &day, &year), ZEB_INVALID_PARAMETER);
    // A fresh writable copy, so the test does not depend on the first call leaving its text
    // intact.
    char other[] = "3/4/2030";
    EXPECT_EQ(wZEBParseDate(other, nullptr, &day, &year), ZEB_INVALID_PARAMETER);
}

// ---- local request lock criteria -----------------------------------------

struct LockCritCase {
    // The three numbers are compared after failures as well, because parts before the bad one, and
    // a mask that is out of range, remain stored.
    const char *text;
    ResultCode rc;
    int32_t first, second, count;  // stored after the call (from 7, 7, 7)
};

TEST(LicenseAttributes, LocalRequestLockCriteria) {
    // Up to three parts are separated by colons, each decimal or hexadecimal with 0x. The two
    // masks may go up to 0x7ff, which is 2047, and the second loses the bits of the first: 7
    // without 3 leaves 4. The count has no such limit and accepts even a saturated number. Parts
    // that are absent or not a number keep their old value, seen here as 7.
    const LockCritCase cases[] = {
        {"0x3:0x7:2", ZEB_SUCCESS, 3, 4, 2},          // the second loses the first's bits
        {"3:7:2", ZEB_SUCCESS, 3, 4, 2},
        {"0X1F:0xa0:-0", ZEB_INVALID_LOCAL_LOCK_CRIT, 0x1f, 0xa0, 7},
        {"0X1F:0xA0:10", ZEB_SUCCESS, 0x1f, 0xa0, 10},
        {"0x7ff", ZEB_SUCCESS, 0x7ff, 7, 7},
        {"2047:2047", ZEB_SUCCESS, 2047, 0, 7},
        {"2048", ZEB_INVALID_LOCAL_LOCK_CRIT, 2048, 7, 7},  // stored, then refused
        {"0x800", ZEB_INVALID_LOCAL_LOCK_CRIT, 0x800, 7, 7},
        {"1:0x1801", ZEB_INVALID_LOCAL_LOCK_CRIT, 1, 0x1800, 7},
        {"1:0x801:5", ZEB_INVALID_LOCAL_LOCK_CRIT, 1, 0x800, 7},
        // Masks with the top bit set are far out of range, not negative.
        {"0xffffffff", ZEB_INVALID_LOCAL_LOCK_CRIT, -1, 7, 7},
        {"0x80000000:1:2", ZEB_INVALID_LOCAL_LOCK_CRIT, INT32_MIN, 7, 7},
        {"0x80000001", ZEB_INVALID_LOCAL_LOCK_CRIT, INT32_MIN + 1, 7, 7},
        {"1:0xffffffff:2", ZEB_INVALID_LOCAL_LOCK_CRIT, 1, -2, 7},
        {"0x7ff:0xfffff800:2", ZEB_INVALID_LOCAL_LOCK_CRIT, 0x7ff, static_cast<int32_t>(0xfffff800u), 7},
        {"0:0x7ff:1", ZEB_SUCCESS, 0, 0x7ff, 1},
        {"2147483648", ZEB_INVALID_LOCAL_LOCK_CRIT, INT32_MAX, 7, 7},  // decimal saturates
        {"12", ZEB_SUCCESS, 12, 7, 7},
        {"12:", ZEB_SUCCESS, 12, 7, 7},
        {"::12::5::", ZEB_SUCCESS, 12, 5 & ~12, 7},
        {"", ZEB_SUCCESS, 7, 7, 7},
        {":::", ZEB_SUCCESS, 7, 7, 7},
        {"1:2:3:junk:0xZZ", ZEB_SUCCESS, 1, 2, 3},  // tokens after the third ignored
        {"1:2:99999999999", ZEB_SUCCESS, 1, 2, INT32_MAX},
        {"0xG1", ZEB_INVALID_LOCAL_LOCK_CRIT, 7, 7, 7},
        {"-1", ZEB_INVALID_LOCAL_LOCK_CRIT, 7, 7, 7},
        {"0x", ZEB_INVALID_LOCAL_LOCK_CRIT, 7, 7, 7},
        {"0x0x12", ZEB_INVALID_LOCAL_LOCK_CRIT, 7, 7, 7},
        {"x12", ZEB_INVALID_LOCAL_LOCK_CRIT, 7, 7, 7},
        {" 1", ZEB_INVALID_LOCAL_LOCK_CRIT, 7, 7, 7},
        {"1:zz", ZEB_INVALID_LOCAL_LOCK_CRIT, 1, 7, 7},
        {"1:2:+3", ZEB_INVALID_LOCAL_LOCK_CRIT, 1, 2, 7},
    };
    for (const LockCritCase &c : cases) {
        SCOPED_TRACE(c.text);
        Attributes a;
        // Planted directly in the record, so the flag is still 0 and the check below shows that
        // Set raised it, for refused texts too.
        a->LocalReqLockCrit[0] = a->LocalReqLockCrit[1] = a->LocalReqLockCrit[2] = 7;
        EXPECT_EQ(a.setText(ATTR_LOCAL_REQ_LOCK_CRIT, c.text), c.rc);
        EXPECT_EQ(a->setFlags[ATTR_LOCAL_REQ_LOCK_CRIT], 1);
        EXPECT_EQ(a->LocalReqLockCrit[0], c.first);
        EXPECT_EQ(a->LocalReqLockCrit[1], c.second);
        EXPECT_EQ(a->LocalReqLockCrit[2], c.count);
    }
    Attributes a;
    ASSERT_EQ(a.setText(ATTR_LOCAL_REQ_LOCK_CRIT, "0x3:0x7:2"), ZEB_SUCCESS);
    // The text read back is not the text that was set, because the second mask was reduced before
    // it was stored.
    EXPECT_EQ(a.text(ATTR_LOCAL_REQ_LOCK_CRIT), "0x3:0x4:2");
    ASSERT_EQ(a.setText(ATTR_LOCAL_REQ_LOCK_CRIT, "0xAB"), ZEB_SUCCESS);
    // A text with one part replaces the first mask only. The second mask and the count are left
    // from the call before, and the hexadecimal digits come back in lower case.
    EXPECT_EQ(a.text(ATTR_LOCAL_REQ_LOCK_CRIT), "0xab:0x4:2");
}

}  // namespace
