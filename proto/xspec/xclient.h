// The X encoders' view of one client: its link id, byte order, the four queues the encoders read
// and fill, and their own state. Both ends hold one per client (the relay inside its ClientRec,
// lqterm inside its client record) and hand it to the encoders; nothing else of either end's
// record is theirs to see.
#pragma once
#include <cstdint>

#include "proto/base/buf.h"

struct XspecState;

struct XspecClient {
    // The owner's link when it keeps its clients in a Lst, which needs these two first (the relay's
    // ClientRec is one; lqterm does not use them).
    void* next;
    void* prev;
    int clientId;          // link client id: 5..30 and 37..62
    uint8_t byteOrder;     // 'B' or 'l', from the client's set-up
    XspecState* xspec;     // encoder state, owned by the encoders
    Lst* reqList;          // request queue: request buffers read from the client
    Lst* encList;          // outgoing queue: encoder output, handed to the transport
    Lst* replyInList;      // incoming queue: messages from the link for this client
    Lst* replyOutList;     // reply output queue: buffers to be written to the client
    // The four queues themselves; the pointers above normally point at these.
    Lst reqQueue, encQueue, replyInQueue, replyOutQueue;
};

// Points the queue pointers at the record's own queues and empties them.
inline void XspecClientInitQueues(XspecClient* c) {
    c->reqList = lstInit(&c->reqQueue);
    c->encList = lstInit(&c->encQueue);
    c->replyInList = lstInit(&c->replyInQueue);
    c->replyOutList = lstInit(&c->replyOutQueue);
}
