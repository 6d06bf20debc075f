// The transport's own functions and constants, private to proto/link (and to the tests and fuzz
// targets of the transport itself): packets and acknowledgements, resends and timers, extended
// commands and the merging of small client messages.
#pragma once
#include <cstddef>
#include <cstdint>

#include "proto/base/buf.h"
#include "proto/base/lst.h"
#include "proto/link/frame.h"
#include "proto/link/link.h"

// The host cuts compressible messages to this length before coding them, so that no coded packet
// is longer than LINK_LEGACY_FRAME - 8 bytes and every resend fits what an older peer stores.
constexpr int LINK_SAFE_CODED = 149;

constexpr uint32_t TRANS_TIMEOUT_USEC = 26624;  // 256 bit times at 9600 bit/s: the loop's interval

// TransExtendedTransport requests and extended packet subtypes
constexpr int EXT_OPEN = 1;
constexpr int EXT_CLOSE = 2;
constexpr int EXT_POLL = 3;
constexpr int EXT_OPEN_CLIENT = 4;
constexpr int EXT_CLOSE_CLIENT = 5;
constexpr int EXT_RECEIVED = 6;

constexpr int TIMER_KEEPALIVE = 0;
constexpr int TIMER_REXMIT = 1;
constexpr int TIMER_WINDOW = 2;

int TransFlushWriteList(LinkEnd* pLink);
int TransPrepareBuf(LinkEnd* pLink, Buf* b);
Buf* TransAddRetransHdr(LinkEnd* pLink, Buf* b);
int TransDecodePktCTS(LinkEnd* pLink, Buf* p);
int TransHandleTransportPkt(LinkEnd* pLink, Buf* p);
Buf* TransAddToReadCache(LinkEnd* pLink, Buf* p);
void TransUpdateACKs(LinkEnd* pLink);
// Takes the acknowledgement nibble of a received header byte.
void TransTakeAck(LinkEnd* pLink, uint8_t header);
int TransSeqIncr(uint8_t oldNibble, uint8_t newNibble);
Buf* TransEnsureTWLTransport(LinkEnd* pLink);
uint32_t TransCheckResponse(LinkEnd* pLink, uint32_t now);

// flow control and timers
void TransGetTimeouts(LinkEnd* pLink);
void TransInitTimers(LinkEnd* pLink);
void TransInitTimerTimeout(LinkEnd* pLink, int timer);
void TransCheckTimers(LinkEnd* pLink);
void TransCheckRexmit(LinkEnd* pLink, Buf* p);
void TransDoRexmit(LinkEnd* pLink);
void TransOpenWindow(LinkEnd* pLink);
void TransCloseWindow(LinkEnd* pLink);
// Sets or clears the client's bit in transClientCloseSend (the peer's per-client commands).
void TransSetClientSendClosed(LinkEnd* pLink, int clientId, bool closed);

// extended transport and merging
int TransExtendedTransport(LinkEnd* pLink, int request, int unused, int clientId);
int TransExtendedCheck(LinkEnd* pLink, int request, int clientId);
Buf* TransFindLastExt(LinkEnd* pLink, int subtype, int clientId);  // -1 = any
int TransHandleExtTransportPkt(LinkEnd* pLink, Buf* p);
Buf* TransMergeBufs(LinkEnd* pLink, Buf* head, Lst* list);
Buf* TransUnmergeBufs(LinkEnd* pLink, Buf* p, Lst* list);

// Cuts msg so that its content is at most maxLen bytes; the rest goes into a new Buf inserted right
// after `after` in list (at its head when after is null), each piece a valid message of its type.
// -1 when no Buf is free.
int TransCut(LinkEnd* pLink, Buf* msg, Lst* list, Buf* after, int maxLen);

// ---- coders of packet bodies (proto/link/transcode.cpp) ---------------------------------------
// How the transport turns a message's content into a packet's and back. Each direction of an end
// works with one coder at a time: the base LZW, and the link-life coder of LINKEXT_ZCODER from the
// switch point of that direction on. A message of a type the coder leaves alone goes as it is.
struct TransCoder {
    // Whether messages of the type are coded.
    bool (*codes)(uint8_t type);
    // The longest content of m that is given to encode in one piece; the transport cuts longer
    // messages first.
    size_t (*cutAt)(const LinkEnd* pLink, const Buf* m);
    // Packet bytes (content, header, FCS and framing) the coded form of a message needs at most,
    // given those of the message as it is.
    int (*bound)(int plain);
    // Codes m (taken out of from) into the spare buffer at the head of compList: 0, with the bytes
    // of m that were coded in *msgBytes (m may have been cut, its rest put at the head of from).
    // Otherwise m is as it was, and the caller puts it back for a later pass.
    int (*encode)(LinkEnd* pLink, Buf* m, Lst* from, Lst* compList, size_t* msgBytes);
    // Decodes the content of p into u: 0, or -1 (reported; u is then of no use).
    int (*decode)(LinkEnd* pLink, Buf* p, Buf* u);
    // Counts a message this end coded (out) or decoded: its bytes and those of its coded form.
    void (*tally)(LinkStats* stats, bool out, size_t msgBytes, size_t codedBytes);
};
// The coder of what this end sends (out) or receives: the switch point of each direction.
const TransCoder* TransCoderOf(const LinkEnd* pLink, bool out);
// The coder of a message of the type in that direction, or null when it goes as it is.
const TransCoder* TransCoderFor(const LinkEnd* pLink, uint8_t type, bool out);
// Plain bytes of a merged message this end codes into one packet: LINK_MAX_MSG, or more with
// LINKEXT_LONG as the line's rate and damage allow (at most LINK_LONG_MAX).
size_t TransLongLimit(const LinkEnd* pLink);
// Gives back what the link-life coder and the history held for it took.
void TransZFree(LinkEnd* pLink);

// The hold past the read time-out (LINKEXT_HOLD), microseconds: 0 unless it is agreed and this
// end holds. Read time-out and hold together stay below kHoldMostSeconds.
uint32_t TransHoldUsec(const LinkEnd* pLink);
void TransClampHold(LinkEnd* pLink);
constexpr int kHoldMostSeconds = 4000;

// ---- link extensions the link acts on (proto/link/transcode.cpp) --------------------------------
// A MSG_EXTENSIONS with the given content has been numbered and written: when it is this end's step
// of the agreement (the relay's first, the terminal's first after the answer) what it names of
// LINKEXT_LINK_BITS applies to every later packet this end sends. A later one changes nothing.
void TransExtSent(LinkEnd* pLink, const uint8_t* content, size_t n);
// A MSG_EXTENSIONS is delivered in order: when it is the peer's step of the agreement (at the
// terminal the relay's answer, at the relay the first after its answer) what it names applies to
// every later packet received, and the terminal queues its confirmation; a later one changes
// nothing. False when the message is for the link alone (any with the extensions' tag, at the
// relay). A type-10 message without the tag is left alone.
bool TransExtReceived(LinkEnd* pLink, const Buf* p);

// ---- loss recovery (LINKEXT_RECOVER, proto/link/transrecover.cpp) ------------------------------
// Link controls: unnumbered frames in the retransmission form whose type byte is MSG_REXMIT_HDR.
constexpr uint8_t REC_STATE = 1;         // what the receiver holds: flags, in-order count, held map
constexpr uint8_t REC_PROBE = 2;         // asks for a state report at once
constexpr uint8_t REC_STATE_ANSWER = 2;  // flag of REC_STATE: it answers a probe
constexpr uint8_t REC_STATE_RATE = 4;    // flag of REC_STATE: sent for its byte time alone
constexpr uint8_t REC_STATE_DUPLICATE = 8;  // flag of REC_STATE: made only because a duplicate came
constexpr size_t REC_CONTROL_HDR = 6;    // header byte, 14, 24-bit number, 14

// What recovery keeps of one end, beside the transport's sequence state (which it reads and moves
// through the transport's own functions). Times in microseconds of the end's clock.
struct TransRecover {
    uint32_t depart[16];  // estimated end of the last transmission of a packet, by seq & 15
    uint16_t sentMap;     // bit seq & 15: sent at least once since numbered
    uint16_t resent;      // bit seq & 15: sent more than once (gives no round-trip sample)
    uint32_t lineFree;    // when everything written so far is estimated to have left
    uint32_t dataFree;    // when the last packet other than a transport packet left
    uint32_t byteNs;      // line time of a byte as measured on arrival, nanoseconds
    uint32_t peerByteNs;  // that of our own bytes, as the other end reports it
    uint32_t lastIn;      // arrival of the last good frame
    uint32_t rateSamples[16];  // the last samples of a byte's line time; 0 = none
    uint8_t rateNext;     // where the next one goes
    uint32_t byteNsSaid;  // the byte time the last state report gave
    uint32_t srtt, rttVar, rttMin;  // round trip of a probe; 0 = none yet
    uint32_t rttLast[4];  // the last samples, newest first
    uint32_t probeDepart; // departure of the probe whose answer is awaited; 0 = none
    uint8_t probeLone;    // it went out while no other probe awaited an answer
    uint32_t lastProbe;   // when the last probe was written
    uint32_t lastSample;  // when the round trip was last measured
    uint32_t lastState;   // when the last state report was written
    uint32_t progress;    // last acknowledgement progress, or first sending of a packet
    int backoff;          // timed resends since the last progress
    uint32_t lastPass;    // the last TransWrite of an agreed link
    uint32_t passGap;     // the longer gaps between them
    uint8_t stateDue;     // a state report waits to go out (1, with the REC_STATE_ANSWER and REC_STATE_DUPLICATE bits)
    uint8_t probeDue;     // a probe waits to go out
    uint32_t stallStart;  // when a loss was first noticed and not yet repaired; 0 = none
    uint32_t stallRN;     // transSnumRN then
};

// Makes the end's record (TransInit; an end that has one keeps it): 0, or -1 without memory.
int TransRecInit(LinkEnd* pLink);
void TransRecFree(LinkEnd* pLink);

// What the transport asks of it:
// Line time of a byte this end sends, nanoseconds, as the other end measured it: 0 until known.
uint32_t TransRecByteNsOut(const LinkEnd* pLink);
// Whether the peer takes link controls and this end works by them (both ways agreed or answered).
bool TransRecOn(const LinkEnd* pLink);
// How far past the oldest unacknowledged packet the newest may be numbered: 8, or wider once
// recovery is agreed, so that a repair does not stop the line.
uint32_t TransRecWindow(const LinkEnd* pLink);
// 0 when this end may take a new message; else it should take none yet, because what it has
// written already keeps the line busy for a while and a control written later would wait behind
// more: the microseconds until the pacing lets a message out again (at least 1000), the time-out of
// a loop that holds output for it, so that the line does not stand idle until its next interval.
uint32_t TransRecPaceWait(LinkEnd* pLink);
// Buffers that the windows bound once recovery is agreed (the read cache and the write list), which
// the receive window does not count as a shortage: a repair fills both at once, and closing the
// peer's window for them stops the line for a round trip after every loss. 0 otherwise.
int32_t TransRecBoundBuffers(const LinkEnd* pLink);

// What the transport tells it:
// A frame has been read: when it is a link control it is acted on and freed (true); otherwise it
// is a packet (false, p untouched).
bool TransRecControl(LinkEnd* pLink, Buf* p);
// A good packet frame has arrived (header still in front): the line rate is measured by it.
void TransRecArrival(LinkEnd* pLink, const Buf* p);
// The receiving side noticed a loss: a damaged frame, a new gap, or (duplicate) a packet it holds
// already. True when a state report answers it (the caller then sends nothing of the base protocol
// for it).
bool TransRecNoteLoss(LinkEnd* pLink, bool duplicate);
// End of a read pass: damaged frames were seen in it (damaged) or not; the stall time is kept.
void TransRecAfterRead(LinkEnd* pLink, bool damaged);
// Writes due link controls to the frame send buffer; first thing of every flush.
void TransRecFlush(LinkEnd* pLink);
// A new line under the link: a state report and a probe go out first, so that each end resends
// what the other lacks, and nothing it already holds; the estimates of the old line's queue go.
void TransRecResume(LinkEnd* pLink);
// What the other end said it holds (its in-order count's low 16 bits, and which of the next 16),
// taken as a state report of it.
void TransRecTakeState(LinkEnd* pLink, uint16_t count, uint16_t held);
// Packet b (null for a control) has been framed, lineBytes on the line (0 = not written); fresh
// when it was numbered for this sending.
void TransRecSent(LinkEnd* pLink, const Buf* b, uint64_t lineBytes, bool fresh);
// Acknowledgements moved forward.
void TransRecAcked(LinkEnd* pLink);
// Timers of an agreed link, in place of the base retransmission timer: a probe when the tail of
// what was sent stays unacknowledged, a timed resend with back-off when even that brings nothing.
void TransRecCheckTimers(LinkEnd* pLink);
