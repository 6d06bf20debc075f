// Encoder and decoder throughput (MB/s of X bytes) and encoded size against the raw size, on the
// recorded X traffic of real clients. Each benchmark also reports zlib on the same bytes, measured
// in the same run, as the baseline: `line_ratio` and `zlib_ratio` are sizes over the raw size,
// `time_vs_zlib` our time over zlib's.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "proto/xspec/xspec.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Corpus root: the LQ_XCORPUS environment variable when it is set, else the LQ_XCORPUS_DIR value
// fixed at build time.
std::string CorpusDir() {
    const char* d = std::getenv("LQ_XCORPUS");
    return d ? d : LQ_XCORPUS_DIR;
}

// Reads the whole file as bytes. A missing or unreadable file gives an empty vector, which Load's
// size checks then reject.
Bytes ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// order is the X byte-order byte from the client's set-up ('l' is little-endian, anything else
// big-endian). ok stays false unless Load found both set-ups inside the files.
struct Conn {
    Bytes reqs, msgs;  // requests after the set-up; server messages after the set-up reply
    uint8_t order = 'l';
    bool ok = false;
};

Conn Load(const std::string& name) {
    Conn c;
    Bytes c2s = ReadFile(CorpusDir() + "/" + name + "/conn00.c2s");
    Bytes s2c = ReadFile(CorpusDir() + "/" + name + "/conn00.s2c");
    // The client stream must hold at least the 12-byte set-up header and the server stream the
    // 8-byte reply header, or the connection is left not ok.
    if (c2s.size() < 12 || s2c.size() < 8) return c;
    c.order = c2s[0];
    const bool little = c.order == 'l';
    auto pad = [](size_t n) { return (n + 3) & ~size_t{3}; };
    // Set-up length is the 12-byte header plus two lengths read at offsets 6 and 8, each rounded
    // up to 4. For example, lengths 18 and 16 give 12 + 20 + 16 = 48 bytes.
    size_t setup = 12 + pad(XspecLoad16(&c2s[6], little)) + pad(XspecLoad16(&c2s[8], little));
    // The reply length word at offset 6 counts 4-byte units after the 8-byte header. For example,
    // 100 gives 8 + 400 = 408 bytes.
    size_t reply = 8 + 4 * size_t{XspecLoad16(&s2c[6], little)};
    // Rejects headers whose lengths run past the recorded bytes.
    if (setup > c2s.size() || reply > s2c.size()) return c;
    c.reqs.assign(c2s.begin() + static_cast<long>(setup), c2s.end());
    c.msgs.assign(s2c.begin() + static_cast<long>(reply), s2c.end());
    c.ok = true;
    return c;
}

// One xspec endpoint with its own buffer pool, cache, environment and client queues. env keeps
// pointers to pool, cache, version and level inside this same object.
struct End {
    BufData pool{};
    XspecMsgCache cache{};
    XspecEnv env{};
    XspecClient c{};
    int version = 1, level = 3;
    explicit End(uint8_t order) {
        BufInit(&pool);
        env.pBufData = &pool;
        env.xspecCache = &cache;
        env.hostByteOrder = 'B';
        env.pRemoteVersion = &version;
        env.pRemoteLevel = &level;
        XspecClientInitQueues(&c);
        c.clientId = 5;
        c.byteOrder = order;
        XspecEncodeInit(&env, &c);
    }
    // The client's four lists go back to the pool before the pool itself is destroyed.
    ~End() {
        for (Lst* l : {c.reqList, c.encList, c.replyInList, c.replyOutList}) BufListFree(&pool, l);
        XspecFree(c.xspec);
        BufDestroy(&pool);
    }
    // Splits n bytes into buffers of at most 256 bytes, each tagged with type and client 5,
    // appended in order. For example, 600 bytes become 256, 256 and 88.
    void Put(Lst* l, const uint8_t* p, size_t n, uint8_t type) {
        while (n) {
            Buf* b = BufGet(&pool);
            size_t k = n < 256 ? n : 256;
            std::memcpy(b->end, p, k);
            b->end += k;
            b->type = type;
            b->clientId = 5;
            lstAdd(l, b);
            p += k;
            n -= k;
        }
    }
};

struct Msg {
    uint8_t type;
    Bytes data;
};

// Size of the X message or request at p (requests: length field, 0 counting as 4 bytes).
size_t UnitSize(const uint8_t* p, size_t left, bool little, bool request) {
    // A server message needs 8 bytes to read its size; with fewer left, 32 is assumed. The result
    // is clipped to what is left, so a cut-off last unit is taken whole: 20 left and a size of 32
    // gives 20.
    const size_t n = request ? XspecRequestSize(p, little) : (left >= 8 ? XspecLinkMessageSize(p, little) : 32);
    return n < left ? n : left;
}

// Host encoder over a request stream, one request at a time as request intake queues them.
size_t Encode(const Conn& conn, std::vector<Msg>* keep) {
    End e(conn.order);
    size_t out = 0;
    // Moves every encoded buffer off encList, adds its length to out and, when keep is given,
    // stores a copy for the decode benchmarks.
    auto ship = [&] {
        while (Buf* b = lstGetT<Buf>(e.c.encList)) {
            out += b->Len();
            if (keep) keep->push_back({b->type, Bytes(b->start, b->end)});
            BufFree(&e.pool, b);
        }
    };
    const bool little = conn.order == 'l';
    for (size_t at = 0; at < conn.reqs.size();) {
        size_t n = UnitSize(&conn.reqs[at], conn.reqs.size() - at, little, true);
        e.Put(e.c.reqList, &conn.reqs[at], n, 0);
        at += n;
        // Encodes after each single request, so the output reflects request-by-request intake
        // rather than one bulk buffer.
        XspecEncode(&e.env, &e.c);
        ship();
    }
    // After the input ends, the encoder may still hold data. Encoding repeats up to 8 times while
    // it returns nonzero, shipping the output each time.
    for (int i = 0; i < 8 && XspecEncode(&e.env, &e.c) != 0; i++) ship();  // the hold runs out
    ship();
    return out;
}

// Terminal decoder over the encoded messages.
size_t TermDecode(const Conn& conn, const std::vector<Msg>& msgs) {
    End e(conn.order);
    size_t out = 0;
    // Each kept message is fed as it was produced. replyOutList is counted and then freed after
    // each message, so out totals the decoded bytes.
    for (const Msg& m : msgs) {
        e.Put(e.c.replyInList, m.data.data(), m.data.size(), m.type);
        XspecTermDecode(&e.env, &e.c);
        out += BufGetListByteLen(e.c.replyOutList);
        BufListFree(&e.pool, e.c.replyOutList);
    }
    return out;
}

// Terminal encoder over the server's stream, one read at a time.
size_t TermEncode(const Conn& conn, std::vector<Msg>* keep) {
    End e(conn.order);
    size_t out = 0;
    const bool little = conn.order == 'l';
    // Walks the server messages as separate reads, shipping encList after each one, as Encode does
    // for requests.
    for (size_t at = 0; at < conn.msgs.size();) {
        size_t n = UnitSize(&conn.msgs[at], conn.msgs.size() - at, little, false);
        e.Put(e.c.reqList, &conn.msgs[at], n, 0);
        at += n;
        XspecTermEncode(&e.env, &e.c);
        while (Buf* b = lstGetT<Buf>(e.c.encList)) {
            out += b->Len();
            if (keep) keep->push_back({b->type, Bytes(b->start, b->end)});
            BufFree(&e.pool, b);
        }
    }
    return out;
}

// Decodes TermEncode's messages back into server bytes and returns how many came out.
size_t HostDecode(const Conn& conn, const std::vector<Msg>& msgs) {
    End e(conn.order);
    size_t out = 0;
    for (const Msg& m : msgs) {
        e.Put(e.c.replyInList, m.data.data(), m.data.size(), m.type);
        XspecDecode(&e.env, &e.c);
        out += BufGetListByteLen(e.c.replyOutList);
        BufListFree(&e.pool, e.c.replyOutList);
    }
    return out;
}

// zlib on the same bytes: compressed size and seconds per pass.
std::pair<size_t, double> Zlib(const Bytes& raw) {
    // compressBound sizes the buffer. n is reset to the full size before every pass, because
    // compress2 overwrites it with the compressed length.
    uLongf n = compressBound(static_cast<uLong>(raw.size()));
    Bytes z(n);
    auto t0 = std::chrono::steady_clock::now();
    int passes = 0;
    // Repeats level-6 compression for at least 200 ms and averages over the passes. The returned
    // size is the last pass's output.
    do {
        n = static_cast<uLongf>(z.size());
        compress2(z.data(), &n, raw.data(), static_cast<uLong>(raw.size()), 6);
        passes++;
    } while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(200));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / passes;
    return {n, secs};
}

template <class F>
void Run(benchmark::State& state, const Bytes& raw, size_t lineBytes, F pass) {
    // zlib is measured once per benchmark run, before the timed loop, on the same raw bytes.
    auto [zbytes, zsecs] = Zlib(raw);
    auto t0 = std::chrono::steady_clock::now();
    int64_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pass());
        n++;
    }
    // Own clock over the whole state loop, divided by iterations. Dividing by zlib's seconds makes
    // time_vs_zlib above 1 mean slower than zlib.
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / static_cast<double>(n);
    // Counts raw X bytes, so the reported MB/s is of input to the encoder or of output from the
    // decoder.
    state.SetBytesProcessed(n * static_cast<int64_t>(raw.size()));
    state.counters["raw_bytes"] = static_cast<double>(raw.size());
    // Encoded size over raw size. For example, 250 line bytes from 1000 raw bytes gives 0.25.
    state.counters["line_ratio"] = static_cast<double>(lineBytes) / static_cast<double>(raw.size());
    state.counters["zlib_ratio"] = static_cast<double>(zbytes) / static_cast<double>(raw.size());
    state.counters["time_vs_zlib"] = secs / zsecs;
}

void BM_HostEncode(benchmark::State& state, const char* name) {
    Conn c = Load(name);
    if (!c.ok) return state.SkipWithError("corpus not found");
    // One untimed pass gives the encoded size used for line_ratio.
    size_t line = Encode(c, nullptr);
    Run(state, c.reqs, line, [&] { return Encode(c, nullptr); });
}

void BM_TermDecode(benchmark::State& state, const char* name) {
    Conn c = Load(name);
    if (!c.ok) return state.SkipWithError("corpus not found");
    std::vector<Msg> msgs;
    size_t line = Encode(c, &msgs);
    // The decode must give back exactly the request bytes before anything is timed. Otherwise the
    // two counts are printed and the benchmark is skipped.
    if (size_t got = TermDecode(c, msgs); got != c.reqs.size()) {
        std::fprintf(stderr, "%s: %zu of %zu\n", name, got, c.reqs.size());
        return state.SkipWithError("round trip lost bytes");
    }
    Run(state, c.reqs, line, [&] { return TermDecode(c, msgs); });
}

void BM_TermEncode(benchmark::State& state, const char* name) {
    Conn c = Load(name);
    if (!c.ok) return state.SkipWithError("corpus not found");
    size_t line = TermEncode(c, nullptr);
    Run(state, c.msgs, line, [&] { return TermEncode(c, nullptr); });
}

void BM_HostDecode(benchmark::State& state, const char* name) {
    Conn c = Load(name);
    if (!c.ok) return state.SkipWithError("corpus not found");
    std::vector<Msg> msgs;
    size_t line = TermEncode(c, &msgs);
    // The same round-trip check for the server direction.
    if (HostDecode(c, msgs) != c.msgs.size()) return state.SkipWithError("round trip lost bytes");
    Run(state, c.msgs, line, [&] { return HostDecode(c, msgs); });
}

// Registers F once per recorded client directory, reporting in microseconds.
#define CORPUS(F)                                                   \
    BENCHMARK_CAPTURE(F, xterm_type, "xterm-type")->Unit(benchmark::kMicrosecond); \
    BENCHMARK_CAPTURE(F, xterm_cat, "xterm-cat")->Unit(benchmark::kMicrosecond);   \
    BENCHMARK_CAPTURE(F, xlogo, "xlogo")->Unit(benchmark::kMicrosecond);           \
    BENCHMARK_CAPTURE(F, xeyes, "xeyes")->Unit(benchmark::kMicrosecond);           \
    BENCHMARK_CAPTURE(F, ico, "ico")->Unit(benchmark::kMicrosecond);               \
    BENCHMARK_CAPTURE(F, xcalc, "xcalc")->Unit(benchmark::kMicrosecond);           \
    BENCHMARK_CAPTURE(F, xdpyinfo, "xdpyinfo")->Unit(benchmark::kMicrosecond);

CORPUS(BM_HostEncode)
CORPUS(BM_TermDecode)
CORPUS(BM_TermEncode)
CORPUS(BM_HostDecode)

}  // namespace

BENCHMARK_MAIN();
