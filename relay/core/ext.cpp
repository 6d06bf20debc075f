#include "relay/core/ext.h"

#include "relay/core/answerrelay.h"
#include "relay/core/attach.h"
#include "relay/core/auth.h"
#include "relay/core/historyrelay.h"
#include "relay/core/rss.h"
#include "relay/core/setupreply.h"
#include "relay/core/storerelay.h"

namespace {

// In the order they act: the answers learn from the set-up replies, the coders' history is built
// from the stores once they are agreed.
const ExtModule<RssData, ClientRec>* const kModules[] = {
    &kRssVouchExt, &kRssSetupExt, &kRssAnswerExt, &kRssStoreExt, &kRssHistoryExt, &kRssAttachExt,
};

uint32_t Accepted(const RssData* rss) { return rss->daemon.extAccepted; }

const ExtRegistry<RssData, ClientRec> kRegistry{kModules, Accepted};

}  // namespace

const ExtRegistry<RssData, ClientRec>& RssExtensions() { return kRegistry; }
