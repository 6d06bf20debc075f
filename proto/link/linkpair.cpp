/*
 * Runs a host end and a terminal end in one process over a simulated line, driven by a virtual
 * clock. LinkPairInit gives each end its own buffer pool and lists, ties each end to one side of
 * the line (host 0, terminal 1) and starts both transports. LinkPairPass does one main-loop pass
 * of one end: read, optionally play the ready and extension exchange itself, then write.
 * LinkPairRun moves the clock from event to event, running a pass whenever an end's timer is due
 * or the line holds bytes for it.
 */
#include "proto/link/linkpair.h"

#include "proto/link/history.h"
#include "proto/link/linkext.h"

int LinkPairInit(LinkPair* P, const LinkPairConfig* cfg) {
    P->vclock.usec = cfg->startUsec;
    P->autoReady = cfg->autoReady;
    P->termVersion = cfg->termVersion;
    P->termLevel = cfg->termLevel;
    P->ext = cfg->ext;
    for (Lst* l : {&P->hostIn, &P->hostOut, &P->termIn, &P->termOut}) lstInit(l);
    if (BufInit(&P->hostBufs) != 0 || BufInit(&P->termBufs) != 0) return -1;
    Clock clock = P->vclock.AsClock();
    SimLineInit(&P->line, &cfg->line, clock);
    LinkSetDefaults(&P->host, LINK_HOST, &P->hostBufs, clock);
    LinkSetDefaults(&P->term, LINK_TERMINAL, &P->termBufs, clock);
    P->host.config.timeout = cfg->timeout;
    P->host.config.holdSeconds = P->term.config.holdSeconds = cfg->hold;
    P->host.config.displayName = "unix:1.0";
    if (cfg->escapes) LinkParseEscChars(&P->host, cfg->escapes);
    P->host.errFile = P->term.errFile = cfg->errFile;
    P->host.io = SimLineIo(&P->line, 0);
    P->term.io = SimLineIo(&P->line, 1);
    if (TransInit(&P->host) != 0 || TransInit(&P->term) != 0) return -1;
    if (TransStart(&P->term) != 0 || TransStart(&P->host) != 0) return -1;
    // Both ends are due at once, so the first round of LinkPairRun runs a pass of each.
    P->nextPass[0] = P->nextPass[1] = P->vclock.usec;
    return 0;
}

void LinkPairDestroy(LinkPair* P) {
    BufListFree(&P->hostBufs, &P->hostIn);
    BufListFree(&P->hostBufs, &P->hostOut);
    BufListFree(&P->termBufs, &P->termIn);
    BufListFree(&P->termBufs, &P->termOut);
    LinkDestroy(&P->host);
    LinkDestroy(&P->term);
    BufDestroy(&P->hostBufs);
    BufDestroy(&P->termBufs);
}

LinkEnd* LinkPairEnd(LinkPair* P, int end) { return end ? &P->term : &P->host; }
Lst* LinkPairIn(LinkPair* P, int end) { return end ? &P->termIn : &P->hostIn; }
Lst* LinkPairOut(LinkPair* P, int end) { return end ? &P->termOut : &P->hostOut; }

// TransWrite's return is added to the present virtual time to give nextPass, the time this end is
// next due even if the line stays silent.
void LinkPairPass(LinkPair* P, int end) {
    LinkEnd* L = LinkPairEnd(P, end);
    Lst* in = LinkPairIn(P, end);
    Lst* out = LinkPairOut(P, end);
    P->passes++;
    TransRead(L, in);
    if (P->autoReady) {
        // Only the message this end waits for (or the terminal's readable MSG_EXTENSIONS) is taken
        // out of in. Everything else stays there for the caller.
        uint8_t want = end ? MSG_START : MSG_XREADY;
        for (Buf* b = lstFirstT<Buf>(in); b;) {
            Buf* next = b->next;
            uint32_t bits = 0;
            if (end && b->type == MSG_EXTENSIONS && LinkExtRead(b->start, b->Len(), &bits) == 0) {
                // The answer: the link has acted on it already.
                lstDelete(in, b);
                BufFree(L->pBufData, b);
            } else if (b->type == want) {
                lstDelete(in, b);
                if (end) {
                    // The terminal offers the coder's history it holds, as lqterm does.
                    LinkExtParams offer{};
                    // The history digest is offered only when the end holds a prime history.
                    // Otherwise the offer stays zero, and zero parameters are not written.
                    if (L->prime) offer.history = LinkHistoryDigest(*L->prime);
                    // On the terminal side, b is handed to DlgAnswerStart with the out list
                    // instead of being freed here.
                    DlgAnswerStart(L, b, out, P->termVersion, P->termLevel, P->ext, &offer);
                } else {
                    DlgReady r{};
                    if (DlgReadReady(b, &r) == 0) {
                        LinkSetRemoteVersion(L, r.byteOrder, r.version, r.level);
                        // The answer goes before anything else the host sends from here on.
                        if (r.offer && (r.offered & P->ext)) {
                            // The ready message's buffer is reused for the answer. The answer
                            // carries only bits both offered and in P->ext: for example, an offer
                            // of ZCODER|RECOVER with ext ZCODER answers ZCODER alone.
                            DlgMake(b, MSG_EXTENSIONS, nullptr, 0);
                            LinkExtParams answer{};
                            // The history is echoed only when it equals the host's own digest, so
                            // the two coders start from the same history or from none.
                            if (L->prime && r.params.history == LinkHistoryDigest(*L->prime)) answer.history = r.params.history;
                            b->end += LinkExtWrite(b->end, r.offered & P->ext, &answer);
                            lstInsert(out, nullptr, b);
                            // Clearing b keeps the free below from releasing the buffer now queued
                            // in out.
                            b = nullptr;
                        }
                    }
                    // An unreadable ready message, or one sharing no bits with P->ext, has its
                    // buffer freed here.
                    if (b) BufFree(L->pBufData, b);
                }
            }
            b = next;
        }
    }
    P->nextPass[end] = P->vclock.usec + TransWrite(L, out);
}

void LinkPairRun(LinkPair* P, uint32_t usec, bool (*stop)(LinkPair*, void*), void* ctx) {
    uint32_t left = usec;
    for (;;) {
        for (int e = 0; e < 2; e++) {
            // The signed difference keeps the comparison right when the 32-bit microsecond clock
            // wraps.
            if (static_cast<int32_t>(P->vclock.usec - P->nextPass[e]) >= 0 || SimLinePending(&P->line, e) > 0) {
                LinkPairPass(P, e);
                if (stop && stop(P, ctx)) return;
            }
        }
        // Next event: a timer interval ends or a frame reaches an end.
        uint32_t step = left;
        // step becomes the smallest of three times: what is left of usec, each end's time to its
        // next pass (at least 1 µs), and the time until a frame next wakes an end.
        for (int e = 0; e < 2; e++) {
            int32_t d = static_cast<int32_t>(P->nextPass[e] - P->vclock.usec);
            if (d < 1) d = 1;
            if (static_cast<uint32_t>(d) < step) step = static_cast<uint32_t>(d);
            uint64_t when;
            // Bytes that have arrived were read by the pass above (or wait for a free buffer).
            uint64_t now = SimLineNow(&P->line);
            // A wake counts only when it lies strictly ahead and sooner than the present step.
            if (SimLineNextWake(&P->line, e, &when) && when > now && when - now < step)
                step = static_cast<uint32_t>(when - now);
        }
        // This is checked after the passes, so a call with usec 0 still runs every pass that is
        // due.
        if (left == 0) return;
        if (step == 0) step = 1;
        P->vclock.usec += step;
        // step starts at left and is only lowered, so left never goes below zero.
        left -= step;
    }
}
