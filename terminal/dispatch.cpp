// lqterm's side of the dialogues with the host: the start, the extensions agreed, shutdown and dead
// clients answered here; X data, the stores and -fetch handed to their modules.
#include "terminal/dispatch.h"

#include <fcntl.h>

#include <cstdio>

#include "proto/link/dialog.h"
#include "proto/link/linkext.h"
#include "terminal/dialog.h"
#include "terminal/fetch.h"
#include "terminal/lqterm.h"
#include "terminal/ext.h"
#include "terminal/xside.h"

void TermCloseAllClients(TermData* t) {
    for (TermClient*& c : t->clients)
        if (c) TermFreeClient(t, c);
}

namespace {

// The host's answer to our report of a dead client, or its own report.
void DeadClientMessage(TermData* t, Buf* b) {
    const DlgTurn turn = DlgReceive(b);
    TermClient* c = turn.act != DlgAct::Ignore && turn.id < 64 ? t->clients[turn.id] : nullptr;
    if (!c || !turn.answer) BufFree(&t->bufData, b);
    if (!c) return;
    if (turn.act == DlgAct::Wind) {  // the host's client went away: its last requests still reach the server
        TermDecodeRequests(t, c);
        if (c->xfd >= 0) {
            fcntl(c->xfd, F_SETFL, fcntl(c->xfd, F_GETFL) & ~O_NONBLOCK);
            TermXWrite(t, c);
        }
        c->deadPhase = 1;
        TermXGone(t, c);
        TermDialogQueue(t, b);
    } else {
        if (turn.answer) TermDialogQueue(t, b);
        TermFreeClient(t, c);
    }
}

void ShutdownMessage(TermData* t, Buf* b) {
    const DlgTurn turn = DlgReceive(b);
    if (turn.act == DlgAct::Close) TermCloseAllClients(t);
    if (turn.answer)
        TermDialogQueue(t, b);
    else
        BufFree(&t->bufData, b);
    if (turn.act == DlgAct::Wind)
        t->shutdownPhase = 1;
    else
        t->done = true;
}

}  // namespace

void TermDispatch(TermData* t) {
    const ExtRegistry<TermData, TermClient>& ext = TermExtensions();
    while (Buf* b = lstGetT<Buf>(&t->inList)) {
        const ExtSeen seen = ExtSee(ext, t, b);
        if (seen == ExtSeen::Failed) {
            t->exitCode = 1;
            t->done = true;
        }
        if (seen != ExtSeen::Pass) continue;
        switch (b->type) {
            case MSG_START:
                // Both ends then work at the lower of the two levels (the link agreed on it when the
                // start message came; our level is its configured one).
                DlgAnswerStart(&t->link, b, &t->outList, 1, t->opt.level,
                               !t->opt.noext && t->opt.level >= 3 ? ExtBits(ext, t) & ~(t->opt.norecover ? LINKEXT_RECOVER : 0u) : 0,
                               &t->setupOffer);
                t->effVersion = t->link.peer.version;
                t->effLevel = LinkAgreedLevel(&t->link);
                if (!t->ready && !t->opt.fetchRemote.empty()) {
                    t->ready = true;
                    TermFetchBegin(t);
                }
                t->ready = true;
                break;
            case MSG_XMERGED:
            case MSG_CONNECT:
            case MSG_XCACHED:
            case MSG_XDATA:
                TermClientMessage(t, b);
                break;
            case MSG_FILEDATA:
            case MSG_FILECLOSE:
                TermFetchMessage(t, b);
                break;
            case MSG_DEADCLIENT:
                DeadClientMessage(t, b);
                break;
            case MSG_EXTENSIONS: {
                // Only the relay's answer to our offer agrees anything: our link switched its coder
                // and frame check at that one alone, and the modules must work by what it switched.
                // A later one (a faulty relay's) would change mid-session what both ends hold.
                uint32_t bits = 0;
                LinkExtParams answer{};
                const bool tagged = LinkExtRead(b->start, b->Len(), &bits, &answer) == 0;
                if (tagged && !t->extAnswered) {
                    t->extAnswered = true;
                    t->extAccepted = bits;
                    ExtAgreed(ext, t, bits, answer, nullptr);
                } else if (tagged && !t->extLateNoted) {
                    t->extLateNoted = true;
                    std::fprintf(stderr, "lqterm: the relay sent its extensions again: ignored, its first answer "
                                         "(0x%x) stands\n",
                                 static_cast<unsigned>(t->extAccepted));
                }
                BufFree(&t->bufData, b);
                break;
            }
            case MSG_SHUTDOWN:
                ShutdownMessage(t, b);
                break;
            default:
                BufFree(&t->bufData, b);
        }
    }
}
