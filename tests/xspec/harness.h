// Two ends of the X encodings in one process: the host (client requests in, server messages out)
// and the terminal (requests out to its X server, server messages in), joined by two simulated
// one-way lines that carry whole link messages in order. Each end has its own pool, caches and
// clock. Everything is driven by one seeded generator, so every run is reproducible.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <deque>
#include <map>
#include <random>
#include <vector>

#include "proto/xspec/xspec.h"

namespace xh {

using Bytes = std::vector<uint8_t>;

// A snapshot of the ImageText8 and Poly state that both ends must agree on.
struct Mirror {
    // Each field is a byte-for-byte copy of the matching XspecState member, so two snapshots
    // compare with memcmp and any difference in padding or unused entries counts too.
    uint8_t templates[3][20];
    uint8_t lastText[16];
    uint8_t lastTextValid;
    uint32_t textGc, cursorGc;
    uint8_t lastPolyHeader[12];
    // Holds four caches of 28 16-bit entries (56 bytes each), in this order: line, rectangle
    // position, rectangle size, segment.
    uint16_t caches[4][28];
    // Copies fixed byte counts rather than using sizeof on the source, so the state's arrays must
    // be at least this large.
    static Mirror Of(const XspecState* s) {
        Mirror m;
        std::memcpy(m.templates, s->templates, sizeof m.templates);
        std::memcpy(m.lastText, s->lastText, sizeof m.lastText);
        m.lastTextValid = s->lastTextValid;
        m.textGc = s->textGc;
        m.cursorGc = s->cursorGc;
        std::memcpy(m.lastPolyHeader, s->lastPolyHeader, 12);
        std::memcpy(m.caches[0], s->lineCache, 56);
        std::memcpy(m.caches[1], s->rectPosCache, 56);
        std::memcpy(m.caches[2], s->rectSizeCache, 56);
        std::memcpy(m.caches[3], s->segCache, 56);
        return m;
    }
    // Covers only the ImageText8 part. Deliver compares this part while traffic is still moving;
    // the full operator== is used by ExpectInStep once everything has crossed.
    bool TextEq(const Mirror& o) const {
        return std::memcmp(templates, o.templates, sizeof templates) == 0 &&
               std::memcmp(lastText, o.lastText, sizeof lastText) == 0 && lastTextValid == o.lastTextValid &&
               textGc == o.textGc && cursorGc == o.cursorGc;
    }
    bool operator==(const Mirror& o) const {
        return TextEq(o) && std::memcmp(lastPolyHeader, o.lastPolyHeader, 12) == 0 &&
               std::memcmp(caches, o.caches, sizeof caches) == 0;
    }
};

// The constructor points env at this object's own pool, cache, clock and counters, so an End must
// stay where it was built; a copy would keep pointers into the original.
struct End {
    BufData pool{};
    XspecMsgCache cache{};
    XspecEnv env{};
    VirtualClock vclock{};
    Clock clock{};
    // The encoders see these through env, so changing them here changes what both encode and
    // decode paths read.
    int version = 1, level = 3, focus = 0;
    std::vector<Buf*> hogged;
    End(uint8_t order = 'B') {
        BufInit(&pool);
        clock = vclock.AsClock();
        env.pBufData = &pool;
        env.xspecCache = &cache;
        env.clock = &clock;
        env.hostByteOrder = order;
        env.pRemoteVersion = &version;
        env.pRemoteLevel = &level;
        env.pFocusClient = &focus;
    }
    ~End() {
        Release();
        BufDestroy(&pool);
    }
    // Drains the pool into hogged to simulate a starved end; Release gives the buffers back.
    void Hog(size_t leave) {  // takes buffers until `leave` remain
        while (BufPoolCount(&pool) > static_cast<int>(leave)) hogged.push_back(BufGet(&pool));
    }
    // The destructor calls this before BufDestroy, so hogged buffers are back in the pool when it
    // is torn down.
    void Release() {
        for (Buf* b : hogged) BufFree(&pool, b);
        hogged.clear();
    }
};

// One link message on a simulated line. A host batch's last message can carry a snapshot of the
// host state taken right after it was encoded.
struct LineMsg {
    uint8_t type;
    int clientId;
    Bytes data;
    bool hasMirror = false;
    Mirror mirror{};
};

// Concatenates every queued buffer in order and frees each one to e's pool, so the queue must hold
// buffers from that End.
inline Bytes Take(End& e, Lst* l) {  // empties a queue into bytes
    Bytes out;
    while (Buf* b = lstGetT<Buf>(l)) {
        out.insert(out.end(), b->start, b->end);
        BufFree(&e.pool, b);
    }
    return out;
}

// Appends bytes to a queue in buffers holding the given chunk sizes (at most 256 each).
// Returns the number of bytes queued (fewer when the pool runs dry).
inline size_t Put(End& e, Lst* l, const uint8_t* p, size_t n, size_t chunk, uint8_t type, int id) {
    // Example: n=600 and chunk=300 give buffers of 256, 256 and 88 bytes. If the pool runs dry
    // after the first buffer, only 256 is returned, and the caller feeds the rest on a later step.
    size_t done = 0;
    while (done < n) {
        Buf* b = BufGet(&e.pool);
        if (!b) break;
        size_t k = std::min({chunk, n - done, size_t{256}});
        std::memcpy(b->end, p + done, k);
        b->end += k;
        b->type = type;
        b->clientId = static_cast<uint8_t>(id);
        lstAdd(l, b);
        done += k;
    }
    return done;
}

// h is the client's state at the host end and t at the terminal end. hold keeps Busy true while
// the host encoder reports it could not finish.
struct Client {
    XspecClient h{}, t{};
    Bytes reqs, reqsGot;         // client requests and what the terminal's server received
    size_t reqFed = 0;           // bytes of reqs queued at the host so far
    std::vector<size_t> reqBounds;  // request boundaries (for request-aligned feeding)
    Bytes srv, srvGot;           // server messages and what the client received
    size_t srvFed = 0;
    bool hold = false;
};

struct Pair {
    End host, term;
    std::map<int, Client> clients;
    std::deque<LineMsg> down, up;  // host->terminal, terminal->host
    // Every random choice in stepping comes from this generator, so a given seed replays the same
    // run.
    std::mt19937 rng;
    bool alignRequests = false;  // feed requests one per buffer start, as request intake does
    int maxChunk = 256;
    size_t fixedChunk = 0;  // when set, every request buffer holds this many bytes
    // Counts the template comparisons Deliver actually made, so a test can tell the check ran.
    int mirrorChecks = 0;
    // When set, Step's backlog pass also releases buffers or starves an end at random.
    bool hogging = false;

    // Both ends get the same host byte order.
    explicit Pair(uint32_t seed, uint8_t hostOrder = 'B') : host(hostOrder), term(hostOrder), rng(seed) {}
    // Hogged buffers go back first. Then every queue and encoder state at both ends is freed into
    // its own pool.
    ~Pair() {
        host.Release();
        term.Release();
        for (auto& [id, c] : clients) {
            for (End* e : {&host, &term}) {
                XspecClient* r = e == &host ? &c.h : &c.t;
                for (Lst* l : {r->reqList, r->encList, r->replyInList, r->replyOutList}) BufListFree(&e->pool, l);
                XspecFree(r->xspec);
            }
        }
        for (auto& m : down) (void)m;
    }
    // clients[id] creates the entry in place. Both ends get fresh queues and encoder state. EXPECT
    // rather than ASSERT means the client is returned even if init fails.
    Client& Add(int id, uint8_t order) {
        Client& c = clients[id];
        for (XspecClient* r : {&c.h, &c.t}) {
            XspecClientInitQueues(r);
            r->clientId = id;
            r->byteOrder = order;
        }
        EXPECT_EQ(XspecEncodeInit(&host.env, &c.h), 0);
        EXPECT_EQ(XspecEncodeInit(&term.env, &c.t), 0);
        return c;
    }
    // Returns a value in [0, n); n must be positive.
    int R(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }

    void FeedRequests(int id, Client& c) {
        // Aligned feeding needs reqBounds sorted ascending. upper_bound finds the first boundary
        // strictly after reqFed: with bounds {0, 32, 100} and reqFed 32 the chunk is 68; past the
        // last boundary, the rest of reqs is fed, up to 256 bytes.
        if (c.reqFed >= c.reqs.size()) return;
        size_t chunk = fixedChunk ? fixedChunk : 1 + R(maxChunk);
        if (alignRequests) {  // up to the next request boundary, at most 256
            auto it = std::upper_bound(c.reqBounds.begin(), c.reqBounds.end(), c.reqFed);
            size_t end = it == c.reqBounds.end() ? c.reqs.size() : *it;
            chunk = std::min<size_t>(end - c.reqFed, 256);
        }
        c.reqFed += Put(host, c.h.reqList, c.reqs.data() + c.reqFed, std::min(chunk, c.reqs.size() - c.reqFed), chunk,
                        0, id);
    }
    // Server bytes enter the terminal end through its reqList, and feeding is never aligned to
    // message boundaries.
    void FeedServer(int id, Client& c) {
        if (c.srvFed >= c.srv.size()) return;
        size_t chunk = 1 + R(maxChunk);
        c.srvFed += Put(term, c.t.reqList, c.srv.data() + c.srvFed, std::min(chunk, c.srv.size() - c.srvFed), chunk,
                        0, id);
    }
    // Each encoded buffer becomes one line message. The snapshot is attached only if this call
    // added a message, and then only to the last one, so it reflects the host after encoding
    // everything it held.
    static void Ship(End& e, Lst* enc, std::deque<LineMsg>& line, const XspecState* snap) {
        size_t before = line.size();
        while (Buf* b = lstGetT<Buf>(enc)) {
            LineMsg m;
            m.type = b->type;
            m.clientId = b->clientId;
            m.data.assign(b->start, b->end);
            line.push_back(std::move(m));
            BufFree(&e.pool, b);
        }
        if (snap && line.size() > before) {
            line.back().hasMirror = true;
            line.back().mirror = Mirror::Of(snap);
        }
    }
    // Delivers one message from a line to the receiving end; false when it cannot take it now.
    bool Deliver(std::deque<LineMsg>& line, End& e, bool toTerm) {
        if (line.empty()) return false;
        LineMsg& m = line.front();
        Client& c = clients.at(m.clientId);
        XspecClient* r = toTerm ? &c.t : &c.h;
        // With no free buffer the message stays at the front, so line order is kept and delivery
        // is retried on a later step.
        Buf* b = BufGet(&e.pool);
        if (!b) return false;
        std::memcpy(b->end, m.data.data(), m.data.size());
        b->end += m.data.size();
        b->type = m.type;
        b->clientId = static_cast<uint8_t>(m.clientId);
        lstAdd(r->replyInList, b);
        if (toTerm)
            XspecTermDecode(&e.env, r);
        else
            XspecDecode(&e.env, r);
        if (toTerm && getenv("XH_TRACE")) {
            size_t have = c.reqsGot.size() + BufGetListByteLen(r->replyOutList);
            fprintf(stderr, "c%d t%d out=%zu in=%d:%s\n", m.clientId, m.type, have, lstCount(r->replyInList),
                    Hex(m.data, 0, 24).c_str());
        }
        // The templates are compared only once the decoder has consumed everything queued. The
        // terminal should then be exactly where the host was when it shipped this message.
        if (toTerm && m.hasMirror && lstCount(r->replyInList) == 0) {
            EXPECT_TRUE(m.mirror.TextEq(Mirror::Of(r->xspec))) << "terminal templates parted from the host's, client " << m.clientId;
            mirrorChecks++;
        }
        // The message is removed only after it has been handed over.
        line.pop_front();
        return true;
    }
    // Terminal output holds the requests that reached the X server; host output holds the server
    // messages that reached the client. Both are appended to what was received so far.
    void Drain() {
        for (auto& [id, c] : clients) {
            Bytes a = Take(term, c.t.replyOutList);
            c.reqsGot.insert(c.reqsGot.end(), a.begin(), a.end());
            Bytes b = Take(host, c.h.replyOutList);
            c.srvGot.insert(c.srvGot.end(), b.begin(), b.end());
        }
    }
    // Anything unfed, held, on a line, or left in any queue at either end keeps the run going.
    bool Busy() {
        if (!down.empty() || !up.empty()) return true;
        for (auto& [id, c] : clients) {
            if (c.reqFed < c.reqs.size() || c.srvFed < c.srv.size() || c.hold) return true;
            for (XspecClient* r : {&c.h, &c.t})
                for (Lst* l : {r->reqList, r->encList, r->replyInList, r->replyOutList})
                    if (lstCount(l)) return true;
        }
        return false;
    }
    void Step() {
        std::vector<int> ids;
        for (auto& [id, c] : clients) ids.push_back(id);
        int id = ids[R(static_cast<int>(ids.size()))];
        Client& c = clients.at(id);
        // R(6) picks one of six actions; value 5 lands in the default case.
        switch (R(6)) {
            case 0:
                FeedRequests(id, c);
                // Feeding always encodes straight away, while case 1 alone encodes whatever is
                // already queued, including leftovers from a held encode.
                [[fallthrough]];
            case 1: {
                size_t q0 = BufGetListByteLen(c.h.reqList);
                int res = XspecEncode(&host.env, &c.h);
                if (getenv("XH_TRACE")) {
                    fprintf(stderr, "enc c%d consumed=%zu at=%zu res=%d bufs:", id, q0 - BufGetListByteLen(c.h.reqList),
                            c.reqFed - BufGetListByteLen(c.h.reqList), res);
                    for (Buf* b = lstFirstT<Buf>(c.h.reqList); b; b = b->next) fprintf(stderr, " %zu", b->Len());
                    fprintf(stderr, "\n");
                }
                c.hold = res != 0;
                Ship(host, c.h.encList, down, c.h.xspec);
                break;
            }
            case 2:
                FeedServer(id, c);
                XspecTermEncode(&term.env, &c.t);
                Ship(term, c.t.encList, up, nullptr);
                break;
            case 3:
                // Delivers one to four messages, stopping early when the line is empty or the
                // terminal's pool is dry.
                for (int k = R(4); k >= 0 && Deliver(down, term, true); k--) {
                }
                break;
            case 4:
                for (int k = R(4); k >= 0 && Deliver(up, host, false); k--) {
                }
                break;
            default:
                for (auto& [i, cc] : clients) {  // stalled decoders try again (the relay's backlog pass)
                    XspecTermDecode(&term.env, &cc.t);
                    XspecDecode(&host.env, &cc.h);
                }
                Drain();
                // Releases both ends one time in three. Otherwise, one time in four, starves one
                // end down to between zero and five free buffers.
                if (hogging) {
                    if (R(3) == 0) {
                        host.Release();
                        term.Release();
                    } else if (R(4) == 0) {
                        (R(2) ? host : term).Hog(static_cast<size_t>(R(6)));
                    }
                }
                break;
        }
    }
    // Runs until everything has crossed; false when it gets stuck.
    bool Run(int maxSteps = 2000000) {
        // Releases both ends at steps 4999, 9999 and so on, so a starved pool cannot stall the run
        // for good.
        for (int i = 0; i < maxSteps; i++) {
            if (!Busy()) return true;
            Step();
            if (i % 5000 == 4999) {  // hogs never stay for ever
                host.Release();
                term.Release();
            }
        }
        // After maxSteps the hogs are freed once more, and the result reports whether anything is
        // still pending.
        host.Release();
        term.Release();
        return !Busy();
    }
    static std::string Hex(const Bytes& b, size_t from, size_t to) {
        std::string s;
        char t[4];
        for (size_t i = from; i < to && i < b.size(); i++) {
            // " %02x" needs three characters plus the terminator, which is exactly sizeof t.
            std::snprintf(t, sizeof t, " %02x", b[i]);
            s += t;
        }
        return s;
    }
    static void ExpectSame(const Bytes& got, const Bytes& want, const std::vector<size_t>* bounds, const char* what,
                           int id) {
        // Finds the first differing byte i. prev and start end up as the last two boundaries at or
        // before i. Example: bounds {0, 32, 100} and i=40 give start 32 and prev 0, so bytes 0 to
        // 47 are dumped.
        if (got == want) return;
        size_t i = 0;
        while (i < got.size() && i < want.size() && got[i] == want[i]) i++;
        size_t start = 0, prev = 0;
        if (bounds)
            for (size_t b : *bounds)
                if (b <= i) prev = start, start = b;
        ADD_FAILURE() << what << " of client " << id << " differ at byte " << i << " (got " << got.size()
                      << ", want " << want.size() << "); the unit there starts at " << start << " with opcode "
                      << int(start < want.size() ? want[start] : -1) << "\n want:" << Hex(want, prev, i + 8)
                      << "\n got: " << Hex(got, prev, i + 8);
    }
    // Meant for after Run returns true: both ends' request and reply caches and their cursors must
    // match byte for byte, each client's full state must match, and every byte stream must have
    // crossed intact.
    void ExpectInStep() {
        EXPECT_EQ(std::memcmp(host.cache.reqStore, term.cache.reqStore, sizeof host.cache.reqStore), 0);
        EXPECT_EQ(host.cache.reqNext, term.cache.reqNext);
        EXPECT_EQ(host.cache.reqFull, term.cache.reqFull);
        EXPECT_EQ(std::memcmp(host.cache.replyStore, term.cache.replyStore, sizeof host.cache.replyStore), 0);
        EXPECT_EQ(host.cache.replyNext, term.cache.replyNext);
        EXPECT_EQ(host.cache.replyFull, term.cache.replyFull);
        for (auto& [id, c] : clients) {
            EXPECT_TRUE(Mirror::Of(c.h.xspec) == Mirror::Of(c.t.xspec)) << "client " << id;
            ExpectSame(c.reqsGot, c.reqs, &c.reqBounds, "requests", id);
            ExpectSame(c.srvGot, c.srv, nullptr, "server messages", id);
        }
    }
};

// ---- X traffic of both byte orders ----

struct Gen {
    // Held by reference, so a Gen must not outlive the generator it draws from.
    std::mt19937& rng;
    bool little;
    int R(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }
    void P16(Bytes& b, uint16_t v) {
        uint8_t t[2];
        XspecStore16(t, v, little);
        b.insert(b.end(), t, t + 2);
    }
    void P32(Bytes& b, uint32_t v) {
        // With v=0x01020304 this writes 04 03 02 01 when little, and 01 02 03 04 otherwise.
        for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(little ? v >> (8 * i) : v >> (24 - 8 * i)));
    }
    // A plain request of `size` bytes (a multiple of 4); similar requests share most bytes.
    Bytes Plain(int size, uint8_t op = 0) {
        static const uint8_t ops[] = {1, 2, 8, 12, 14, 20, 38, 43, 53, 55, 56, 60, 61, 62, 64, 69, 72, 98};
        Bytes b;
        b.push_back(op ? op : ops[R(sizeof ops)]);
        b.push_back(static_cast<uint8_t>(R(3)));
        P16(b, static_cast<uint16_t>(size / 4));
        // Most payload bytes follow (i*7)&0xff and one in four is random, so requests of equal
        // size share most bytes. size must be a multiple of 4 and at least 4.
        for (int i = 4; i < size; i++) b.push_back(static_cast<uint8_t>(R(4) ? (i * 7) & 0xff : R(256)));
        return b;
    }
    Bytes Text(uint32_t d, uint32_t gc, uint16_t x, uint16_t y, const Bytes& chars) {
        Bytes b{X_IMAGE_TEXT8, static_cast<uint8_t>(chars.size())};
        // The length in words covers the 16-byte header plus the characters, rounded up: 5
        // characters give (16+5+3)/4 = 6 words, and three zero bytes pad the request to 24.
        P16(b, static_cast<uint16_t>((16 + chars.size() + 3) / 4));
        P32(b, d);
        P32(b, gc);
        P16(b, x);
        P16(b, y);
        b.insert(b.end(), chars.begin(), chars.end());
        while (b.size() % 4) b.push_back(0);
        return b;
    }
    // n elements of 2 (PolyLine) or 4 (the others) 16-bit numbers, near each other or far apart.
    Bytes Poly(uint8_t op, int n, uint32_t d, uint32_t gc) {
        // Opcode 65 has two values per element and the others four. Its second byte is a random 0
        // or 1; for the others it is 0.
        const int words = op == 65 ? 2 : 4;
        Bytes b{op, static_cast<uint8_t>(op == 65 ? R(2) : 0)};
        // Three header words plus n*words 16-bit values: opcode 65 with n=5 gives 8 words, which
        // is 12 header bytes plus 20 bytes of points.
        P16(b, static_cast<uint16_t>(3 + n * words / 2));
        P32(b, d);
        P32(b, gc);
        // Each value walks from the previous one by up to spread, a power of two from 1 to 2048,
        // and wraps modulo 65536 through the uint16_t cast.
        int spread = 1 << R(12);
        uint16_t base[4] = {static_cast<uint16_t>(R(800)), static_cast<uint16_t>(R(600)), static_cast<uint16_t>(R(60)),
                            static_cast<uint16_t>(R(60))};
        for (int i = 0; i < n; i++)
            for (int w = 0; w < words; w++) {
                base[w] = static_cast<uint16_t>(base[w] + R(2 * spread + 1) - spread);
                P16(b, base[w]);
            }
        return b;
    }
    Bytes Event(uint8_t code, int seq) {
        // A 32-byte event carrying a 16-bit sequence number; two bytes in three past the header
        // equal their own index, and the rest are random.
        Bytes b{code, static_cast<uint8_t>(R(4))};
        P16(b, static_cast<uint16_t>(seq));
        for (int i = 4; i < 32; i++) b.push_back(static_cast<uint8_t>(R(3) ? i : R(256)));
        return b;
    }
    Bytes Reply(int extraWords, int seq) {
        // Type 1 with extraWords in the length field makes the reply 32 + 4*extraWords bytes long.
        Bytes b{1, static_cast<uint8_t>(R(4))};
        P16(b, static_cast<uint16_t>(seq));
        P32(b, static_cast<uint32_t>(extraWords));
        for (int i = 8; i < 32 + 4 * extraWords; i++) b.push_back(static_cast<uint8_t>(R(3) ? i : R(256)));
        return b;
    }
};

}  // namespace xh
