/*
 * Carries the message store and the request store over the link. TermStoreLoad reads both from the
 * cache and offers their digests, and TermStoreAgreed keeps each one only when the relay's answer
 * names the same digest. A server reply the store takes goes as a reference when it is held.
 * Otherwise a copy waits in the client, from TermStoreSend through TermStoreFed to
 * TermStoreCrossed, and meanwhile TermStoreHolding stops the client's later output. Incoming
 * MSG_XSTORE records are request references (resolved by RequestOut when the decoder reaches
 * them), request bytes asked for again (RequestData), or the relay's misses, which TermStorePump
 * answers. TermStoreFreeze stops all adding, and TermStoreSave writes the stores back.
 */
#include "terminal/storeterm.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "proto/base/cachefile.h"
#include "proto/base/fnv.h"
#include "proto/link/history.h"
#include "proto/xspec/xbytes.h"
#include "proto/xspec/xstore.h"
#include "terminal/lqterm.h"
#include "terminal/xside.h"

// When no buffer can be had, the record is not queued and nothing is reported.
void TermStoreQueue(TermData* t, const uint8_t* p, size_t n) {
    if (Buf* b = XspecNewBuf(&t->bufData, MSG_XSTORE, 0, p, n)) lstAdd(&t->outList, b);
}

namespace {


// One file per X server (host and display name), so that two servers that share a cache
// directory each keep their own.
std::string StoreFile(const TermData* t, std::string* dir, const char* kind = "store") {
    *dir = CacheDir("lqterm");
    // An empty cache directory gives an empty path, which LoadOne and SaveOne take as nothing to
    // read or write.
    if (dir->empty()) return "";
    char host[256] = {};
    // The zeroed buffer and the size less one keep the name terminated even when gethostname
    // truncates it.
    gethostname(host, sizeof host - 1);
    const std::string who = std::string(host) + " " + t->opt.display;
    char name[64];
    // The name is the kind, a dash and 16 hex digits of the hash of "host display", so the kind
    // "requests" gives "/requests-" followed by the digits.
    std::snprintf(name, sizeof name, "/%s-%016" PRIx64, kind,
                  Fnv(reinterpret_cast<const uint8_t*>(who.data()), who.size()));
    return *dir + name;
}

uint64_t LoadOne(TermData* t, XStore* s, const char* kind, const char* what) {
    // why starts as the cache's own reason, so a missing cache directory is reported with that
    // text.
    std::string dir, why = CacheNoneWhy();
    const std::string path = StoreFile(t, &dir, kind);
    if (!path.empty() && access(path.c_str(), F_OK) != 0) return 0;  // a first session: nothing to say
    // Returns the loaded store's digest, which is the value offered; a failed load falls through
    // to the message and an empty store.
    if (!path.empty() && XStoreLoad(s, path, &why) == 0) return XStoreDigest(s);
    std::fprintf(stderr, "lqterm: %s: %s - ignored, starting empty\n", what, why.c_str());
    XStoreClear(s);
    return 0;
}

void SaveOne(TermData* t, const XStore* s, const char* kind, const char* what) {
    std::string dir, why;
    const std::string path = StoreFile(t, &dir, kind);
    if (path.empty()) return;
    if (XStoreDigest(s) == 0)  // nothing in it may be kept: nor may what an earlier session left
        unlink(path.c_str());
    else if (XStoreSave(s, dir, path, &why) == -1)
        std::fprintf(stderr, "lqterm: %s: %s - not kept\n", what, why.c_str());
}

// The decoder's delivery of a reference into the request store at the head of a client's queue:
// the request, after everything the decoder rebuilt before it; or a miss asked of the relay.
int RequestOut(XspecEnv* env, XspecClient* rec) {
    // Returns 0 when the request has been delivered or there is nothing to do, and -1 to make the
    // decoder wait with the reference still at the head of the queue.
    TermData* t = static_cast<TermData*>(env->storeCtx);
    TermClient* c = t->clients[rec->clientId & 0x3f];
    const Buf* q = lstFirstT<Buf>(rec->replyInList);
    XStoreRef r;
    // Anything other than a request reference, for a live client with the request store on, is
    // left where it is.
    if (!c || !t->requestsOn || XStoreRefRead(q->start, q->Len(), &r) != 0 || r.kind != XSTORE_REQ_REF) return 0;
    XStoreStats& st = t->requests.stats;
    std::vector<uint8_t> req;
    // The branches are: not yet asked for, asked for and lost, asked for with bytes still missing,
    // or asked for and complete.
    if (!c->refAsked) {
        const XStoreEntry* e = XStoreTake(&t->requests, r.key);
        if (!e) {
            st.misses++;
            std::fprintf(stderr, "lqterm: request store: a request of %u bytes is not held here - asked for again\n",
                         static_cast<unsigned>(r.key.len));
            uint8_t m[XSTORE_MISS_LEN];
            // The miss carries the key, so the relay can send the request's bytes; RequestData
            // collects them into refBytes.
            const XStoreRef miss{XSTORE_REQ_MISS, r.clientId, {}, r.key};
            TermStoreQueue(t, m, XStoreRefWrite(miss, m));
            c->refAsked = true;
            c->refLost = false;
            c->refWait = r;
            c->refBytes.clear();
            return -1;
        }
        XStoreResolveRequest(*e, r.ids, &req);
        st.hits++;
        // Counted by the request's first byte, its opcode. A 200-byte request saves 200 minus
        // XSTORE_REQ_REF_LEN bytes.
        st.hitsBy[req[0]]++;
        st.bytesSaved += req.size() - XSTORE_REQ_REF_LEN;
        st.bytesSavedBy[req[0]] += req.size() - XSTORE_REQ_REF_LEN;
    } else if (c->refLost) {
        c->refAsked = false;
        std::fprintf(stderr, "lqterm: request store: a request of %u bytes could not be had from the relay - "
                     "client %d closed\n", static_cast<unsigned>(r.key.len), rec->clientId);
        // Closes the X connection and tells the host; the reference is no longer waited for.
        TermXGone(t, c);
        return 0;
    } else if (c->refBytes.size() < r.key.len) {
        // Still waiting; RequestData runs the decoder again once the bytes are all here or lost.
        return -1;
    } else {
        req = std::move(c->refBytes);
        c->refBytes.clear();
        c->refAsked = false;
        // Added so that later references to the same request resolve here.
        if (!XStoreAdd(&t->requests, req.data(), req.size()))
            std::fprintf(stderr, "lqterm: request store: out of memory\n");
        // The reference's 8 id bytes go into bytes 4 to 11 of the request before it is delivered.
        std::memcpy(req.data() + 4, r.ids, 8);
    }
    // What the decoder rebuilt before the reference goes first.
    while (Buf* b = lstGetT<Buf>(rec->replyOutList)) {
        // With the X connection closed, the rebuilt bytes are freed without being written.
        if (c->xfd >= 0) TermAppendRequests(c, b->start, b->Len());
        BufFree(&t->bufData, b);
    }
    if (c->xfd >= 0) TermAppendRequests(c, req.data(), req.size());
    return 0;
}

// The relay's answer to a miss: the next bytes of the request asked for, or lost.
void RequestData(TermData* t, const uint8_t* p, size_t n) {
    // A record has the kind in byte 0, the client in byte 1 and the data from byte 2;
    // TermStoreMessage has checked that there are at least 2 bytes.
    TermClient* c = t->clients[p[1] & 0x3f];
    if (!c || !c->refAsked || c->refLost) return;
    // Too many bytes counts as lost. With key.len 300 and 250 held, a 102-byte record brings the
    // total to 350, which is over 300.
    if (p[0] == XSTORE_REQ_LOST || c->refBytes.size() + n - 2 > c->refWait.key.len) {
        c->refLost = true;
    } else {
        c->refBytes.insert(c->refBytes.end(), p + 2, p + n);
        // At full length the key is computed again, and a mismatch is treated like a loss.
        if (c->refBytes.size() == c->refWait.key.len &&
            !(XStoreRequestKeyOf(c->refBytes.data(), c->refBytes.size()) == c->refWait.key))
            c->refLost = true;
    }
    // The decoder runs again only at an outcome: RequestOut then delivers the request or closes
    // the client.
    if (c->refLost || c->refBytes.size() == c->refWait.key.len) TermDecodeRequests(t, c);
}

}  // namespace

void TermStoreLoad(TermData* t, LinkExtParams* offer) {
    XStoreClear(&t->store);
    // The request store is set up before loading, so a failed load clears a request store.
    XStoreMakeRequestStore(&t->requests);
    offer->requests = LoadOne(t, &t->requests, "requests", "request store");
    offer->store = LoadOne(t, &t->store, "store", "message store");
}

void TermStoreAgreed(TermData* t, uint32_t accepted, const LinkExtParams& answer) {
    t->storeOn = (accepted & LINKEXT_STORE) != 0;
    const uint64_t ours = XStoreDigest(&t->store);
    // A digest of 0 is an empty store. The store survives only when references were accepted and
    // the relay holds the same digest.
    if (!t->storeOn || ours == 0 || answer.store != ours) XStoreClear(&t->store);
    t->store.stats = XStoreStats{};
    // The request store also needs the message store's bit.
    t->requestsOn = t->storeOn && (accepted & LINKEXT_STOREREQ) != 0;
    const uint64_t held = XStoreDigest(&t->requests);
    if (!t->requestsOn || held == 0 || answer.requests != held) XStoreClear(&t->requests);
    t->requests.stats = XStoreStats{};
    // Only with the request store on does the decoder hand references to RequestOut.
    if (t->requestsOn) {
        t->xspecEnv.reqStore = &t->requests;
        t->xspecEnv.storeCtx = t;
        t->xspecEnv.storeOut = RequestOut;
    }
}

bool TermStoreTakes(const TermData* t, const uint8_t* m, uint32_t size) {
    // Once frozen, no message is taken, so nothing new is added to the store.
    return t->storeOn && !t->storeFrozen && XStoreEligible(m[0], size);
}

bool TermStoreSend(TermData* t, TermClient* c, const uint8_t* m, uint32_t size) {
    const XStoreKey key = XStoreKeyOf(m, size);
    // On a miss the bytes are copied into storeKeep and the caller sends the message whole.
    if (!XStoreTake(&t->store, key)) {
        c->storeKeep.assign(m, m + size);
        return false;
    }
    if (c->storeKeepKept) XStoreMarkKept(&t->store, key);
    uint8_t ref[XSTORE_REF_LEN];
    // The reference carries the client and the message's bytes 2 and 3, its sequence number as the
    // server wrote it.
    const XStoreRef r{XSTORE_REF, static_cast<uint8_t>(c->rec.clientId), {m[2], m[3]}, key};
    TermStoreQueue(t, ref, XStoreRefWrite(r, ref));
    // The opcode is looked up by the low 8 bits of the sequence number, the slot
    // TermAppendRequests filled when the request went to the server.
    const uint8_t op = c->opOfSeq[XspecLoad16(m + 2, XspecLittle(&c->rec)) & 0xff];
    XStoreStats& st = t->store.stats;
    st.hits++;
    st.hitsBy[op]++;
    st.bytesSaved += size - XSTORE_REF_LEN;
    st.bytesSavedBy[op] += size - XSTORE_REF_LEN;
    return true;
}

void TermStoreFed(TermClient* c) {
    // Pending only when TermStoreSend kept a copy, that is, on a miss.
    if (!c->storeKeep.empty()) c->storePending = true;
}

void TermStoreCrossed(TermData* t, TermClient* c) {
    // An empty reqList means the encoder has taken every byte of the kept message.
    if (!c->storePending || lstCount(c->rec.reqList) != 0) return;
    // The relay adds it as the last byte arrives, before anything that follows it on the link.
    if (!t->storeFrozen && !XStoreAdd(&t->store, c->storeKeep.data(), c->storeKeep.size()))
        std::fprintf(stderr, "lqterm: message store: out of memory\n");
    else if (!t->storeFrozen && c->storeKeepKept)
        XStoreMarkKept(&t->store, XStoreKeyOf(c->storeKeep.data(), c->storeKeep.size()));
    // When frozen, the kept message is dropped without being added. The memory is released in
    // either case.
    c->storeKeep.clear();
    c->storeKeep.shrink_to_fit();
    c->storePending = false;
}

bool TermStoreHolding(const TermClient* c) { return c->storePending; }

void TermStoreMessage(TermData* t, Buf* b) {
    const uint8_t* p = b->start;
    const size_t n = b->Len();
    // The bound of 64 matches the clients array.
    if (t->requestsOn && n >= 2 && p[1] < 64 && p[0] == XSTORE_REQ_REF) {
        // It takes its place in the client's request stream.
        TermClient* c = t->clients[p[1]];
        // A reference for a gone or dying client falls through and is freed below.
        if (c && c->xfd >= 0 && c->deadPhase == -1) {
            // b now belongs to the client's queue, so it is not freed here.
            lstAdd(c->rec.replyInList, b);
            TermDecodeRequests(t, c);
            return;
        }
    }
    if (t->requestsOn && n >= 2 && p[1] < 64 && (p[0] == XSTORE_REQ_DATA || p[0] == XSTORE_REQ_LOST)) {
        RequestData(t, p, n);
        BufFree(&t->bufData, b);
        return;
    }
    XStoreRef r;
    // The relay lacks a reply it was sent as a reference. A held reply is answered with its bytes;
    // otherwise the answer has no bytes.
    if (XStoreRefRead(b->start, b->Len(), &r) == 0 && r.kind == XSTORE_MISS) {
        t->store.stats.misses++;
        const XStoreEntry* e = XStoreFind(&t->store, r.key);
        std::fprintf(stderr, "lqterm: message store: the relay misses a reply of %u bytes - %s\n",
                     static_cast<unsigned>(r.key.len), e ? "sent again" : "not held here either");
        t->storeAnswers.push_back(XStoreAnswer{r.clientId, e ? e->bytes : std::vector<uint8_t>{}, 0});
    }
    BufFree(&t->bufData, b);
}

void TermStorePump(TermData* t) {
    // Stops when the pool is down to its reserve or the link's queue is full; the next pump goes
    // on from there.
    while (!t->storeAnswers.empty() && BufPoolCount(&t->bufData) > kPoolReserve &&
           lstCount(&t->outList) < kMaxLinkQueue) {
        // Room for a 2-byte head and one piece of up to XSTORE_DATA_MAX data bytes.
        uint8_t piece[2 + XSTORE_DATA_MAX];
        TermStoreQueue(t, piece, XStoreAnswerNext(&t->storeAnswers, XSTORE_DATA, piece));
    }
}

void TermStoreFreeze(TermData* t) { t->storeFrozen = true; }

void TermStoreSave(TermData* t) {
    // The directory is tidied even when the store was off.
    XStoreTidy(CacheDir("lqterm"));
    if (!t->storeOn) return;
    SaveOne(t, &t->store, "store", "message store");
    if (t->requestsOn) SaveOne(t, &t->requests, "requests", "request store");
}

namespace {

// Adapts the module's hook; its last parameter is not used.
void Agreed(TermData* t, uint32_t accepted, const LinkExtParams& answer, LinkExtParams*) {
    TermStoreAgreed(t, accepted, answer);
}

ExtSeen Seen(TermData* t, Buf* b) {
    // Only MSG_XSTORE messages are taken; everything else passes on to other handlers.
    if (b->type != MSG_XSTORE) return ExtSeen::Pass;
    TermStoreMessage(t, b);
    return ExtSeen::Taken;
}

using ull = unsigned long long;

// A store's hits and bytes saved by opcode, as the members of a JSON object.
std::string ByOpcodeJson(const XStoreStats& st) {
    std::string out = "{";
    char one[96];
    for (int op = 0; op < 256; op++) {
        // Opcodes with no hits are left out, and out.size() > 1 puts a comma before every entry
        // but the first. Hits only on opcode 16 give {"16": {"hits": 3, "bytesSaved": 900}}.
        if (!st.hitsBy[op]) continue;
        std::snprintf(one, sizeof one, "%s\"%d\": {\"hits\": %llu, \"bytesSaved\": %llu}", out.size() > 1 ? ", " : "",
                      op, static_cast<ull>(st.hitsBy[op]), static_cast<ull>(st.bytesSavedBy[op]));
        out += one;
    }
    return out + "}";
}

void Figures_(const TermData* t, Figures* f) {
    struct {
        const XStore& s;
        const char* line;
        const char* keys[7];
    } stores[] = {
        {t->store, "stored replies", {"storeHits", "storeMisses", "storeBytesSaved", "storeAdded", "storeEntries", "storeBytes", "storeByOpcode"}},
        {t->requests, "stored requests",
         {"requestHits", "requestMisses", "requestBytesSaved", "requestAdded", "requestEntries", "requestBytes", "requestByOpcode"}},
    };
    // Each store gives one clause and seven keys, in the order of its keys array.
    for (const auto& one : stores) {
        const XStoreStats& st = one.s.stats;
        FigClause(f, "%s as references %llu (%llu bytes saved), misses %llu, %zu held", one.line, static_cast<ull>(st.hits),
                  static_cast<ull>(st.bytesSaved), static_cast<ull>(st.misses), one.s.entries.size());
        FigAdd(f, one.keys[0], st.hits);
        FigAdd(f, one.keys[1], st.misses);
        FigAdd(f, one.keys[2], st.bytesSaved);
        FigAdd(f, one.keys[3], st.added);
        FigAdd(f, one.keys[4], one.s.entries.size());
        FigAdd(f, one.keys[5], one.s.bytes);
        FigAddJson(f, one.keys[6], ByOpcodeJson(st));
    }
}

}  // namespace

// The module registers both bits, and only the hooks listed here are given.
const ExtModule<TermData, TermClient> kTermStoreExt = {
    .name = "message store",
    .bits = LINKEXT_STORE | LINKEXT_STOREREQ,
    .offer = TermStoreLoad,
    .agreed = Agreed,
    .seen = Seen,
    .pump = TermStorePump,
    .frozen = TermStoreFreeze,
    .keep = TermStoreSave,
    .figures = Figures_,
};
