// The frame layer, private to proto/link (and to the tests and fuzz targets of the layer itself):
// byte stuffing, the frame check (FCS-16, or CRC-32 between our own two ends) and the two circular
// buffers between the transport and the line.
#pragma once
#include <cstdint>

#include "proto/base/buf.h"
#include "proto/link/link.h"

// linkFlags bits of a Buf while the link owns it
constexpr uint8_t LINK_SEND = 0x01;        // waits to be (re)sent from the write list
constexpr uint8_t LINK_NUMBERED = 0x02;    // has its sequence number
constexpr uint8_t LINK_REXMIT_HDR = 0x04;  // carries the retransmission header
constexpr uint8_t LINK_DCS_WRAP = 0x10;    // start-of-protocol frame, sent inside the start wrapper

// frame_ce_table classes
constexpr uint8_t CE_ESCAPE = 0x01;  // stuffed when sent
constexpr uint8_t CE_IGNORE = 0x02;  // dropped when it arrives unstuffed

// The wrapper around the relay's first frame, which a terminal watching its line for the start of
// the protocol looks for.
constexpr uint8_t FRAME_WRAP_START[8] = {0x1B, 0x5B, 0x36, 0x32, 0x22, 0x70, 0x90, 0x7E};
constexpr uint8_t FRAME_WRAP_END[2] = {0x9C, 0x7E};

constexpr int LINK_MAX_HDR = 6;                                   // packet header in the retransmission form
// What our frame reader stores: a packet in the retransmission form whose content is a message
// coded by the link-life coder, which may be a byte longer than the message (LINKEXT_ZCODER).
constexpr int FRAME_MAX_STORED = LINK_MAX_HDR + LINK_MAX_MSG + 1 + 2;
// And once long packets may arrive (LINKEXT_LONG): a long merged message coded, which may be a byte
// longer than it, behind the longest header. Only a frame with a good CRC-32 may be that long.
constexpr int FRAME_LONG_STORED = LINK_MAX_HDR + LINK_LONG_MAX + 1;
// The send ring once this end sends long frames: room for two of them stuffed throughout.
constexpr int FRAME_LONG_RING = 16384;

// What a receiver takes as a frame's check (FrameData::frame_check_in). A sender ends its frames
// in CRC-32 once LINKEXT_CRC32 is in its extOut and the line has shown damage since (FrameCheck32):
// on a line that damages nothing (a pseudo-terminal, ssh) the two bytes more a frame would buy
// nothing, and a receiver that may get CRC-32 frames takes either check until the first one.
constexpr uint8_t FRAME_CHECK_16 = 0;      // FCS-16 only, as the base protocol
constexpr uint8_t FRAME_CHECK_EITHER = 1;  // either, until the first good CRC-32 frame
constexpr uint8_t FRAME_CHECK_32 = 2;      // CRC-32 only

struct FrameCircBuf {
    uint16_t in;
    uint16_t out;
    uint16_t size;
    uint16_t mask;
    uint8_t area[1];  // size + 1 bytes, allocated with the header
};

extern const uint8_t max_escapes[66];  // the conservative stuffing set (constant)

int FrameInit(LinkEnd* pLink);
int FrameStart(LinkEnd* pLink);
// A new line under the link: what was read of a frame is dropped, and so are the bytes the old line
// never took; a frame end goes first, so that nothing the far end read before is glued to the next
// frame.
void FrameResume(LinkEnd* pLink);
int FrameSetEscapeTable(LinkEnd* pLink, const uint8_t* list, int count, uint8_t classBits);
FrameCircBuf* FrameAllocateCBuf(int requested);
int FrameQueryCBufSpace(const FrameCircBuf* cb);
int FrameHeadspace(const FrameCircBuf* cb);
int FrameHeld(const FrameCircBuf* cb);
uint16_t FrameCRCCompute(uint16_t fcs, const uint8_t* p, int len);
// CRC-32 (reflected, polynomial 0xEDB88320, as zlib's crc32) of the n bytes at p.
uint32_t FrameCRC32(const uint8_t* p, size_t n);
// The peer may end its frames in CRC-32 from now on: either check is taken until it does.
void FrameAcceptCheck32(LinkEnd* pLink);
// Long frames may arrive from now on (LINKEXT_LONG offered, or answered).
void FrameAcceptLong(LinkEnd* pLink);
// This end may send long frames: the send ring grows to FRAME_LONG_RING, keeping what it holds.
// -1 without memory (the ring is then as it was).
int FrameGrowWriteRing(LinkEnd* pLink);
// Bad frames per line byte read, as recently seen (0 on a line that has damaged nothing).
double FrameDamageRate(const LinkEnd* pLink);
// LINKEXT_CRC32 is agreed for the frames this end sends: the damage counted so far is the base.
void FrameAgreeCheck32(LinkEnd* pLink);
// Whether the next frame this end sends ends in CRC-32 (once true, always).
bool FrameCheck32(LinkEnd* pLink);
int FrameFCSAdd(Buf* b);
int FrameFCSStrip(Buf* b);
int FrameWriteChar(LinkEnd* pLink, uint8_t c);
int FrameWrite(LinkEnd* pLink, Buf* b);
int FrameWriteCWBuf(LinkEnd* pLink);
int FrameFillCRBuf(LinkEnd* pLink);
Buf* FrameRead(LinkEnd* pLink);
