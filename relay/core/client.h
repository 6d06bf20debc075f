// The client record: one per accepted X connection. Shared by connection intake, request intake and
// reply delivery. The X encoders see only its XspecClient part (id, byte order, queues, their own
// state).
#pragma once
#include <cstdint>

#include "proto/xspec/xclient.h"

struct XAnswerStream;

// The list link (next, prev) is the first thing of the XspecClient part, as Lst needs.
struct ClientRec : XspecClient {
    int sock;              // the client's socket descriptor
    Buf* reqBuf;           // buffer being filled from the socket, null when none
    int needed;            // bytes still to be read for the current set-up piece or request
    uint32_t resumeTime;   // GetTime at which the encoder wants to run again; 0 = none
    Buf* connReplyBuf;     // connection reply message being written to the client
    int connReplyLeft;     // bytes of it still to be written
    uint8_t* connReplyPos; // next byte of it to be written
    uint8_t setupHdrSeen;
    uint8_t connReplied;
    uint8_t inSetup;
    uint8_t dead;
    uint16_t hdrRead;
    uint8_t reqHead[4];    // the first 4 bytes of the request being read
    uint16_t reqFill;
    // Reply bytes the client's socket has not taken yet. They are kept out of the link buffers so
    // that a client that stops reading holds nothing of the shared pool, which every other client
    // needs; the terminal is told to hold the client's data while this is long. Heap, grown on need.
    uint8_t* held;
    uint32_t heldLen;      // bytes in held
    uint32_t heldPos;      // bytes of them already written
    uint32_t heldCap;
    // A set-up reply rebuilt from its difference (relay/core/setupreply.h), written before anything
    // else reaches the client. Heap; null when none.
    uint8_t* setupReply;
    uint32_t setupReplyLen;
    uint32_t setupReplyPos;
    // Answers made at the relay (relay/core/answerrelay.h): the client's stream, null when none
    // are made for it.
    XAnswerStream* answer;
    uint8_t answeredLast;  // the request taken last was answered here
};

// Reply bytes held for the client because its socket did not take them.
inline uint32_t ClientHeldBytes(const ClientRec* c) { return c->heldLen - c->heldPos; }

// Points the queue pointers at the record's own queues and empties them.
inline void ClientRecInitQueues(ClientRec* c) { XspecClientInitQueues(c); }
