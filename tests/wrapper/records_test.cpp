// The wrapper's templates, groups, lock codes and results, which need no
// server.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "dwipapi32w.hpp"

namespace {

TEST(WrapperCodes, EveryLibraryCodeHasItsOwnNameAndServerCodesAreNamedSo) {
    std::set<std::string> names;
    // Walks the codes by number, so a gap in the range would show up as a name without the ZEB_
    // prefix.
    for (ResultCode code = ZEB_INVALID_HANDLE; code <= ZEB_VERSION_MISMATCH; ++code) {
        std::string name = zeb::codeName(code);
        EXPECT_EQ(name.rfind("ZEB_", 0), 0u) << code;
        names.insert(name);
    }
    // The set drops duplicates, so two codes that share a name leave fewer than 35 entries.
    EXPECT_EQ(names.size(), 35u);
    EXPECT_STREQ(zeb::codeName(ZEB_SUCCESS), "ZEB_SUCCESS");
    EXPECT_STREQ(zeb::codeName(ZEB_SERVER_TIMEOUT), "ZEB_SERVER_TIMEOUT");
    // 10000 and 10036 are numbers near the library's codes that must not get a name of theirs, and
    // the INT32 limits check that a lookup copes with extreme input.
    for (ResultCode code : {-1, 5, 10000, 10036, 1203, 20001, INT32_MAX, INT32_MIN})
        EXPECT_STREQ(zeb::codeName(code), "server error") << code;
}

TEST(WrapperCodes, OnlyResourceAndNetworkFailuresAreRetryable) {
    const std::set<ResultCode> retryable = {ZEB_NO_MEMORY,       ZEB_RESOURCE_BUSY,   ZEB_SOCKET_ERROR,
                                            ZEB_NO_SERVER,       ZEB_SEND_ERROR,      ZEB_READ_SIZE_ERROR,
                                            ZEB_SELECT_ERROR,    ZEB_STREAM_SEND_ERROR, ZEB_SERVER_TIMEOUT};
    // Runs from success to one past the last code and compares both ways: a code missing from the
    // set must give false, not merely the listed ones true.
    for (ResultCode code = ZEB_SUCCESS; code <= ZEB_VERSION_MISMATCH + 1; ++code)
        EXPECT_EQ(zeb::isRetryable(code), retryable.count(code) == 1) << code;
    EXPECT_FALSE(zeb::isRetryable(1203));
}

TEST(WrapperResult, ValueThrowsOnlyWhenAskedAndCarriesTheFailure) {
    zeb::Result<int> good(7);
    EXPECT_TRUE(good.ok());
    EXPECT_EQ(good.value(), 7);
    // A good result still has an error() to read, with the code ZEB_SUCCESS. Other tests rely on
    // this when they compare error().code() without first asking whether the call succeeded.
    EXPECT_EQ(good.error().code(), ZEB_SUCCESS);

    zeb::Result<int> bad(zeb::Failure(ZEB_SERVER_TIMEOUT, "slow"));
    EXPECT_FALSE(bad);
    // The arrow gives null on a failure where value() throws, so a caller has to test the result
    // before using the arrow.
    EXPECT_EQ(bad.operator->(), nullptr);
    EXPECT_TRUE(bad.error().retryable());
    try {
        (void)bad.value();
        FAIL() << "value() of a failure must throw";
    } catch (const zeb::Error &e) {
        EXPECT_EQ(e.failure().code(), ZEB_SERVER_TIMEOUT);
        // The text is put together from the number, the code's name and the failure's own message.
        EXPECT_STREQ(e.what(), "10033 ZEB_SERVER_TIMEOUT: slow");
    }
    zeb::Result<void> none{zeb::Failure(ZEB_INVALID_PARAMETER)};
    // A void result has nothing to return, so its value() serves only to turn a failure into an
    // exception.
    EXPECT_THROW(none.value(), zeb::Error);
    EXPECT_NO_THROW(zeb::Result<void>().value());

    // A text longer than the library's 512 characters is cut, not overrun.
    zeb::Failure longText(ZEB_FAILED, std::string(2000, 'x'));
    EXPECT_EQ(longText.message().size(), 512u);
}

TEST(WrapperAttributes, TheTableHoldsEveryIdentifierInOrderByItsElementName) {
    // Identifiers run from 0 without gaps, so each number below the count must find an entry.
    for (int32_t id = 0; id < ZEB_ATTRIBUTE_COUNT; ++id) {
        const zeb::AttributeInfo *info = zeb::findAttribute(id);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->id, id);
        // Compares addresses, not contents: the name must lead back to the very same entry. Two
        // entries sharing a name would fail here, as the lookup could return only one of them.
        EXPECT_EQ(zeb::findAttribute(info->name), info);
    }
    // The count itself is one past the last identifier, and -1 is one before the first.
    EXPECT_EQ(zeb::findAttribute(ZEB_ATTRIBUTE_COUNT), nullptr);
    EXPECT_EQ(zeb::findAttribute(-1), nullptr);
    EXPECT_EQ(zeb::findAttribute("numofkeys"), nullptr);  // names are exact
    EXPECT_EQ(zeb::findAttribute("NumOfNLClients")->id, ATTR_NUM_OF_NL_CLIENTS);
    EXPECT_EQ(zeb::findAttribute("TrialElapsedHours")->kind, zeb::AttributeKind::Count);
}

TEST(WrapperTemplate, NamesHaveOneTo55Characters) {
    EXPECT_EQ(zeb::Template::create("").error().code(), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(zeb::Template::create(std::string(56, 'n')).error().code(), ZEB_INVALID_PARAMETER);
    // The explicit length 3 keeps the zero byte inside the string; built from the literal alone it
    // would stop at "a". In a zero-terminated name the "b" would be lost, so the name is refused.
    EXPECT_EQ(zeb::Template::create(std::string("a\0b", 3)).error().code(), ZEB_INVALID_PARAMETER);
    auto t = zeb::Template::create(std::string(55, 'n'));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->record().size, static_cast<uint32_t>(ZEB_TEMPLATE_SIZE));
    EXPECT_EQ(t->name(), std::string(55, 'n'));
}

// Each value set by name or identifier, and what the library reads back.
TEST(WrapperTemplate, SetStoresThroughTheLibraryAndGetReadsBack) {
    // For a refused row, readBack is what an attribute never set gives, such as 0 or "0/0/0". Some
    // accepted values return in another form: a date loses its leading zeros, and "0x3:0x7:2"
    // returns as "0x3:0x4:2", because the second mask drops the bits already in the first (0x7
    // without 0x3 is 0x4). Dates have the month first, which is why "13/1/2027" is refused.
    struct Case {
        const char *attribute;
        zeb::AttributeValue value;
        ResultCode expected;
        zeb::AttributeValue readBack;
    } cases[] = {
        {"NumOfKeys", int32_t{5}, ZEB_SUCCESS, int32_t{5}},
        {"LockMode", int32_t{-3}, ZEB_SUCCESS, int32_t{-3}},
        {"NumOfKeys", std::string("5"), ZEB_WRONG_DATA_TYPE, int32_t{0}},
        {"VendorInfo", std::string(511, 'v'), ZEB_SUCCESS, std::string(511, 'v')},
        {"VendorInfo", std::string(512, 'v'), ZEB_INVALID_PARAMETER, std::string()},
        {"VendorInfo", int32_t{1}, ZEB_WRONG_DATA_TYPE, std::string()},
        {"StartDate", std::string("01/05/2027"), ZEB_SUCCESS, std::string("1/5/2027")},
        {"EndDate", std::string("13/1/2027"), ZEB_INVALID_DATE, std::string("0/0/0")},
        {"LocalReqLockCrit", std::string("0x3:0x7:2"), ZEB_SUCCESS, std::string("0x3:0x4:2")},
        {"LocalReqLockCrit", std::string("0x800"), ZEB_INVALID_LOCAL_LOCK_CRIT, std::string("0x0:0x0:0")},
        {"TrialElapsedHours", int32_t{0}, ZEB_SUCCESS, int32_t{0}},
        {"TrialElapsedHours", int32_t{-1}, ZEB_INVALID_PARAMETER, int32_t{0}},
        {"SecretInfo", std::string(16, 's'), ZEB_SUCCESS, std::string(16, 's')},
        {"SecretInfo", std::string(17, 's'), ZEB_INVALID_PARAMETER, std::string()},
        {"NoSuchThing", int32_t{1}, ZEB_INVALID_TEMPLATE_FIELD, int32_t{0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attribute);
        // A new template for each row, so that a value or flag from an earlier row on the same
        // attribute can't affect this one.
        auto t = zeb::Template::create("T1");
        ASSERT_TRUE(t);
        // The variant's current type picks the overload of set, so a row can pass a text to a
        // number attribute and the reverse.
        zeb::Result<void> set = std::holds_alternative<int32_t>(c.value)
                                    ? t->set(c.attribute, std::get<int32_t>(c.value))
                                    : t->set(c.attribute, std::get<std::string>(c.value));
        EXPECT_EQ(set.error().code(), c.expected);
        const zeb::AttributeInfo *info = zeb::findAttribute(c.attribute);
        // An unknown name has no entry and so no flag to look at; only the refusal by get is left
        // to check.
        if (info == nullptr) {
            EXPECT_EQ(t->get(c.attribute).error().code(), ZEB_INVALID_TEMPLATE_FIELD);
            continue;
        }
        // A refused value leaves the template untouched: its flag is not raised.
        EXPECT_EQ(t->record().setFlags[info->id], c.expected == ZEB_SUCCESS ? 1 : 0);
        if (!set) {
            // The message must name the attribute, so that a caller who sets many can tell which
            // one was refused.
            EXPECT_NE(set.error().message().find(info->name), std::string_view::npos);
        }
        // Reads by identifier what was set by name, which shows that both ways reach the same
        // field.
        auto got = t->get(info->id);
        ASSERT_TRUE(got);
        EXPECT_EQ(got.value(), c.readBack);
    }
}

TEST(WrapperTemplate, IdentifiersOutsideTheTableAreRefusedAsTheLibraryDoes) {
    auto t = zeb::Template::create("T1");
    ASSERT_TRUE(t);
    for (int32_t id : {-1, ZEB_ATTRIBUTE_COUNT}) {
        auto set = t->set(id, 1);
        // The code differs from that for an unknown name: a bad identifier gives
        // ZEB_INVALID_PARAMETER from set, but ZEB_INVALID_TEMPLATE_FIELD from get.
        EXPECT_EQ(set.error().code(), ZEB_INVALID_PARAMETER) << id;
        EXPECT_EQ(set.error().message(), "no licence attribute has the identifier " + std::to_string(id));
        EXPECT_EQ(t->set(id, "text").error().code(), ZEB_INVALID_PARAMETER) << id;
        EXPECT_EQ(t->get(id).error().code(), ZEB_INVALID_TEMPLATE_FIELD) << id;
    }
    ASSERT_TRUE(t->set(ATTR_VENDOR_INFO, "by identifier"));
    EXPECT_EQ(std::get<std::string>(t->get("VendorInfo").value()), "by identifier");
}

TEST(WrapperTemplate, SecretsAreWrittenSlotBySlot) {
    auto t = zeb::Template::create("T1");
    ASSERT_TRUE(t);
    // Slots are filled in rising order, since a later write to slot 0 would end the list and hide
    // slot 1.
    ASSERT_TRUE(t->setSecret(0, "alpha"));
    ASSERT_TRUE(t->setSecret(1, "beta"));
    // Slot 7 is out of range for writing and, below, for reading. This differs from a slot that is
    // in range but holds nothing, which reads as an empty text.
    EXPECT_EQ(t->setSecret(7, "x").error().code(), ZEB_INVALID_INDEX);
    EXPECT_EQ(std::get<std::string>(t->get("SecretInfo", 1).value()), "beta");
    EXPECT_EQ(t->get("SecretInfo", 7).error().code(), ZEB_INVALID_INDEX);
    // Writing slot 0 again ends the list there.
    ASSERT_TRUE(t->setSecret(0, "gamma"));
    EXPECT_EQ(std::get<std::string>(t->get(ATTR_SECRET_INFO, 1).value()), "");
}

TEST(WrapperGroup, HoldsUpToFortyCopiesOfItsTemplates) {
    EXPECT_EQ(zeb::TemplateGroup::create("").error().code(), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(zeb::TemplateGroup::create(std::string(52, 'g')).error().code(), ZEB_INVALID_PARAMETER);
    auto group = zeb::TemplateGroup::create(std::string(51, 'g'));
    ASSERT_TRUE(group);
    auto t = zeb::Template::create("T1");
    ASSERT_TRUE(t->set("NumOfKeys", 3));
    // The same template may be added again and again; duplicates are not refused. The limit is 40,
    // so the next add fails and the count stays at 40.
    for (int i = 0; i < ZEB_MAX_TEMPLATES; ++i) ASSERT_TRUE(group->add(t.value())) << i;
    EXPECT_EQ(group->add(t.value()).error().code(), ZEB_INVALID_PARAMETER);
    EXPECT_EQ(group->count(), 40);
    // The leading :: selects the library's plain record, not the zeb class of the same name.
    EXPECT_EQ(group->record().size, static_cast<int32_t>(sizeof(::TemplateGroup)));
    // Looks at the last slot, where a wrong index or a short copy would show.
    EXPECT_EQ(group->record().templates[39].NumOfKeys, 3);
    EXPECT_STREQ(group->record().templates[39].templateName, "T1");
}

TEST(WrapperLockCodes, NumbersTakeTheNumericLayoutAndAnyTextTheTextLayout) {
    // The three lists are server codes, client codes and sites, in that order; each code is a
    // criterion followed by its text.
    zeb::LockCodes numeric{{{0x4, "0x1F"}, {0x10, "deadbeef"}}, {{0x20, "7"}}, {"site-1"}};
    auto record = zeb::detail::lockRecord(numeric);
    ASSERT_TRUE(record);
    ASSERT_EQ(record->size(), ZEB_LOCK_INFO_NUMERIC_SIZE);
    // std::get throws if the other layout was chosen, so this line checks the choice as well.
    const LockInfo &n = std::get<LockInfo>(record->info);
    EXPECT_EQ(n.size, ZEB_LOCK_INFO_NUMERIC_SIZE);
    EXPECT_EQ(n.serverLockCount, 2);
    EXPECT_EQ(n.serverLocks[0].lockCriteria, 4);
    EXPECT_EQ(n.serverLocks[0].lockCode, 0x1fu);
    // The text is read as hexadecimal with or without 0x in front: "deadbeef" and "0x1F" both
    // count as numbers.
    EXPECT_EQ(n.serverLocks[1].lockCode, 0xdeadbeefu);
    EXPECT_EQ(n.clientLockCount, 1);
    EXPECT_EQ(n.clientLocks[0].lockCode, 7u);
    EXPECT_EQ(n.siteLicenseCount, 1);
    EXPECT_STREQ(n.siteLicenses[0], "site-1");

    // One code that is no 32-bit number moves every code to the text layout.
    zeb::LockCodes text{{{0x4, "0x1F"}, {0x8, "*1ABC"}}, {{0x20, "123456789 0123456789A"}}, {}};
    // The assignment replaces the record that n refers to, so n must not be read from here on.
    record = zeb::detail::lockRecord(text);
    ASSERT_TRUE(record);
    ASSERT_EQ(record->size(), ZEB_LOCK_INFO_TEXT_SIZE);
    const LockInfoText &t = std::get<LockInfoText>(record->info);
    EXPECT_EQ(t.size, ZEB_LOCK_INFO_TEXT_SIZE);
    EXPECT_STREQ(t.serverLocks[0].lockCode, "1F");  // the library puts 0x in front
    EXPECT_STREQ(t.serverLocks[1].lockCode, "*1ABC");
    // The input has 21 characters with its space and 20 without, so the length limit must apply
    // after spaces are dropped.
    EXPECT_STREQ(t.clientLocks[0].lockCode, "1234567890123456789A");  // spaces dropped, 20 kept
}

TEST(WrapperLockCodes, WhatTheRecordsCannotHoldIsRefusedNotCut) {
    const zeb::LockCode code{1, "1"};
    // The first five rows each exceed one limit by one: 11 server codes, 7 client codes, 7 sites,
    // 16 characters for a site and 20 for a text code. In the last row "*1" is no number, so the
    // empty code is met in the text layout.
    struct Case {
        const char *what;
        zeb::LockCodes codes;
    } cases[] = {
        {"twelve server codes", {std::vector<zeb::LockCode>(12, code), {}, {}}},
        {"eight client codes", {{}, std::vector<zeb::LockCode>(8, code), {}}},
        {"eight sites", {{}, {}, std::vector<std::string>(8, "s")}},
        {"a site of 17", {{}, {}, {std::string(17, 's')}}},
        {"a text code of 21", {{{1, std::string(21, 'Z')}}, {}, {}}},
        {"an empty code", {{{1, "*1"}, {1, ""}}, {}, {}}},
    };
    for (const Case &c : cases) {
        auto record = zeb::detail::lockRecord(c.codes);
        EXPECT_EQ(record.error().code(), ZEB_INVALID_PARAMETER) << c.what;
        EXPECT_FALSE(record.error().message().empty()) << c.what;
    }
    // The counterpart of the table: the three lists and the site names are at their limits
    // together, and the record is still made.
    EXPECT_TRUE(zeb::detail::lockRecord({std::vector<zeb::LockCode>(11, code), std::vector<zeb::LockCode>(7, code),
                                         std::vector<std::string>(7, std::string(16, 's'))}));
}

}  // namespace
