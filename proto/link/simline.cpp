/*
 * Simulates both directions of a serial line. SimWrite schedules each accepted byte in the
 * writer's own pipe, timing it by rate and latency, and applies outages and the seeded error
 * model. SimRead removes arrived bytes from the opposite pipe. Time comes from SimLineNow in
 * microseconds; the queues hold nanoseconds. SimLineInit must run first and clears outages, and
 * the LinkIo contexts point into the SimLine, so it must not move afterwards.
 */
#include "proto/link/simline.h"

#include <cerrno>
#include <cstdlib>

namespace {

// splitmix64: small, fast and good enough to pick errors.
uint64_t Rand(SimPipe* p) {
    uint64_t z = (p->rng += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
// The top 53 bits scaled by 2^-53, giving a value in [0, 1).
double Uniform(SimPipe* p) { return static_cast<double>(Rand(p) >> 11) * (1.0 / 9007199254740992.0); }

// 10 bits per byte: 9600 bit/s gives 1041666 ns per byte. 0 lets bytes arrive after the latency
// alone, with no buffer limit.
uint64_t ByteNs(const SimLine* l) { return l->cfg.rate ? 10ull * 1000000000ull / l->cfg.rate : 0; }

// The outage interval is half-open: it includes start and excludes start+length.
bool Silent(const SimLine* l, uint64_t ns) {
    uint64_t us = ns / 1000;
    for (int i = 0; i < l->outageCount; i++)
        if (us >= l->outages[i].start && us < l->outages[i].start + l->outages[i].length) return true;
    return false;
}

int SimWrite(void* ctx, const uint8_t* p, int n) {
    SimEnd* c = static_cast<SimEnd*>(ctx);
    SimLine* l = c->line;
    SimPipe* pp = &l->pipe[c->end];
    uint64_t now = SimLineNow(l) * 1000;
    uint64_t byteNs = ByteNs(l);
    int accept = n;
    if (byteNs) {
        // Backlog is the number of bytes still waiting to go out, rounded up. With a txBuffer of
        // 4096 and a backlog of 4000, at most 96 bytes are taken.
        uint64_t backlog = pp->busyNs > now ? (pp->busyNs - now + byteNs - 1) / byteNs : 0;
        int room = backlog >= l->cfg.txBuffer ? 0 : static_cast<int>(l->cfg.txBuffer - backlog);
        if (accept > room) accept = room;
    }
    if (accept <= 0) {
        errno = EAGAIN;
        return -1;
    }
    for (int i = 0; i < accept; i++) {
        uint64_t start = pp->busyNs > now ? pp->busyNs : now;
        pp->busyNs = start + byteNs;
        uint64_t arrive = pp->busyNs + static_cast<uint64_t>(l->cfg.latency) * 1000;
        uint8_t b = p[i];
        pp->stats.bytesSent++;
        // Judged at the start of transmission; a silenced or dropped byte still used line time and
        // still counts as accepted.
        if (Silent(l, start)) {
            pp->stats.silenced++;
            continue;
        }
        if (pp->burstLeft > 0) {
            pp->burstLeft--;
            pp->stats.garbled++;
            b = static_cast<uint8_t>(Rand(pp));
        } else if (l->cfg.errorRate > 0 && Uniform(pp) < l->cfg.errorRate) {
            pp->stats.damaged++;
            uint64_t kind = Rand(pp) % 10;
            // Kinds 0–3 flip one bit, 4–5 drop the byte, 6–7 put a noise byte before it with the
            // same arrival, and 8–9 garble it and the next 1–15 bytes.
            if (kind < 4) {
                b ^= static_cast<uint8_t>(1u << (Rand(pp) % 8));
            } else if (kind < 6) {
                pp->stats.dropped++;
                continue;
            } else if (kind < 8) {
                pp->stats.inserted++;
                pp->q.push_back({arrive, static_cast<uint8_t>(Rand(pp))});
            } else {
                pp->burstLeft = 1 + static_cast<int>(Rand(pp) % 15);
                b = static_cast<uint8_t>(Rand(pp));
            }
        }
        pp->q.push_back({arrive, b});
    }
    return accept;
}

// Reads the pipe written by the other end and records the delivery in that pipe's statistics.
int SimRead(void* ctx, uint8_t* p, int n) {
    SimEnd* c = static_cast<SimEnd*>(ctx);
    SimLine* l = c->line;
    SimPipe* pp = &l->pipe[1 - c->end];
    uint64_t now = SimLineNow(l) * 1000;
    int got = 0;
    while (got < n && !pp->q.empty() && pp->q.front().arriveNs <= now) {
        p[got++] = pp->q.front().c;
        pp->q.pop_front();
    }
    pp->stats.bytesDelivered += static_cast<uint64_t>(got);
    if (got == 0) {
        errno = EAGAIN;
        return -1;
    }
    return got;
}

int SimPending(void* ctx) {
    SimEnd* c = static_cast<SimEnd*>(ctx);
    return SimLinePending(c->line, c->end);
}

}  // namespace

void SimLineInit(SimLine* l, const SimLineConfig* cfg, Clock clock) {
    l->cfg = *cfg;
    l->clock = clock;
    l->lastRaw = GetTime(&l->clock);
    l->nowUs = 0;
    for (int i = 0; i < 2; i++) {
        SimPipe* p = &l->pipe[i];
        p->q.clear();
        p->busyNs = 0;
        // Each pipe's generator depends on the seed and the direction, so the two directions
        // differ but every run with the same seed repeats.
        p->rng = (static_cast<uint64_t>(cfg->seed) << 1 | static_cast<uint64_t>(i)) * 0x2545F4914F6CDD1Dull + 1;
        p->burstLeft = 0;
        p->stats = SimLineStats{};
    }
    l->outageCount = 0;
    l->ends[0] = SimEnd{l, 0};
    l->ends[1] = SimEnd{l, 1};
}

uint64_t SimLineNow(SimLine* l) {
    uint32_t raw = GetTime(&l->clock);
    // The unsigned 32-bit difference survives one wrap of the clock reading, so this must be
    // called at least once per wrap period.
    l->nowUs += static_cast<uint32_t>(raw - l->lastRaw);
    l->lastRaw = raw;
    return l->nowUs;
}

int SimLineAddOutage(SimLine* l, uint64_t startUs, uint64_t lengthUs) {
    if (l->outageCount == SIM_MAX_OUTAGES) return -1;
    l->outages[l->outageCount++] = SimOutage{startUs, lengthUs};
    return 0;
}

int SimLineParseErrors(SimLineConfig* cfg, const char* text) {
    char* end = nullptr;
    double rate = std::strtod(text, &end);
    // The negated range test also rejects NaN; on any error the configuration is left unchanged.
    if (end == text || !(rate >= 0 && rate <= 1)) return -1;
    uint32_t seed = cfg->seed;
    if (*end == ':') {
        const char* s = end + 1;
        unsigned long v = std::strtoul(s, &end, 10);
        if (end == s || v > 0xFFFFFFFFul) return -1;
        seed = static_cast<uint32_t>(v);
    }
    if (*end) return -1;
    cfg->errorRate = rate;
    cfg->seed = seed;
    return 0;
}

int SimLineParseOutage(SimLine* l, const char* text) {
    char* end = nullptr;
    double start = std::strtod(text, &end);
    if (end == text || *end != ':' || !(start >= 0 && start < 1e9)) return -1;
    const char* s = end + 1;
    double len = std::strtod(s, &end);
    if (end == s || *end || !(len >= 0 && len < 1e9)) return -1;
    // Seconds become microseconds: "1.5:0.25" gives start 1500000 and length 250000.
    return SimLineAddOutage(l, static_cast<uint64_t>(start * 1e6), static_cast<uint64_t>(len * 1e6));
}

LinkIo SimLineIo(SimLine* l, int end) {
    return LinkIo{SimRead, SimWrite, SimPending, &l->ends[end & 1]};
}

int SimLinePending(SimLine* l, int end) {
    SimPipe* pp = &l->pipe[1 - (end & 1)];
    uint64_t now = SimLineNow(l) * 1000;
    int n = 0;
    // Arrival times never decrease along the queue, so counting stops at the first byte still on
    // its way.
    for (const auto& b : pp->q) {
        if (b.arriveNs > now) break;
        n++;
    }
    return n;
}

int SimLineNextWake(SimLine* l, int end, uint64_t* whenUs) {
    SimPipe* pp = &l->pipe[1 - (end & 1)];
    uint64_t now = SimLineNow(l) * 1000;
    if (pp->q.empty()) return 0;
    uint64_t t = pp->q.back().arriveNs;
    for (const auto& b : pp->q) {
        if (b.arriveNs > now && b.c == 0x7E) {
            t = b.arriveNs;
            break;
        }
    }
    *whenUs = (t + 999) / 1000;
    return 1;
}
