// lqterm's side of the dialogues with the host: the start, the extensions agreed, shutdown and dead
// clients answered here; X data, the stores and -fetch handed to their modules.
#include "terminal/dispatch.h"

#include <fcntl.h>

#include "proto/link/dialog.h"
#include "proto/link/linkext.h"
#include "terminal/fetch.h"
#include "terminal/lqterm.h"
#include "terminal/setupterm.h"
#include "terminal/storeterm.h"
#include "terminal/xside.h"

void TermDialogSend(TermData* t, Buf* b, uint8_t type, std::initializer_list<uint8_t> bytes) {
    if (type == MSG_SHUTDOWN) TermStoreFreeze(t);
    DlgMake(b, type, bytes.begin(), static_cast<int>(bytes.size()));
    lstAdd(&t->outList, b);
}

void TermCloseAllClients(TermData* t) {
    for (TermClient*& c : t->clients)
        if (c) TermFreeClient(t, c);
}

void TermStartShutdown(TermData* t) {
    if (t->shutdownPhase != -1 || !t->ready) return;
    if (Buf* b = BufGet(&t->bufData)) {
        TermDialogSend(t, b, MSG_SHUTDOWN, {DLG_REQUEST});
        t->shutdownPhase = 0;
    }
}

namespace {

void DeadClientMessage(TermData* t, Buf* b) {
    int id = 0;
    uint8_t phase = 0;
    if (DlgReadDeadClient(b, &id, &phase) == -1) {
        BufFree(&t->bufData, b);
        return;
    }
    TermClient* c = id < 64 ? t->clients[id] : nullptr;
    if (!c) {
        BufFree(&t->bufData, b);
        return;
    }
    if (phase == DLG_REQUEST) {  // the host's client went away: its last requests still reach the server
        TermDecodeRequests(t, c);
        if (c->xfd >= 0) {
            fcntl(c->xfd, F_SETFL, fcntl(c->xfd, F_GETFL) & ~O_NONBLOCK);
            TermXWrite(t, c);
        }
        c->deadPhase = 1;
        TermXGone(t, c);
        TermDialogSend(t, b, MSG_DEADCLIENT, {static_cast<uint8_t>(id), DLG_ACK});
    } else if (phase == DLG_ACK) {
        TermDialogSend(t, b, MSG_DEADCLIENT, {static_cast<uint8_t>(id), DLG_FINAL});
        TermFreeClient(t, c);
    } else {
        BufFree(&t->bufData, b);
        TermFreeClient(t, c);
    }
}

}  // namespace

void TermDispatch(TermData* t) {
    while (Buf* b = lstGetT<Buf>(&t->inList)) {
        switch (b->type) {
            case MSG_START:
                // Both ends then work at the lower of the two levels (the link agreed on it when the
                // start message came; our level is its configured one).
                DlgAnswerStart(&t->link, b, &t->outList, 1, t->opt.level,
                               !t->opt.noext && t->opt.level >= 3 ? LINKEXT_KNOWN & ~(t->opt.norecover ? LINKEXT_RECOVER : 0u) : 0,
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
            case MSG_XSTORE:
                TermStoreMessage(t, b);
                break;
            case MSG_EXTENSIONS: {
                uint32_t bits = 0;
                LinkExtParams answer{};
                if (LinkExtRead(b->start, b->Len(), &bits, &answer) == 0) {
                    t->extAccepted = bits;
                    TermSetupAgreed(t, bits, answer);
                    TermStoreAgreed(t, bits, answer);
                }
                BufFree(&t->bufData, b);
                break;
            }
            case MSG_SHUTDOWN: {
                const uint8_t phase = DlgShutdownPhase(b);
                if (phase == DLG_REQUEST) {
                    TermDialogSend(t, b, MSG_SHUTDOWN, {DLG_ACK});
                    t->shutdownPhase = 1;
                } else if (phase == DLG_ACK) {
                    TermCloseAllClients(t);
                    TermDialogSend(t, b, MSG_SHUTDOWN, {DLG_FINAL});
                    t->done = true;
                } else {
                    BufFree(&t->bufData, b);
                    t->done = true;
                }
                break;
            }
            default:
                BufFree(&t->bufData, b);
        }
    }
}
