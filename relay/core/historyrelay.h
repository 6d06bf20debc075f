// The relay's side of the coders' shared start (LINKEXT_PRIMED, proto/link/history.h): once the
// stores are agreed, the history both ends can build from their kept entries is built here, and the
// link starts from it when the terminal offered the same digest (answered then; else 0, and both
// start from nothing). Said in the log.
#pragma once
#include "proto/link/extreg.h"
#include "relay/core/client.h"

struct RssData;

extern const ExtModule<RssData, ClientRec> kRssHistoryExt;
