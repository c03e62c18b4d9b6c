// Key/value pairs, the settings store over them, its crypto factory and the analytics queue.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "CryptoFactory.h"
#include "DataStorage.h"
#include "Librarian.h"
#include "StoreTestSupport.h"

using namespace QZInternal;
using QZClient::CryptoFactory;
using QZClient::DataStorage;
using Strings = std::list<std::string>;

namespace {

// The crypto factory is one per process: a test that installs a default provider must not
// leave it to the tests that run after it in the same process.
void restoreBuiltInCrypto() {
    // The temporary SimpleCrypto only supplies the version to look up. What gets installed is the
    // provider the factory already holds under that version, so no pointer to the temporary is
    // kept.
    CryptoFactory* factory = CryptoFactory::GetInstance();
    factory->setDefaultCrypto(factory->getCrypto(QZUtil::SimpleCrypto().GetVersion()));
}

// Restores the built-in provider before the base SetUp and again after the base TearDown, so the
// fixture starts with the known default and a provider installed by a test stays in place until
// the base is done.
class KeyValueTest : public storetest::LibrarianFixture {
  protected:
    void SetUp() override {
        restoreBuiltInCrypto();
        storetest::LibrarianFixture::SetUp();
    }
    void TearDown() override {
        storetest::LibrarianFixture::TearDown();
        restoreBuiltInCrypto();
    }
};

// For tests that need the factory but no store, so it skips the librarian fixture.
class CryptoFactoryTest : public ::testing::Test {
  protected:
    void SetUp() override { restoreBuiltInCrypto(); }
    void TearDown() override { restoreBuiltInCrypto(); }
};

// Reverses the text and marks it, so that stored and plain texts differ visibly.
class ReversingCrypto : public QZUtil::Crypto {
  public:
    // The factory finds providers by version, so the version can be chosen to let two objects
    // claim the same one.
    explicit ReversingCrypto(std::string version = "Reversing") : m_version(std::move(version)) {}
    std::string Encrypt(const std::string& text) override {
        return "enc:" + std::string(text.rbegin(), text.rend());
    }
    std::string Decrypt(const std::string& text) override {
        // The mark is cut off before reversing: enc:ba becomes ba and then ab. Text without the
        // mark is just reversed.
        std::string body = text.compare(0, 4, "enc:") == 0 ? text.substr(4) : text;
        return std::string(body.rbegin(), body.rend());
    }
    std::string GetVersion() override { return m_version; }

  private:
    std::string m_version;
};

TEST_F(KeyValueTest, ListsInOrderAndOneRowReplacement) {
    EXPECT_EQ(lib->setKVPs("shelf", {"b", "a", "b"}), kReturnCode_OK);
    Strings values;
    EXPECT_EQ(lib->getKVPs("shelf", values), kReturnCode_OK);
    EXPECT_EQ(values, (Strings{"b", "a", "b"}));

    // One value equal to the only stored one writes nothing; otherwise the key holds just it.
    storetest::RawDb raw(path);
    EXPECT_EQ(lib->setKVP("single", "x"), kReturnCode_OK);
    // The value would look the same after a rewrite, so the row's id is compared to show that the
    // row was left alone.
    std::string id = raw.value("SELECT id FROM qz_internal_key_value_table WHERE key = 'single'");
    EXPECT_EQ(lib->setKVP("single", "x"), kReturnCode_OK);
    EXPECT_EQ(raw.value("SELECT id FROM qz_internal_key_value_table WHERE key = 'single'"), id);
    // The shelf holds b, a, b. That a is among them is not enough to skip the write: the three
    // rows give way to one.
    EXPECT_EQ(lib->setKVP("shelf", "a"), kReturnCode_OK);
    values.clear();
    lib->getKVPs("shelf", values);
    EXPECT_EQ(values, (Strings{"a"}));

    // Deleting one value removes each of its rows and keeps the others in order.
    EXPECT_EQ(lib->deleteKVP("shelf", "a"), kReturnCode_OK);
    EXPECT_EQ(lib->setKVPs("dup", {"v", "w", "v"}), kReturnCode_OK);
    EXPECT_EQ(lib->deleteKVP("dup", "v"), kReturnCode_OK);
    values.clear();
    lib->getKVPs("dup", values);
    EXPECT_EQ(values, (Strings{"w"}));
}

TEST_F(KeyValueTest, NotFoundAndEmptyKeyAnswers) {
    Strings values;
    EXPECT_EQ(lib->getKVPs("never", values), kReturnCode_NotFoundException);
    EXPECT_TRUE(values.empty());
    // Filled beforehand to show that a miss leaves the caller's string untouched.
    std::string value = "unchanged";
    EXPECT_EQ(lib->getKVP("never", value), kReturnCode_NotFoundException);
    EXPECT_EQ(value, "unchanged");
    // Storing an empty list succeeds but leaves no row, so the key then reads as one that was
    // never set.
    EXPECT_EQ(lib->setKVPs("emptied", {}), kReturnCode_OK);
    EXPECT_EQ(lib->getKVPs("emptied", values), kReturnCode_NotFoundException);
    // A list that already held texts gets the read's own result.
    Strings prefilled{"kept"};
    // Not found is answered only when the list is still empty after the read. A caller who needs
    // to know whether a key exists must pass an empty list.
    EXPECT_EQ(lib->getKVPs("never", prefilled), kReturnCode_OK);

    EXPECT_EQ(lib->getKVPs("", values), kReturnCode_DataStoreException);
    EXPECT_EQ(lib->getKVP("", value), kReturnCode_DataStoreException);
    EXPECT_EQ(lib->setKVPs("", {"x"}), kReturnCode_DataStoreException);
    EXPECT_EQ(lib->setKVP("", "x"), kReturnCode_DataStoreException);
    EXPECT_EQ(lib->deleteKVPs(""), kReturnCode_DataStoreException);
    EXPECT_EQ(lib->deleteKVP("", "x"), kReturnCode_DataStoreException);
    storetest::RawDb raw(path);
    // Covers the refused calls above and the emptied key together: none of them left a row.
    EXPECT_EQ(raw.value("SELECT count(*) FROM qz_internal_key_value_table"), "0");
}

TEST_F(KeyValueTest, QuotesAndSQLAreStoredLiterally) {
    // Joined into statement text, this key would turn the condition into one that is true for each
    // row, and the deletes below would take the other key with them. That key is stored first as a
    // witness.
    const std::string hostileKey = "k' OR '1'='1";
    const std::string hostileValue = "v'); DELETE FROM qz_internal_key_value_table; --\"";
    EXPECT_EQ(lib->setKVP("other", "stays"), kReturnCode_OK);
    // The explicit length of 8 keeps the zero byte and what follows it; the read below must return
    // all eight bytes.
    EXPECT_EQ(lib->setKVPs(hostileKey, {hostileValue, std::string("nul\0byte", 8)}),
              kReturnCode_OK);
    Strings values;
    EXPECT_EQ(lib->getKVPs(hostileKey, values), kReturnCode_OK);
    EXPECT_EQ(values, (Strings{hostileValue, std::string("nul\0byte", 8)}));
    EXPECT_EQ(lib->deleteKVP(hostileKey, hostileValue), kReturnCode_OK);
    EXPECT_EQ(lib->deleteKVPs(hostileKey), kReturnCode_OK);
    std::string other;
    EXPECT_EQ(lib->getKVP("other", other), kReturnCode_OK);
    EXPECT_EQ(other, "stays");

    // No statement text carries a value: each is bound.
    storetest::LogCapture log;
    // The capture has to be in place before this write, or the statement would be logged unseen.
    lib->setKVP("secret-ish", "value-not-in-log");
    EXPECT_FALSE(log.contains("value-not-in-log"));
}

TEST_F(KeyValueTest, FailedInsertKeepsTheOldValues) {
    lib->setKVPs("key", {"old1", "old2"});
    storetest::RawDb raw(path);
    // The refusal hits the second of three values. By then the first has been accepted, so keeping
    // old1 and old2 means undoing that insert as well as the removal of the old rows.
    ASSERT_EQ(raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON qz_internal_key_value_table "
                       "WHEN NEW.value = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END"),
              SQLITE_OK);
    ReturnCode rc = lib->setKVPs("key", {"new", "bad", "later"});
    EXPECT_TRUE(rc.failed());
    Strings values;
    lib->getKVPs("key", values);
    EXPECT_EQ(values, (Strings{"old1", "old2"}));

    // Inside a caller's own transaction the failure undoes only the replacement.
    {
        Librarian::LibrarianAutoLockAndTransaction guard(true, true);
        // Written before the failing call in the same transaction, so it shows how far the undo
        // reaches: it must survive while the replacement of key does not.
        guard->setKVP("first", "written");
        EXPECT_TRUE(guard->setKVPs("key", {"bad"}).failed());
    }
    // Read after the block has ended the guard, so this sees what the finished transaction left
    // behind.
    std::string first;
    EXPECT_EQ(lib->getKVP("first", first), kReturnCode_OK);
    EXPECT_EQ(first, "written");
}

TEST_F(KeyValueTest, PlaintextSettings) {
    DataStorage storage;
    EXPECT_EQ(storage.SetPlaintext("k", std::string("one")), kReturnCode_OK);
    EXPECT_EQ(storage.AddPlaintext("k", "two"), kReturnCode_OK);
    EXPECT_EQ(storage.AddPlaintext("k", "one"), kReturnCode_OK);
    // The read appends to what the list holds, so a list used again must be cleared first. The
    // second one in the result shows that adding does not drop duplicates.
    Strings values{"already"};
    EXPECT_EQ(storage.GetPlaintext("k", values), kReturnCode_OK);
    EXPECT_EQ(values, (Strings{"already", "one", "two", "one"}));
    // Removes both rows that hold one, which leaves two as the single value.
    EXPECT_EQ(storage.DelPlaintext("k", "one"), kReturnCode_OK);
    std::string value;
    EXPECT_EQ(storage.GetPlaintext("k", value), kReturnCode_OK);
    EXPECT_EQ(value, "two");
    // Removing the last value removes the key with it: the next read answers not found and names
    // the key in its info text.
    EXPECT_EQ(storage.DelPlaintext("k", "two"), kReturnCode_OK);
    ReturnCode missing = storage.GetPlaintext("k", value);
    EXPECT_EQ(missing, kReturnCode_NotFoundException);
    EXPECT_EQ(missing.GetInfo(), "Unable to retreive k");
    // Adding to a key that does not exist creates it.
    EXPECT_EQ(storage.AddPlaintext("fresh", "first"), kReturnCode_OK);
    EXPECT_EQ(storage.ClearPlaintext("fresh", "first"), kReturnCode_OK);
    // The key lost its only value in the line before, so there is nothing to remove from, and that
    // is reported as not found.
    EXPECT_EQ(storage.DelPlaintext("fresh", "x"), kReturnCode_NotFoundException);
    ReturnCode empty = storage.SetPlaintext("", std::string("x"));
    EXPECT_EQ(empty, kReturnCode_DataStoreException);
    EXPECT_EQ(empty.GetInfo(), "Unable to set ");
}

// Each adder reads the list, appends and writes it back; two at once must not lose a value.
TEST_F(KeyValueTest, TwoThreadsAddingToOneKeyKeepEveryValue) {
    // A const int with a constant initialiser can be read inside the lambdas without being
    // captured.
    const int kEach = 40;
    auto adder = [](const std::string& name, bool secure) {
        // Each thread has a DataStorage of its own, so whatever keeps the read and the write
        // together must be shared between objects; a lock held per object would not pass this
        // test.
        DataStorage storage;
        for (int i = 0; i < kEach; ++i) {
            std::string value = name + std::to_string(i);
            ReturnCode rc =
                secure ? storage.AddSecure("secure", value) : storage.AddPlaintext("plain", value);
            EXPECT_EQ(rc, kReturnCode_OK);
        }
    };
    std::vector<std::thread> threads;
    // Four threads in all, two on each key, so each key ends with 80 values: a0 to a39 and b0 to
    // b39.
    for (const char* name : {"a", "b"}) {
        threads.emplace_back(adder, name, false);
        threads.emplace_back(adder, name, true);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    DataStorage storage;
    for (bool secure : {false, true}) {
        Strings values;
        ASSERT_EQ(
            secure ? storage.GetSecure("secure", values) : storage.GetPlaintext("plain", values),
            kReturnCode_OK);
        // The threads interleave differently on each run, so order is ignored. A multiset rather
        // than a set still shows a value that was stored twice.
        std::multiset<std::string> got(values.begin(), values.end());
        std::multiset<std::string> expected;
        for (int i = 0; i < kEach; ++i) {
            expected.insert("a" + std::to_string(i));
            expected.insert("b" + std::to_string(i));
        }
        EXPECT_EQ(got, expected) << (secure ? "secure" : "plain");
    }
    // Removing at the same time keeps the other thread's removals too.
    std::thread first([] {
        DataStorage mine;
        for (int i = 0; i < kEach; ++i) {
            mine.DelPlaintext("plain", "a" + std::to_string(i));
        }
    });
    // This thread removes the b values while the other removes the a values. If either wrote back
    // a list read before the other's removal, a removed value would return and the key would not
    // end up empty.
    for (int i = 0; i < kEach; ++i) {
        storage.DelPlaintext("plain", "b" + std::to_string(i));
    }
    first.join();
    Strings left;
    EXPECT_EQ(storage.GetPlaintext("plain", left), kReturnCode_NotFoundException);
    EXPECT_TRUE(left.empty());
}

TEST_F(KeyValueTest, SecureSettingsThroughTheDefaultAndARegisteredProvider) {
    DataStorage storage;
    // The factory's own default stores each value encoded, and reads it back.
    EXPECT_EQ(storage.GetDefaultCrypto()->GetVersion(), "DefaultEncoding");
    EXPECT_EQ(storage.SetSecure("password", std::string("p4ss'word")), kReturnCode_OK);
    std::string stored;
    // Secure values lie in the same store under the same key, so a plain read shows the text as
    // stored.
    storage.GetPlaintext("password", stored);
    EXPECT_NE(stored, "p4ss'word");
    std::string plain;
    EXPECT_EQ(storage.GetSecure("password", plain), kReturnCode_OK);
    EXPECT_EQ(plain, "p4ss'word");

    static ReversingCrypto reversing;  // providers live as long as the process
    // From here on values are written and read through this provider. The password above was
    // stored with the previous one and is not read again.
    EXPECT_EQ(storage.SetDefaultCrypto(&reversing), kReturnCode_OK);
    Strings list{"ab", "cd"};
    EXPECT_EQ(storage.SetSecure("tokens", list), kReturnCode_OK);
    EXPECT_EQ(list, (Strings{"enc:ba", "enc:dc"}));  // the caller's list holds the stored texts
    // Stored as enc:fe. The earlier values must stay as they are: encrypting them a second time
    // would spoil the read below.
    EXPECT_EQ(storage.AddSecure("tokens", "ef"), kReturnCode_OK);
    Strings read;
    EXPECT_EQ(storage.GetSecure("tokens", read), kReturnCode_OK);
    EXPECT_EQ(read, (Strings{"ab", "cd", "ef"}));
    // The stored text is enc:dc, so cd matches nothing and the value stays, yet the call still
    // answers OK.
    EXPECT_EQ(storage.ClearPlaintext("tokens", "cd"), kReturnCode_OK);  // compares stored text
    // Takes the plain text, unlike the call above, and so does remove the value.
    EXPECT_EQ(storage.DelSecure("tokens", "cd"), kReturnCode_OK);
    read.clear();
    storage.GetSecure("tokens", read);
    EXPECT_EQ(read, (Strings{"ab", "ef"}));
    EXPECT_EQ(storage.ClearSecure("tokens"), kReturnCode_OK);
    read.clear();
    EXPECT_EQ(storage.GetSecure("tokens", read), kReturnCode_NotFoundException);

    ReturnCode nullProvider = storage.SetDefaultCrypto(nullptr);
    EXPECT_EQ(nullProvider, kReturnCode_IllegalArgumentException);
    EXPECT_EQ(nullProvider.GetInfo(), "NULL value not allowed for crypto provider");
    EXPECT_EQ(storage.AddCrypto(nullptr), kReturnCode_IllegalArgumentException);
    // The refused null left the earlier provider in place.
    EXPECT_EQ(storage.GetDefaultCrypto(), &reversing);
}

TEST_F(CryptoFactoryTest, RegistryAndDefault) {
    CryptoFactory* factory = CryptoFactory::GetInstance();
    QZUtil::Crypto* builtIn = factory->getDefaultCrypto();
    EXPECT_EQ(builtIn->GetVersion(), "DefaultEncoding");
    EXPECT_EQ(factory->getCrypto("DefaultEncoding"), builtIn);
    EXPECT_EQ(factory->getCrypto("No provider has this version"), nullptr);
    // The factory ignores a null without any report, whereas DataStorage answers it with an
    // illegal argument code.
    factory->setDefaultCrypto(nullptr);
    factory->addCrypto(nullptr);
    EXPECT_EQ(factory->getDefaultCrypto(), builtIn);

    // Two providers with one version, told apart by address. They are static because the factory
    // keeps the pointers after the test has returned.
    static ReversingCrypto first("Crypto SSL");
    static ReversingCrypto second("Crypto SSL");
    factory->setDefaultCrypto(&first);
    EXPECT_EQ(factory->getDefaultCrypto(), &first);
    // Making a provider the default also registers it under its version, and the built-in one
    // stays registered beside it.
    EXPECT_EQ(factory->getCrypto("Crypto SSL"), &first);
    EXPECT_EQ(factory->getCrypto("DefaultEncoding"), builtIn);
    // A later provider of the same version takes over the lookup but not the default. Looking up
    // the default's version can therefore return a different object than getDefaultCrypto().
    factory->addCrypto(&second);
    EXPECT_EQ(factory->getCrypto("Crypto SSL"), &second);
    EXPECT_EQ(factory->getDefaultCrypto(), &first);

    std::vector<CryptoFactory*> seen(8);
    std::vector<std::thread> threads;
    // The vector has its full size before any thread starts, so the references stay valid, and
    // each thread writes only its own slot, which needs no lock.
    for (auto& slot : seen) {
        threads.emplace_back([&slot] { slot = CryptoFactory::GetInstance(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (CryptoFactory* instance : seen) {
        EXPECT_EQ(instance, factory);
    }
}

TEST_F(KeyValueTest, AnalyticsRecordsAreQueuedReadCountedAndRemovedById) {
    RowsMap rows;
    // Starts at 99 to show that the count is set to 0 even when the answer is not found.
    unsigned int count = 99;
    EXPECT_EQ(lib->GetAnalytics(rows), kReturnCode_NotFoundException);
    EXPECT_EQ(lib->HasAnalytics(count), kReturnCode_NotFoundException);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(lib->LogAnalytics(""), kReturnCode_DataStoreException);
    // The map is still empty here, and removing nothing is an error rather than a success.
    EXPECT_EQ(lib->RemoveAnalytics(rows), kReturnCode_DataStoreException);

    const std::string quoted = "{\"event\":\"it's\"}";
    for (const std::string& text : {quoted, std::string("{\"n\":2}"), std::string("{\"n\":3}")}) {
        EXPECT_EQ(lib->LogAnalytics(text), kReturnCode_OK);
    }
    EXPECT_EQ(lib->GetAnalytics(rows), kReturnCode_OK);
    ASSERT_EQ(rows.size(), 3u);
    std::set<unsigned long long> counters;
    bool sawQuoted = false;
    for (auto& row : rows) {
        EXPECT_EQ(row.first, row.second["qz_uid"]);
        // The low 16 bits of the numeric id hold the counter. Only that part is compared, so ids
        // that differ just in their upper bits would fail the check below.
        counters.insert(std::stoull(row.first) & 0xFFFF);
        // Searched for in each row, since the rows are not assumed to come in the order of
        // logging.
        sawQuoted = sawQuoted || row.second["value"] == quoted;
    }
    EXPECT_TRUE(sawQuoted);
    EXPECT_EQ(counters.size(), 3u);  // the counter part differs from record to record

    // Logged after the read, so its id is not in rows. Removal goes by those ids and must leave
    // this record queued; clearing the whole queue would lose it.
    EXPECT_EQ(lib->LogAnalytics("{\"n\":4}"), kReturnCode_OK);
    EXPECT_EQ(lib->RemoveAnalytics(rows), kReturnCode_OK);
    RowsMap left;
    EXPECT_EQ(lib->GetAnalytics(left), kReturnCode_OK);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.begin()->second["value"], "{\"n\":4}");
    EXPECT_EQ(lib->HasAnalytics(count), kReturnCode_OK);
    EXPECT_EQ(count, 1u);
}

}  // namespace

TEST_F(KeyValueTest, AFailedReadIsNotNotFound) {
    ASSERT_EQ(lib->setKVP("cryptoVersion", "1"), kReturnCode_OK);
    storetest::RawDb raw(path);
    // With the table renamed the read itself fails although the value still exists. That must not
    // look like a missing key, or a caller could take the setting for unset and write a new one
    // over it.
    ASSERT_EQ(raw.exec("ALTER TABLE qz_internal_key_value_table RENAME TO aside"), SQLITE_OK);
    std::string value;
    ReturnCode rc = lib->getKVP("cryptoVersion", value);
    EXPECT_TRUE(rc.failed());
    EXPECT_NE(rc, kReturnCode_NotFoundException);
    // With the table back, a key that is really missing answers not found again, so the two
    // results stay distinct.
    ASSERT_EQ(raw.exec("ALTER TABLE aside RENAME TO qz_internal_key_value_table"), SQLITE_OK);
    EXPECT_EQ(lib->getKVP("missing", value), kReturnCode_NotFoundException);
}
