// The coder's starting history: two ends that built the same one code a session like it in few
// bytes; ends that did not build the same start from nothing. Either way every byte arrives as sent.
#include <gtest/gtest.h>

#include <random>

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

// The two directions of a session: host to terminal, terminal to host.
std::vector<Bytes> Session(int d) { return d == 0 ? Stream(1, 120) : Stream(2, 60); }

// A history that resembles the session: what each direction carries, oldest first, as the
// stores' kept entries would give it.
LinkHistory Resembling() {
    LinkHistory h;
    for (int d = 0; d < 2; d++)
        for (const Bytes& m : Session(d)) h.dir[d].insert(h.dir[d].end(), m.begin(), m.end());
    EXPECT_LE(h.dir[0].size(), LINK_HISTORY_MAX);
    return h;
}

struct LinkRun {
    bool primed[2] = {false, false};  // 0 host, 1 terminal
    uint64_t coded[2] = {0, 0};       // coded bytes each end sent
};

// One link: both ends start from the histories given (null: none) and the session crosses both
// ways, delivered exactly.
LinkRun OneLink(const LinkHistory* host, const LinkHistory* term) {
    LinkPair P;
    LinkPairConfig cfg;
    cfg.ext = kExt;
    EXPECT_EQ(LinkPairInit(&P, &cfg), 0);
    if (host) LinkPrime(&P.host, *host);
    if (term) LinkPrime(&P.term, *term);
    LinkPairRun(&P, 2000000);
    const std::vector<Bytes> s[2] = {Session(0), Session(1)};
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
    LinkPairRun(&P, 3000000);
    drain();
    EXPECT_EQ(got[0], sent[0]) << "host to terminal, exact";
    EXPECT_EQ(got[1], sent[1]) << "terminal to host, exact";
    LinkRun r;
    for (int e = 0; e < 2; e++) {
        LinkEnd* L = LinkPairEnd(&P, e);
        EXPECT_FALSE(LinkCodingFailed(L));
        r.primed[e] = LinkPrimed(L);
        r.coded[e] = L->stats.zCodedOut;
    }
    LinkPairDestroy(&P);
    return r;
}

TEST(CoderHistory, TheDigestNamesTheHistoryAndItsSplit) {
    LinkHistory h;
    h.dir[0] = {1, 2, 3, 4, 5};
    h.dir[1] = Bytes(300, 9);
    EXPECT_NE(LinkHistoryDigest(h), 0u);
    EXPECT_EQ(LinkHistoryDigest(LinkHistory{}), 0u);
    // Bytes moved from one direction to the other are another history.
    LinkHistory moved = h;
    moved.dir[0].push_back(9);
    moved.dir[1].pop_back();
    EXPECT_NE(LinkHistoryDigest(moved), LinkHistoryDigest(h));
}

TEST(CoderHistory, EndsPrimedAlikeCarryASessionLikeItInFewBytes) {
    const LinkRun cold = OneLink(nullptr, nullptr);
    EXPECT_FALSE(cold.primed[0] || cold.primed[1]);
    const LinkHistory h = Resembling();
    const LinkRun warm = OneLink(&h, &h);
    EXPECT_TRUE(warm.primed[0] && warm.primed[1]);
    for (int e = 0; e < 2; e++) EXPECT_LT(warm.coded[e] * 4, cold.coded[e]) << "end " << e;
}

TEST(CoderHistory, EndsThatDidNotBuildTheSameStartFromNothing) {
    const LinkRun cold = OneLink(nullptr, nullptr);
    const LinkHistory h = Resembling();
    LinkHistory other = h;
    other.dir[1][7] ^= 1;
    struct Case {
        const char* what;
        const LinkHistory* host;
        const LinkHistory* term;
    } cases[] = {
        {"the terminal holds none", &h, nullptr},
        {"the relay holds none", nullptr, &h},
        {"the relay holds one a byte different", &other, &h},
        {"the terminal holds one a byte different", &h, &other},
    };
    for (const Case& c : cases) {
        const LinkRun r = OneLink(c.host, c.term);  // exact delivery is checked inside
        EXPECT_FALSE(r.primed[0] || r.primed[1]) << c.what;
        for (int e = 0; e < 2; e++) EXPECT_GT(r.coded[e] * 2, cold.coded[e]) << c.what << ", end " << e;
    }
}

}  // namespace
