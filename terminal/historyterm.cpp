/*
 * At the offer, builds a history from the request store (dir 0) and the message store (dir 1),
 * each at most LINK_HISTORY_MAX, primes the link with it and offers its digest; both empty offers
 * nothing.
 */
#include "terminal/historyterm.h"

#include "proto/link/history.h"
#include "terminal/lqterm.h"

namespace {

void Offer(TermData* t, LinkExtParams* offer) {
    LinkHistory h;
    h.dir[0] = XStoreHistoryOf(&t->requests, LINK_HISTORY_MAX);
    h.dir[1] = XStoreHistoryOf(&t->store, LINK_HISTORY_MAX);
    if (h.dir[0].empty() && h.dir[1].empty()) return;
    LinkPrime(&t->link, h);
    offer->history = LinkHistoryDigest(h);
}

}  // namespace

const ExtModule<TermData, TermClient> kTermHistoryExt = {
    .name = "coders' shared start",
    .bits = LINKEXT_PRIMED,
    .offer = Offer,
};
