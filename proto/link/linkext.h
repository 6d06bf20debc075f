// Extensions the relay and our own terminal end may agree on, beyond the base protocol. The
// terminal offers them after the four bytes of its MSG_XREADY; the relay answers, before it accepts
// its first client, with a MSG_EXTENSIONS holding the ones it takes. A terminal that offers
// nothing gets no answer and the base protocol, byte for byte. The wire format is in
// docs/extensions.md.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint8_t LINKEXT_VERSION = 1;
constexpr size_t LINKEXT_LEN = 9;  // tag (4 bytes), version, bit set (4 bytes, high byte first)
constexpr size_t LINKEXT_MAX = 80; // room an offer or answer with its parameters needs

// The relay checks every client's authorization itself and passes on only set-ups it has
// accepted, without their authorization: the terminal may add its own X server's cookie to them.
constexpr uint32_t LINKEXT_VOUCH = 1u << 0;
// Later set-up replies cross as their differences against the last one the link carried; the
// parameter LINKEXT_P_SETUP_BASE names a first one both ends hold from an earlier session.
constexpr uint32_t LINKEXT_SETUPDIFF = 1u << 1;
// Every message that carries data (types 0-3 and file data) is coded by deflate with a history
// for the life of the link, instead of LZW (proto/link/zcoder.h). The link layer switches by itself
// at a point in packet order: after the MSG_EXTENSIONS it sends (the relay's answer, the
// terminal's confirmation), and on delivering the peer's.
constexpr uint32_t LINKEXT_ZCODER = 1u << 2;
// Faster loss recovery (proto/link/transrecover.cpp): a receiver reports damage, gaps and
// duplicates at once in unnumbered link controls, and a sender probes a burst's unacknowledged tail
// and times its resends by the round trip and line rate it measures.
constexpr uint32_t LINKEXT_RECOVER = 1u << 3;
// Long replies that either end is known to hold cross as references into a store both ends keep in
// step (proto/xspec/xstore.h); the parameter LINKEXT_P_STORE names a store both hold from an
// earlier session.
constexpr uint32_t LINKEXT_STORE = 1u << 4;
// The relay answers requests whose reply it knows before the terminal's X server sends it
// (proto/xspec/xanswer.h): AllocColor on a TrueColor default colormap, learnt per X server. The
// terminal does nothing different; the bit says that its X server's replies may be answered ahead.
// Needs LINKEXT_SETUPDIFF, through which the relay follows the set-up replies.
constexpr uint32_t LINKEXT_ANSWER = 1u << 5;
// With LINKEXT_ANSWER: the relay marks each request it answered with a check of its answer, and the
// terminal drops the X server's reply when it has that check, so that only a reply that differs
// crosses the line.
constexpr uint32_t LINKEXT_ANSWERQUIET = 1u << 6;
// With LINKEXT_STORE: long requests the terminal is known to hold cross from the relay as
// references too, into a second store (proto/xspec/xstore.h); the parameter LINKEXT_P_REQUESTS
// names one both hold from an earlier session.
constexpr uint32_t LINKEXT_STOREREQ = 1u << 7;
// With LINKEXT_ZCODER and LINKEXT_STORE: both coders start from a history both ends build from the
// stores' kept entries (proto/link/history.h, proto/xspec/xstore.h); the parameter
// LINKEXT_P_HISTORY names it, and the coders start from it when both built the same.
constexpr uint32_t LINKEXT_PRIMED = 1u << 8;
// With LINKEXT_ANSWER: the relay answers InternAtom, GetAtomName, QueryExtension, LookupColor and
// AllocNamedColor too. The terminal holds its X server for the link with a connection of its own
// (so that it cannot reset and forget its atoms), says so in an XANSWER_HOLD record, and sends at
// once, in XANSWER_NAMES records, the atoms and extensions the last session's clients asked for
// (proto/xspec/xanswer.h). The parameter LINKEXT_P_NAMES of the offer names that batch; the relay
// answers it when it kept the same batch, which then crosses as one XANSWER_NAMES_SAME record.
constexpr uint32_t LINKEXT_ATOMS = 1u << 9;
// Frames end in a 32-bit check (CRC-32) instead of FCS-16 (proto/link/frame.cpp): a damaged frame
// passes it about once in four thousand million, where FCS-16 lets one in 65536 through. Each end
// may switch its frames after its own MSG_EXTENSIONS, and does at the first damage the link shows
// (proto/link/frame.h); a receiver that may get the new frames takes either check until the first
// good 32-bit one, and from then on only that.
constexpr uint32_t LINKEXT_CRC32 = 1u << 10;
// The session outlives a silent line: past the read time-out an end that holds (its
// LinkConfig::holdSeconds) keeps its side of the link, its clients and everything unacknowledged
// for that long, and goes on as before when the peer's frames come again; the transport's
// numbering and resends then deliver every message once and in order (proto/link/trans.cpp).
constexpr uint32_t LINKEXT_HOLD = 1u << 11;
// Long packets: a merged message of X data may carry up to LINK_LONG_MAX bytes in one coded packet
// (one deflate block, one frame) instead of a buffer's 256, so that a bulk transfer pays its framing
// and its block's end once per kilobyte or more, and a window of packets holds more bytes. The
// sender chooses the length from the line time of a byte the loss recovery measures (a frame takes
// at most about 50 ms of line time, so a keystroke's echo never waits longer behind one already
// started) and from the damage it sees (shorter on a noisy line). Such frames always end in CRC-32.
// Each end may send them after its own MSG_EXTENSIONS, as the coder switches.
constexpr uint32_t LINKEXT_LONG = 1u << 12;
constexpr uint32_t LINKEXT_KNOWN = LINKEXT_VOUCH | LINKEXT_SETUPDIFF | LINKEXT_ZCODER | LINKEXT_RECOVER | LINKEXT_STORE |
                                   LINKEXT_ANSWER | LINKEXT_ANSWERQUIET | LINKEXT_STOREREQ | LINKEXT_PRIMED |
                                   LINKEXT_ATOMS | LINKEXT_CRC32 | LINKEXT_HOLD | LINKEXT_LONG;
// Which bit needs which: a bit is accepted only with every bit it needs.
struct LinkExtNeed {
    uint32_t bit, needs;
};
constexpr LinkExtNeed LINKEXT_NEEDS[] = {
    {LINKEXT_ANSWER, LINKEXT_SETUPDIFF},
    {LINKEXT_ANSWERQUIET, LINKEXT_ANSWER},
    {LINKEXT_ATOMS, LINKEXT_ANSWER},
    {LINKEXT_STOREREQ, LINKEXT_STORE},
    {LINKEXT_PRIMED, LINKEXT_ZCODER | LINKEXT_STORE},
    {LINKEXT_LONG, LINKEXT_ZCODER | LINKEXT_RECOVER | LINKEXT_CRC32},
};
// The bits of set whose needs set meets, in the table's order (a bit dropped early also drops
// those that need it later in the table).
constexpr uint32_t LinkExtWithNeeds(uint32_t set) {
    for (const LinkExtNeed& n : LINKEXT_NEEDS)
        if ((set & n.needs) != n.needs) set &= ~n.bit;
    return set;
}

// The bits the link layer acts on itself; the terminal's link confirms these.
constexpr uint32_t LINKEXT_LINK_BITS = LINKEXT_ZCODER | LINKEXT_RECOVER | LINKEXT_CRC32 | LINKEXT_HOLD | LINKEXT_LONG;

// Parameters after the bit set: each an id byte, a length byte and that many bytes of value.
constexpr uint8_t LINKEXT_P_SETUP_BASE = 1;  // 8 bytes: SetupHash of the set-up reply held
constexpr uint8_t LINKEXT_P_STORE = 2;       // 8 bytes: XStoreDigest of the message store held
constexpr uint8_t LINKEXT_P_REQUESTS = 3;    // 8 bytes: XStoreDigest of the request store held
constexpr uint8_t LINKEXT_P_HISTORY = 4;     // 8 bytes: LinkHistoryDigest of the coder's history held
constexpr uint8_t LINKEXT_P_NAMES = 5;       // 8 bytes: XAnswerBatchDigest of the batch of names sent, or kept
constexpr uint8_t LINKEXT_P_RESUME = 6;      // 8 bytes: the relay's secret, proved by the terminal that
                                             // takes the held session up on a new line (proto/link/resume.h)

struct LinkExtParams {
    uint64_t setupBase = 0;  // 0: none
    uint64_t store = 0;      // 0: none
    uint64_t requests = 0;   // 0: none
    uint64_t history = 0;    // 0: none
    uint64_t names = 0;      // 0: none
    uint64_t resume = 0;     // 0: none
};
// Which member each parameter id is read into and written from (a parameter of 0 is not written).
struct LinkExtParam {
    uint8_t id;
    uint64_t LinkExtParams::*value;
};
constexpr LinkExtParam LINKEXT_PARAMS[] = {
    {LINKEXT_P_SETUP_BASE, &LinkExtParams::setupBase},
    {LINKEXT_P_STORE, &LinkExtParams::store},
    {LINKEXT_P_REQUESTS, &LinkExtParams::requests},
    {LINKEXT_P_HISTORY, &LinkExtParams::history},
    {LINKEXT_P_NAMES, &LinkExtParams::names},
    {LINKEXT_P_RESUME, &LinkExtParams::resume},
};

// Writes an offer or an answer with the given bits and parameters (may be null) to p (room for
// LINKEXT_MAX bytes) and returns its length.
size_t LinkExtWrite(uint8_t* p, uint32_t bits, const LinkExtParams* params = nullptr);
// Reads an offer or answer from the len bytes at p: 0 with its bits (unknown ones cleared) and
// parameters (params may be null; unknown ones are skipped, a list cut short ends where it is cut),
// or -1 when they are none (too short, or another tag).
int LinkExtRead(const uint8_t* p, size_t len, uint32_t* bits, LinkExtParams* params = nullptr);
