// lq_resume [SEEDS [SEED]]: how soon a held session goes on over a new line, in round trips of the
// line. For each line (9600, 38400 and 115200 bit/s; 1 ms and 50 ms each way) and SEEDS seeded runs
// (seeds SEED, SEED + 1, ...; by default 5 from 20261214): a stream of messages each way, with the
// coder, loss recovery, the 32-bit check and the hold agreed. Once the streams are well under way, at
// a point the seed picks (so that the line goes in the middle of different frames), both ends lose
// the line, and 2 s later both take up a new one. Measured from the new line: the first message
// delivered at the terminal, the first at the relay, and every message handed to the link before
// the drop delivered both ways. Beside it, with the same seed and the same drop point, the line stays
// and is silent for the same 2 s (bytes already on their way arrive, those whose turn on the line
// falls in the silence are lost), measured from the end of the silence: what the new line costs
// over a line that only paused. Each run's streams are then finished and
// checked (every message delivered once and in order); the program exits 1 when one is not. All of
// it is in simulated time, so the figures do not depend on the machine.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "proto/link/linkext.h"
#include "proto/link/linkpair.h"
#include "proto/link/resume.h"
#include "tests/link/linktest.h"

namespace {

constexpr uint32_t kAwayUsec = 2000000;
constexpr uint32_t kExt = LINKEXT_ZCODER | LINKEXT_RECOVER | LINKEXT_CRC32 | LINKEXT_HOLD;
constexpr uint64_t kWarmMessages = 20;  // delivered each way before the drop point is sought
constexpr uint64_t kEndless = ~uint64_t{0};

struct Line {
    uint32_t rate, latencyUs;
};

// Both latencies and the line time of a 64-byte frame (10 bits a byte).
double RoundTripUsec(const Line& l) { return 2.0 * l.latencyUs + 64.0 * 10.0 * 1e6 / l.rate; }

// Direction 0 is the relay's stream (delivered at the terminal), 1 the terminal's (at the relay).
struct Times {
    int64_t first[2] = {-1, -1};  // microseconds from the line's return to the first delivery
    int64_t all = -1;             // to the last message handed to the link before the drop
};

// The clock, the frame bytes each end sent, the messages each received and the targets at the drop:
// the two runs of a seed must agree on them.
using Fingerprint = std::array<uint64_t, 7>;

struct Run {
    LinkPair P;
    MsgGen gen;
    DeliveryCheck check[2];
    uint64_t left[2] = {kEndless, kEndless};
    uint32_t t0 = 0;          // the line's return
    uint64_t seen[2] = {};    // messages and pieces delivered each way by then
    uint64_t target[2] = {};  // messages each way handed to the link before the drop
    Times times;
    explicit Run(uint32_t seed) : gen(seed, true) {}
    uint64_t Deliveries(int d) const { return check[d].delivered + check[d].pieces; }
    bool AllThrough() const { return check[0].delivered >= target[0] && check[1].delivered >= target[1]; }
};

bool Pump(LinkPair* P, void* ctx) {
    Run* R = static_cast<Run*>(ctx);
    return PumpStreams(P, &R->gen, R->check, R->left);
}

bool WarmedUp(LinkPair* P, void* ctx) {
    Run* R = static_cast<Run*>(ctx);
    return Pump(P, ctx) || (R->check[0].delivered >= kWarmMessages && R->check[1].delivered >= kWarmMessages);
}

bool Measure(LinkPair* P, void* ctx) {
    Run* R = static_cast<Run*>(ctx);
    if (Pump(P, ctx)) return true;
    const int64_t since = static_cast<int64_t>(P->vclock.usec - R->t0);
    for (int d = 0; d < 2; d++)
        if (R->times.first[d] < 0 && R->Deliveries(d) > R->seen[d]) R->times.first[d] = since;
    if (R->times.all < 0 && R->AllThrough()) R->times.all = since;
    return R->times.first[0] >= 0 && R->times.first[1] >= 0 && R->times.all >= 0;
}

// Where a run of a seed dropped its line: the time on the line's own axis, and what both ends had
// done by then.
struct Drop {
    uint64_t lineUs = 0;
    Fingerprint fp{};
};

// One run: the streams, the drop, then a new line (newLine; *drop is where it went) or a silence of
// the old one where the run with the new line dropped it (*drop). False, with the reason in *why,
// when a stream went wrong, the session did not go on, or the run with a silent line did not reach
// the drop as the other did.
bool OneRun(const Line& line, uint32_t seed, bool newLine, FILE* quiet, Drop* drop, Times* times, std::string* why) {
    Run R(seed);
    LinkPairConfig cfg;
    cfg.line.rate = line.rate;
    cfg.line.latency = line.latencyUs;
    cfg.line.seed = seed;
    cfg.ext = kExt;
    cfg.hold = 300;
    cfg.errFile = quiet;
    if (LinkPairInit(&R.P, &cfg) != 0) {
        *why = "the link did not start";
        return false;
    }
    LinkPair* P = &R.P;
    // The coder's report of a message it leaves uncoded is no fault here.
    P->host.lzw.panic = P->term.lzw.panic = [](const char*) {};
    // Registered before anything is sent, the silence takes every byte whose turn on the line falls
    // in it, also one the sender handed over before the drop; up to the drop nothing differs from
    // the run with the new line.
    if (!newLine) SimLineAddOutage(&P->line, drop->lineUs, kAwayUsec);
    LinkPairRun(P, 600u * 1000000u, WarmedUp, &R);
    if (R.check[0].delivered < kWarmMessages || R.check[1].delivered < kWarmMessages) {
        *why = "the streams did not get under way";
        LinkPairDestroy(P);
        return false;
    }
    // The drop point: up to three of the longest frames' line time further on.
    const uint32_t frameUs = static_cast<uint32_t>((LINK_MAX_MSG + 16) * 10ull * 1000000u / line.rate);
    std::mt19937 pick(seed);
    LinkPairRun(P, static_cast<uint32_t>(pick() % (3 * frameUs)), Pump, &R);
    for (int d = 0; d < 2; d++)
        R.target[d] = R.check[d].delivered + R.check[d].pending.size() - static_cast<uint64_t>(lstCount(LinkPairOut(P, d)));
    const Drop here{SimLineNow(&P->line),
                    {P->vclock.usec, P->host.stats.frameBytesOut, P->term.stats.frameBytesOut, P->host.stats.msgsIn,
                     P->term.stats.msgsIn, R.target[0], R.target[1]}};
    if (!newLine && (here.lineUs != drop->lineUs || here.fp != drop->fp)) {
        *why = "the run with a silent line differs from the other before the drop";
        LinkPairDestroy(P);
        return false;
    }

    if (newLine) {
        *drop = here;
        // Whatever is on its way, of whatever frame, goes with the line.
        LinkLoseLine(&P->host);
        LinkLoseLine(&P->term);
        SimLineInit(&P->line, &cfg.line, P->vclock.AsClock());
        LinkPairRun(P, kAwayUsec, Pump, &R);
        SimLineInit(&P->line, &cfg.line, P->vclock.AsClock());
        // What each end holds crosses in the handshake before the link goes on.
        const ResumeHeld hostHeld = LinkResumeHeld(&P->host), termHeld = LinkResumeHeld(&P->term);
        LinkResumeLine(&P->host, SimLineIo(&P->line, 0), -1, &termHeld);
        LinkResumeLine(&P->term, SimLineIo(&P->line, 1), -1, &hostHeld);
    } else {
        LinkPairRun(P, kAwayUsec, Pump, &R);
    }
    R.t0 = P->vclock.usec;
    for (int d = 0; d < 2; d++) R.seen[d] = R.Deliveries(d);
    if (R.AllThrough()) R.times.all = 0;
    LinkPairRun(P, 300u * 1000000u, Measure, &R);
    *times = R.times;

    // The streams are finished and must have come through whole.
    R.left[0] = R.left[1] = 0;
    if (R.times.all >= 0) LinkPairRun(P, 600u * 1000000u, Pump, &R);
    if (!R.check[0].error.empty() || !R.check[1].error.empty())
        *why = R.check[0].error.empty() ? "terminal to relay: " + R.check[1].error : "relay to terminal: " + R.check[0].error;
    else if (LinkCodingFailed(&P->host) || LinkCodingFailed(&P->term))
        *why = "a coded packet did not decode";
    else if (R.times.all < 0)
        *why = "the messages sent before the drop were not all delivered within 300 s";
    else if (!StreamDone(R.check, R.left) || !P->host.running || !P->term.running)
        *why = "the streams did not finish";
    LinkPairDestroy(P);
    return why->empty();
}

struct Spread {
    double median, worst;
};

Spread SpreadOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return {n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.back()};
}

}  // namespace

int main(int argc, char** argv) {
    const uint32_t seeds = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 5;
    const uint32_t seed0 = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 20261214;
    if (argc > 3 || seeds == 0) {
        std::fprintf(stderr, "usage: lq_resume [SEEDS [SEED]]\n");
        return 2;
    }
    FILE* quiet = std::fopen("/dev/null", "w");
    const Line lines[] = {{9600, 1000}, {9600, 50000}, {38400, 1000}, {38400, 50000}, {115200, 1000}, {115200, 50000}};
    const char* const events[] = {"first message at the terminal", "first message at the relay",
                                  "all before the drop, both ways"};

    std::printf("Time from a new line to the session going on: %u seeded runs a line (seeds %u to %u), a stream of\n"
                "messages each way with the coder, loss recovery, CRC-32 and the hold; the line drops at both ends\n"
                "at a seeded point once the streams run, and a new one is taken up 2 s later (*new line*, from the\n"
                "resume). Baseline with the same seeds and drop points: the old line is silent for the same 2 s\n"
                "(*silent line*, from the end of the silence). In round trips of the line: 2 x latency + the line\n"
                "time of a 64-byte frame. *All before the drop*: every message handed to the link before the drop\n"
                "delivered, both ways (0 when all of it was on its way and arrived in the silence). Median and worst\n"
                "over the seeds; the ratio is of the medians.\n\n",
                seeds, seed0, seed0 + seeds - 1);
    std::printf("| line | round trip | until | new line: median | worst | silent line: median | worst | new / silent |\n");
    std::printf("|---|---:|---|---:|---:|---:|---:|---:|\n");
    for (const Line& line : lines) {
        const double rtt = RoundTripUsec(line);
        std::vector<double> figures[2][3];  // [new line][event], in round trips
        for (uint32_t s = seed0; s < seed0 + seeds; s++) {
            Drop drop;
            for (int newLine = 1; newLine >= 0; newLine--) {  // the new line first: it finds the drop
                Times t;
                std::string why;
                if (!OneRun(line, s, newLine != 0, quiet, &drop, &t, &why)) {
                    std::fprintf(stderr, "lq_resume: %u bit/s, %u ms, seed %u, %s: %s\n", line.rate, line.latencyUs / 1000, s,
                                 newLine ? "new line" : "silent line", why.c_str());
                    return 1;
                }
                const int64_t at[3] = {t.first[0], t.first[1], t.all};
                for (int k = 0; k < 3; k++) figures[newLine][k].push_back(static_cast<double>(at[k]) / rtt);
            }
        }
        for (int k = 0; k < 3; k++) {
            const Spread n = SpreadOf(figures[1][k]), o = SpreadOf(figures[0][k]);
            char ratio[32] = "-";
            if (o.median > 0) std::snprintf(ratio, sizeof ratio, "%.2f", n.median / o.median);
            std::printf("| %u bit/s, %u ms | %.1f ms | %s | %.1f | %.1f | %.1f | %.1f | %s |\n", line.rate, line.latencyUs / 1000,
                        rtt / 1000, events[k], n.median, n.worst, o.median, o.worst, ratio);
        }
        std::fflush(stdout);
    }
    if (quiet) std::fclose(quiet);
    return 0;
}
