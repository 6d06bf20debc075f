#include "relay/core/setupreply.h"

#include <utime.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "relay/core/answerrelay.h"
#include "relay/core/conn.h"
#include "relay/core/disp.h"
#include "relay/core/peer.h"
#include "relay/core/req.h"
#include "relay/core/rss.h"
#include "proto/base/cachefile.h"
#include "proto/xspec/setupdiff.h"
#include "proto/xspec/xbytes.h"
#include "proto/xspec/xkeep.h"

namespace {

// Replies of that many X servers are kept on disk: a relay that serves several terminals in turn
// keeps each one's, and the directory does not grow without end.
constexpr size_t kCacheKeep = 8;

BufData* Pool(RssData* rss) { return &rss->daemon.bufData; }

// Makes the n bytes at p the base. False without memory (the base is then unchanged).
bool KeepBase(RssData* rss, const uint8_t* p, uint32_t n) {
    RssDaemonData* d = &rss->daemon;
    auto* copy = static_cast<uint8_t*>(std::malloc(n));
    if (!copy) return false;
    std::memcpy(copy, p, n);
    std::free(d->setupBase);
    d->setupBase = copy;
    d->setupBaseLen = n;
    return true;
}

// The base on disk: written when it is new, touched when it is there, so that the files pruned
// are the ones used longest ago.
void StoreBase(const std::string& dir, const std::string& path, const uint8_t* p, uint32_t n) {
    std::string why;
    if (utime(path.c_str(), nullptr) == 0) return;
    if (SetupCacheSave(dir, path, p, n, &why) == -1)
        std::fprintf(stderr, "set-up cache: %s - not kept\n", why.c_str());
    else
        CachePrune(dir, "setup-", kCacheKeep);
}

void SetBase(RssData* rss, const uint8_t* p, uint32_t n) {
    if (!KeepBase(rss, p, n)) {
        // Without memory the relay cannot follow the terminal's base: end the link cleanly.
        RssPanic("out of memory!");
        ShutdownRss(rss);
        return;
    }
    const std::string dir = CacheDir("lqhostd");
    if (!dir.empty()) StoreBase(dir, SetupCachePath(dir, SetupHash(p, n)), p, n);
}

// A whole reply crossed: a Success one becomes the base at both ends (the terminal keeps none
// longer than SETUP_REPLY_MAX either).
void ReplyCrossed(RssData* rss, const uint8_t* p, uint32_t n) {
    if (n > 0 && n <= SETUP_REPLY_MAX && p[0] == 1) SetBase(rss, p, n);
}

}  // namespace

uint64_t RssSetupOffered(RssData* rss, uint64_t hash) {
    RssDaemonData* d = &rss->daemon;
    std::free(d->setupBase);
    d->setupBase = nullptr;
    d->setupBaseLen = 0;
    if (hash == 0) return 0;
    const std::string dir = CacheDir("lqhostd");
    std::vector<uint8_t> reply;
    std::string why = CacheNoneWhy();
    const std::string path = dir.empty() ? "" : SetupCachePath(dir, hash);
    if (!dir.empty() && SetupCacheLoad(path, &reply, &why) == 0 && SetupHash(reply.data(), reply.size()) == hash) {
        const uint32_t n = static_cast<uint32_t>(reply.size());
        if (KeepBase(rss, reply.data(), n)) {
            StoreBase(dir, path, reply.data(), n);
            std::fprintf(stderr, "set-up cache: the terminal's reply of %u bytes is held\n", n);
            return hash;
        }
        why = "out of memory";
    }
    std::fprintf(stderr, "set-up cache: %s - starting without a set-up base\n", why.c_str());
    return 0;
}

int RssSetupReplyIn(RssData* rss, Buf* msg) {
    RssDaemonData* d = &rss->daemon;
    const int id = msg->clientId & 0x3f;
    RssSetupAcc* a = &d->setupAcc[id];
    ClientRec* c = rss->disp.clientTbl[id];
    if (a->have == 0 && msg->Len() > 0 && msg->start[0] == SETUP_DIFF_MARK) {
        std::vector<uint8_t> reply;
        std::string why;
        const size_t n = msg->Len();
        const int r = SetupDiffApply(d->setupBase, d->setupBaseLen, msg->start, n, &reply, &why);
        BufFree(Pool(rss), msg);
        if (r == -1) {
            std::fprintf(stderr, "client %d: %s - link shut down\n", id, why.c_str());
            return -1;
        }
        const uint32_t len = static_cast<uint32_t>(reply.size());
        d->setupRebuilt++;
        d->setupBytesSaved += len - n;
        std::fprintf(stderr, "client %d: set-up reply of %u bytes crossed as %zu\n", id, len, n);
        if (c && !c->dead && !c->connReplied && !c->setupReply) {
            c->setupReply = static_cast<uint8_t*>(std::malloc(len));
            if (c->setupReply) {
                std::memcpy(c->setupReply, reply.data(), len);
                c->setupReplyLen = len;
                c->setupReplyPos = 0;
                RssSetupReplyPump(rss, c);
            } else {
                RssPanic("out of memory!");
                ProcessDeadSocket(rss, c->sock);
            }
        }
        RssAnswerSetup(rss, id, reply.data(), len);
        if (XKeepServer* k = d->rssXspecEnv.keepServer) XKeepSetup(k, reply.data(), len);
        ReplyCrossed(rss, reply.data(), len);
        return 1;
    }
    // A plain piece: gathered until the reply is whole (its length is in its head, in the byte
    // order of the client it was made for).
    const uint32_t n = static_cast<uint32_t>(msg->Len());
    if (a->have + n > SETUP_REPLY_MAX + 8) {  // too long to be a base: followed, not kept
        std::free(a->bytes);
        a->bytes = nullptr;
    } else if (n > 0) {
        auto* grown = static_cast<uint8_t*>(std::realloc(a->bytes, a->have + n));
        if (!grown) {
            // The terminal takes this reply as its base; without it the relay could not follow.
            RssPanic("out of memory!");
            ShutdownRss(rss);
            return 0;
        }
        a->bytes = grown;
        std::memcpy(a->bytes + a->have, msg->start, n);
    }
    a->have += n;
    if (a->want == 0 && a->have >= 8 && a->bytes) {
        a->want = 8 + 4u * XspecLoad16(a->bytes + 6, c ? XspecLittle(c) : false);
    }
    if (a->want && a->have >= a->want) {
        if (a->bytes) {
            RssAnswerSetup(rss, id, a->bytes, a->want);
            if (XKeepServer* k = rss->daemon.rssXspecEnv.keepServer) XKeepSetup(k, a->bytes, a->want);
            ReplyCrossed(rss, a->bytes, a->want);
        }
        std::free(a->bytes);
        *a = RssSetupAcc{};
    }
    return 0;
}

bool RssSetupReplyPump(RssData* rss, ClientRec* c) {
    while (c->setupReplyPos < c->setupReplyLen) {
        ssize_t n = write(c->sock, c->setupReply + c->setupReplyPos, c->setupReplyLen - c->setupReplyPos);
        if (n < 0) {
            if (errno == EINTR || errno == EBADF || errno == EPIPE || errno == ECONNRESET) {
                std::free(c->setupReply);
                c->setupReply = nullptr;
                ProcessDeadSocket(rss, c->sock);
                return true;
            }
            if (errno != EAGAIN) std::fprintf(stderr, "ProcessConnReply write error errno=%d\n", errno);
            return false;
        }
        c->setupReplyPos += static_cast<uint32_t>(n);
    }
    // Written whole: the set-up phase ends as with the second message of a plain reply.
    if (c->setupReply[0] == 0) c->dead = 1;
    std::free(c->setupReply);
    c->setupReply = nullptr;
    InitClientRequest(rss, c->sock);
    c->connReplied = 1;
    c->inSetup = 0;
    return true;
}

void RssSetupFree(RssData* rss) {
    RssDaemonData* d = &rss->daemon;
    std::free(d->setupBase);
    d->setupBase = nullptr;
    d->setupBaseLen = 0;
    for (RssSetupAcc& a : d->setupAcc) {
        std::free(a.bytes);
        a = RssSetupAcc{};
    }
}

namespace {

void Agreed(RssData* rss, uint32_t accepted, const LinkExtParams& offer, LinkExtParams* answer) {
    if (accepted & LINKEXT_SETUPDIFF) answer->setupBase = RssSetupOffered(rss, offer.setupBase);
}

// The terminal's set-up replies: a difference is taken here, a plain piece recorded and passed on.
ExtSeen Seen(RssData* rss, Buf* msg) {
    if (msg->type != MSG_CONNECT) return ExtSeen::Pass;
    const int r = RssSetupReplyIn(rss, msg);
    return r == 0 ? ExtSeen::Pass : r == 1 ? ExtSeen::Taken : ExtSeen::Failed;
}

void Figures_(const RssData* rss, Figures* f) {
    const RssDaemonData* d = &rss->daemon;
    if (!(d->extAccepted & LINKEXT_SETUPDIFF)) return;
    FigClause(f, "set-up replies rebuilt from differences %u (%llu bytes saved)", d->setupRebuilt,
              static_cast<unsigned long long>(d->setupBytesSaved));
}

}  // namespace

const ExtModule<RssData, ClientRec> kRssSetupExt = {
    .name = "set-up differences",
    .bits = LINKEXT_SETUPDIFF,
    .agreed = Agreed,
    .seen = Seen,
    .freed = RssSetupFree,
    .figures = Figures_,
};
