#include "terminal/ext.h"

#include "terminal/answerterm.h"
#include "terminal/atomterm.h"
#include "terminal/historyterm.h"
#include "terminal/lqterm.h"
#include "terminal/reattach.h"
#include "terminal/setupterm.h"
#include "terminal/storeterm.h"
#include "terminal/xside.h"

namespace {

// In the order they act: the coder's history is built from the stores once they are loaded.
const ExtModule<TermData, TermClient>* const kModules[] = {
    &kTermVouchExt, &kTermSetupExt, &kTermStoreExt, &kTermHistoryExt, &kTermAnswerExt, &kTermAtomExt, &kTermReattachExt,
};

uint32_t Accepted(const TermData* t) { return t->extAccepted; }

const ExtRegistry<TermData, TermClient> kRegistry{kModules, Accepted};

}  // namespace

const ExtRegistry<TermData, TermClient>& TermExtensions() { return kRegistry; }
