#include "relay/core/answerrelay.h"

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "relay/core/rss.h"
#include "proto/base/cachefile.h"
#include "proto/link/linkext.h"
#include "proto/xspec/xanswer.h"
#include "proto/xspec/xbytes.h"
#include "proto/xspec/xwaits.h"

struct RssAnswerData {
    XAnswerTable table;
    std::string dir;   // the cache directory, empty when there is none
    bool said = false; // the first client of another X server was said in the log
    // The batch of names an earlier session left that the offer named (sent as its digest).
    XAnswerBatch kept;
    uint64_t keptDigest = 0;
    bool namesSaved = false;  // what the table learnt of names is on disk (once a session)
};

namespace {

RssAnswerData* Data(RssData* rss) {
    RssDaemonData* d = &rss->daemon;
    if (!d->answers) d->answers = new RssAnswerData;
    return d->answers;
}

std::string FilePath(const std::string& dir, uint64_t server) {
    char name[40];
    std::snprintf(name, sizeof name, "/colors-%016" PRIx64, server);
    return dir + name;
}

std::string BatchPath(const std::string& dir, uint64_t digest) {
    char name[40];
    std::snprintf(name, sizeof name, "/names-%016" PRIx64, digest);
    return dir + name;
}

// What the table learnt of names, as the batch the terminal will send at the next link start if it
// holds the same X server (or one whose atoms it numbered as before): kept, a few such for
// terminals of other X servers, so that the batch then crosses as its digest. Only while the
// terminal holds its X server, and only what held true.
void KeepNames(RssAnswerData* a) {
    if (!a->table.held || a->table.namesOff || a->namesSaved) return;
    a->namesSaved = true;
    const XAnswerBatch next = XAnswerBatchOfTable(a->table);
    const uint64_t digest = XAnswerBatchDigest(next);
    if (digest == 0 || next.size() > XANSWER_BATCH_MAX) return;
    if (a->dir.empty()) a->dir = CacheDir("lqhostd");
    if (a->dir.empty()) return;
    const std::vector<uint8_t> bytes = XAnswerBatchBytes(next);
    std::string why;
    if (CacheFileReplace(a->dir, BatchPath(a->dir, digest), bytes.data(), bytes.size(), &why) != 0)
        std::fprintf(stderr, "answers at the relay: %s - the batch of names is not kept\n", why.c_str());
    CachePrune(a->dir, "names-", 4);
}

}  // namespace

XAnswerTable* RssAnswerTable(RssData* rss) { return &Data(rss)->table; }

void RssAnswerSetup(RssData* rss, int id, const uint8_t* reply, size_t n) {
    RssDaemonData* d = &rss->daemon;
    ClientRec* c = rss->disp.clientTbl[id & 0x3f];
    if (!(d->extAccepted & LINKEXT_ANSWER) || !c || c->dead || c->answer) return;
    const uint32_t colormap = XAnswerTrueColormap(reply, n);
    const uint64_t server = XAnswerServerKey(reply, n);
    const bool names = (d->extAccepted & LINKEXT_ATOMS) != 0;
    if ((colormap == 0 && !names) || server == 0) return;
    RssAnswerData* a = Data(rss);
    if (a->table.server == 0) {
        a->dir = CacheDir("lqhostd");
        std::string why = CacheNoneWhy();
        if (!a->dir.empty() && XAnswerLoad(&a->table, server, FilePath(a->dir, server), &why) == 0)
            std::fprintf(stderr, "answers at the relay: %zu colours of this X server are known\n",
                         a->table.colors.size());
        else
            std::fprintf(stderr, "answers at the relay: %s - starting with none\n", why.c_str());
        a->table.server = server;
        uint32_t masks[3];
        uint8_t bits = 0;
        if (XAnswerTrueVisual(reply, n, masks, &bits)) XAnswerSetVisual(&a->table, masks, bits);
    } else if (a->table.server != server) {
        if (!a->said) std::fprintf(stderr, "answers at the relay: client %d has another X server - none made\n", id);
        a->said = true;
        return;
    }
    c->answer = new XAnswerStream;
    c->answer->little = XspecLittle(c);
    c->answer->colormap = colormap;
    c->answer->quiet = (d->extAccepted & LINKEXT_ANSWERQUIET) != 0;
    c->answer->names = names;
}

bool RssAnswerRequest(RssData* rss, ClientRec* c, uint8_t* req, size_t n) {
    return c->answer && XAnswerRequest(c->answer, RssAnswerTable(rss), req, n);
}

void RssAnswerKept(RssData* rss, const uint8_t* p, size_t n) {
    uint8_t id;
    uint32_t count;
    uint64_t hash;
    if (XAnswerKeptRead(p, n, &id, &count, &hash) != 0) {
        std::fprintf(stderr, "answers at the relay: a malformed account of kept replies - ignored\n");
        return;
    }
    ClientRec* c = rss->disp.clientTbl[id];
    XAnswerTable* t = RssAnswerTable(rss);
    const bool wasOff = t->off;
    // (one for a client gone meanwhile has nothing left to check)
    if (c && c->answer && c->answer->quiet) XAnswerKept(c->answer, t, count, hash);
    if (t->off && !wasOff) std::fprintf(stderr, "answers at the relay: client %d was answered wrongly - no more answers\n", id);
}

void RssAnswerClientEnd(ClientRec* c) {
    if (c->answer) {
        uint64_t total = 0;
        for (uint64_t n : c->answer->waitsBy) total += n;
        if (total)
            std::fprintf(stderr, "client %d waited for %llu round trips: %s\n", c->clientId,
                         static_cast<unsigned long long>(total), XWaitsText(c->answer->waitsBy).c_str());
    }
    delete c->answer;
    c->answer = nullptr;
}

void RssAnswerKeep(RssData* rss) {
    RssDaemonData* d = &rss->daemon;
    RssAnswerData* a = d ? d->answers : nullptr;
    if (a) KeepNames(a);
    if (!a || a->table.server == 0) return;
    XAnswerTable* t = &a->table;
    std::fprintf(stderr, "%s\n", XAnswerStatsLine(*t).c_str());
    // A table that was wrong once is not kept: the next session learns afresh.
    std::string why;
    if (!a->dir.empty() && t->learned > 0 && !t->off &&
        XAnswerSave(*t, a->dir, FilePath(a->dir, t->server), &why) == -1)
        std::fprintf(stderr, "answers at the relay: %s - not kept\n", why.c_str());
    if (t->off && !a->dir.empty()) std::remove(FilePath(a->dir, t->server).c_str());
    t->server = 0;
}

void RssAnswerFree(RssData* rss) {
    RssDaemonData* d = &rss->daemon;
    if (!d || !d->answers) return;
    RssAnswerKeep(rss);
    delete d->answers;
    d->answers = nullptr;
}

namespace {

// The terminal's account of the replies it kept, and what it says of its X server's atoms and
// extensions (they share the message store's type).
ExtSeen Seen(RssData* rss, Buf* msg) {
    if (msg->type != MSG_XSTORE || msg->Len() < 1) return ExtSeen::Pass;
    const uint8_t kind = msg->start[0];
    if (kind == XANSWER_KEPT) {
        RssAnswerKept(rss, msg->start, msg->Len());
    } else if (kind == XANSWER_NAMES_SAME) {
        RssAnswerData* a = Data(rss);
        uint64_t digest = 0;
        for (size_t i = 1; i < XANSWER_NAMES_SAME_LEN && i < msg->Len(); i++) digest = digest << 8 | msg->start[i];
        if (!(rss->daemon.extAccepted & LINKEXT_ATOMS) || msg->Len() != XANSWER_NAMES_SAME_LEN || digest != a->keptDigest)
            std::fprintf(stderr, "answers at the relay: a batch of names not kept here - ignored\n");
        else {
            for (const std::vector<uint8_t>& r : a->kept) XAnswerRecord(&a->table, r.data(), r.size());
            std::fprintf(stderr, "answers at the relay: the terminal's names are those kept here\n");
        }
        a->kept.clear();
        a->keptDigest = 0;
    } else if (XAnswerIsRecord(kind)) {
        XAnswerTable* t = RssAnswerTable(rss);
        const bool held = t->held;
        if (!(rss->daemon.extAccepted & LINKEXT_ATOMS) || XAnswerRecord(t, msg->start, msg->Len()) != 0)
            std::fprintf(stderr, "answers at the relay: a malformed record of atoms - ignored\n");
        else if (held != t->held)
            std::fprintf(stderr, "answers at the relay: the terminal %s its X server\n", t->held ? "holds" : "no longer holds");
    } else {
        return ExtSeen::Pass;
    }
    BufFree(&rss->daemon.bufData, msg);
    return ExtSeen::Taken;
}

void ClientGone(RssData*, ClientRec* c) { RssAnswerClientEnd(c); }

// The offer names the terminal's batch of names: a relay that kept the same says so, and the batch
// then crosses as its digest.
void Agreed(RssData* rss, uint32_t accepted, const LinkExtParams& offer, LinkExtParams* answer) {
    if (!(accepted & LINKEXT_ATOMS) || offer.names == 0) return;
    RssAnswerData* a = Data(rss);
    if (a->dir.empty()) a->dir = CacheDir("lqhostd");
    const std::string path = BatchPath(a->dir, offer.names);
    std::vector<uint8_t> bytes;
    std::string why;
    if (a->dir.empty() || access(path.c_str(), F_OK) != 0 || CacheFileRead(path, 1 << 20, &bytes, &why) != 0 ||
        XAnswerBatchRead(&a->kept, bytes.data(), bytes.size(), &why) != 0 || XAnswerBatchDigest(a->kept) != offer.names) {
        a->kept.clear();
        return;
    }
    a->keptDigest = offer.names;
    answer->names = offer.names;
}

}  // namespace

const ExtModule<RssData, ClientRec> kRssAnswerExt = {
    .name = "answers at the relay",
    .bits = LINKEXT_ANSWER | LINKEXT_ANSWERQUIET | LINKEXT_ATOMS,
    .agreed = Agreed,
    .clientGone = ClientGone,
    .seen = Seen,
    .keep = RssAnswerKeep,
    .freed = RssAnswerFree,
};
