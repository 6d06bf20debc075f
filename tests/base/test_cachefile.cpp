/*
 * Tests the cache helpers: the FNV hash and its piecewise folds, how CacheDir and CacheHome choose
 * a directory from XDG_CACHE_HOME, HOME and LQ_NOKEEP, how CacheForget removes only prefixed files
 * and their temporaries while counting and reporting failures, and how CacheSeal appends an
 * eight-byte hash that CacheUnseal checks. Each CacheFile test gets a fresh directory under /tmp,
 * made in SetUp and removed in TearDown. EnvFor swaps an environment variable for a scope and
 * restores it on destruction.
 */
#include "proto/base/cachefile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "proto/base/fnv.h"

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

void Write(const std::string& path, const std::string& bytes) {
    // The temporary stream writes, flushes and closes within this statement, and trunc makes a
    // rewrite replace the old contents.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

class CacheFile : public ::testing::Test {
  protected:
    void SetUp() override {
        char t[] = "/tmp/lqcacheXXXXXX";
        // mkdtemp fills in the XXXXXX in place, so the template must be a writable array, not a
        // literal.
        dir = mkdtemp(t);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string dir;
};

TEST(Fnv, KnownValuesAndFoldsInPieces) {
    static_assert(Fnv(nullptr, 0) == FNV_START, "usable at compile time");
    const struct {
        std::string in;
        uint64_t hash;
    } cases[] = {
        {"", 0xcbf29ce484222325ull},
        {"a", 0xaf63dc4c8601ec8cull},
        {"foobar", 0x85944171f73967e8ull},
    };
    for (const auto& c : cases) {
        const auto b = Bytes(c.in);
        EXPECT_EQ(Fnv(b.data(), b.size()), c.hash) << '"' << c.in << '"';
    }
    const auto b = Bytes("foobar");
    // Folding "fo" and then "obar" onto the running value gives the hash of "foobar", so a hash
    // can be built across separate buffers.
    EXPECT_EQ(FnvFold(FnvFold(FNV_START, b.data(), 2), b.data() + 2, 4), 0x85944171f73967e8ull);
    const uint8_t be[] = {0x12, 0x34, 0x56, 0x78};
    // With a count of 4, only the low four bytes 0x12345678 are folded, matching the byte array 12
    // 34 56 78.
    EXPECT_EQ(FnvFoldBe(FNV_START, 0xabcd12345678ull, 4), Fnv(be, 4)) << "the low bytes, most significant first";
}

// Sets an environment variable for the test's length (nullptr: unset), and puts it back.
class EnvFor {
  public:
    EnvFor(const char* name, const char* value) : name_(name) {
        const char* was = std::getenv(name);
        if (was) saved_ = was;
        // had_ tells unset apart from set-to-empty, so the destructor unsets a variable that was
        // absent instead of leaving it empty.
        had_ = was != nullptr;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvFor() {
        if (had_)
            setenv(name_, saved_.c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    // Only the pointer is kept, so the name must outlive the object; the literals passed here do.
    const char* name_;
    std::string saved_;
    bool had_ = false;
};

TEST_F(CacheFile, DirectoryFollowsTheEnvironment) {
    EnvFor nokeep("LQ_NOKEEP", nullptr);
    {
        EnvFor xdg("XDG_CACHE_HOME", dir.c_str());
        EXPECT_EQ(CacheDir("lqterm"), dir + "/lqterm");
    }
    {
        // An empty XDG_CACHE_HOME falls back to HOME/.cache.
        EnvFor xdg("XDG_CACHE_HOME", "");
        EXPECT_EQ(CacheDir("lqhostd"), std::string(std::getenv("HOME")) + "/.cache/lqhostd");
    }
    // These stay in force to the end of the test; destructors run in reverse order, restoring HOME
    // before XDG_CACHE_HOME.
    EnvFor xdg("XDG_CACHE_HOME", nullptr);
    EnvFor home("HOME", nullptr);
    EXPECT_EQ(CacheDir("lqterm"), "") << "no cache without either";
}

TEST_F(CacheFile, KeepingNothingEmptiesTheDirectoryButNotItsHome) {
    EnvFor xdg("XDG_CACHE_HOME", dir.c_str());
    const struct {
        const char* value;  // of LQ_NOKEEP, nullptr: unset
        bool keep;
    } cases[] = {{nullptr, true}, {"", true}, {"0", true}, {"1", false}, {"yes", false}, {"00", false}};
    for (const auto& c : cases) {
        EnvFor nokeep("LQ_NOKEEP", c.value);
        const char* shown = c.value ? c.value : "(unset)";
        EXPECT_EQ(CacheDir("lqhostd"), c.keep ? dir + "/lqhostd" : "") << "LQ_NOKEEP=" << shown;
        // CacheHome gives the directory whatever LQ_NOKEEP says.
        EXPECT_EQ(CacheHome("lqhostd"), dir + "/lqhostd") << "LQ_NOKEEP=" << shown;
    }
}

TEST_F(CacheFile, ForgetRemovesOurFilesAndTheirTemporariesAlone) {
    const std::vector<std::string> prefixes{"setup-reply", "store-", "history-"};
    // Temporaries are a name of ours followed by ".tmp" and digits only.
    const char* ours[] = {"setup-reply", "store-00ff", "history-1", "store-00ff.tmp4711", "setup-reply.tmp1"};
    // Each of these misses: no digits after .tmp, a non-digit after them, a doubled suffix,
    // another suffix, or a prefix not at the start.
    const char* others[] = {"notes", "xstore-1", "store-1.bak", "store-1.tmp", "store-1.tmp12x", "colors-1",
                            "setup-reply.tmp1.tmp2"};
    for (const char* n : ours) Write(dir + "/" + n, "o");
    for (const char* n : others) Write(dir + "/" + n, "x");
    fs::create_directory(dir + "/store-dir");
    fs::create_symlink(dir + "/notes", dir + "/history-link");  // the link goes, not what it names

    size_t count = 99;
    std::string why;
    ASSERT_EQ(CacheForget(dir, prefixes, &count, &why), 0) << why;
    // Five files plus the symlink; store-dir matches a prefix but is a directory and stays.
    EXPECT_EQ(count, std::size(ours) + 1);
    std::set<std::string> want{"store-dir"};
    want.insert(std::begin(others), std::end(others));
    EXPECT_EQ(Names(dir), want);

    ASSERT_EQ(CacheForget(dir, prefixes, &count, &why), 0) << why;
    EXPECT_EQ(count, 0u) << "nothing left to forget";
    // A missing directory and an empty path both count as nothing to forget and succeed.
    for (const std::string& missing : {dir + "/none", std::string()}) {
        count = 99;
        EXPECT_EQ(CacheForget(missing, prefixes, &count, &why), 0) << "'" << missing << "': " << why;
        EXPECT_EQ(count, 0u);
    }
}

TEST_F(CacheFile, ForgetSaysWhatItCouldNotRemove) {
    size_t count = 99;
    std::string why;
    Write(dir + "/file", "f");
    EXPECT_EQ(CacheForget(dir + "/file", {"store-"}, &count, &why), -1) << "a file where the directory goes";
    EXPECT_NE(why.find("cannot read " + dir + "/file: "), std::string::npos) << why;
    EXPECT_EQ(count, 0u);
    if (geteuid() == 0) return;  // permissions do not bind root
    Write(dir + "/store-1", "s");
    Write(dir + "/store-2", "s");
    // Without write permission on the directory, no entry can be unlinked; permissions are
    // restored before checking so TearDown can remove it.
    chmod(dir.c_str(), 0500);
    EXPECT_EQ(CacheForget(dir, {"store-"}, &count, &why), -1);
    chmod(dir.c_str(), 0700);
    EXPECT_NE(why.find("cannot remove " + dir + "/store-1: "), std::string::npos) << why << ": the first is said";
    EXPECT_EQ(count, 0u);
}

TEST(CacheSeal, UnsealTakesOnlyTheBytesSealed) {
    std::vector<uint8_t> f = Bytes("LQTEST01 some contents");
    const size_t n = f.size();
    CacheSeal(&f);
    ASSERT_EQ(f.size(), n + 8);
    const uint64_t h = Fnv(f.data(), n);
    // The seal is the FNV of the body, most significant byte first.
    for (int i = 0; i < 8; i++) EXPECT_EQ(f[n + i], static_cast<uint8_t>(h >> (56 - 8 * i))) << "most significant first";
    size_t body = 0;
    ASSERT_TRUE(CacheUnseal(f.data(), f.size(), &body));
    EXPECT_EQ(body, n);

    for (size_t i = 0; i < f.size(); i++) {
        auto bad = f;
        bad[i] ^= 0x10;
        EXPECT_FALSE(CacheUnseal(bad.data(), bad.size(), &body)) << "byte " << i << " flipped";
    }
    // Inputs shorter than the seal, or cut by one byte, fail.
    for (size_t len : {size_t{0}, size_t{7}, f.size() - 1}) EXPECT_FALSE(CacheUnseal(f.data(), len, &body)) << len << " bytes";
    auto longer = f;
    longer.push_back(0);
    EXPECT_FALSE(CacheUnseal(longer.data(), longer.size(), &body)) << "a byte after the seal";

    // Sealing an empty body yields eight bytes that unseal to a body of length 0.
    std::vector<uint8_t> none;  // an empty file sealed is its seal alone
    CacheSeal(&none);
    EXPECT_TRUE(CacheUnseal(none.data(), none.size(), &body));
    EXPECT_EQ(body, 0u);
}

}  // namespace
