// Host end of the Poly encodings: PolyLine, PolySegment, PolyRectangle and PolyFillRectangle are
// sent as a shortened header and one small record per element, coded against move-to-front caches
// of recent differences. The layout of what crosses the line is described in poly.h.
#include "proto/xspec/poly.h"

#include <cstring>

// ---------------------------------------------------------------------------------------------
// Helpers shared by both ends

bool XspecPolySwaps(const XspecClient* client) {
    // Detects this machine's byte order at run time: the first byte in memory of the number 1 is 0
    // only on a big-endian machine.
    const uint16_t probe = 1;
    uint8_t first;
    std::memcpy(&first, &probe, 1);
    const bool machineBig = first == 0;
    // A byte order of 'B' marks a big-endian client, so the result is true exactly when client and
    // machine differ, e.g. a 'B' client on a little-endian host.
    return (client->byteOrder == 'B') != machineBig;
}

// Both ends run every pair through this function in the same order, so their caches stay
// identical: the encoder sends the returned index, and the decoder passes the received code back
// in.
int XspecCache(uint16_t* cache, int code, uint16_t* pair) {
    uint16_t* xs = cache;
    uint16_t* ys = cache + POLY_CACHE_ENTRIES;
    int i;
    bool found = true;
    // A code of 0..13 names an entry: the pair is read out of the cache, then moved to the front
    // like a hit.
    if (code >= 0 && code < POLY_CACHE_ENTRIES) {
        i = code;
        pair[0] = xs[i];
        pair[1] = ys[i];
    } else {
        for (i = 0; i < POLY_CACHE_ENTRIES; i++)
            if (xs[i] == pair[0] && ys[i] == pair[1]) break;
        // On a miss the last entry is dropped, because the shift from index 13 overwrites it with
        // entry 12.
        if (i == POLY_CACHE_ENTRIES) {
            found = false;
            i = POLY_CACHE_ENTRIES - 1;
        }
    }
    // Shifts entries 0..i-1 down by one, e.g. a hit at 3 moves entries 0, 1, 2 to 1, 2, 3 and
    // leaves 4..13 alone.
    for (int k = i; k > 0; k--) {
        xs[k] = xs[k - 1];
        ys[k] = ys[k - 1];
    }
    xs[0] = pair[0];
    ys[0] = pair[1];
    return found ? i : -1;
}

Buf* XspecPutByte(Buf* buf, uint8_t byte) {
    *buf->end++ = byte;
    return buf;
}

Buf* XspecPutBytes(Buf* buf, const void* src, int len) {
    std::memcpy(buf->end, src, static_cast<size_t>(len));
    buf->end += len;
    return buf;
}

void XspecSwapPoints(int n, uint16_t* pairs) {
    // Each number is swapped on its own, so n pairs are 2 * n numbers; a rectangle or segment of
    // four numbers counts as two pairs.
    for (int i = 0; i < 2 * n; i++) pairs[i] = static_cast<uint16_t>(pairs[i] << 8 | pairs[i] >> 8);
}

// Codes each element against the one before it and the first against ref, then leaves the last
// original element in ref so the next chunk continues the chain; e.g. ref (0, 0) and points (10,
// 10), (12, 15) become (10, 10), (2, 5), with ref (12, 15).
void XspecDeltaPrev(int n, int words, uint16_t* elems, uint16_t* ref) {
    if (n <= 0) return;
    uint16_t last[4];
    // The last element is saved before the loop turns it into a difference; words is at most 4.
    std::memcpy(last, elems + (n - 1) * words, sizeof(uint16_t) * static_cast<size_t>(words));
    // Backwards, so that each element still sees its predecessor's original value.
    for (int k = n - 1; k >= 0; k--) {
        const uint16_t* prev = k > 0 ? elems + (k - 1) * words : ref;
        for (int w = 0; w < words; w++) elems[k * words + w] = static_cast<uint16_t>(elems[k * words + w] - prev[w]);
    }
    std::memcpy(ref, last, sizeof(uint16_t) * static_cast<size_t>(words));
}

// ref is left as it is, so every chunk of the request is coded against the same element.
void XspecDeltaFirst(int n, int words, uint16_t* elems, const uint16_t* ref) {
    for (int k = 0; k < n; k++)
        for (int w = 0; w < words; w++) elems[k * words + w] = static_cast<uint16_t>(elems[k * words + w] - ref[w]);
}

// ---------------------------------------------------------------------------------------------
// Mode choices

static int S(uint16_t v) { return static_cast<int16_t>(v); }
static bool FitsPos(int dx, int dy) { return dx >= -128 && dx <= 127 && dy >= -128 && dy <= 127; }
static bool FitsSize(int dw, int dh) { return dw <= 255 && dh <= 255; }

// Applies the chosen mode to the chunk: 0x80 codes every element against its predecessor, the
// first against (0, 0); 0x40 codes every element after the first against the first.
static uint8_t ApplyMode(bool prevWins, int n, int words, uint16_t* elems, uint16_t* ref) {
    // With ref zeroed, the first element goes out as its absolute value.
    if (prevWins) {
        std::memset(ref, 0, sizeof(uint16_t) * static_cast<size_t>(words));
        XspecDeltaPrev(n, words, elems, ref);
        return POLY_DELTA_PREV;
    }
    // The first element stays absolute and becomes the reference, so only the n - 1 after it are
    // changed.
    std::memcpy(ref, elems, sizeof(uint16_t) * static_cast<size_t>(words));
    XspecDeltaFirst(n - 1, words, elems + words, ref);
    return POLY_DELTA_FIRST;
}

uint8_t XspecLineChooseMode(int n, uint16_t* p, uint16_t* ref) {
    // The first point is coded absolutely in either mode, so it adds the same count to both
    // tallies.
    int prev = FitsPos(S(p[0]), S(p[1])) ? 1 : 0;
    int first = prev;
    for (int k = 1; k < n; k++) {
        if (FitsPos(S(p[2 * k]) - S(p[2 * k - 2]), S(p[2 * k + 1]) - S(p[2 * k - 1]))) prev++;
        if (FitsPos(S(p[2 * k]) - S(p[0]), S(p[2 * k + 1]) - S(p[1]))) first++;
    }
    // Ties go to differences from the first element. Example: (0, 0), (100, 0), (200, 0) gives
    // prev 3 (0, 100 and 100 fit a byte) and first 2 (200 does not), so POLY_DELTA_PREV.
    return ApplyMode(prev > first, n, 2, p, ref);
}

uint8_t XspecRectChooseMode(int n, uint16_t* r, uint16_t* ref) {
    // Positions and sizes are tallied apart and summed at the end; a first size counts when both
    // numbers fit an unsigned byte.
    int prevPos = FitsPos(S(r[0]), S(r[1])) ? 1 : 0, firstPos = prevPos;
    int prevSize = r[2] <= 255 && r[3] <= 255 ? 1 : 0, firstSize = prevSize;
    for (int k = 1; k < n; k++) {
        const uint16_t* e = r + 4 * k;
        const uint16_t* p = e - 4;
        if (FitsPos(S(e[0]) - S(p[0]), S(e[1]) - S(p[1]))) prevPos++;
        if (FitsPos(S(e[0]) - S(r[0]), S(e[1]) - S(r[1]))) firstPos++;
        if (FitsSize(e[2] - p[2], e[3] - p[3])) prevSize++;
        if (FitsSize(e[2] - r[2], e[3] - r[3])) firstSize++;
    }
    return ApplyMode(prevPos + prevSize > firstPos + firstSize, n, 4, r, ref);
}

uint8_t XspecSegChooseMode(int n, uint16_t* s, uint16_t* ref) {
    // Each end of a segment is compared with the same end of the predecessor or of the first
    // segment, so a segment adds up to 2 to each tally.
    int prev = (FitsPos(S(s[0]), S(s[1])) ? 1 : 0) + (FitsPos(S(s[2]), S(s[3])) ? 1 : 0);
    int first = prev;
    for (int k = 1; k < n; k++) {
        const uint16_t* e = s + 4 * k;
        const uint16_t* p = e - 4;
        for (int h = 0; h < 4; h += 2) {
            if (FitsPos(S(e[h]) - S(p[h]), S(e[h + 1]) - S(p[h + 1]))) prev++;
            if (FitsPos(S(e[h]) - S(s[h]), S(e[h + 1]) - S(s[h + 1]))) first++;
        }
    }
    return ApplyMode(prev > first, n, 4, s, ref);
}

// ---------------------------------------------------------------------------------------------
// Encoding

XspecClient* XspecInputElements(XspecEnv* env, XspecClient* client, Lst* reqList, XspecState* state, int size) {
    // size is the element's byte count, 4 for a point and 8 for a rectangle or segment; elemCount
    // must be set before the call.
    const size_t n = static_cast<size_t>(state->elemCount) * static_cast<size_t>(size);
    XspecInPeek(reqList, 0, state->elements, n);
    XspecInSkip(env->pBufData, reqList, n);
    return client;
}

static XspecPolyStats* StatsFor(XspecEnv* env, uint8_t opcode) {
    if (opcode == X_POLY_LINE) return &env->polyLineStats;
    if (opcode == X_POLY_SEGMENT) return &env->polySegStats;
    // PolyRectangle and PolyFillRectangle both land here, since the rectangle encoder passes
    // X_POLY_RECTANGLE for both.
    return &env->polyRectStats;
}

static Buf* NewOut(XspecEnv* env, XspecState* s) { return XspecNewBuf(env->pBufData, MSG_XDATA, s->polyClientId); }

static void QueueOut(XspecEnv* env, XspecState* s, uint8_t opcode, Lst* encList) {
    StatsFor(env, opcode)->bytesOut += static_cast<uint32_t>(s->polyOut->Len());
    lstAdd(encList, s->polyOut);
    // Clearing polyOut makes the next write take a fresh buffer.
    s->polyOut = nullptr;
}

// Code of one pair: 0..13 a cache hit, 14 one byte per number, 15 two bytes per number.
static int PairCode(uint16_t* cache, uint16_t* pair, bool unsignedBytes) {
    // Code 15 asks for a lookup; on a miss the pair still goes to the front, as it does at the
    // decoder after a code-14 or code-15 record.
    int c = XspecCache(cache, 15, pair);
    if (c >= 0) return c;
    // A rectangle's size pair is tested as unsigned, so sizes up to 255 fit one byte each;
    // positions and segment ends fit from -128 to 127.
    if (unsignedBytes) return pair[0] <= 255 && pair[1] <= 255 ? 14 : 15;
    return FitsPos(S(pair[0]), S(pair[1])) ? 14 : 15;
}

static void PutPair(Buf* out, int code, const uint16_t* pair, bool little) {
    // Codes 0..13 add no bytes: the code byte alone names the cache entry.
    if (code == 14) {
        // Keeps the low byte, which is the two's-complement byte of a value in -128..127, or the
        // size itself up to 255.
        XspecPutByte(out, static_cast<uint8_t>(pair[0]));
        XspecPutByte(out, static_cast<uint8_t>(pair[1]));
    } else if (code == 15) {
        uint8_t b[4];
        XspecStore16(b, pair[0], little);
        XspecStore16(b + 2, pair[1], little);
        XspecPutBytes(out, b, 4);
    }
}

// Writes the staged elements (points, rectangles or segments). When no buffer can be had the
// unwritten elements stay staged, moved to the front, for the next call.
static int PutElements(XspecEnv* env, XspecClient* client, Lst* encList, uint8_t opcode, uint16_t* el) {
    XspecState* s = client->xspec;
    const bool line = opcode == X_POLY_LINE;
    const int words = line ? 2 : 4;
    const size_t full = line ? POLY_LINE_OUT_FULL : POLY_RECT_OUT_FULL;
    const bool little = XspecLittle(client);
    if (!s->polyOut && !(s->polyOut = NewOut(env, s))) return -1;
    for (int i = 0; i < s->elemCount; i++) {
        // Checking before each record keeps a message within 128 bytes: a point record takes at
        // most 5 bytes and any other record at most 9, so 123 + 5 and 119 + 9 are the worst cases.
        if (s->polyOut->Len() >= full) {
            QueueOut(env, s, opcode, encList);
            if (!(s->polyOut = NewOut(env, s))) {
                // Elements before i are written and have passed through the caches; only the rest
                // stay staged, so a repeated call codes none of them twice.
                std::memmove(el, el + i * words, sizeof(uint16_t) * static_cast<size_t>((s->elemCount - i) * words));
                s->elemCount -= i;
                return -1;
            }
        }
        uint16_t* e = el + i * words;
        if (line) {
            int c = PairCode(s->lineCache, e, false);
            XspecPutByte(s->polyOut, static_cast<uint8_t>(c));
            PutPair(s->polyOut, c, e, little);
            continue;
        }
        const bool rect = opcode != X_POLY_SEGMENT;
        // Both ends of a segment share segCache, and the first end is looked up first, so a
        // repeated end can hit the entry its partner just made; the decoder must keep the same
        // order.
        int a = PairCode(rect ? s->rectPosCache : s->segCache, e, false);
        int b = PairCode(rect ? s->rectSizeCache : s->segCache, e + 2, rect);
        // Each code is 0..15, so two fit one byte, e.g. codes 3 and 14 give 0x3E.
        XspecPutByte(s->polyOut, static_cast<uint8_t>(a << 4 | b));
        PutPair(s->polyOut, a, e, little);
        PutPair(s->polyOut, b, e + 2, little);
    }
    s->elemCount = 0;
    return 0;
}

// Sends a malformed request unchanged behind its verbatim marker, as far as its bytes are queued.
static int PassVerbatim(XspecEnv* env, XspecClient* client, Lst* reqList, Lst* encList, uint8_t opcode) {
    XspecState* s = client->xspec;
    while (s->passRemaining > 0) {
        if (!s->polyOut && !(s->polyOut = NewOut(env, s))) return -1;
        size_t room = POLY_OUT_MAX - s->polyOut->Len();
        if (room == 0) {
            QueueOut(env, s, opcode, encList);
            continue;
        }
        if (room > static_cast<size_t>(s->passRemaining)) room = static_cast<size_t>(s->passRemaining);
        const size_t k = XspecInPeek(reqList, 0, s->polyOut->end, room);
        // Nothing more is queued yet; passRemaining and the unqueued buffer carry over to the next
        // call.
        if (k == 0) return -1;
        s->polyOut->end += k;
        XspecInSkip(env->pBufData, reqList, k);
        s->passRemaining -= static_cast<int32_t>(k);
    }
    if (s->polyOut) QueueOut(env, s, opcode, encList);
    return 0;
}

// True when the request cannot be coded: shorter than its own header, element data that is not a
// whole number of elements, or a PolyLine coordinate mode the X server would refuse.
static bool Malformed(uint8_t opcode, uint8_t byte1, uint16_t len) {
    // The length field counts 4-byte units; below 3 the request is shorter than its 12-byte
    // header.
    if (len < 3) return true;
    if (opcode == X_POLY_LINE) return byte1 > 1;
    // Element data is 4 * (len - 3) bytes, a whole number of 8-byte elements only when len - 3 is
    // even; e.g. len 4 gives 4 bytes and is refused.
    return ((len - 3) & 1) != 0;
}

static void PutHeader(XspecState* s, uint8_t* hdr) {
    // Bytes 2..11 are length, drawable and gc; when all ten match this client's previous Poly
    // header, only opcode and flags go out.
    if (std::memcmp(hdr + 2, s->lastPolyHeader + 2, 10) == 0) {
        hdr[1] |= POLY_SAME_HEADER;
        XspecPutBytes(s->polyOut, hdr, 2);
    } else {
        XspecPutBytes(s->polyOut, hdr, 12);
    }
    // The stored flags keep their mode bit, which a resumed call reads back to code later chunks
    // the same way.
    std::memcpy(s->lastPolyHeader, hdr, 12);
}

// True while a request of this client is partly sent: elements still to come or staged, or the
// rest of a verbatim request. A request the previous call could not start has none of these.
static bool Started(const XspecState* s) {
    // A request that got -1 before consuming anything leaves these counters at zero, so it starts
    // over.
    return s->inProgress != 0 && (s->elemRemaining != 0 || s->elemCount != 0 || s->passRemaining > 0);
}

static int PolyEncode(XspecEnv* env, XspecClient* client, Lst* reqList, Lst* encList, uint8_t opcode) {
    XspecState* s = client ? client->xspec : nullptr;
    if (!s) return 0;
    const bool line = opcode == X_POLY_LINE;
    const int size = line ? 4 : 8;
    const int words = size / 2;
    const bool little = XspecLittle(client);
    // Working copy of the staged elements; PutElements may move them, and they are stored back at
    // the end for a repeated call.
    uint16_t el[sizeof s->elements / sizeof(uint16_t)];
    std::memcpy(el, s->elements, sizeof el);
    uint8_t hdr[12];
    bool pending = false;

    if (!Started(s)) {
        s->passRemaining = 0;
        s->elemCount = 0;
        s->elemRemaining = 0;
        const size_t have = XspecInPeek(reqList, 0, hdr, sizeof hdr);
        // With fewer than 4 bytes the length is unknown; nothing is consumed, so the request
        // starts over next time.
        if (have < 4) return -1;
        const uint16_t len = XspecLoad16(hdr + 2, little);
        const uint32_t bytes = XspecRequestSize(hdr, little);
        s->polyClientId = static_cast<uint8_t>(client->clientId);
        if (Malformed(opcode, hdr[1], len)) {
            if (!(s->polyOut = NewOut(env, s))) return -1;
            XspecPolyStats* st = StatsFor(env, opcode);
            st->requests++;
            st->bytesIn += bytes;
            XspecPutByte(s->polyOut, hdr[0]);
            XspecPutByte(s->polyOut, XSPEC_POLY_VERBATIM);
            // Only the opcode is consumed; the copy starts at byte 1, which leaves bytes - 1 to
            // pass.
            XspecInSkip(env->pBufData, reqList, 1);
            s->passRemaining = static_cast<int32_t>(bytes - 1);
            return PassVerbatim(env, client, reqList, encList, opcode);
        }
        // Malformed has ruled out length fields below 3, so bytes - 12 does not wrap; e.g. a
        // PolyLine with length field 5 is 20 bytes, 2 points.
        const uint32_t count = (bytes - 12u) / static_cast<uint32_t>(size);
        // The header goes out together with the first chunk, which decides the mode.
        const size_t first = 12u + static_cast<size_t>(size);
        // The header and, when there are elements, the first one must be queued before anything is
        // consumed, so the mode is chosen in this call.
        if (have < 12 || (count > 0 && XspecInAvail(reqList, first) < first)) return -1;
        if (!(s->polyOut = NewOut(env, s))) return -1;
        XspecPolyStats* st = StatsFor(env, opcode);
        st->requests++;
        st->bytesIn += bytes;
        XspecInSkip(env->pBufData, reqList, sizeof hdr);
        // Only the coordinate mode is kept; the other flag bits start clear, so the first chunk
        // goes through a mode choice.
        hdr[1] = line ? (hdr[1] & POLY_COORD_MODE) : 0;
        s->elemRemaining = count;
        pending = true;
    } else if (s->passRemaining > 0) {
        return PassVerbatim(env, client, reqList, encList, opcode);
    } else {
        // A resumed request takes its flags, mode bit included, from the last header sent.
        std::memcpy(hdr, s->lastPolyHeader, sizeof hdr);
    }

    int rc = 0;
    // Counts only the bytes this request still has, so the next request's bytes are never staged.
    size_t avail = XspecInAvail(reqList, static_cast<size_t>(s->elemRemaining) * static_cast<size_t>(size));
    while (s->elemCount != 0 || (s->elemRemaining != 0 && avail >= static_cast<size_t>(size))) {
        // Staged elements are written before a new chunk is staged; the header, written on the
        // previous pass, precedes them.
        if (s->elemCount != 0 && PutElements(env, client, encList, opcode, el) != 0) {
            rc = -1;
            break;
        }
        if (s->elemRemaining == 0) break;
        size_t n = s->elemRemaining;
        if (n > avail / static_cast<size_t>(size)) n = avail / static_cast<size_t>(size);
        if (n > POLY_CHUNK) n = POLY_CHUNK;
        s->elemCount = static_cast<int32_t>(n);
        XspecInputElements(env, client, reqList, s, size);
        std::memcpy(el, s->elements, n * static_cast<size_t>(size));
        avail -= n * static_cast<size_t>(size);
        s->elemRemaining -= static_cast<uint32_t>(n);
        const int m = static_cast<int>(n);
        // Differences are taken in this machine's byte order, so a client of the other order is
        // swapped first.
        if (XspecPolySwaps(client)) XspecSwapPoints(m * words / 2, el);
        // A set mode bit means the mode was chosen on an earlier chunk; only the first chunk
        // chooses.
        if (hdr[1] & POLY_DELTA_PREV) {
            XspecDeltaPrev(m, words, el, s->polyRef);
        } else if (hdr[1] & POLY_DELTA_FIRST) {
            XspecDeltaFirst(m, words, el, s->polyRef);
        } else if (line) {
            hdr[1] |= XspecLineChooseMode(m, el, s->polyRef);
        } else if (opcode == X_POLY_SEGMENT) {
            hdr[1] |= XspecSegChooseMode(m, el, s->polyRef);
        } else {
            hdr[1] |= XspecRectChooseMode(m, el, s->polyRef);
        }
        if (pending) {
            PutHeader(s, hdr);
            pending = false;
        }
    }
    std::memcpy(s->elements, el, sizeof el);
    if (rc != 0) return rc;
    if (pending) {
        // No elements at all: the header alone still carries the request to the X server.
        hdr[1] |= POLY_DELTA_FIRST;
        PutHeader(s, hdr);
    }
    // Elements are still to come but not queued: the partial buffer stays open for them.
    if (s->elemRemaining != 0) return -1;
    if (s->polyOut) QueueOut(env, s, opcode, encList);
    return 0;
}

int XspecPolyLineEncode(XspecEnv* env, XspecClient* client, Lst* reqList, Lst* encList) {
    return PolyEncode(env, client, reqList, encList, X_POLY_LINE);
}

int XspecPolySegEncode(XspecEnv* env, XspecClient* client, Lst* reqList, Lst* encList) {
    return PolyEncode(env, client, reqList, encList, X_POLY_SEGMENT);
}

// PolyRectangle and PolyFillRectangle share the encoder and its caches; the header carries the
// request's own opcode.
int XspecPolyRectEncode(XspecEnv* env, XspecClient* client, Lst* reqList, Lst* encList) {
    // hdr[0] keeps the request's own opcode, 67 or 70, so the decoder can rebuild the right
    // request.
    return PolyEncode(env, client, reqList, encList, X_POLY_RECTANGLE);
}
