// A held session taken up on a new line: the handshake's reading and proof, and delivery across any
// number of lost lines (in the middle of frames, of the coder's switch, of a resume).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/link/frame.h"
#include "proto/link/linkext.h"
#include "proto/link/linkpair.h"
#include "proto/link/resume.h"
#include "tests/link/linktest.h"

namespace {

// What the scanner saw, byte by byte, in a stream.
std::vector<ResumeSeen> Scan(ResumeScanner* s, const std::string& bytes) {
    std::vector<ResumeSeen> seen;
    for (char c : bytes)
        if (ResumeSeen k = ResumeScan(s, static_cast<uint8_t>(c)); k != RESUME_NOTHING) seen.push_back(k);
    return seen;
}

TEST(ResumeHandshake, ScannerFindsEachWordAmidWhateverElseTheLineCarries) {
    uint8_t nonce[RESUME_NONCE];
    for (size_t i = 0; i < RESUME_NONCE; i++) nonce[i] = static_cast<uint8_t>(i * 37 + 1);
    const std::string challenge = ResumeChallenge(nonce);
    const std::string proof = ResumeProof(0x1234, nonce, ResumeHeld{0xbeef, 0x0005});
    std::string damaged = challenge;
    damaged[12] = 'g';  // not a hex digit
    const std::string fresh(reinterpret_cast<const char*>(FRAME_WRAP_START), sizeof FRAME_WRAP_START);
    const struct {
        const char* name;
        std::string bytes;
        std::vector<ResumeSeen> want;
    } cases[] = {
        {"challenge after a login's text", "Last login: today\r\n$ " + challenge, {RESUME_SEEN_CHALLENGE}},
        {"challenge after a long noise", std::string(10000, 'x') + challenge, {RESUME_SEEN_CHALLENGE}},
        {"damaged challenge", damaged, {}},
        {"challenge cut short", challenge.substr(0, challenge.size() - 1), {}},
        {"accepted, then refused", ResumeAccepted(ResumeHeld{0xbeef, 0x0005}) + "zz" + RESUME_REFUSED,
         {RESUME_SEEN_ACCEPTED, RESUME_SEEN_REFUSED}},
        {"a relay starting afresh", "motd\r\n" + fresh, {RESUME_SEEN_FRESH}},
        {"proof", "\x7e\x7e" + proof, {RESUME_SEEN_PROOF}},
        {"proof a digit short", proof.substr(0, 20) + proof.substr(21), {}},
        {"proof without what it holds", proof.substr(0, proof.size() - 11) + "\033\\", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResumeScanner s;
        EXPECT_EQ(Scan(&s, c.bytes), c.want);
        if (!c.want.empty() && c.want[0] == RESUME_SEEN_CHALLENGE) {
            EXPECT_EQ(std::vector<uint8_t>(s.nonce, s.nonce + RESUME_NONCE), std::vector<uint8_t>(nonce, nonce + RESUME_NONCE));
        }
        if (!c.want.empty() && c.want[0] != RESUME_SEEN_CHALLENGE && c.want[0] != RESUME_SEEN_FRESH) {
            EXPECT_EQ(s.held.count, 0xbeef);  // what the proof or the acceptance said it holds
            EXPECT_EQ(s.held.held, 0x0005);
        }
    }
}

TEST(ResumeHandshake, OnlyTheSecretsOwnProofOfThisNoncePasses) {
    uint8_t nonce[RESUME_NONCE], other[RESUME_NONCE];
    ASSERT_TRUE(ResumeNewNonce(nonce));
    ASSERT_TRUE(ResumeNewNonce(other));
    const uint64_t secret = ResumeNewSecret();
    ASSERT_NE(secret, 0u);
    auto macOf = [](const std::string& proof) {
        ResumeScanner s;
        EXPECT_EQ(Scan(&s, proof), std::vector<ResumeSeen>{RESUME_SEEN_PROOF});
        return std::vector<uint8_t>(s.mac, s.mac + RESUME_MAC);
    };
    std::vector<uint8_t> mac = macOf(ResumeProof(secret, nonce, ResumeHeld{}));
    EXPECT_TRUE(ResumeProofValid(secret, nonce, mac.data()));
    EXPECT_FALSE(ResumeProofValid(secret ^ 1, nonce, mac.data()));
    EXPECT_FALSE(ResumeProofValid(secret, other, mac.data()));  // a proof seen once does not pass again
    mac[31] ^= 0x80;
    EXPECT_FALSE(ResumeProofValid(secret, nonce, mac.data()));
}

// ---- delivery across lost lines ------------------------------------------------------------------

struct Drop {
    uint32_t atUs;       // from the start, or from the resume before
    uint32_t awayUs;     // both ends without a line
    uint32_t skewUs;     // the terminal notices this much after the relay
};

struct Case {
    const char* name;
    uint32_t rate;
    double errorRate;
    uint32_t seed;
    uint64_t messages;
    uint32_t ext;
    std::vector<Drop> drops;
};

class LostLines : public ::testing::TestWithParam<Case> {};

struct Streams {
    MsgGen gen;
    DeliveryCheck check[2];
    uint64_t left[2];
};

bool Pump(LinkPair* P, void* ctx) {
    Streams* r = static_cast<Streams*>(ctx);
    return PumpStreams(P, &r->gen, r->check, r->left);
}

TEST_P(LostLines, EveryMessageArrivesOnceInOrder) {
    const Case& c = GetParam();
    Streams r{MsgGen(c.seed), {}, {c.messages, c.messages}};
    LinkPairConfig cfg;
    cfg.line.rate = c.rate;
    cfg.line.latency = 20000;
    cfg.line.errorRate = c.errorRate;
    cfg.line.seed = c.seed;
    cfg.ext = c.ext;
    cfg.hold = 300;
    LinkPair P;
    ASSERT_EQ(LinkPairInit(&P, &cfg), 0);
    for (const Drop& d : c.drops) {
        LinkPairRun(&P, d.atUs, Pump, &r);
        ASSERT_FALSE(StreamDone(r.check, r.left)) << "the line must drop while the streams run";
        // What is in flight is lost with the line, whatever part of a frame it is.
        LinkLoseLine(&P.host);
        LinkPairRun(&P, d.skewUs, Pump, &r);
        LinkLoseLine(&P.term);
        SimLineInit(&P.line, &cfg.line, P.vclock.AsClock());
        LinkPairRun(&P, d.awayUs, Pump, &r);
        SimLineInit(&P.line, &cfg.line, P.vclock.AsClock());
        // As the handshake carries it: what each end holds, told to the other (once in two, nothing,
        // as over a serial line opened again).
        const ResumeHeld hostHeld = LinkResumeHeld(&P.host), termHeld = LinkResumeHeld(&P.term);
        const bool told = (&d - c.drops.data()) % 2 == 0;
        LinkResumeLine(&P.host, SimLineIo(&P.line, 0), -1, told ? &termHeld : nullptr);
        LinkResumeLine(&P.term, SimLineIo(&P.line, 1), -1, told ? &hostHeld : nullptr);
    }
    LinkPairRun(&P, 600u * 1000000u, Pump, &r);
    for (int e = 0; e < 2; e++) {
        EXPECT_EQ(r.check[e].error, "");
        EXPECT_EQ(r.check[e].delivered, c.messages);
        EXPECT_FALSE(LinkCodingFailed(LinkPairEnd(&P, e)));
        EXPECT_EQ(LinkPairEnd(&P, e)->running, 1);
    }
    LinkPairDestroy(&P);
}

constexpr uint32_t kAll = LINKEXT_ZCODER | LINKEXT_RECOVER | LINKEXT_CRC32 | LINKEXT_HOLD;

INSTANTIATE_TEST_SUITE_P(
    Lines, LostLines,
    ::testing::Values(
        // Frames cut at odd points: 9600 bit/s puts several in flight at once.
        Case{"threeDropsSlow", 9600, 0, 1, 400, kAll, {{700000, 2000000, 0}, {1300000, 500000, 3000}, {2100000, 40000000, 250000}}},
        // During the coder's switch (the first few packets), and again during the resume itself.
        Case{"duringSwitchAndResume", 38400, 0, 2, 800, kAll, {{60000, 300000, 0}, {15000, 100000, 7000}, {5000, 50000, 0}}},
        Case{"noisyManyDrops", 38400, 0.001, 3, 1000, kAll,
             {{400000, 100000, 0}, {300000, 100000, 1000}, {200000, 100000, 0}, {100000, 100000, 20000},
              {50000, 100000, 0}, {25000, 100000, 0}}},
        // Without recovery and the coder: the base resends alone.
        Case{"holdAlone", 38400, 0, 4, 600, LINKEXT_HOLD, {{300000, 1000000, 0}, {40000, 1000000, 9000}}}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
