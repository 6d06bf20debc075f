/*
 * Registers an agreed hook for LINKEXT_PRIMED that primes the relay's link with the stores'
 * history only when its digest matches the terminal's offer.
 */
#include "relay/core/historyrelay.h"

#include <cstdio>

#include "relay/core/rss.h"
#include "relay/core/storerelay.h"

namespace {

void Agreed(RssData* rss, uint32_t accepted, const LinkExtParams& offer, LinkExtParams* answer) {
    if (!(accepted & LINKEXT_PRIMED) || offer.history == 0) return;
    const LinkHistory h = RssStoreHistory(rss);
    // Empty kept entries in both directions leave nothing to prime from, and the answer is left as
    // it is.
    if (h.dir[0].empty() && h.dir[1].empty()) {
        std::fprintf(stderr, "link coder: no stores held - starting from nothing\n");
        return;
    }
    if (LinkHistoryDigest(h) != offer.history) {
        std::fprintf(stderr, "link coder: the terminal's stores differ - starting from nothing\n");
        return;
    }
    LinkPrime(&rss->daemon.rssLink, h);
    std::fprintf(stderr, "link coder: starts from the stores' kept entries (%zu and %zu bytes)\n", h.dir[0].size(),
                 h.dir[1].size());
    answer->history = offer.history;
}

}  // namespace

const ExtModule<RssData, ClientRec> kRssHistoryExt = {
    .name = "coders' shared start",
    .bits = LINKEXT_PRIMED,
    .agreed = Agreed,
};
