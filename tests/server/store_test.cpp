// The store conformance suite: every test runs against every registered
// backend (SQLite here; PostgreSQL registers itself from its own file).
// Several Store objects on one database stand for several server instances.
#include "server/store_backends.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "support/tempdir.h"

using namespace zebsrv;

// The vector is a function-local static, so the first call builds it. Registrations run during
// static initialization in several source files, in no fixed order between those files. A
// namespace-scope vector could still be unconstructed when another file pushes into it.
std::vector<StoreBackend> &storeBackends() {
    static std::vector<StoreBackend> backends;
    return backends;
}

// Prepare only composes a path and creates nothing; the database file comes into being when open
// is first called on it. The path ends in a fixed name, so it cannot be empty and the suite does
// not skip this backend.
ZEB_STORE_BACKEND(
    "sqlite",
    [](const std::string &dir, std::string *) { return dir + "/zebserver.db"; },
    [](const std::string &location, std::string *error) { return openSqliteStore(location, error); });

namespace {

// The parameter is an index into storeBackends() rather than a backend, so the list of tests stays
// a list of plain numbers. GoogleTest builds a new fixture for each test, which gives every test
// its own folder, location and store.
class StoreTest : public ::testing::TestWithParam<size_t> {
protected:
    // The order matters: prepare must yield a location before open() can use it. An empty location
    // means the backend cannot run here, and the test is skipped before anything is opened. A
    // fatal failure or a skip in SetUp also keeps the test body from running.
    void SetUp() override {
        const StoreBackend &b = backend();
        std::string skip;
        location_ = b.prepare(dir_.path(), &skip);
        if (location_.empty()) GTEST_SKIP() << skip;
        store_ = open();
        ASSERT_TRUE(store_);
    }

    // The reference points into the registry vector, so it holds only while no further backend is
    // registered; registration is finished before the tests start.
    const StoreBackend &backend() const { return storeBackends()[GetParam()]; }

    // Each call makes a further, independent Store on the same location, which is how the tests
    // play several servers on one database. ASSERT_TRUE cannot be used in a function that returns
    // a value, so a failed open is reported here and a null pointer goes back; callers must check
    // it before use.
    std::unique_ptr<Store> open() const {
        std::string error;
        auto s = backend().open(location_, &error);
        EXPECT_TRUE(s) << error;
        return s;
    }

    // Every record lands in Group1 unless the test changes it, and the tests that check
    // licenceCounts depend on that. The two templates cover one with attributes and one without.
    static AuthorizationRecord authorization(const std::string &code, const std::string &customer,
                                             int count = 3) {
        AuthorizationRecord r;
        r.code = code;
        r.groupName = "Group1";
        r.templates = {TemplateRecord{"T1", {{"LockMode", "4"}, {"NumOfKeys", "10"}}},
                       TemplateRecord{"T2", {}}};
        // The values are day, month, year, duration in days and activation count, in that order.
        // They all differ in the default case, so swapped columns would show up in the round-trip
        // test.
        r.terms = ActivationTerms{5, 3, 2030, 365, count};
        r.protectionType = 1;
        r.comment = "order 17";
        r.customerRef = customer;
        r.createdAt = 1700000000;
        return r;
    }

    static ActivationRecord activation(const std::string &code) {
        return ActivationRecord{code, 1700000100, "ZGlnZXN0", "", "", ""};
    }

    // Members are destroyed in reverse order, so store_ closes its database before the destructor
    // of dir_ runs. Keep dir_ above store_.
    ScopedTempDir dir_;
    std::string location_;
    std::unique_ptr<Store> store_;
};

TEST_P(StoreTest, SchemaIsCurrentAndStateSurvivesReopening) {
    EXPECT_EQ(store_->schemaVersion(), Store::kSchemaVersion);
    ASSERT_TRUE(store_->addUser(UserRecord{"alice", "basic", "P="}).ok());
    ASSERT_TRUE(store_->addAuthorization(authorization("CODE-1", "cust")).ok());
    ASSERT_TRUE(store_->recordGeneration(activation("CODE-1"), {LicenceRecord{1, "T1", "lic"}}).ok());
    int64_t v = 0;
    ASSERT_TRUE(store_->nextCounter("serial", &v).ok());
    std::string key;
    ASSERT_TRUE(store_->signingKey("KEY-A", &key).ok());
    // The first store is closed before the next is opened, so everything checked below must come
    // from the database and not from memory.
    store_.reset();

    auto again = open();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->schemaVersion(), Store::kSchemaVersion);
    UserRecord u;
    EXPECT_TRUE(again->findUser("alice", &u).ok());
    AuthorizationRecord a;
    EXPECT_TRUE(again->findAuthorization("CODE-1", &a).ok());
    int64_t count = 0;
    ASSERT_TRUE(again->activationCount("CODE-1", &count).ok());
    EXPECT_EQ(count, 1);
    // The first store drew 1 from this counter, so a counter kept in the database gives 2 here;
    // one that restarted would give 1 again.
    ASSERT_TRUE(again->nextCounter("serial", &v).ok());
    EXPECT_EQ(v, 2);
    // The candidate KEY-B is ignored because a key is already stored, and the call still succeeds
    // with the stored one.
    ASSERT_TRUE(again->signingKey("KEY-B", &key).ok());
    EXPECT_EQ(key, "KEY-A");
}

TEST_P(StoreTest, UsersAreAddedFoundListedAndRemoved) {
    // Texts are kept byte for byte, whatever they hold.
    const std::string odd = "b\xe9r\xff\x01";
    // The names go in as zoe, the odd one, alice, which is not their sorted order, so the listing
    // below passes only if the store sorts them itself.
    ASSERT_TRUE(store_->addUser(UserRecord{"zoe", "basic", "Pz"}).ok());
    ASSERT_TRUE(store_->addUser(UserRecord{odd, "ldap", "Podd"}).ok());
    ASSERT_TRUE(store_->addUser(UserRecord{"alice", "basic", "Pa"}).ok());
    // The name alone decides a clash: a different type and a different third field do not make a
    // second alice. The later checks on the list size confirm that no extra row appeared.
    EXPECT_EQ(store_->addUser(UserRecord{"alice", "other", "Px"}).code, StoreCode::Exists);

    UserRecord u;
    ASSERT_TRUE(store_->findUser(odd, &u).ok());
    EXPECT_EQ(u.name, odd);
    EXPECT_EQ(u.authnType, "ldap");
    EXPECT_EQ(u.p, "Podd");
    // Names are compared with case, so Alice does not find alice.
    EXPECT_EQ(store_->findUser("Alice", &u).code, StoreCode::NotFound);

    std::vector<UserRecord> all;
    ASSERT_TRUE(store_->listUsers(&all).ok());
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].name, "alice");
    EXPECT_EQ(all[1].name, odd);  // bytewise order: 'b' after 'a', before 'z'
    EXPECT_EQ(all[2].name, "zoe");

    EXPECT_TRUE(store_->removeUser("zoe").ok());
    EXPECT_EQ(store_->removeUser("zoe").code, StoreCode::NotFound);
    EXPECT_EQ(store_->findUser("zoe", &u).code, StoreCode::NotFound);
}

TEST_P(StoreTest, FiveFailedProofsWithinTheWindowLockTheName) {
    const LockoutPolicy policy;  // 5 in 300 s lock for 300 s
    int64_t until = -1;
    const int64_t t0 = 1000000;
    // Four failures, then one that falls out of the window: still unlocked.
    for (int i = 0; i < 4; ++i) {
        // The four failures fall at t0, t0+1, t0+2 and t0+3, one short of the limit, so each call
        // must report no lock.
        ASSERT_TRUE(store_->recordFailedProof("alice", t0 + i, policy, &until).ok());
        EXPECT_EQ(until, 0);
    }
    // A failure exactly 300 s old no longer counts. At t0+300 the one from t0 drops out, leaving
    // those at +1, +2 and +3 plus this one: four, so there is no lock.
    ASSERT_TRUE(store_->recordFailedProof("alice", t0 + 300, policy, &until).ok());
    EXPECT_EQ(until, 0) << "the failure at t0 is older than the window";
    // This is the fifth counted failure. The lock runs from the failure that caused it, so it ends
    // at t0+300+300 = t0+600.
    ASSERT_TRUE(store_->recordFailedProof("alice", t0 + 300, policy, &until).ok());
    EXPECT_EQ(until, t0 + 300 + 300) << "five failures within the window";
    ASSERT_TRUE(store_->lockedUntil("alice", t0 + 400, &until).ok());
    EXPECT_EQ(until, t0 + 600);
    // The end time itself is already outside the lock: at t0+400 the name is locked, at t0+600 it
    // is free and 0 is reported.
    ASSERT_TRUE(store_->lockedUntil("alice", t0 + 600, &until).ok());
    EXPECT_EQ(until, 0) << "the lock has run out";
    ASSERT_TRUE(store_->lockedUntil("bob", t0, &until).ok());
    EXPECT_EQ(until, 0);

    // A good proof forgets the failures before it.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(store_->recordFailedProof("bob", t0, policy, &until).ok());
    ASSERT_TRUE(store_->recordGoodProof("bob").ok());
    // With the four earlier failures still counted, this one would be the fifth and would lock the
    // name. A result of 0 shows that the good proof cleared them.
    ASSERT_TRUE(store_->recordFailedProof("bob", t0, policy, &until).ok());
    EXPECT_EQ(until, 0);
}

TEST_P(StoreTest, FailedProofsFromSeveralInstancesAreCountedExactly) {
    auto other = open();
    ASSERT_TRUE(other);
    LockoutPolicy policy;
    // The limit equals the number of threads, and all of them report the same time, so no failure
    // can leave the window and only the last one counted can reach the limit.
    policy.maxFailures = 20;
    std::atomic<int> locks{0}, errors{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 20; ++i) {
        Store *s = i % 2 ? other.get() : store_.get();
        // The store pointer is captured by value because it changes with every turn of the loop.
        // The rest is captured by reference and outlives the threads, which are joined before the
        // function ends.
        threads.emplace_back([&, s] {
            int64_t until = 0;
            // If two calls read the same count and both wrote back the same sum, a failure would
            // be lost, the count would stop below 20 and no call would report a lock. Counting the
            // locks therefore checks that read and write are one step across both instances.
            if (!s->recordFailedProof("carol", 5000, policy, &until).ok()) ++errors;
            else if (until != 0) ++locks;
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(locks, 1) << "exactly the twentieth failure locks";
}

TEST_P(StoreTest, TheFirstSigningKeyStays) {
    auto other = open();
    ASSERT_TRUE(other);
    std::string a, b;
    EXPECT_EQ(store_->signingKey("", &a).code, StoreCode::NotFound) << "an empty candidate only reads";
    ASSERT_TRUE(store_->signingKey("first", &a).ok());
    // The second instance offers its own candidate but must get back the key that the first one
    // stored, so servers sharing a database end up with one key.
    ASSERT_TRUE(other->signingKey("second", &b).ok());
    EXPECT_EQ(a, "first");
    EXPECT_EQ(b, "first");
    ASSERT_TRUE(other->signingKey("", &b).ok());
    EXPECT_EQ(b, "first");
}

TEST_P(StoreTest, CountersNeverRepeatAcrossInstances) {
    auto other = open();
    ASSERT_TRUE(other);
    std::mutex mutex;
    std::set<int64_t> seen;
    std::atomic<int> errors{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        Store *s = i % 2 ? other.get() : store_.get();
        threads.emplace_back([&, s] {
            for (int k = 0; k < 25; ++k) {
                int64_t v = 0;
                if (!s->nextCounter("serial", &v).ok()) { ++errors; continue; }
                // The mutex guards only the set. The counter is drawn before it is taken, so calls
                // from different threads can really overlap in the store.
                std::lock_guard<std::mutex> lock(mutex);
                seen.insert(v);
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(errors, 0);
    // Eight threads draw 25 values each, 200 in all. A set drops duplicates, so a repeated value
    // would make it smaller; together with the smallest value 1 and the largest 200 this proves
    // that there are no gaps either.
    ASSERT_EQ(seen.size(), 200u);
    EXPECT_EQ(*seen.begin(), 1);
    EXPECT_EQ(*seen.rbegin(), 200);
    int64_t v = 0;
    ASSERT_TRUE(store_->nextCounter("code", &v).ok());
    EXPECT_EQ(v, 1) << "counters are independent";
}

TEST_P(StoreTest, AuthorizationsRoundTripAndAreListedPerCustomer) {
    AuthorizationRecord in = authorization("CODE-A", "cust\xe9");
    // The explicit length 5 counts v, the byte 0xff and the three characters after it. The line
    // feed, the markup characters and a byte that is not valid UTF-8 must all come back unchanged.
    in.templates[1].attributes = {{"SecretInfo", "s1\ns2"}, {"VendorInfo", std::string("v\xff<&>", 5)}};
    ASSERT_TRUE(store_->addAuthorization(in).ok());
    // The refused record has another customer, so the checks that follow also show that the
    // duplicate did not overwrite the stored one.
    EXPECT_EQ(store_->addAuthorization(authorization("CODE-A", "x")).code, StoreCode::Exists);

    AuthorizationRecord out;
    ASSERT_TRUE(store_->findAuthorization("CODE-A", &out).ok());
    EXPECT_EQ(out.code, in.code);
    EXPECT_EQ(out.groupName, in.groupName);
    ASSERT_EQ(out.templates.size(), 2u);
    EXPECT_EQ(out.templates[0].name, "T1");
    EXPECT_EQ(out.templates[0].attributes, in.templates[0].attributes);
    EXPECT_EQ(out.templates[1].attributes, in.templates[1].attributes);
    EXPECT_EQ(out.terms.day, 5);
    EXPECT_EQ(out.terms.month, 3);
    EXPECT_EQ(out.terms.year, 2030);
    EXPECT_EQ(out.terms.durationDays, 365);
    EXPECT_EQ(out.terms.count, 3);
    EXPECT_EQ(out.protectionType, 1);
    EXPECT_EQ(out.comment, "order 17");
    EXPECT_EQ(out.customerRef, "cust\xe9");
    EXPECT_EQ(out.createdAt, 1700000000);
    EXPECT_EQ(store_->findAuthorization("CODE-B", &out).code, StoreCode::NotFound);

    // 25 codes of one customer, listed in the order they were added.
    for (int i = 0; i < 25; ++i)
        ASSERT_TRUE(store_->addAuthorization(authorization("K" + std::to_string(100 + i), "big")).ok());
    std::vector<std::string> codes;
    int64_t total = 0;
    // The two numbers are the offset and the largest number of codes to return. The total counts
    // all codes of the customer whatever the page: offset 0 with limit 20 gives K100 to K119 and a
    // total of 25.
    ASSERT_TRUE(store_->listAuthorizations("big", 0, 20, &codes, &total).ok());
    EXPECT_EQ(total, 25);
    ASSERT_EQ(codes.size(), 20u);
    EXPECT_EQ(codes.front(), "K100");
    EXPECT_EQ(codes.back(), "K119");
    // Only 25 - 20 = 5 codes are left, so the page is short. The vector still holds the previous
    // 20 codes, so the store must replace its contents, not append to them.
    ASSERT_TRUE(store_->listAuthorizations("big", 20, 20, &codes, &total).ok());
    ASSERT_EQ(codes.size(), 5u);
    EXPECT_EQ(codes.front(), "K120");
    ASSERT_TRUE(store_->listAuthorizations("big", 3, 2, &codes, &total).ok());
    EXPECT_EQ(codes, (std::vector<std::string>{"K103", "K104"}));
    // An offset past the end is no error: the page is empty and the total is still 25.
    ASSERT_TRUE(store_->listAuthorizations("big", 30, 20, &codes, &total).ok());
    EXPECT_TRUE(codes.empty());
    EXPECT_EQ(total, 25);
    ASSERT_TRUE(store_->listAuthorizations("nobody", 0, 20, &codes, &total).ok());
    EXPECT_TRUE(codes.empty());
    EXPECT_EQ(total, 0);
}

TEST_P(StoreTest, GenerationStopsAtTheActivationCount) {
    ASSERT_TRUE(store_->addAuthorization(authorization("CODE-2", "c", 2)).ok());
    AuthorizationRecord other = authorization("CODE-3", "c", 5);
    other.groupName = "Group2";
    ASSERT_TRUE(store_->addAuthorization(other).ok());

    // An unknown code is told apart from a used-up one: NotFound here, LimitReached below.
    EXPECT_EQ(store_->recordGeneration(activation("NOPE"), {}).code, StoreCode::NotFound);
    // The limit counts generations, not licences. This one stores two licences and uses one of the
    // two activations; the next uses the second, and the third is refused.
    ASSERT_TRUE(store_->recordGeneration(activation("CODE-2"),
                                         {LicenceRecord{1, "T1", "l1"}, LicenceRecord{2, "T2", "l2"}})
                    .ok());
    ASSERT_TRUE(store_->recordGeneration(activation("CODE-2"), {LicenceRecord{3, "T1", "l3"}}).ok());
    EXPECT_EQ(store_->recordGeneration(activation("CODE-2"), {LicenceRecord{4, "T1", "l4"}}).code,
              StoreCode::LimitReached);
    ASSERT_TRUE(store_->recordGeneration(activation("CODE-3"), {LicenceRecord{5, "T1", "l5"}}).ok());

    // Starting at -1, a value no count can have, exposes an output the store left unset.
    int64_t count = -1, total = -1, inGroup = -1;
    ASSERT_TRUE(store_->activationCount("CODE-2", &count).ok());
    EXPECT_EQ(count, 2);
    ASSERT_TRUE(store_->activationCount("CODE-3", &count).ok());
    EXPECT_EQ(count, 1);
    EXPECT_EQ(store_->activationCount("NOPE", &count).code, StoreCode::NotFound);
    ASSERT_TRUE(store_->licenceCounts("Group1", &total, &inGroup).ok());
    // Code CODE-2 stored licences 1, 2 and 3 in Group1 and CODE-3 stored licence 5 in Group2,
    // which makes 4 in total and 3 in the group. Licence 4 belonged to the refused generation.
    EXPECT_EQ(total, 4) << "the refused generation stored no licence";
    EXPECT_EQ(inGroup, 3);
    // A group without licences is not an error: its own count is 0 and the total is reported as
    // usual.
    ASSERT_TRUE(store_->licenceCounts("Group9", &total, &inGroup).ok());
    EXPECT_EQ(total, 4);
    EXPECT_EQ(inGroup, 0);
}

TEST_P(StoreTest, AnActivationKeepsItsLockCodesAndEveryOtherField) {
    ASSERT_TRUE(store_->addAuthorization(authorization("CODE-K", "c", 2)).ok());
    // Bytes of any value but zero, kept as they are.
    const ActivationRecord first{"CODE-K", 1700000200, "ZGlnZXN0", "first \xe9", "cust\x01",
                                 "S0x7=0x1a2b3c4d\nC0x1=*Client One\nN10.1.0.0\n"};
    const ActivationRecord second{"CODE-K", 1700000300, "b3RoZXI=", "", "", ""};
    ASSERT_TRUE(store_->recordGeneration(first, {LicenceRecord{1, "T1", "l1"}}).ok());
    ASSERT_TRUE(store_->recordGeneration(second, {LicenceRecord{2, "T1", "l2"}}).ok());
    EXPECT_EQ(store_->recordGeneration(first, {LicenceRecord{3, "T1", "l3"}}).code, StoreCode::LimitReached);

    // Reading through a second instance makes sure that the fields come from the database, not
    // from something the writing store remembers.
    auto other = open();
    ASSERT_TRUE(other);
    std::vector<ActivationRecord> kept;
    ASSERT_TRUE(other->activations("CODE-K", &kept).ok());
    ASSERT_EQ(kept.size(), 2u) << "the refused one is not kept";
    // The activations must come back in the order they were recorded, since each position is
    // compared with a fixed record.
    for (size_t i = 0; i < 2; ++i) {
        const ActivationRecord &want = i == 0 ? first : second;
        SCOPED_TRACE(i);
        EXPECT_EQ(kept[i].code, want.code);
        EXPECT_EQ(kept[i].createdAt, want.createdAt);
        EXPECT_EQ(kept[i].lockDigest, want.lockDigest);
        EXPECT_EQ(kept[i].comment, want.comment);
        EXPECT_EQ(kept[i].customerRef, want.customerRef);
        EXPECT_EQ(kept[i].lockCodes, want.lockCodes);
    }
    // Unlike activationCount, which answers NotFound for an unknown code, this call succeeds with
    // an empty list. The two records left in the vector from the call before must be gone.
    ASSERT_TRUE(other->activations("NOPE", &kept).ok());
    EXPECT_TRUE(kept.empty());
}

TEST_P(StoreTest, ConcurrentGenerationsOnTwoInstancesNeverExceedTheCount) {
    auto other = open();
    ASSERT_TRUE(other);
    ASSERT_TRUE(store_->addAuthorization(authorization("CODE-10", "c", 10)).ok());
    std::atomic<int> ok{0}, refused{0}, errors{0};
    // The shared atomic gives each attempt its own licence serial, so a refusal can only be due to
    // the activation count.
    std::atomic<int64_t> serial{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 50; ++i) {
        Store *s = i % 2 ? other.get() : store_.get();
        threads.emplace_back([&, s] {
            Status st = s->recordGeneration(activation("CODE-10"),
                                            {LicenceRecord{++serial, "T1", "lic"}});
            // Only LimitReached counts as a proper refusal. A Busy answer or any other failure
            // under contention lands in errors, which must stay 0, so writers have to wait for
            // each other rather than give up.
            if (st.ok()) ++ok;
            else if (st.code == StoreCode::LimitReached) ++refused;
            else ++errors;
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(errors, 0);
    // Of 50 attempts on a count of 10, exactly 10 succeed and 40 are refused. If checking the
    // count and adding the activation were separate steps, two instances could both see 9 and both
    // add one.
    EXPECT_EQ(ok, 10);
    EXPECT_EQ(refused, 40);
    int64_t count = 0, total = 0, inGroup = 0;
    ASSERT_TRUE(other->activationCount("CODE-10", &count).ok());
    EXPECT_EQ(count, 10);
    ASSERT_TRUE(other->licenceCounts("Group1", &total, &inGroup).ok());
    EXPECT_EQ(total, 10);
}

TEST_P(StoreTest, ReadsOnManyThreadsOfOneInstanceSeeOnlyWholeGenerations) {
    ASSERT_TRUE(store_->addAuthorization(authorization("CODE-20", "c", 20)).ok());
    std::atomic<int> ok{0}, refused{0}, errors{0}, torn{0};
    std::atomic<int64_t> serial{0};
    std::atomic<bool> writing{true};
    std::vector<std::thread> readers, writers;
    for (int i = 0; i < 8; ++i) {
        readers.emplace_back([&] {
            // The last total is kept per thread, because only reads that follow each other on one
            // thread have a fixed order.
            int64_t lastTotal = 0;
            // Readers go on while writers run, for at most 2000 rounds, and do at least 10 rounds
            // even if the writers finish first, barring the end of the process.
            for (int n = 0; n < 2000 && (writing || n < 10); ++n) {
                int64_t total = 0, inGroup = 0, count = 0;
                AuthorizationRecord r;
                // These are three separate reads, and a generation may commit between them. That
                // is why the check below never compares the licence total with the activation
                // count, only each with its own bounds.
                if (!store_->licenceCounts("Group1", &total, &inGroup).ok() ||
                    !store_->activationCount("CODE-20", &count).ok() ||
                    !store_->findAuthorization("CODE-20", &r).ok()) {
                    ++errors;
                    continue;
                }
                // Two licences per generation, all in Group1, never fewer
                // than a read before on this thread, never beyond the count.
                if (total % 2 != 0 || inGroup != total || total < lastTotal || total > 40 ||
                    count > 20 || r.terms.count != 20)
                    ++torn;
                lastTotal = total;
            }
        });
    }
    for (int i = 0; i < 30; ++i) {
        writers.emplace_back([&] {
            // Both serials are drawn one after the other, but another writer may draw in between,
            // so they are distinct without necessarily being neighbours.
            int64_t first = ++serial, second = ++serial;
            Status st = store_->recordGeneration(
                activation("CODE-20"), {LicenceRecord{first, "T1", "a"}, LicenceRecord{second, "T2", "b"}});
            if (st.ok()) ++ok;
            else if (st.code == StoreCode::LimitReached) ++refused;
            else ++errors;
        });
    }
    for (auto &t : writers) t.join();
    // The flag is cleared only after all writers are joined, so reads overlap the whole writing
    // phase. Clearing it before the readers are joined lets them stop early instead of running all
    // their rounds.
    writing = false;
    for (auto &t : readers) t.join();
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(torn, 0);
    // Twenty generations fit the count, and with two licences each they give the 40 licences
    // checked below; the other ten of the 30 writers are refused.
    EXPECT_EQ(ok, 20);
    EXPECT_EQ(refused, 10);
    int64_t total = 0, inGroup = 0;
    ASSERT_TRUE(store_->licenceCounts("Group1", &total, &inGroup).ok());
    EXPECT_EQ(total, 40);
    EXPECT_EQ(inGroup, 40);
}

// GoogleTest puts this text into the test name, so a backend's name must be unique and made of
// letters, digits and underscores only.
std::string backendName(const ::testing::TestParamInfo<size_t> &info) {
    return storeBackends()[info.param].name;
}

std::vector<size_t> backendIndexes() {
    std::vector<size_t> all;
    for (size_t i = 0; i < storeBackends().size(); ++i) all.push_back(i);
    return all;
}

// GoogleTest evaluates the index list when it is initialized in main, not when this line is set
// up. Backends registered from other source files are therefore included, whatever order the
// static objects were built in.
INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::ValuesIn(backendIndexes()), backendName);

// What only the SQLite file has.
TEST(SqliteStore, FileIsPrivateAndANewerSchemaIsRefused) {
    ScopedTempDir dir;
    const std::string path = dir.path() + "/z.db";
    std::string error;
    {
        // The inner block closes the store before the file is changed from outside.
        auto store = openSqliteStore(path, &error);
        ASSERT_TRUE(store) << error;
    }
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE meta SET value = '99' WHERE key = 'schema_version'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    EXPECT_FALSE(openSqliteStore(path, &error));
    EXPECT_NE(error.find("schema version 99"), std::string::npos) << error;

    // The parent folders do not exist, and the store is expected to fail rather than create them.
    EXPECT_FALSE(openSqliteStore(dir.path() + "/missing/dir/z.db", &error));
    EXPECT_FALSE(error.empty());
}

// The store's file is in WAL mode, and it and its journal files are private
// even when the file was there before, readable by others.
TEST(SqliteStore, IsInWalModeWithEveryFileOfItPrivate) {
    ScopedTempDir dir;
    const std::string path = dir.path() + "/z.db";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // The mode given to open is narrowed by the process umask, so fchmod sets the wide mode
    // exactly. The store must then tighten a file it did not create.
    ASSERT_EQ(::fchmod(fd, 0644), 0);
    ::close(fd);
    std::string error;
    auto store = openSqliteStore(path, &error);
    ASSERT_TRUE(store) << error;
    // A write makes sure there is something in the write-ahead log before the files are looked at.
    ASSERT_TRUE(store->addUser(UserRecord{"alice", "basic", "p"}).ok());
    for (const char *suffix : {"", "-wal", "-shm"}) {
        SCOPED_TRACE(suffix);
        struct stat st{};
        // SQLite normally deletes the -wal and -shm files when the last connection closes, so this
        // check has to run while the store is open.
        ASSERT_EQ(::stat((path + suffix).c_str(), &st), 0) << "the file is there while the store is open";
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt *mode = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &mode, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(mode), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char *>(sqlite3_column_text(mode, 0)), "wal");
    sqlite3_finalize(mode);
    sqlite3_close(db);
}

// A database of version 1 (no kept counts) is upgraded: its counts are
// those of the licences it holds, and later generations add to them.
TEST(SqliteStore, AnUpgradeFromVersionOneCountsTheLicencesAlreadyStored) {
    ScopedTempDir dir;
    const std::string path = dir.path() + "/z.db";
    std::string error;
    auto licence = [](int64_t serial) { return LicenceRecord{serial, "T1", "lic"}; };
    {
        auto store = openSqliteStore(path, &error);
        ASSERT_TRUE(store) << error;
        for (const char *code : {"A", "B"}) {
            AuthorizationRecord r;
            r.code = code;
            r.groupName = std::string("G") + code;
            r.terms.count = 5;
            ASSERT_TRUE(store->addAuthorization(r).ok());
        }
        ActivationRecord a{"A", 1, "d", "", "", ""}, b{"B", 1, "d", "", "", ""};
        ASSERT_TRUE(store->recordGeneration(a, {licence(1), licence(2), licence(3)}).ok());
        ASSERT_TRUE(store->recordGeneration(b, {licence(4)}).ok());
        // This generation adds an activation but no licence. Code A now has two activations and
        // three licences, so an upgrade that counted activations would give the wrong number.
        ASSERT_TRUE(store->recordGeneration(a, {}).ok());
    }
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // This takes the file back to the old layout: the count tables and the lock code column go,
    // and the version is set back. sqlite3_exec stops at the first failing statement, so the
    // version changes only if the rest worked.
    ASSERT_EQ(sqlite3_exec(db,
                           "DROP TABLE licence_total; DROP TABLE licence_counts;"
                           " ALTER TABLE activations DROP COLUMN lock_codes;"
                           " UPDATE meta SET value = '1' WHERE key = 'schema_version'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);

    auto store = openSqliteStore(path, &error);
    ASSERT_TRUE(store) << error;
    EXPECT_EQ(store->schemaVersion(), Store::kSchemaVersion);
    struct Case {
        const char *group;
        int64_t total, inGroup;
    };
    // Group GA holds licences 1 to 3 and GB holds licence 4, so the total is 4 in every case. The
    // name G is the start of both but matches neither, which shows that groups are compared whole.
    for (const Case &c : {Case{"GA", 4, 3}, Case{"GB", 4, 1}, Case{"G", 4, 0}, Case{"", 4, 0}}) {
        int64_t total = -1, inGroup = -1;
        ASSERT_TRUE(store->licenceCounts(c.group, &total, &inGroup).ok());
        EXPECT_EQ(total, c.total) << c.group;
        EXPECT_EQ(inGroup, c.inGroup) << c.group;
    }
    ASSERT_TRUE(store->recordGeneration(ActivationRecord{"B", 2, "d", "", "", "S0x1=0x2\n"}, {licence(5), licence(6)}).ok());
    std::vector<ActivationRecord> kept;
    ASSERT_TRUE(store->activations("B", &kept).ok());
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].lockCodes, "") << "recorded before the lock codes were kept";
    EXPECT_EQ(kept[1].lockCodes, "S0x1=0x2\n");
    int64_t total = -1, inGroup = -1;
    ASSERT_TRUE(store->licenceCounts("GB", &total, &inGroup).ok());
    // The upgraded counts were 4 in total and 1 in GB; two more licences in GB make them 6 and 3.
    EXPECT_EQ(total, 6);
    EXPECT_EQ(inGroup, 3);
    // Opening again changes nothing.
    store.reset();
    store = openSqliteStore(path, &error);
    ASSERT_TRUE(store) << error;
    ASSERT_TRUE(store->licenceCounts("GA", &total, &inGroup).ok());
    EXPECT_EQ(total, 6);
    EXPECT_EQ(inGroup, 3);
}

// Kept statements end their reads: after reads and writes on several
// threads, nothing of the store holds a snapshot that stops a full
// checkpoint from another connection.
TEST(SqliteStore, KeptStatementsHoldNoReadOpen) {
    ScopedTempDir dir;
    const std::string path = dir.path() + "/z.db";
    std::string error;
    auto store = openSqliteStore(path, &error);
    ASSERT_TRUE(store) << error;
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&, i] {
            std::string name = "user" + std::to_string(i);
            EXPECT_TRUE(store->addUser(UserRecord{name, "basic", "P"}).ok());
            UserRecord u;
            EXPECT_TRUE(store->findUser(name, &u).ok());
            // A lookup that finds nothing takes a different path from one that returns a row, and
            // it too must leave no read open.
            EXPECT_EQ(store->findUser("nobody", &u).code, StoreCode::NotFound);
            std::vector<UserRecord> all;
            EXPECT_TRUE(store->listUsers(&all).ok());
            int64_t total = 0, inGroup = 0;
            EXPECT_TRUE(store->licenceCounts("G", &total, &inGroup).ok());
        });
    }
    for (auto &t : threads) t.join();
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    // SQLite opens the file lazily, so this read makes the new connection see the database and its
    // log before the checkpoint is asked for.
    ASSERT_EQ(sqlite3_exec(other, "SELECT count(*) FROM users", nullptr, nullptr, nullptr), SQLITE_OK);
    int logFrames = -1, checkpointed = -1;
    // A truncating checkpoint needs every reader to be off the log. This connection has no busy
    // handler, so a snapshot still held by the store gives SQLITE_BUSY at once instead of a wait.
    // On success the log is empty and the frame count is 0.
    EXPECT_EQ(sqlite3_wal_checkpoint_v2(other, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logFrames,
                                        &checkpointed),
              SQLITE_OK)
        << sqlite3_errmsg(other);
    EXPECT_EQ(logFrames, 0);
    sqlite3_close(other);
    std::vector<UserRecord> all;
    // The store must keep working after another connection has emptied the log beneath it, with
    // all six users moved into the main file.
    ASSERT_TRUE(store->listUsers(&all).ok());
    EXPECT_EQ(all.size(), 6u);
}

TEST(SqliteStore, AWriteLockHeldElsewhereIsBusyNotAHang) {
    ScopedTempDir dir;
    const std::string path = dir.path() + "/z.db";
    std::string error;
    auto store = openSqliteStore(path, &error);
    ASSERT_TRUE(store) << error;
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once, without having to change anything first.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // Writes wait for the busy time-out, then give up; reads go on (WAL).
    EXPECT_EQ(store->addUser(UserRecord{"alice", "basic", "P"}).code, StoreCode::Busy);
    UserRecord u;
    // NotFound shows two things: the read was not held up by the write lock, and the write that
    // gave up left no user behind.
    EXPECT_EQ(store->findUser("alice", &u).code, StoreCode::NotFound);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // With the lock gone the same insert succeeds on the same store, so the Busy answer did not
    // leave it stuck in a half-finished transaction.
    EXPECT_TRUE(store->addUser(UserRecord{"alice", "basic", "P"}).ok());
}

}  // namespace
