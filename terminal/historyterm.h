// lqterm's side of the coders' shared start (LINKEXT_PRIMED, proto/link/history.h): at the offer,
// the history both ends can build from the stores' kept entries is built from the stores just
// loaded, given to the link and offered by its digest; the link starts from it when the relay
// answers the same digest. Nothing of a session's own traffic is kept for it.
#pragma once
#include "proto/link/extreg.h"

struct TermData;
struct TermClient;

extern const ExtModule<TermData, TermClient> kTermHistoryExt;
