// lq_link_sweep [RUNS [SEED [ERRORS]]]: damaged frames that pass their check. RUNS seeded link runs
// (seeds SEED, SEED + 1, ...) on a badly damaged line (ERRORS, by default one byte in a hundred
// damaged; 115200 bit/s, 20 ms), each a stream of 400 messages each way of the types real ends send
// once the link runs (no MSG_EXTENSIONS, which only the agreement at link start carries), each
// stream started when the real end would start it (the relay's at the terminal's ready, the
// terminal's at the relay's answer), once with the frames of the base protocol (FCS-16) and once
// with the 32-bit check, both with the link-life coder and loss recovery. For each: the frames
// rejected, and the runs that went wrong: a message delivered wrong or out of order, a coded packet
// that does not decode (a damaged frame was taken, and the coder's history broke), or a stall
// (nothing delivered for 120 s of line time). FCS-16 takes about one damaged frame in 65536; CRC-32
// about one in 4.3e9. The seeds of the runs that went wrong follow the table, with what went wrong,
// so that each can be run again. All of it is in simulated time, so the figures do not depend on the
// machine.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "proto/link/linkext.h"
#include "proto/link/linkpair.h"
#include "tests/link/linktest.h"

namespace {

struct Run {
    LinkPair pair;
    MsgGen gen;
    DeliveryCheck check[2];
    uint64_t toSend[2] = {400, 400};
    uint64_t delivered = 0;
    uint32_t lastProgress = 0;
    bool stalled = false;
    explicit Run(uint32_t seed) : gen(seed, true) {}
};

bool Drive(LinkPair* P, void* ctx) {
    Run* R = static_cast<Run*>(ctx);
    // Each end sends as the real ones do: the relay once it has the terminal's ready (its answer is
    // then queued ahead of everything else), the terminal once it has the relay's answer. So what is
    // measured is the frame checks after the agreement.
    const bool sending[2] = {P->host.agreedVersion != 0, P->term.extTaken != 0};
    uint64_t left[2] = {sending[0] ? R->toSend[0] : 0, sending[1] ? R->toSend[1] : 0};
    PumpStreams(P, &R->gen, R->check, left);
    for (int e = 0; e < 2; e++)
        if (sending[e]) R->toSend[e] = left[e];
    const bool done = StreamDone(R->check, R->toSend);
    const uint64_t now = R->check[0].delivered + R->check[1].delivered + R->check[0].pieces + R->check[1].pieces;
    if (now != R->delivered) {
        R->delivered = now;
        R->lastProgress = P->vclock.usec;
    } else if (P->vclock.usec - R->lastProgress > 120u * 1000000u) {
        R->stalled = true;
        return true;
    }
    return done || LinkCodingFailed(&P->host) || LinkCodingFailed(&P->term);
}

struct Tally {
    uint64_t rejected = 0, runs = 0, wrong = 0, undecodable = 0, stalls = 0;
    std::string seeds;  // of the runs that went wrong
};

void OneRun(uint32_t seed, uint32_t ext, double errors, Tally* t, FILE* quiet) {
    Run R(seed);
    LinkPairConfig cfg;
    cfg.line.rate = 115200;
    cfg.line.latency = 20000;
    cfg.line.errorRate = errors;
    cfg.line.seed = seed;
    cfg.ext = ext;
    cfg.errFile = quiet;
    if (LinkPairInit(&R.pair, &cfg) != 0) return;
    R.lastProgress = R.pair.vclock.usec;
    LinkPairRun(&R.pair, 3600u * 1000000u, Drive, &R);
    t->runs++;
    t->rejected += R.pair.host.stats.badFrames + R.pair.term.stats.badFrames;
    std::string what;
    if (!R.check[0].error.empty() || !R.check[1].error.empty()) {
        t->wrong++;
        what = R.check[0].error.empty() ? "terminal to host: " + R.check[1].error : "host to terminal: " + R.check[0].error;
    } else if (LinkCodingFailed(&R.pair.host) || LinkCodingFailed(&R.pair.term)) {
        t->undecodable++;
        what = "a coded packet does not decode";
    } else if (R.stalled || !StreamDone(R.check, R.toSend)) {
        t->stalls++;
    }
    if (!what.empty()) t->seeds += "  seed " + std::to_string(seed) + ": " + what + "\n";
    LinkPairDestroy(&R.pair);
}

}  // namespace

int main(int argc, char** argv) {
    const uint32_t runs = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 600;
    const uint32_t seed = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 20261213;
    const double errors = argc > 3 ? std::atof(argv[3]) : 0.01;
    if (runs == 0 || errors < 0 || errors >= 1) {
        std::fprintf(stderr, "usage: lq_link_sweep [RUNS [SEED [ERRORS]]]\n");
        return 2;
    }
    FILE* quiet = std::fopen("/dev/null", "w");
    const struct {
        const char* name;
        uint32_t ext;
    } checks[] = {
        {"FCS-16 (base frames)", LINKEXT_ZCODER | LINKEXT_RECOVER},
        {"CRC-32", LINKEXT_ZCODER | LINKEXT_RECOVER | LINKEXT_CRC32},
        {"CRC-32, long packets", LINKEXT_ZCODER | LINKEXT_RECOVER | LINKEXT_CRC32 | LINKEXT_LONG},
    };
    std::printf("Damaged frames that pass their check: %u seeded runs from seed %u, 115200 bit/s, 20 ms, %g byte errors,\n"
                "400 messages each way, coder and loss recovery on.\n\n",
                runs, seed, errors);
    std::printf("| frame check | runs | frames rejected | wrong deliveries | coded packets that do not decode | stalls |\n");
    std::printf("|---|---:|---:|---:|---:|---:|\n");
    std::string seeds;
    for (const auto& c : checks) {
        Tally t;
        for (uint32_t i = 0; i < runs; i++) OneRun(seed + i, c.ext, errors, &t, quiet);
        std::printf("| %s | %llu | %llu | %llu | %llu | %llu |\n", c.name, static_cast<unsigned long long>(t.runs),
                    static_cast<unsigned long long>(t.rejected), static_cast<unsigned long long>(t.wrong),
                    static_cast<unsigned long long>(t.undecodable), static_cast<unsigned long long>(t.stalls));
        std::fflush(stdout);
        if (!t.seeds.empty()) seeds += std::string("\nRuns that went wrong, ") + c.name + ":\n" + t.seeds;
    }
    std::printf("%s", seeds.c_str());
    if (quiet) std::fclose(quiet);
    return 0;
}
