/*
 * Builds and reads the control messages of the link's dialogues in the Buf they travel in. DlgMake
 * rewrites a buffer, DlgAnswerStart turns a received start into the ready answer, and the readers
 * pull out fields. DlgReceive moves a dead-client or shutdown exchange on one phase, reusing the
 * received buffer as the reply.
 */
#include "proto/link/dialog.h"

#include "proto/link/frame.h"
#include "proto/link/link.h"
#include "proto/link/linkext.h"

void DlgMake(Buf* b, uint8_t type, const uint8_t* bytes, int n) {
    // Rewinding to data drops any earlier content; the n bytes are copied without a length check.
    b->start = b->end = b->data;
    for (int i = 0; i < n; i++) *b->end++ = bytes[i];
    b->type = type;
    b->clientId = 0;
    b->linkFlags = 0;
}

void DlgAnswerStart(LinkEnd* term, Buf* b, Lst* out, int version, int level, uint32_t offer,
                    const LinkExtParams* params) {
    // The four ready bytes: our byte order, version, level, and a zero fourth byte. Any offer
    // follows them.
    const uint8_t ready[4] = {term->config.ourByteOrder, static_cast<uint8_t>(version), static_cast<uint8_t>(level), 0};
    DlgMake(b, MSG_XREADY, ready, 4);
    if (offer) b->end += LinkExtWrite(b->end, offer, params);
    // The relay may take the 32-bit check and switch at once after its answer.
    if (offer & LINKEXT_CRC32) FrameAcceptCheck32(term);
    // Our reader takes long frames from now on, before the answer is even sent.
    if (offer & LINKEXT_LONG) FrameAcceptLong(term);
    // The answer goes at the head of out, ahead of anything already queued.
    lstInsert(out, nullptr, b);
}

int DlgReadReady(const Buf* b, DlgReady* r) {
    if (b->Len() < 4) return -1;
    r->byteOrder = b->start[0];
    r->version = b->start[1];
    r->level = b->start[2];
    r->fourth = b->start[3];
    r->offered = 0;
    r->params = LinkExtParams{};
    // A MSG_XREADY of at least four bytes always returns 0; offer only records whether the bytes
    // after the four were read without error.
    r->offer = LinkExtRead(b->start + 4, b->Len() - 4, &r->offered, &r->params) == 0;
    return 0;
}

uint8_t DlgShutdownPhase(const Buf* b) { return b->Len() >= 1 ? b->start[0] : static_cast<uint8_t>(DLG_REQUEST); }

int DlgReadDeadClient(const Buf* b, int* id, uint8_t* phase) {
    if (b->Len() < 2) return -1;
    *id = b->start[0];
    *phase = b->start[1];
    return 0;
}

void DlgStart(Buf* b, int id) {
    const uint8_t dead[2] = {static_cast<uint8_t>(id), DLG_REQUEST};
    const uint8_t shutdown[1] = {DLG_REQUEST};
    if (id >= 0)
        DlgMake(b, MSG_DEADCLIENT, dead, 2);
    else
        DlgMake(b, MSG_SHUTDOWN, shutdown, 1);
}

DlgTurn DlgReceive(Buf* msg) {
    const bool dead = msg->type == MSG_DEADCLIENT;
    int id = -1;
    uint8_t phase = DLG_REQUEST;
    if (dead) {
        if (DlgReadDeadClient(msg, &id, &phase) == -1) return {DlgAct::Ignore, -1, false};
    } else {
        phase = DlgShutdownPhase(msg);
    }
    // Any phase other than request or acknowledgement, such as 2 or 7, ends as Over with no
    // answer.
    if (phase != DLG_REQUEST && phase != DLG_ACK) return {DlgAct::Over, id, false};
    // The answer is the message itself with its phase moved on (whatever follows the phase stays,
    // as an answer has always carried it).
    if (msg->Len() == 0) *msg->end++ = DLG_REQUEST;
    // Example: a MSG_DEADCLIENT of {5, 0} becomes {5, 1} and yields Wind; {5, 1} becomes {5, 2}
    // and yields Close.
    msg->start[dead ? 1 : 0] = phase == DLG_REQUEST ? DLG_ACK : DLG_FINAL;
    msg->clientId = 0;
    msg->linkFlags = 0;
    return {phase == DLG_REQUEST ? DlgAct::Wind : DlgAct::Close, id, true};
}
