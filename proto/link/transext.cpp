// Extended transport commands (windows, received count) and merging of small client messages into
// one packet, with the split on the receiving side.
#include <algorithm>
#include <cstring>
#include <vector>

#include "proto/link/linkext.h"
#include "proto/link/transpriv.h"

namespace {

int ExtOpposite(int request) {
    switch (request) {
    case EXT_OPEN: return EXT_CLOSE;
    case EXT_CLOSE: return EXT_OPEN;
    case EXT_OPEN_CLIENT: return EXT_CLOSE_CLIENT;
    case EXT_CLOSE_CLIENT: return EXT_OPEN_CLIENT;
    default: return 0;
    }
}

inline bool IsClientExt(uint8_t sub) { return sub == EXT_OPEN_CLIENT || sub == EXT_CLOSE_CLIENT; }

// True when a type 2 message can travel as a merged piece: its second byte must give its length.
inline bool CachedMergeable(const Buf* b) {
    size_t n = b->Len();
    return n >= 2 && n % 2 == 0 && b->start[1] == (n - 2) / 2 && b->start[1] < 64;
}

inline bool Mergeable(const Buf* b) {
    if (b->clientId > 63) return false;
    return b->type == MSG_XDATA || (b->type == MSG_XCACHED && CachedMergeable(b));
}

}  // namespace

Buf* TransFindLastExt(LinkEnd* L, int subtype, int clientId) {
    if (subtype < 0 && clientId < 0) return nullptr;
    for (Buf* b = lstLastT<Buf>(&L->trans.transExtWriteList); b; b = b->prev) {
        if (b->Len() < 1) continue;
        uint8_t sub = b->start[0];
        bool hasClient = IsClientExt(sub) && b->Len() >= 2;
        if (subtype >= 0 && clientId >= 0) {
            if (hasClient && sub == subtype && b->start[1] == clientId) return b;
        } else if (subtype >= 0) {
            if (sub == subtype) return b;
        } else if (hasClient && b->start[1] == clientId) {
            return b;
        }
    }
    return nullptr;
}

int TransExtendedCheck(LinkEnd* L, int request, int clientId) {
    int opp = ExtOpposite(request);
    if (!opp) return 1;
    Buf* b = TransFindLastExt(L, opp, IsClientExt(static_cast<uint8_t>(opp)) ? clientId : -1);
    if (!b) return 1;
    lstDelete(&L->trans.transExtWriteList, b);
    BufFree(L->pBufData, b);
    return 0;
}

int TransExtendedTransport(LinkEnd* L, int request, int, int clientId) {
    if (request == EXT_POLL) {
        TransEnsureTWLTransport(L);
        return 1;
    }
    if (TransExtendedCheck(L, request, clientId) == 0) return -1;
    Buf* b = BufGet(L->pBufData);
    if (!b) return 0;
    b->type = MSG_EXTTRANSPORT;
    b->clientId = 0;
    b->linkFlags = 0;
    *b->end++ = static_cast<uint8_t>(request);
    if (IsClientExt(static_cast<uint8_t>(request))) *b->end++ = static_cast<uint8_t>(clientId);
    if (request == EXT_RECEIVED) {
        uint32_t v = L->trans.transSnumRN;
        for (int i = 0; i < 4; i++) *b->end++ = static_cast<uint8_t>(v >> (8 * i));
    }
    lstAdd(&L->trans.transExtWriteList, b);
    return 1;
}

int TransHandleExtTransportPkt(LinkEnd* L, Buf* p) {
    TransData* t = &L->trans;
    const uint8_t* s = p->start;
    int n = static_cast<int>(p->Len());
    if (n < 1) return 0;
    switch (s[0]) {
    case EXT_OPEN:
        t->transSendWindowOpen = 1;
        t->transTimers[TIMER_WINDOW].period = 0;
        return n - 1;
    case EXT_CLOSE:
        t->transSendWindowOpen = 0;
        t->transTimers[TIMER_WINDOW].startTime = GetTime(&L->clock);
        t->transTimers[TIMER_WINDOW].period = 2000000;
        return n - 1;
    case EXT_OPEN_CLIENT:
    case EXT_CLOSE_CLIENT:
        if (n < 2) return n;
        TransSetClientSendClosed(L, s[1], s[0] == EXT_CLOSE_CLIENT);
        return n - 2;
    case EXT_RECEIVED: {
        if (n < 5) return n;
        uint32_t v = s[1] | (s[2] << 8) | (s[3] << 16) | (static_cast<uint32_t>(s[4]) << 24);
        // Only forward, and never beyond what was actually sent.
        if (static_cast<int32_t>(t->transAnumRN - v) < 0 && static_cast<int32_t>(v - t->transSnumWN) <= 0) {
            t->transAnumRN = v;
            t->transAnumRn = static_cast<uint8_t>(v & 0xF);
        }
        return n - 5;
    }
    default:
        return n;
    }
}

namespace {

// Appends message b as merged pieces to out, switching from client *cur first when it is another's:
// X data in pieces of at most 127 bytes (a message of 127 bytes or less stays whole), a record
// with its first two bytes swapped.
void AppendPieces(std::vector<uint8_t>* out, const Buf* b, int* cur) {
    if (b->clientId != *cur) {
        out->push_back(static_cast<uint8_t>(MSG_MERGED_CLIENT + b->clientId));
        *cur = b->clientId;
    }
    if (b->type == MSG_XCACHED) {
        const size_t at = out->size();
        out->insert(out->end(), b->start, b->end);
        MsgMergedRecordSwap(out->data() + at);
        return;
    }
    // An empty message is one empty piece: the receiver delivers it as it came.
    const uint8_t* p = b->start;
    do {
        const size_t n = std::min<size_t>(127, static_cast<size_t>(b->end - p));
        out->push_back(static_cast<uint8_t>(MSG_MERGED_DATA + n));
        out->insert(out->end(), p, p + n);
        p += n;
    } while (p < b->end);
}

// Merged bytes AppendPieces writes for b (a client switch counted).
size_t PiecesLen(const Buf* b, int cur) {
    const size_t n = b->Len();
    return (b->clientId != cur) + (b->type == MSG_XCACHED ? n : n + (n ? (n + 126) / 127 : 1));
}

// A long packet's merged message (LINKEXT_LONG): the head and the mergeable messages after it, up
// to limit bytes, X data of any length in pieces, in a block of its own when it outgrows the data
// area. Nothing changes when the next message does not fit or the memory is not there.
Buf* MergeLong(LinkEnd* L, Buf* head, Lst* list, size_t limit) {
    if (!head->next || !Mergeable(head->next)) return head;  // alone: it goes as it is
    // The packet carries the head's client, so the head's own pieces need no switch; after a merged
    // head the client its pieces ended with is not known, and a switch goes first.
    int cur = head->type == MSG_XMERGED ? -1 : head->clientId;
    std::vector<uint8_t> out;
    if (head->type == MSG_XMERGED)
        out.assign(head->start, head->end);
    else
        AppendPieces(&out, head, &cur);
    // The messages taken leave the list only once the merged form has its room: without the
    // memory for it, everything stays as it was.
    std::vector<Buf*> taken;
    for (Buf* next = head->next; next && Mergeable(next) && out.size() + PiecesLen(next, cur) <= limit; next = next->next) {
        AppendPieces(&out, next, &cur);
        taken.push_back(next);
    }
    if (taken.empty() || !BufGrow(head, out.size())) return head;
    std::memcpy(head->start, out.data(), out.size());
    head->end = head->start + out.size();
    head->type = MSG_XMERGED;
    head->linkFlags = static_cast<uint8_t>(cur < 0 ? 0 : cur);
    for (Buf* b : taken) {
        lstDelete(list, b);
        BufFree(L->pBufData, b);
    }
    return head;
}

}  // namespace

Buf* TransMergeBufs(LinkEnd* L, Buf* head, Lst* list) {
    if (head->type != MSG_XMERGED && head->type != MSG_XCACHED && head->type != MSG_XDATA) return head;
    if (head->type == MSG_XCACHED && !CachedMergeable(head)) return head;
    if (const size_t limit = TransLongLimit(L); limit > LINK_MAX_MSG) return MergeLong(L, head, list, limit);
    uint8_t cur = head->type == MSG_XMERGED ? head->linkFlags : head->clientId;
    Buf* next;
    // Room is checked as well as length: a head whose data starts late in its buffer (the rest of
    // a client's stream buffer after the X encoder split a request off its front) has less than the
    // full data area behind it. Each step adds at most three bytes besides the next message: a
    // length byte for the head, a client switch and a length byte for the next. With the link-life
    // coder (our own peer) a merged message may fill a packet; a piece of X data stays within what
    // its length byte holds.
    const size_t most = (L->extOut & LINKEXT_ZCODER) ? LINK_MAX_MSG - 3 : 126;
    while (head->Len() < most && (next = head->next) && Mergeable(next) && next->Len() + head->Len() <= most &&
           head->Room() >= next->Len() + 3 && (head->type != MSG_XDATA || head->Len() <= 127) &&
           (next->type != MSG_XDATA || next->Len() <= 127)) {
        if (head->type != MSG_XMERGED) {
            if (head->type == MSG_XDATA) {
                std::memmove(head->start + 1, head->start, head->Len());
                head->start[0] = static_cast<uint8_t>(MSG_MERGED_DATA + head->Len());
                head->end++;
            } else {
                MsgMergedRecordSwap(head->start);
            }
            head->type = MSG_XMERGED;
        }
        if (next->clientId != cur) {
            *head->end++ = static_cast<uint8_t>(MSG_MERGED_CLIENT + next->clientId);
            cur = next->clientId;
        }
        head->linkFlags = cur;
        size_t n = next->Len();
        if (next->type == MSG_XDATA) {
            *head->end++ = static_cast<uint8_t>(MSG_MERGED_DATA + n);
            std::memcpy(head->end, next->start, n);
        } else {
            std::memcpy(head->end, next->start, n);
            MsgMergedRecordSwap(head->end);
        }
        head->end += n;
        lstDelete(list, next);
        BufFree(L->pBufData, next);
    }
    return head;
}

Buf* TransUnmergeBufs(LinkEnd* L, Buf* p, Lst* list) {
    uint8_t cur = p->clientId;
    while (p->start < p->end) {
        Buf* b = BufGet(L->pBufData);
        if (!b) return p;
        uint8_t* q = p->start;
        uint8_t tok = *q++;
        bool bad = false;
        if (tok >= MSG_MERGED_CLIENT && tok < MSG_MERGED_DATA) {
            cur = tok & 0x3F;
            p->clientId = cur;
            if (q >= p->end) {
                bad = true;
            } else {
                tok = *q++;
                if (tok >= MSG_MERGED_CLIENT && tok < MSG_MERGED_DATA) {
                    bad = true;
                    std::fprintf(L->errFile ? L->errFile : stderr, "LQx panic: %s\n",
                                 "TransUnmergeBufs WRONG TOKEN (MERGED_CLIENT_ID)");
                }
            }
        }
        size_t n = 0;
        const uint8_t* from = q;
        if (!bad) {
            if (tok >= MSG_MERGED_DATA) {
                n = tok & 0x7F;
                b->type = MSG_XDATA;
            } else {
                n = 2 * static_cast<size_t>(tok) + 2;
                from = q - 1;
                b->type = MSG_XCACHED;
            }
            if (from + n > p->end) bad = true;
        }
        if (bad) {
            // The rest of the message cannot be split into pieces; it is dropped.
            BufFree(L->pBufData, b);
            p->start = p->end;
            return nullptr;
        }
        std::memcpy(b->end, from, n);
        if (b->type == MSG_XCACHED) MsgMergedRecordSwap(b->end);
        b->end += n;
        b->clientId = cur;
        b->linkFlags = 0;
        b->seq = p->seq;
        lstAdd(list, b);
        L->stats.msgsIn++;
        L->stats.msgBytesIn += n;
        p->start = const_cast<uint8_t*>(from) + n;
    }
    return nullptr;
}
