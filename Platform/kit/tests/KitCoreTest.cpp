// The kit core: strings, data, streams, partitions, providers, hashing and the kit lock.
#include <gtest/gtest.h>

#include <thread>

#include "Kit.h"
#include "KitEngine.h"
#include "TestSupport.h"

namespace {

// Each test here drives one piece of the kit through its public calls and checks the values,
// pointers or callbacks that come back. Small subclasses stand in for the other side: they record
// callbacks, count deletions, count lock calls or play back a scripted text. The tests share no
// fixture, but two of them install a stack object in a process-wide slot, the resource provider
// and the kit lock. Both put null back before they end, because the slot would otherwise keep
// pointing at a destroyed object.
TEST(KitString, NullIsDistinctFromEmpty) {
    dp::String none;
    dp::String empty("");
    dp::String fromNull(static_cast<const char*>(nullptr));
    EXPECT_TRUE(none.isNull());
    EXPECT_TRUE(fromNull.isNull());
    EXPECT_FALSE(empty.isNull());
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_NE(none, empty);
    EXPECT_EQ(none, fromNull);
    EXPECT_STREQ("", none.utf8());
    // The explicit length 3 matters on both sides: without it the text would end at the embedded
    // zero byte.
    EXPECT_EQ(std::string("a\0b", 3), dp::String("a\0b", 3).str());
}

TEST(KitString, UrlEncodingKeepsTheUrlReadable) {
    // Scheme, slashes and the ampersand stay as they are, while space, percent, hash and question
    // mark are escaped. Bytes outside ASCII are escaped one by one in upper-case hex, so the two
    // bytes of an accented e become %C3%A9.
    struct Case {
        const char* text;
        const char* encoded;
    } cases[] = {
        {"file:///home/u/Tavrin & Mossel/a b.epub",
         "file:///home/u/Tavrin%20&%20Mossel/a%20b.epub"},
        {"file:///x/100%#1?.pdf", "file:///x/100%25%231%3F.pdf"},
        {"file:///\xC3\xA9t\xC3\xA9.epub", "file:///%C3%A9t%C3%A9.epub"},
    };
    for (const Case& c : cases) {
        dp::String encoded = dp::String::urlEncode(c.text);
        EXPECT_EQ(c.encoded, encoded.str());
        EXPECT_EQ(c.text, dp::String::urlDecode(encoded).str());
    }
    // Decoding is lenient: a plus stays a plus, and an escape with wrong digits or too few of them
    // passes through unchanged.
    EXPECT_EQ("a+b %zz %4", dp::String::urlDecode("a+b %zz %4").str());
    EXPECT_TRUE(dp::String::urlDecode(dp::String()).isNull());
    EXPECT_TRUE(dp::String::urlEncode(dp::String()).isNull());
}

TEST(KitUrl, FilePathsFromUrls) {
    std::string path;
    EXPECT_TRUE(qzkit::filePathFromUrl("file:///a/b%20c.epub", path));
    EXPECT_EQ("/a/b c.epub", path);
    EXPECT_TRUE(qzkit::filePathFromUrl("file://localhost/a", path));
    EXPECT_EQ("/a", path);
    // Refused in turn: another scheme, a host other than localhost, a path without its leading
    // slash, an encoded zero byte, which would end a C path early, and the resource scheme.
    for (const char* bad : {"http://x/a", "file://host/a", "file:a", "file:///a%00b", "res:///a"}) {
        EXPECT_FALSE(qzkit::filePathFromUrl(bad, path)) << bad;
    }
}

TEST(KitData, CopiesShareAndTransientDataDoesNotCopy) {
    std::string bytes = "hello";
    dp::Data owned(bytes);
    // Changing the source after construction shows that the Data took its own copy of the bytes.
    bytes[0] = 'j';
    EXPECT_EQ("hello", owned.str());
    dp::Data copy = owned;
    EXPECT_EQ(owned.data(), copy.data());
    // The view points straight at the string's buffer, so the string must outlive it and must not
    // reallocate meanwhile.
    dp::TransientData view(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(bytes.data()), view.data());
    EXPECT_TRUE(dp::Data().isNull());
}

// Turns each callback into one line of text, so a single vector comparison checks content and
// order together.
class Recorder : public dpio::StreamClient {
  public:
    void propertyReady(const dp::String& name, const dp::String& value) override {
        events.push_back("property " + name.str() + "=" + value.str());
    }
    void totalLengthReady(size_t length) override {
        events.push_back("length " + std::to_string(length));
    }
    void propertiesReady() override { events.push_back("properties"); }
    void bytesReady(size_t offset, const dp::Data& data, bool eof) override {
        events.push_back("bytes " + std::to_string(offset) + " " + data.str() +
                         (eof ? " eof" : ""));
    }
    void reportError(const dp::String& error) override { events.push_back("error " + error.str()); }
    std::vector<std::string> events;
};

TEST(KitStreams, DataStreamDeliversInsideTheCalls) {
    Recorder client;
    dpio::Stream* stream =
        dpio::Stream::createDataStream("text/css", dp::Data(std::string("p{}")), &client);
    stream->requestInfo();
    // One byte from offset 1 is the brace in the middle; the last byte is still to come, so no eof
    // is reported.
    stream->requestBytes(1, 1);
    // Both oversized lengths are cut to the three bytes there are, and the delivery carries eof
    // because it reaches the end.
    stream->requestBytes(0, SIZE_MAX);
    stream->requestBytes(0, 0xFFFFFFFF);
    stream->release();
    EXPECT_EQ((std::vector<std::string>{"property Content-Type=text/css", "length 3", "properties",
                                        "bytes 1 {", "bytes 0 p{} eof", "bytes 0 p{} eof"}),
              client.events);
}

TEST(KitStreams, DataUrls) {
    // The rows cover base64, a missing type, which falls back to text/plain, and a charset
    // parameter, which is dropped from the reported type.
    struct Case {
        const char* url;
        const char* bytes;
        const char* type;
    } cases[] = {
        {"data:text/css;base64,cHsgfQ==", "p{ }", "text/css"},
        {"data:,a%20b", "a b", "text/plain"},
        {"data:image/png;charset=x,ab", "ab", "image/png"},
    };
    for (const Case& c : cases) {
        dpio::Stream* stream = dpio::Stream::createDataURLStream(c.url);
        ASSERT_NE(nullptr, stream) << c.url;
        std::string bytes;
        std::string type;
        EXPECT_TRUE(dpio::Stream::readAll(stream, bytes, &type));
        EXPECT_EQ(c.bytes, bytes);
        EXPECT_EQ(c.type, type);
        // Reading a stream to its end does not release it; the reference stays with the test.
        stream->release();
    }
    EXPECT_EQ(nullptr, dpio::Stream::createDataURLStream("data:text/css;base64,*!"));
    EXPECT_EQ(nullptr, dpio::Stream::createDataURLStream("file:///etc/hostname"));
    EXPECT_EQ(nullptr, dpio::Stream::createDataURLStream("data:no-comma"));
}

TEST(KitStreams, FilePartitionServesFileUrlsOnly) {
    // The space in the file name means the URL must be decoded again before the file can be found.
    std::string dir = qztest::MakeTempDir("part");
    qztest::WriteFile(dir + "/a b.css", "body{}");
    dp::String url = dp::String::urlEncode(dp::String("file://" + dir + "/a b.css"));
    dpio::Partition* partition = dpio::Partition::findPartitionForURL(url);
    ASSERT_NE(nullptr, partition);
    dpio::Stream* stream = partition->readFile(url, nullptr, 0);
    ASSERT_NE(nullptr, stream);
    std::string bytes;
    EXPECT_TRUE(dpio::Stream::readAll(stream, bytes));
    EXPECT_EQ("body{}", bytes);
    stream->release();
    EXPECT_EQ(nullptr, partition->readFile(dp::String("file://" + dir + "/none"), nullptr, 0));
    EXPECT_EQ(nullptr, dpio::Partition::findPartitionForURL("http://example.invalid/a"));
    EXPECT_EQ(nullptr, dpio::Partition::findPartitionForURL("res:///userStyle.css"));
}

// Counts deletions through a pointer to the test's own variable, since the count has to be
// readable after the object is gone.
class Guarded : public dputils::GuardedStream {
  public:
    explicit Guarded(int* deleted) : m_deleted(deleted) {}
    void setStreamClient(dpio::StreamClient*) override {}
    unsigned int getCapabilities() override { return 1; }
    void requestInfo() override {
        // The guard must be in place before the release below, which drops the last reference. It
        // holds the deletion back until the scope ends, so m_deleted can still be read through
        // this object.
        Guard guard(this);
        // The client lets go of the stream from inside a callback.
        release();
        EXPECT_EQ(0, *m_deleted);
    }
    void requestBytes(size_t, size_t) override {}
    void reportWriteError(const dp::String&) override {}

  protected:
    void deleteThis() override {
        ++*m_deleted;
        delete this;
    }

  private:
    int* m_deleted;
};

TEST(KitStreams, GuardedStreamDefersItsDeletion) {
    int deleted = 0;
    (new Guarded(&deleted))->requestInfo();
    EXPECT_EQ(1, deleted);
    Guarded* plain = new Guarded(&deleted);
    // With no guard active the object goes at once, taking the count from 1 to 2.
    plain->release();
    EXPECT_EQ(2, deleted);
}

class Provider : public dpres::ResourceProvider {
  public:
    dpio::Stream* getResourceStream(const dp::String&, unsigned int) override { return nullptr; }
};

TEST(KitProviders, InstalledAndRemoved) {
    Provider provider;
    dpres::ResourceProvider::setProvider(&provider);
    EXPECT_EQ(&provider, dpres::ResourceProvider::getProvider());
    dpres::ResourceProvider::setProvider(nullptr);
    EXPECT_EQ(nullptr, dpres::ResourceProvider::getProvider());
}

TEST(KitCrypto, Sha1OfKnownInput) {
    dp::cryptRegisterOpenSSL();
    dpcrypt::CryptProvider* crypto = dpcrypt::CryptProvider::getProvider();
    ASSERT_NE(nullptr, crypto);
    EXPECT_EQ(nullptr, crypto->createHash(1));
    dpcrypt::Hash* hash = crypto->createHash(0);
    ASSERT_NE(nullptr, hash);
    const unsigned char abc[] = {'a', 'b', 'c'};
    hash->update(dp::TransientData(abc, 3));
    dp::Data digest = hash->finalize();
    hash->release();
    // An assertion rather than an expectation, because the loop below reads 20 bytes.
    ASSERT_EQ(20u, digest.length());
    // Forty digits and a terminator. Each step writes two digits and a zero that the next step
    // overwrites; the last starts at 38 and ends exactly at index 40.
    char hex[41];
    for (int i = 0; i < 20; ++i) snprintf(hex + 2 * i, 3, "%02X", digest.data()[i]);
    EXPECT_STREQ("A9993E364706816ABA3E25717850C26C9CD0D89D", hex);
}

// The mutex is recursive so that one thread can nest guards. The counter is raised only after the
// mutex is held, and tryLock does not count.
class CountingLock : public dp::KitLock {
  public:
    void lock() override {
        m_mutex.lock();
        ++locks;
    }
    void unlock() override { m_mutex.unlock(); }
    bool tryLock() override { return m_mutex.try_lock(); }
    int locks = 0;

  private:
    std::recursive_mutex m_mutex;
};

TEST(KitLock, HandedInLockIsTheOneTakenAndIsRecursive) {
    CountingLock lock;
    dp::setKitLock(&lock);
    {
        dp::KitLockGuard outer;
        dp::KitLockGuard inner;
        bool otherGot = true;
        // The attempt needs a second thread, as the owner of a recursive mutex would simply get it
        // again. otherGot starts as true, so false can only come from tryLock.
        std::thread other([&] { otherGot = dp::kitLock().tryLock(); });
        other.join();
        EXPECT_FALSE(otherGot);
    }
    dp::setKitLock(nullptr);
    // One for each guard; both have let go before the lock is replaced.
    EXPECT_EQ(2, lock.locks);
    EXPECT_NE(&lock, &dp::kitLock());
}

// An iterator of another kit, which has only next and getCurrentPosition: nextInto is made of
// them, and where it has no position the one the caller had stands.
TEST(KitIterator, NextIntoOfAnIteratorWithoutOne) {
    // Starts with no references and deletes itself when the last one is released, so it must live
    // on the heap and be held by a ref.
    class Place : public dpdoc::Location {
      public:
        explicit Place(double p) : m_p(p) {}
        void addRef() override { ++m_refs; }
        void release() override {
            if (--m_refs == 0)
                delete this;
        }
        dp::String getBookmark() override { return dp::String(""); }
        double getPagePosition() override { return m_p; }
        void getPagePositionEx(dpdoc::PagePosition* out) override { *out = {m_p, 1, 2}; }
        int compare(const dp::ref<dpdoc::Location>&) override { return 0; }

      private:
        double m_p;
        int m_refs = 0;
    };
    // Lives on the stack, so its reference calls do nothing.
    class Scripted : public dpdoc::ContentIterator {
      public:
        void addRef() override {}
        void release() override {}
        dp::ref<dpdoc::Location> getCurrentPosition() override {
            return m_at == 2 ? nullptr : dp::ref<dpdoc::Location>(new Place(m_at * 1.5));
        }
        dp::String next(unsigned int) override {
            static const char* const fragments[] = {"one", "a\xC3\xA9", "", "four"};
            // A null string means the end, while the empty third fragment is still a fragment.
            return m_at < 4 ? dp::String(fragments[m_at++]) : dp::String();
        }
        dp::String previous(unsigned int) override { return dp::String(); }

      private:
        int m_at = 0;
    } it;
    std::string bytes = "earlier";
    dpdoc::PagePosition after{-1.0, 0, 0};
    ASSERT_TRUE(it.nextInto(0x17, bytes, &after));
    EXPECT_EQ("one", bytes);
    // One fragment has been read, so the position is 1 * 1.5. The earlier content of bytes was
    // replaced, not appended to.
    EXPECT_EQ(1.5, after.p);
    EXPECT_EQ(1u, after.sp1);
    ASSERT_TRUE(it.nextInto(0x17, bytes, &after));
    EXPECT_EQ("a\xC3\xA9", bytes);
    EXPECT_EQ(1.5, after.p);  // no position after this one: the last stands
    ASSERT_TRUE(it.nextInto(0x17, bytes, nullptr));
    EXPECT_EQ("", bytes);
    ASSERT_TRUE(it.nextInto(0x17, bytes, &after));
    EXPECT_EQ("four", bytes);
    // Four fragments read give 4 * 1.5.
    EXPECT_EQ(6.0, after.p);
    EXPECT_FALSE(it.nextInto(0x17, bytes, &after));
    EXPECT_EQ(6.0, after.p);
}

}  // namespace
