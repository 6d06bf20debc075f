// The coder's history from one link to the next: what both ends record, the file it is kept in,
// and a second link that starts from it, or from nothing when the two ends do not hold the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "proto/base/cachefile.h"
#include "proto/link/history.h"
#include "proto/link/linkext.h"
#include "proto/link/linkpair.h"
#include "tests/link/linktest.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kExt = LINKEXT_ZCODER | LINKEXT_PRIMED;

// A seeded stream of messages that deflate finds little to match in within one link (bytes from a
// wide alphabet), the same in every link.
std::vector<Bytes> Stream(uint32_t seed, int count) {
    std::mt19937 rng(seed);
    std::vector<Bytes> out;
    for (int i = 0; i < count; i++) {
        Bytes m(40 + rng() % 120);
        for (uint8_t& c : m) c = static_cast<uint8_t>(rng() % 64);
        out.push_back(m);
    }
    return out;
}

struct LinkRun {
    LinkHistory left[2];  // what each end leaves (0 host, 1 terminal)
    bool primed[2] = {false, false};
    uint64_t coded[2] = {0, 0};  // coded bytes each end sent
};

// One link: both ends start from the histories given (null: none), the stream crosses both ways,
// the host sends its shutdown message and one more message after it.
LinkRun OneLink(const LinkHistory* host, const LinkHistory* term) {
    LinkPair P;
    LinkPairConfig cfg;
    cfg.ext = kExt;
    EXPECT_EQ(LinkPairInit(&P, &cfg), 0);
    if (host) LinkPrime(&P.host, *host);
    if (term) LinkPrime(&P.term, *term);
    LinkPairRun(&P, 2000000);
    const std::vector<Bytes> s[2] = {Stream(1, 120), Stream(2, 60)};
    Bytes sent[2], got[2];
    auto drain = [&] {
        for (int e = 0; e < 2; e++)
            while (Buf* m = lstGetT<Buf>(LinkPairIn(&P, e))) {
                if (m->type == MSG_XDATA) got[1 - e].insert(got[1 - e].end(), m->start, m->end);
                BufFree(e ? &P.termBufs : &P.hostBufs, m);
            }
    };
    for (size_t i = 0; i < s[0].size(); i++) {
        for (int e = 0; e < 2; e++) {
            if (i >= s[e].size()) continue;
            lstAdd(LinkPairOut(&P, e), MakeMsg(e ? &P.termBufs : &P.hostBufs, MSG_XDATA, 5, s[e][i]));
            sent[e].insert(sent[e].end(), s[e][i].begin(), s[e][i].end());
        }
        LinkPairRun(&P, 20000);
        drain();
    }
    const uint8_t request = DLG_REQUEST;
    Buf* b = BufGet(&P.hostBufs);
    EXPECT_NE(b, nullptr);
    if (!b) return LinkRun{};
    DlgMake(b, MSG_SHUTDOWN, &request, 1);
    lstAdd(LinkPairOut(&P, 0), b);
    lstAdd(LinkPairOut(&P, 0), MakeMsg(&P.hostBufs, MSG_XDATA, 5, Bytes(50, 'z')));
    LinkPairRun(&P, 3000000);
    drain();
    sent[0].insert(sent[0].end(), 50, 'z');
    EXPECT_EQ(got[0], sent[0]) << "host to terminal, exact";
    EXPECT_EQ(got[1], sent[1]) << "terminal to host, exact";
    LinkRun r;
    for (int e = 0; e < 2; e++) {
        LinkEnd* L = LinkPairEnd(&P, e);
        EXPECT_FALSE(LinkCodingFailed(L));
        EXPECT_TRUE(LinkHistoryOf(L, &r.left[e]));
        r.primed[e] = LinkPrimed(L);
        r.coded[e] = L->stats.zCodedOut;
    }
    LinkPairDestroy(&P);
    return r;
}

TEST(CoderHistory, BothEndsLeaveTheSameAndTheNextLinkCarriesTheRepeatInFewBytes) {
    const LinkRun cold = OneLink(nullptr, nullptr);
    EXPECT_FALSE(cold.primed[0] || cold.primed[1]);
    EXPECT_EQ(cold.left[0].dir[0], cold.left[1].dir[0]);
    EXPECT_EQ(cold.left[0].dir[1], cold.left[1].dir[1]);
    // The packets' contents (merged ones as they are merged) before the shutdown message, nothing
    // after it.
    const Bytes& h = cold.left[0].dir[0];
    auto holds = [&h](const Bytes& m) { return std::search(h.begin(), h.end(), m.begin(), m.end()) != h.end(); };
    EXPECT_TRUE(holds(Stream(1, 1)[0]));
    EXPECT_FALSE(holds(Bytes(50, 'z')));
    EXPECT_LE(h.size(), LINK_HISTORY_MAX);

    const LinkRun warm = OneLink(&cold.left[0], &cold.left[1]);
    EXPECT_TRUE(warm.primed[0] && warm.primed[1]);
    for (int e = 0; e < 2; e++) EXPECT_LT(warm.coded[e] * 4, cold.coded[e]) << "end " << e;
    // It leaves its own history, which starts from the one it was given.
    EXPECT_EQ(warm.left[0].dir[0], warm.left[1].dir[0]);
    EXPECT_EQ(warm.left[0].dir[1], warm.left[1].dir[1]);
}

TEST(CoderHistory, EndsThatDoNotHoldTheSameStartFromNothing) {
    const LinkRun cold = OneLink(nullptr, nullptr);
    LinkHistory other = cold.left[0];
    other.dir[1][7] ^= 1;
    struct Case {
        const char* what;
        const LinkHistory* host;
        const LinkHistory* term;
    } cases[] = {
        {"the terminal holds none", &cold.left[0], nullptr},
        {"the relay holds none", nullptr, &cold.left[1]},
        {"the relay holds another", &other, &cold.left[1]},
    };
    for (const Case& c : cases) {
        const LinkRun r = OneLink(c.host, c.term);  // exact delivery is checked inside
        EXPECT_FALSE(r.primed[0] || r.primed[1]) << c.what;
        EXPECT_GT(r.coded[0] * 2, cold.coded[0]) << c.what;
    }
}

// The file: read back as written; damage of every kind refused with a reason.
TEST(CoderHistory, TheFileReadsBackAndDamageIsRefused) {
    LinkHistory h;
    h.dir[0] = {1, 2, 3, 4, 5};
    h.dir[1] = Bytes(300, 9);
    const Bytes good = LinkHistoryEncode(h);
    LinkHistory back;
    std::string why;
    ASSERT_EQ(LinkHistoryDecode(&back, good.data(), good.size(), &why), 0) << why;
    EXPECT_EQ(back.dir[0], h.dir[0]);
    EXPECT_EQ(back.dir[1], h.dir[1]);
    EXPECT_EQ(LinkHistoryDigest(back), LinkHistoryDigest(h));
    EXPECT_NE(LinkHistoryDigest(h), 0u);
    EXPECT_EQ(LinkHistoryDigest(LinkHistory{}), 0u);
    // Bytes moved from one direction to the other are another history.
    LinkHistory moved = h;
    moved.dir[0].push_back(9);
    moved.dir[1].pop_back();
    EXPECT_NE(LinkHistoryDigest(moved), LinkHistoryDigest(h));

    // A file whose sum is right but whose lengths are not (as a writer with a fault would make).
    auto resummed = [](const Bytes& file) {
        Bytes f(file.begin(), file.end() - 8);
        CacheSeal(&f);
        return f;
    };
    Bytes longLen = good;
    longLen[8 + 3] = 200;  // the first length says 200 bytes
    Bytes tooLong = good;
    tooLong[8 + 1] = 0x01;  // 65541 bytes: beyond the window
    Bytes trailing = good;
    trailing.insert(trailing.end() - 8, 0);
    struct Case {
        const char* what;
        Bytes file;
        const char* why;
    } cases[] = {
        {"another file", Bytes(good.begin(), good.end() - 1), "not a history file"},
        {"a byte changed", [&] { Bytes f = good; f[20] ^= 4; return f; }(), "damaged (contents do not match)"},
        {"lengths beyond the bytes", resummed(longLen), "damaged (bad length)"},
        {"a length beyond the window", resummed(tooLong), "damaged (bad length)"},
        {"bytes after the end", resummed(trailing), "damaged (bytes after the end)"},
        {"empty", Bytes{}, "not a history file"},
    };
    cases[0].file[0] = 'X';
    for (const Case& c : cases) {
        LinkHistory r;
        r.dir[0] = {1};
        EXPECT_EQ(LinkHistoryDecode(&r, c.file.data(), c.file.size(), &why), -1) << c.what;
        EXPECT_EQ(why, c.why) << c.what;
        EXPECT_TRUE(r.dir[0].empty() && r.dir[1].empty()) << c.what;
    }
    EXPECT_EQ(LinkHistoryLoad(&back, "/nonexistent/history", &why), -1);
    EXPECT_NE(why.find("/nonexistent/history"), std::string::npos);
}

}  // namespace
