#include "relay/core/storerelay.h"

#include <utime.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "relay/core/answerrelay.h"
#include "relay/core/conn.h"
#include "relay/core/disp.h"
#include "relay/core/peer.h"
#include "relay/core/req.h"
#include "relay/core/rss.h"
#include "proto/base/cachefile.h"
#include "proto/link/dialog.h"
#include "proto/link/history.h"
#include "proto/link/linkext.h"
#include "proto/xspec/xbytes.h"
#include "proto/xspec/xanswer.h"
#include "proto/xspec/xkeep.h"
#include "proto/xspec/xstore.h"

// A reference on its way to its client: resolved, waiting for the terminal's bytes, or lost.
struct RssStoreWait {
    XStoreKey key;
    uint8_t seq[2];
    std::vector<uint8_t> bytes;  // the message once it is known
    bool ready;
    bool lost;
    bool kept;  // may be written to disk once it is in the store (proto/xspec/xkeep.h)
};

// One link client id's stream of server messages as it arrives, cut where the terminal cuts it.
struct RssStoreStream {
    bool little = false;
    uint8_t head[32];
    uint32_t headHave = 0;
    uint32_t need = 0;      // bytes of the message in progress still to come
    bool keeping = false;   // the message in progress is one the store takes
    bool keepKept = false;  // and may be written to disk
    std::vector<uint8_t> keep;
    std::deque<RssStoreWait> waits;
};

struct RssStore {
    XStore store;
    RssStoreStream streams[64];
    bool active = false;
    bool frozen = false;
    XStore requests;  // the request store (LINKEXT_STOREREQ)
    bool requestsOn = false;
    std::deque<XStoreAnswer> answers;  // to the terminal's misses of the request store
    XKeepServer keep;  // what the rule of what may be kept knows of the X server
};

namespace {

BufData* Pool(RssData* rss) { return &rss->daemon.bufData; }

RssStore* Store(RssData* rss) {
    RssDaemonData* d = &rss->daemon;
    if (!d->store) d->store = new RssStore;
    return d->store;
}

std::string FilePath(const std::string& dir, uint64_t digest, const char* kind = "store") {
    char name[64];
    std::snprintf(name, sizeof name, "/%s-%016" PRIx64, kind, digest);
    return dir + name;
}

// Keeps the newest RSS_STORE_FILES files of a kind: a relay that serves terminals of several X
// servers in turn keeps each one's, and the directory stays bounded.
void PruneFiles(const std::string& dir, const char* kind) { CachePrune(dir, std::string(kind) + "-", RSS_STORE_FILES); }

// The size of the message at the head as the terminal's encoder cuts its stream: a generic event
// of up to a link message goes whole, every other event and error is 32 bytes, a reply its length.
uint32_t UnitSize(const uint8_t* head, bool little) {
    if (XspecIsGenericEvent(head)) {
        const uint32_t total = XspecServerMessageSize(head, little);
        return total <= 256 ? total : 32;
    }
    return XspecLinkMessageSize(head, little);
}

// What of a client may be kept on disk: followed by its encoder state, null once it is gone.
XKeepClient* KeepOf(RssData* rss, int id) {
    const ClientRec* c = rss->disp.clientTbl[id & 0x3f];
    return c && c->xspec ? c->xspec->keep : nullptr;
}

void Feed(RssStore* s, RssStoreStream* st, XKeepClient* kc, const uint8_t* p, size_t n) {
    while (n > 0) {
        if (st->need == 0) {
            const size_t k = std::min<size_t>(n, 32 - st->headHave);
            std::memcpy(st->head + st->headHave, p, k);
            st->headHave += static_cast<uint32_t>(k);
            p += k;
            n -= k;
            if (st->headHave < 32) return;
            st->headHave = 0;
            const uint32_t size = UnitSize(st->head, st->little);
            st->keepKept = XKeepReply(kc, &s->keep, st->head, 32, st->little);
            st->keeping = !s->frozen && XStoreEligible(st->head[0], size);
            if (st->keeping) st->keep.assign(st->head, st->head + 32);
            st->need = size - 32;
            continue;
        }
        const size_t k = std::min<size_t>(n, st->need);
        if (st->keeping) st->keep.insert(st->keep.end(), p, p + k);
        st->need -= static_cast<uint32_t>(k);
        p += k;
        n -= k;
        if (st->need == 0 && st->keeping && !s->frozen) {
            // Without memory the stores go out of step; the terminal's references then miss and
            // are asked for again.
            if (!XStoreAdd(&s->store, st->keep.data(), st->keep.size()))
                RssPanic("out of memory (message store)");
            else if (st->keepKept)
                XStoreMarkKept(&s->store, XStoreKeyOf(st->keep.data(), st->keep.size()));
        }
        if (st->need == 0) {
            st->keep.clear();
            st->keeping = false;
        }
    }
}

void Reset(RssStoreStream* st) {
    st->headHave = st->need = 0;
    st->keeping = false;
    st->keep.clear();
}

void SendMiss(RssData* rss, int id, const XStoreKey& key) {
    Buf* b = BufGet(Pool(rss));
    if (!b) return;  // the wait then never ends: the client is closed when the link ends
    uint8_t m[XSTORE_REF_LEN];
    const XStoreRef r{XSTORE_MISS, static_cast<uint8_t>(id), {0, 0}, key};
    DlgMake(b, MSG_XSTORE, m, static_cast<int>(XStoreRefWrite(r, m)));
    lstAdd(rss->daemon.ttyOutList, b);
    RssTransResult(rss, TransWrite(&rss->daemon.rssLink, rss->daemon.ttyOutList));
}

// The decoder's delivery of a reference at the head of a client's queue. The relay's encoders only
// ever see the XspecClient part of a ClientRec.
int StoreOut(XspecEnv* env, XspecClient* x) {
    RssData* rss = static_cast<RssData*>(env->storeCtx);
    ClientRec* c = static_cast<ClientRec*>(x);
    RssStore* s = Store(rss);
    RssStoreStream* st = &s->streams[c->clientId & 0x3f];
    if (st->waits.empty()) return 0;  // a placeholder without a reference: nothing to write
    RssStoreWait& w = st->waits.front();
    if (w.lost) {
        std::fprintf(stderr, "client %d: a stored reply of %u bytes could not be had from the terminal - closed\n",
                     c->clientId, static_cast<unsigned>(w.key.len));
        st->waits.pop_front();
        if (!c->dead) ProcessDeadSocket(rss, c->sock);
        return 0;
    }
    if (!w.ready) return -1;
    if (!c->dead) RssHoldAfterQueued(rss, c, w.bytes.data(), w.bytes.size());
    st->waits.pop_front();
    return 0;
}

void Deliver(RssData* rss, int id) {
    ClientRec* c = rss->disp.clientTbl[id];
    if (c) WriteReplies(rss, c->sock);
}

void RefIn(RssData* rss, RssStore* s, const XStoreRef& r, Buf* msg) {
    RssStoreStream* st = &s->streams[r.clientId];
    // Resolved as it arrives: the terminal made the entry the newest as it sent the reference
    // (after the terminal's shutdown message nothing changes the store).
    const XStoreEntry* e = s->frozen ? XStoreFind(&s->store, r.key) : XStoreTake(&s->store, r.key);
    ClientRec* c = rss->disp.clientTbl[r.clientId];
    // The reply the reference stands for, as the rule of what may be kept sees its head.
    const uint8_t head[32] = {1, 0, r.seq[0], r.seq[1]};
    const bool kept = XKeepReply(KeepOf(rss, r.clientId), &s->keep, head, sizeof head, st->little);
    RssStoreWait w{r.key, {r.seq[0], r.seq[1]}, {}, e != nullptr, false, kept};
    if (e && kept && !s->frozen) XStoreMarkKept(&s->store, r.key);
    if (e) {
        XStoreResolve(*e, r.seq, &w.bytes);
        s->store.stats.hits++;
        s->store.stats.bytesSaved += r.key.len - XSTORE_REF_LEN;
    } else {
        s->store.stats.misses++;
        std::fprintf(stderr, "client %d: reply of %u bytes not in the message store - asked for again\n", r.clientId,
                     static_cast<unsigned>(r.key.len));
        SendMiss(rss, r.clientId, r.key);
    }
    if (!c || c->dead) {
        if (!e) st->waits.push_back(std::move(w));  // its bytes still come, and go nowhere
        BufFree(Pool(rss), msg);
        return;
    }
    st->waits.push_back(std::move(w));
    msg->clientId = static_cast<uint8_t>(r.clientId);
    lstAdd(c->replyInList, msg);
    Deliver(rss, r.clientId);
}

// The first reference of the client that waits for the terminal's bytes.
RssStoreWait* Waiting(RssStoreStream* st) {
    for (RssStoreWait& w : st->waits)
        if (!w.ready && !w.lost) return &w;
    return nullptr;
}

void DataIn(RssData* rss, RssStore* s, int id, const uint8_t* p, size_t n, bool lost) {
    RssStoreStream* st = &s->streams[id];
    RssStoreWait* w = Waiting(st);
    if (!w) return;
    if (lost || w->bytes.size() + n > w->key.len) {
        w->lost = true;
    } else {
        w->bytes.insert(w->bytes.end(), p, p + n);
        if (w->bytes.size() == w->key.len) {
            if (XStoreKeyOf(w->bytes.data(), w->bytes.size()) == w->key) {
                w->bytes[2] = w->seq[0];
                w->bytes[3] = w->seq[1];
                w->ready = true;
                if (!s->frozen && !XStoreAdd(&s->store, w->bytes.data(), w->bytes.size()))
                    RssPanic("out of memory (message store)");
                else if (!s->frozen && w->kept)
                    XStoreMarkKept(&s->store, w->key);
            } else {
                w->lost = true;
            }
        }
    }
    ClientRec* c = rss->disp.clientTbl[id];
    if (!c || c->dead) {
        while (!st->waits.empty() && (st->waits.front().ready || st->waits.front().lost)) st->waits.pop_front();
        return;
    }
    Deliver(rss, id);
}

}  // namespace

namespace {

// The store of this digest from an earlier session into s, when the cache holds it; the digest, or
// 0 (s empty). Said in the log.
uint64_t LoadOffered(XStore* s, uint64_t digest, const char* kind, const char* what) {
    if (digest == 0) return 0;
    const std::string dir = CacheDir("lqhostd");
    std::string why = CacheNoneWhy();
    if (!dir.empty()) {
        const std::string path = FilePath(dir, digest, kind);
        if (XStoreLoad(s, path, &why) == 0) {
            if (XStoreDigest(s) == digest) {
                utime(path.c_str(), nullptr);
                std::fprintf(stderr, "%s: the terminal's store of %zu entries (%zu bytes) is held\n", what,
                             s->entries.size(), s->bytes);
                return digest;
            }
            why = path + ": another store";
            XStoreClear(s);
        }
    }
    std::fprintf(stderr, "%s: %s - starting empty\n", what, why.c_str());
    return 0;
}

void KeepOne(const XStore* s, const char* kind, const char* what) {
    std::fprintf(stderr, "%s: %zu entries, %zu bytes; %s\n", what, s->entries.size(), s->bytes,
                 XStoreStatsLine(s->stats).c_str());
    const std::string dir = CacheDir("lqhostd");
    std::string why;
    if (dir.empty() || XStoreDigest(s) == 0) return;  // nothing in it may be kept
    if (XStoreSave(s, dir, FilePath(dir, XStoreDigest(s), kind), &why) == -1)
        std::fprintf(stderr, "%s: %s - not kept\n", what, why.c_str());
    else
        PruneFiles(dir, kind);
}

// A miss of the request store: the terminal gets the entry's bytes, or lost.
void RequestMiss(RssData* rss, RssStore* s, const XStoreRef& r) {
    const XStoreEntry* e = XStoreFind(&s->requests, r.key);
    s->requests.stats.misses++;
    std::fprintf(stderr, "client %d: the terminal misses a request of %u bytes - %s\n", r.clientId,
                 static_cast<unsigned>(r.key.len), e ? "sent again" : "not held here either");
    s->answers.push_back(XStoreAnswer{r.clientId, e ? e->bytes : std::vector<uint8_t>{}, 0});
    RssStorePump(rss);
}

}  // namespace

LinkHistory RssStoreHistory(RssData* rss) {
    RssStore* s = Store(rss);
    LinkHistory h;
    h.dir[0] = XStoreHistoryOf(&s->requests, LINK_HISTORY_MAX);
    h.dir[1] = XStoreHistoryOf(&s->store, LINK_HISTORY_MAX);
    return h;
}

void RssStoreTidy() { XStoreTidy(CacheDir("lqhostd")); }

uint64_t RssStoreOffered(RssData* rss, uint64_t digest) {
    RssStore* s = Store(rss);
    XStoreClear(&s->store);
    s->active = true;
    rss->daemon.rssXspecEnv.storeOut = StoreOut;
    rss->daemon.rssXspecEnv.keepServer = &s->keep;
    return LoadOffered(&s->store, digest, "store", "message store");
}

uint64_t RssStoreRequestsOffered(RssData* rss, uint64_t digest) {
    RssStore* s = Store(rss);
    XStoreMakeRequestStore(&s->requests);
    s->requestsOn = true;
    rss->daemon.rssXspecEnv.reqStore = &s->requests;
    return LoadOffered(&s->requests, digest, "requests", "request store");
}

void RssStorePump(RssData* rss) {
    RssStore* s = rss->daemon.store;
    if (!s) return;
    bool sent = false;
    while (!s->answers.empty() && lstCount(rss->daemon.ttyOutList) <= RSS_MAX_TTY_OUT) {
        Buf* b = BufGet(Pool(rss));
        if (!b) break;  // the link's next acknowledgements bring buffers back
        uint8_t piece[2 + XSTORE_DATA_MAX];
        DlgMake(b, MSG_XSTORE, piece, static_cast<int>(XStoreAnswerNext(&s->answers, XSTORE_REQ_DATA, piece)));
        lstAdd(rss->daemon.ttyOutList, b);
        sent = true;
    }
    if (sent) RssTransResult(rss, TransWrite(&rss->daemon.rssLink, rss->daemon.ttyOutList));
}

void RssStoreClientNew(RssData* rss, int id, bool little) {
    RssStore* s = rss->daemon.store;
    if (!s) return;
    RssStoreStream* st = &s->streams[id & 0x3f];
    Reset(st);
    st->waits.clear();
    st->little = little;
}

void RssStoreSee(RssData* rss, const Buf* msg) {
    RssStore* s = rss->daemon.store;
    if (!s || !s->active) return;
    RssStoreStream* st = &s->streams[msg->clientId & 0x3f];
    if (msg->type == MSG_XDATA)
        Feed(s, st, KeepOf(rss, msg->clientId), msg->start, msg->Len());
    else if (st->need || st->headHave)
        Reset(st);  // not where the terminal ever sends one: the stream is not followed further
}

void RssStoreMessage(RssData* rss, Buf* msg) {
    RssStore* s = rss->daemon.store;
    const uint8_t* p = msg->start;
    const size_t n = msg->Len();
    XStoreRef r;
    if (!s || !s->active || n < 2 || p[1] >= 64) {
        BufFree(Pool(rss), msg);
        return;
    }
    if (p[0] == XSTORE_REQ_MISS && s->requestsOn && XStoreRefRead(p, n, &r) == 0) {
        BufFree(Pool(rss), msg);
        RequestMiss(rss, s, r);
        return;
    }
    if (p[0] == XSTORE_REF && XStoreRefRead(p, n, &r) == 0) {
        RefIn(rss, s, r, msg);
        return;
    }
    if (p[0] == XSTORE_DATA || p[0] == XSTORE_LOST) DataIn(rss, s, p[1], p + 2, n - 2, p[0] == XSTORE_LOST);
    BufFree(Pool(rss), msg);
}

void RssStoreFreeze(RssData* rss) {
    if (RssStore* s = rss->daemon.store) s->frozen = true;
}

void RssStoreKeep(RssData* rss) {
    RssStore* s = rss->daemon.store;
    if (s && s->active) {
        KeepOne(&s->store, "store", "message store");
        if (s->requestsOn) KeepOne(&s->requests, "requests", "request store");
        s->active = false;
    }
}

void RssStoreFree(RssData* rss) {
    RssDaemonData* d = &rss->daemon;
    RssStore* s = d->store;
    if (!s) return;
    RssStoreKeep(rss);
    delete s;
    d->store = nullptr;
    d->rssXspecEnv.storeOut = nullptr;
    d->rssXspecEnv.reqStore = nullptr;
    d->rssXspecEnv.keepServer = nullptr;
}

namespace {

void Agreed(RssData* rss, uint32_t accepted, const LinkExtParams& offer, LinkExtParams* answer) {
    if (accepted & LINKEXT_STORE) answer->store = RssStoreOffered(rss, offer.store);
    if (accepted & LINKEXT_STOREREQ) answer->requests = RssStoreRequestsOffered(rss, offer.requests);
}

void ClientNew(RssData* rss, ClientRec* c) { RssStoreClientNew(rss, c->clientId, XspecLittle(c)); }

// The terminal's replies are followed as they arrive; its store messages are this module's (but for
// the answers' records, which share their type).
ExtSeen Seen(RssData* rss, Buf* msg) {
    if (msg->type == MSG_XDATA || msg->type == MSG_XCACHED || msg->type == MSG_XMERGED) RssStoreSee(rss, msg);
    if (msg->type != MSG_XSTORE || (msg->Len() >= 1 && XAnswerIsRecord(msg->start[0]))) return ExtSeen::Pass;
    RssStoreMessage(rss, msg);
    return ExtSeen::Taken;
}

void Keep(RssData* rss) {
    RssStoreKeep(rss);
    RssStoreTidy();
}

}  // namespace

const ExtModule<RssData, ClientRec> kRssStoreExt = {
    .name = "message store",
    .bits = LINKEXT_STORE | LINKEXT_STOREREQ,
    .agreed = Agreed,
    .clientNew = ClientNew,
    .seen = Seen,
    .pump = RssStorePump,
    .frozen = RssStoreFreeze,
    .keep = Keep,
    .freed = RssStoreFree,
};
