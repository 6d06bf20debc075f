/*
 * Tests a scheme that sends a later X set-up reply as its difference from an earlier base reply,
 * and a file cache of such replies. SetupDiffMake writes a difference of at most SETUP_DIFF_MAX
 * bytes and returns its length, or 0 when it makes none. SetupDiffApply rebuilds the reply from
 * the base and the difference, returning 0, or -1 with a reason. SetupCachePath names a file from
 * a reply's hash, SetupCacheSave writes it (creating missing directories), and SetupCacheLoad
 * accepts only an intact file.
 */
#include "proto/xspec/setupdiff.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace {

// A set-up reply of an X server with many visuals: 10 KB, the resource-id base at bytes 12-15.
std::vector<uint8_t> Reply(uint32_t idBase, size_t len = 10240, unsigned seed = 7) {
    // A fixed seed makes each reply reproducible, so two calls with the same arguments give equal
    // bytes outside the id base.
    std::mt19937 rng(seed);
    std::vector<uint8_t> r(len);
    for (auto& b : r) b = static_cast<uint8_t>(rng() % 6);  // mostly small numbers, as in visuals
    r[0] = 1;
    // Stores the id base big-endian, so 0x00400000 becomes 00 40 00 00 in bytes 12 to 15.
    for (int i = 0; i < 4; i++) r[12 + i] = static_cast<uint8_t>(idBase >> (24 - 8 * i));
    return r;
}

// Returns an empty vector when no difference was made; the caller tells that case apart through
// dlen.
std::vector<uint8_t> RoundTrip(const std::vector<uint8_t>& base, const std::vector<uint8_t>& reply, size_t* dlen) {
    uint8_t d[SETUP_DIFF_MAX];
    *dlen = SetupDiffMake(base.data(), base.size(), reply.data(), reply.size(), d);
    std::vector<uint8_t> out;
    std::string why;
    if (*dlen) {
        // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
        // returning void.
        EXPECT_EQ(SetupDiffApply(base.data(), base.size(), d, *dlen, &out, &why), 0) << why;
    }
    return out;
}

TEST(SetupDiff, LaterRepliesCrossAsTheirDifferences) {
    const auto base = Reply(0x00400000);
    struct Case {
        const char* what;
        std::vector<uint8_t> reply;
        // Bounds the difference's size, so a difference that grows close to the full reply fails
        // the test.
        size_t most;  // longest acceptable difference; 0: must not be made
    } cases[] = {
        {"only the resource-id base", Reply(0x00600000), 20},
        {"the same reply", base, 12},
        {"a byte changed at each end", [&] {
             auto r = base;
             r[1] ^= 1;
             r[r.size() - 1] ^= 1;
             return r;
         }(), 20},
        {"longer by a visual list", [&] { auto r = base; r.insert(r.end(), 120, 9); return r; }(), 140},
        {"shorter", std::vector<uint8_t>(base.begin(), base.begin() + 5000), 12},
        {"another server", Reply(0x00400000, 10240, 99), 0},
        {"much longer than the base", Reply(0x00400000, 20480), 0},
    };
    for (const auto& c : cases) {
        size_t dlen = 0;
        auto out = RoundTrip(base, c.reply, &dlen);
        // A different server, or a reply far longer than the base, must make no difference, and
        // the full reply is sent instead.
        if (c.most == 0) {
            EXPECT_EQ(dlen, 0u) << c.what;
            continue;
        }
        EXPECT_GT(dlen, 0u) << c.what;
        EXPECT_LE(dlen, c.most) << c.what;
        EXPECT_EQ(out, c.reply) << c.what;
    }
    uint8_t d[SETUP_DIFF_MAX];
    // A missing base, given as null with size 0, also makes no difference.
    EXPECT_EQ(SetupDiffMake(nullptr, 0, base.data(), base.size(), d), 0u) << "no base";
}

TEST(SetupDiff, ScatteredChangesRebuildExactly) {
    const auto base = Reply(0x00400000, 2048);
    for (unsigned seed = 1; seed <= 200; seed++) {
        std::mt19937 rng(seed);
        auto reply = base;
        // Overwrites 1 to 12 runs of 1 to 300 random bytes, and the inner loop stops at the
        // reply's end.
        for (int k = 0, n = 1 + rng() % 12; k < n; k++) {
            size_t at = rng() % reply.size(), run = 1 + rng() % 300;
            for (size_t i = at; i < at + run && i < reply.size(); i++) reply[i] = static_cast<uint8_t>(rng());
        }
        // Changes the length by up to 63 bytes either way; bytes added by growing are zero.
        reply.resize(reply.size() - rng() % 64 + rng() % 64);
        size_t dlen = 0;
        auto out = RoundTrip(base, reply, &dlen);
        // Making no difference is allowed here, but any difference that is made must rebuild the
        // reply byte for byte.
        if (dlen) {
            EXPECT_EQ(out, reply) << "seed " << seed;
        }
    }
}

TEST(SetupDiff, BadDifferencesAreRefused) {
    const auto base = Reply(0x00400000);
    const auto reply = Reply(0x00600000);
    uint8_t d[SETUP_DIFF_MAX];
    const size_t n = SetupDiffMake(base.data(), base.size(), reply.data(), reply.size(), d);
    ASSERT_GT(n, 0u);
    const std::vector<uint8_t> good(d, d + n);
    // Copies the good difference with one byte replaced, so each case damages exactly one field.
    auto with = [&](size_t at, uint8_t v) { auto x = good; x[at] = v; return x; };
    struct Case {
        const char* what;
        std::vector<uint8_t> diff;
        std::vector<uint8_t> base;
    } cases[] = {
        {"a plain reply", reply, base},
        {"too short", std::vector<uint8_t>(good.begin(), good.begin() + 5), base},
        {"length 0", [&] { auto x = good; x[1] = x[2] = x[3] = x[4] = 0; return x; }(), base},
        {"wrong hash", with(8, good[8] ^ 1), base},
        {"patch bytes changed", with(n - 1, good[n - 1] ^ 0x40), base},
        {"patch cut short", std::vector<uint8_t>(good.begin(), good.end() - 1), base},
        {"patch count 0", with(SETUP_DIFF_HDR + 1, 0), base},
        {"patch past the end", with(SETUP_DIFF_HDR, 0xff), base},
        {"endless kept count", [&] { auto x = good; x.resize(SETUP_DIFF_HDR); x.insert(x.end(), 6, 0xff); return x; }(), base},
        {"another base", good, Reply(0x00400000, 10240, 3)},
        {"no base", good, {}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> out;
        std::string why;
        // Every damaged input must be refused with a reason, including a sound difference applied
        // to the wrong base or to no base.
        EXPECT_EQ(SetupDiffApply(c.base.data(), c.base.size(), c.diff.data(), c.diff.size(), &out, &why), -1) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
    }
}

class SetupCache : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX part in place, so the name must be a writable array; dir
        // keeps a copy of it.
        char t[] = "/tmp/lqsetupXXXXXX";
        dir = mkdtemp(t);
    }
    // remove_all clears the tree even when a test stops partway through.
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string dir;
};

TEST_F(SetupCache, KeepsARepliesAndRefusesDamagedFiles) {
    const auto reply = Reply(0x00400000);
    const std::string sub = dir + "/a/b";
    const std::string path = SetupCachePath(sub, SetupHash(reply.data(), reply.size()));
    std::string why;
    ASSERT_EQ(SetupCacheSave(sub, path, reply.data(), reply.size(), &why), 0) << why;
    std::vector<uint8_t> got;
    ASSERT_EQ(SetupCacheLoad(path, &got, &why), 0) << why;
    EXPECT_EQ(got, reply);
    // The first entry in the directory must be the saved file itself, not a temporary file used
    // while writing.
    EXPECT_EQ(std::filesystem::directory_iterator(sub)->path().string(), path) << "no temporary file left";

    std::ifstream in(path, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), {});
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"cut short", file.substr(0, file.size() - 1)},
        {"a byte more", file + "x"},
        {"a reply byte flipped", [&] { auto x = file; x[100] ^= 1; return x; }()},
        {"another magic", [&] { auto x = file; x[0] = 'X'; return x; }()},
        {"length too large", [&] { auto x = file; x[8] = 0x7f; return x; }()},
    };
    for (const auto& c : cases) {
        // Truncates the file and writes the damaged bytes, so each case starts from a single known
        // damage.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
        why.clear();
        EXPECT_EQ(SetupCacheLoad(path, &got, &why), -1) << c.what;
        // The reason must name the file's path.
        EXPECT_NE(why.find(path), std::string::npos) << c.what << ": " << why;
        // A failed load must leave got empty, even though it held the reply from the earlier load.
        EXPECT_TRUE(got.empty()) << c.what;
    }
    EXPECT_EQ(SetupCacheLoad(dir + "/missing", &got, &why), -1);
    // path is a regular file, so no directory can be created under it, and saving must fail.
    EXPECT_EQ(SetupCacheSave(path + "/x", path + "/x/y", reply.data(), reply.size(), &why), -1) << "a file in the way";
}

}  // namespace
