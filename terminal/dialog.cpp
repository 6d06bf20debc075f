/*
 * Every outgoing dialogue message goes through TermDialogQueue onto t->outList; TermDialogSend
 * builds one in place first, and TermStartShutdown sends our first shutdown message.
 */
#include "terminal/dialog.h"

#include "proto/link/dialog.h"
#include "terminal/ext.h"
#include "terminal/lqterm.h"

void TermDialogQueue(TermData* t, Buf* b) {
    if (b->type == MSG_SHUTDOWN) ExtFrozen(TermExtensions(), t);
    lstAdd(&t->outList, b);
}

void TermDialogSend(TermData* t, Buf* b, uint8_t type, std::initializer_list<uint8_t> bytes) {
    DlgMake(b, type, bytes.begin(), static_cast<int>(bytes.size()));
    TermDialogQueue(t, b);
}

void TermStartShutdown(TermData* t) {
    // shutdownPhase becomes 0 only once a buffer was had, so a failed BufGet lets a later call try
    // again.
    if (t->shutdownPhase != -1 || !t->ready) return;
    if (Buf* b = BufGet(&t->bufData)) {
        DlgStart(b, -1);
        TermDialogQueue(t, b);
        t->shutdownPhase = 0;
    }
}
