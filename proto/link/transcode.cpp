// The coders of packet bodies behind the transport's TransCoder: the base LZW, and the link-life
// coder of LINKEXT_ZCODER with where each end switches to it.
//
// The switch points lie in packet order, so neither a loss nor a resend can move them: the relay
// codes every packet numbered after its MSG_EXTENSIONS answer, and the terminal every packet after
// the confirmation its link queues when that answer is delivered; each receiver decodes every
// packet delivered after the peer's MSG_EXTENSIONS. A packet is coded once, when it is numbered, and
// resent as it was made. There is one switch point each way: a MSG_EXTENSIONS after the agreement
// (a caller's slip, or a faulty peer's) moves none, since the other end could not know where a
// second one lay and would read what follows with the wrong coder or check.
//
// With LINKEXT_PRIMED both coders start from the history both ends built from what they keep
// (proto/link/history.h) when the MSG_EXTENSIONS answer names the digest of the one this end holds.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "proto/link/history.h"
#include "proto/link/frame.h"
#include "proto/link/linkext.h"
#include "proto/link/transpriv.h"
#include "proto/link/zcoder.h"

// The coder and a buffer for its output, made once per link, and per direction (0 relay to
// terminal) the history it started from: the coder reads it as its dictionary for the whole link,
// so it lives here, unchanged, as long as the coder does.
struct LinkCoder {
    ZCoder coder;
    std::vector<uint8_t> out;
    bool primed = false;
    std::vector<uint8_t> dict[2];
};

namespace {

void Panic(LinkEnd* L, const char* what) {
    FILE* f = L->errFile ? L->errFile : stderr;
    std::fprintf(f, "LQx panic: %s\n", what);
    std::fflush(f);
}

// The direction of our output or input, as the history numbers them.
int Dir(const LinkEnd* L, bool out) { return (L->role == LINK_HOST) == out ? 0 : 1; }

// Makes the coder the first time either direction switches to it, from the history this end holds
// when the answer (content of a MSG_EXTENSIONS, or null) names it. A coder that cannot be made
// leaves the link unable to keep its word: it is then shut down like one that failed to decode.
bool EnsureCoder(LinkEnd* L, const uint8_t* answer, size_t n) {
    if (L->coder) return true;
    uint32_t bits = 0;
    LinkExtParams params;
    const bool primed = L->prime && answer && LinkExtRead(answer, n, &bits, &params) == 0 &&
                        params.history != 0 && params.history == LinkHistoryDigest(*L->prime);
    auto* z = new (std::nothrow) LinkCoder;
    bool ok = z != nullptr;
    if (ok) {
        ZCoderParams p[2];
        try {
            for (int d = 0; d < 2; d++) {
                if (primed) z->dict[d] = L->prime->dir[d];
                p[d].dict = z->dict[d].empty() ? nullptr : z->dict[d].data();
                p[d].dictLen = z->dict[d].size();
            }
            ok = z->coder.enc.Init(p[Dir(L, true)]) == 0 && z->coder.dec.Init(p[Dir(L, false)]) == 0;
        } catch (const std::bad_alloc&) {
            ok = false;
        }
        z->primed = primed;
    }
    if (!ok) {
        delete z;
        Panic(L, "the packet coder cannot be made - link shut down");
        L->codingFailed = 1;
        return false;
    }
    z->out.reserve(LINK_LONG_MAX + 1);
    L->coder = z;
    return true;
}

// The link's bits of a MSG_EXTENSIONS, or -1 when it is not one of ours (another type 10).
int64_t LinkBits(const uint8_t* p, size_t n) {
    uint32_t bits = 0;
    if (LinkExtRead(p, n, &bits) != 0) return -1;
    return bits & LINKEXT_LINK_BITS;
}

}  // namespace

bool LinkCodingFailed(const LinkEnd* L) { return L->codingFailed != 0; }

void TransExtSent(LinkEnd* L, const uint8_t* content, size_t n) {
    int64_t ours = LinkBits(content, n);
    if (ours < 0 || L->extSent) return;
    // The terminal's one is its confirmation, which follows the relay's answer: before that a
    // caller's MSG_EXTENSIONS is none, and the relay does not take it as one either.
    if (L->role == LINK_TERMINAL && !L->extTaken) return;
    L->extSent = 1;
    uint32_t bits = static_cast<uint32_t>(ours);
    if (L->role == LINK_TERMINAL) bits &= L->extIn;  // it confirms only what the relay answered
    if (!bits) return;
    if ((bits & LINKEXT_ZCODER) && !EnsureCoder(L, content, n)) return;
    // Long packets need room for two in the send ring; without it this end sends none.
    if ((bits & LINKEXT_LONG) && FrameGrowWriteRing(L) != 0) bits &= ~LINKEXT_LONG;
    L->extOut |= bits;
    // The relay's answer: the terminal's frames may end in CRC-32, and be long, once it has read it.
    if (bits & LINKEXT_CRC32) {
        FrameAcceptCheck32(L);
        FrameAgreeCheck32(L);
    }
    if (bits & LINKEXT_LONG) FrameAcceptLong(L);
}

size_t TransLongLimit(const LinkEnd* L) {
    if (!(L->extOut & LINKEXT_LONG)) return LINK_MAX_MSG;
    const uint32_t ns = TransRecByteNsOut(L);
    if (ns == 0) return LINK_MAX_MSG;
    // Line bytes a frame may take: 50 ms of line time, and on a line that damages frames the length
    // that loses least to damage and to framing together (each frame costs about 12 bytes more, and
    // is lost whole with one damaged byte: sqrt(12 / damage per byte) is best).
    double line = 50e6 / ns;
    const double damage = FrameDamageRate(L);
    if (damage > 0) line = std::min(line, std::sqrt(12.0 / damage));
    // The merged message may be as much longer as the coder has shrunk what it coded.
    const LinkStats& s = L->stats;
    double ratio = s.zCodedOut ? static_cast<double>(s.zMsgBytesOut) / static_cast<double>(s.zCodedOut) : 1.0;
    ratio = std::clamp(ratio, 1.0, 8.0);
    const double plain = line * ratio;
    if (plain <= LINK_MAX_MSG) return LINK_MAX_MSG;
    return plain >= LINK_LONG_MAX ? LINK_LONG_MAX : static_cast<size_t>(plain);
}

bool TransExtReceived(LinkEnd* L, const Buf* p) {
    int64_t ours = LinkBits(p->start, p->Len());
    if (ours < 0) return true;
    uint32_t bits = static_cast<uint32_t>(ours);
    if (L->role == LINK_HOST) {
        // The terminal's confirmation: for the link alone. It follows our answer, and can only take
        // what was answered.
        if (!L->extSent || L->extTaken) return false;
        L->extTaken = 1;
        bits &= L->extOut;
        if (bits && (!(bits & LINKEXT_ZCODER) || EnsureCoder(L, nullptr, 0))) L->extIn |= bits;
        return false;
    }
    // Only the relay's answer switches: the relay switched at it, and at no later one.
    if (L->extTaken) return true;
    L->extTaken = 1;
    // A relay that did not take the 32-bit check never sends it: only FCS-16 is taken from now on.
    if (!(bits & LINKEXT_CRC32) && L->frame.frame_check_in == FRAME_CHECK_EITHER) L->frame.frame_check_in = FRAME_CHECK_16;
    if (!bits) return true;
    if ((bits & LINKEXT_ZCODER) && !EnsureCoder(L, p->start, p->Len())) return true;
    L->extIn |= bits;
    // Confirm, so that the relay knows where our packets switch. Without a buffer for it we go on
    // sending as before, which the relay still reads.
    if (Buf* b = BufGet(L->pBufData)) {
        b->type = MSG_EXTENSIONS;
        b->clientId = 0;
        b->linkFlags = 0;
        b->start = b->end = b->data;
        b->end += LinkExtWrite(b->data, bits);
        lstAdd(&L->trans.transExtWriteList, b);
    }
    return true;
}

namespace {

// ---- the base LZW (proto/link/lzw.h) ----

size_t LzwCutAt(const LinkEnd* L, const Buf* m) {
    // The host keeps every coded packet within what an older peer stores when it is resent.
    return L->role == LINK_HOST && m->type != MSG_XMERGED ? LINK_SAFE_CODED : SIZE_MAX;
}

// A coded packet is at most LZW_MAX_OUT bytes; the bound covers its header and FCS too.
int LzwBound(int plain) { return 2 * plain < LZW_MAX_OUT + 2 ? 2 * plain : LZW_MAX_OUT + 2; }

int LzwEncode(LinkEnd* L, Buf* m, Lst* from, Lst* compList, size_t* msgBytes) {
    int r;
    while ((r = TransCompress(&L->lzw, m, compList)) == 2) {
        // The coded form would not fit one packet; the coder has taken back every change of the
        // attempt, so send the message in pieces that always fit.
        if (TransCut(L, m, from, nullptr, LZW_SAFE_MSG) != 0) break;
        *msgBytes = m->Len();
    }
    return r;
}

int LzwDecode(LinkEnd* L, Buf* p, Buf* u) {
    if (TransUncompress(&L->lzw, p, u) == 0) return 0;
    Panic(L, "TransUncompress failed");
    return -1;
}

void LzwTally(LinkStats*, bool, size_t, size_t) {}

// ---- the link-life coder ----

bool ZCodes(uint8_t type) { return type <= MSG_XDATA || type == MSG_FILEDATA; }

// It adds at most a byte, and our own peer stores a packet one longer.
size_t ZCutAt(const LinkEnd* L, const Buf* m) { return m->type == MSG_XMERGED ? TransLongLimit(L) : LINK_MAX_MSG; }
int ZBound(int plain) { return plain + 1; }

int ZEncode(LinkEnd* L, Buf* m, Lst*, Lst* transCompList, size_t*) {
    Buf* c = lstFirstT<Buf>(transCompList);
    if (!c || c == m) return 1;
    LinkCoder* z = L->coder;
    const size_t most = m->type == MSG_XMERGED && (L->extOut & LINKEXT_LONG) ? LINK_LONG_MAX : LINK_MAX_MSG;
    if (!BufEmptyFor(c, m->Len() + 1)) return 1;  // no memory for a long packet yet: a later pass
    if (!z || m->Len() > most || z->coder.enc.Code(m->start, m->Len(), &z->out) != 0 || z->out.size() > most + 1) {
        if (!L->codingFailed) Panic(L, "the packet coder failed - link shut down");
        L->codingFailed = 1;
        return -1;
    }
    if (!z->out.empty()) std::memcpy(c->start, z->out.data(), z->out.size());
    c->end += z->out.size();
    return 0;
}

int ZDecode(LinkEnd* L, Buf* p, Buf* u) {
    LinkCoder* z = L->coder;
    // Only a merged message may be long, and only from a peer that may send long packets.
    const size_t most = p->type == MSG_XMERGED && (L->extIn & LINKEXT_LONG) ? LINK_LONG_MAX : LINK_MAX_MSG;
    BufEmptyFor(u, 0);
    if (z && z->coder.dec.Decode(p->start, p->Len(), most, &z->out) == 0 && BufEmptyFor(u, z->out.size())) {
        if (!z->out.empty()) std::memcpy(u->start, z->out.data(), z->out.size());
        u->end += z->out.size();
        return 0;
    }
    // Its history no longer mirrors the peer's: nothing coded after this can be trusted either.
    if (!L->codingFailed) Panic(L, "a coded packet does not decode - link shut down");
    L->codingFailed = 1;
    return -1;
}

void ZTally(LinkStats* s, bool out, size_t msgBytes, size_t codedBytes) {
    (out ? s->zMsgBytesOut : s->zMsgBytesIn) += msgBytes;
    (out ? s->zCodedOut : s->zCodedIn) += codedBytes;
}

constexpr TransCoder kLzwCoder = {MsgCompressible, LzwCutAt, LzwBound, LzwEncode, LzwDecode, LzwTally};
constexpr TransCoder kLifeCoder = {ZCodes, ZCutAt, ZBound, ZEncode, ZDecode, ZTally};

}  // namespace

const TransCoder* TransCoderOf(const LinkEnd* L, bool out) {
    return ((out ? L->extOut : L->extIn) & LINKEXT_ZCODER) ? &kLifeCoder : &kLzwCoder;
}

const TransCoder* TransCoderFor(const LinkEnd* L, uint8_t type, bool out) {
    const TransCoder* c = TransCoderOf(L, out);
    return c->codes(type) ? c : nullptr;
}

void TransZFree(LinkEnd* L) {
    delete L->coder;
    L->coder = nullptr;
    delete L->prime;
    L->prime = nullptr;
}

void LinkPrime(LinkEnd* L, const LinkHistory& h) {
    if (!L->prime) L->prime = new (std::nothrow) LinkHistory;
    if (!L->prime) return;
    try {
        *L->prime = h;
    } catch (const std::bad_alloc&) {
        delete L->prime;  // without it the link starts from nothing
        L->prime = nullptr;
    }
}

bool LinkPrimed(const LinkEnd* L) { return L->coder && L->coder->primed; }
