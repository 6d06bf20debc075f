// Answers made at the relay. A client that starts waits for one reply after another: xterm asks
// for some 210 colours one AllocColor at a time, each a round trip over the line. On a TrueColor
// default colormap the answer to AllocColor depends on nothing but the colour asked for and the X
// server, so the relay learns each answer once (and keeps what it learnt on disk, per X server) and
// from then on answers at once. The request still goes to the X server, whose own reply is checked
// against the one made here and dropped.
//
// A client must never see its stream out of order. The relay therefore answers only when every
// earlier request of the client that it passed on has had all its replies and errors (the X server
// handles a client's requests in order, so nothing of them can come after), and it raises the
// sequence number of an event the X server sent before it had handled an answered request to the
// latest answered one: Xlib takes a sequence number that goes back for a lost one.
//
// With the terminal's agreement (quiet), the X server's replies to answered requests stay off the
// line: the relay marks each AllocColor request it answered (XANSWER_MARK in its unused last two
// bytes, which it clears in every other AllocColor), and the terminal, which clears them again
// before the X server sees the request, keeps the replies to marked requests. It accounts for them
// now and then in one XANSWER_KEPT message: how many, and a hash of them in order, which the relay
// checks against the answers it made (XAnswerKept).
//
// Atoms, extensions and colour names (LINKEXT_ATOMS) are answered the same way: InternAtom and
// GetAtomName of the atoms the core protocol predefines at any time, and of every other atom,
// QueryExtension, LookupColor and AllocNamedColor only while the terminal holds its X server
// (XANSWER_HOLD): an X server forgets its atoms only when it resets, which it cannot while the
// terminal keeps a connection of its own open, and its extensions and colour database do not
// change while it runs. What the relay answers from is then learnt from the X server's replies and
// from the terminal's batch at link start (XANSWER_NAMES), for the life of the link.
//
// XAnswerStream follows one client: its requests as they are read (XAnswerRequest) and the X
// server's messages on their way to the client (XAnswerServer), which it hands on to a sink with
// the answers made here in their place.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <unordered_map>
#include <vector>

#include "proto/base/fnv.h"

constexpr uint8_t X_INTERN_ATOM = 16;
constexpr uint8_t X_GET_ATOM_NAME = 17;
constexpr uint8_t X_ALLOC_COLOR = 84;
constexpr uint8_t X_ALLOC_NAMED_COLOR = 85;
constexpr uint8_t X_LOOKUP_COLOR = 92;
constexpr uint8_t X_QUERY_EXTENSION = 98;
constexpr size_t XANSWER_COLORS_MAX = 16384;  // colours a table keeps (16 bytes each on disk)
constexpr size_t XANSWER_PENDING_MAX = 4096;  // requests awaiting replies a stream follows
constexpr uint16_t XANSWER_MARK = 1;          // in a request answered at the relay (XAnswerMarkSpan)
constexpr size_t XANSWER_MARKABLE_MAX = 256;  // longer requests are never marked, nor answered quietly
constexpr size_t XANSWER_NAME_MAX = 248;      // longest atom or extension name answered (or learnt)
constexpr size_t XANSWER_NAMES_MAX = 8192;    // atoms, extensions and colour names a table learns
// The terminal's account of the replies it kept, a MSG_XSTORE record: [0] XANSWER_KEPT, [1] client
// id, [2..5] how many (most significant byte first), [6..13] their XAnswerFold hash.
constexpr uint8_t XANSWER_KEPT = 5;
constexpr size_t XANSWER_KEPT_LEN = 14;
// The terminal holds its X server for the link, or no longer does: [0] XANSWER_HOLD, [1] 1 or 0.
constexpr uint8_t XANSWER_HOLD = 10;
// Atoms, extensions or colour names the terminal's X server has now: [0] XANSWER_NAMES, [1]
// XANSWER_ATOM, XANSWER_EXTENSION or XANSWER_LOOKUP_COLOR, then entries of a value, a length byte and
// the name. The value: the atom, or QueryExtension's present, major opcode, first event and first
// error (4 bytes); LookupColor's exact and visual red, green and blue on the default colormap (12).
constexpr uint8_t XANSWER_NAMES = 11;
// In the place of a batch of XANSWER_NAMES records the relay said it keeps (LINKEXT_P_NAMES): [0]
// XANSWER_NAMES_SAME, [1..8] the batch's XAnswerBatchDigest, most significant byte first. The relay
// learns from the records it kept as if they had crossed again here.
constexpr uint8_t XANSWER_NAMES_SAME = 12;
constexpr size_t XANSWER_NAMES_SAME_LEN = 9;
constexpr uint64_t XANSWER_FOLD_START = FNV_START;
// The records of the answers among those of the message store, by their first byte.
constexpr bool XAnswerIsRecord(uint8_t kind) {
    return kind == XANSWER_KEPT || kind == XANSWER_HOLD || kind == XANSWER_NAMES || kind == XANSWER_NAMES_SAME;
}
constexpr uint32_t XANSWER_PROOF = 8;  // learnt colours that must agree before answers are computed

// The kinds of request answered, as counted.
enum XAnswerKind : uint8_t {
    XANSWER_COLOR,
    XANSWER_ATOM,
    XANSWER_ATOM_NAME,
    XANSWER_EXTENSION,
    XANSWER_LOOKUP_COLOR,
    XANSWER_NAMED_COLOR,
    XANSWER_KINDS
};

struct XAnswerColor {
    uint16_t rgb[3];  // the colour the X server allocated
    uint32_t pixel;
    bool operator==(const XAnswerColor&) const = default;
};

// A colour name as the X server's colour database has it, on the default colormap: the colour the
// name stands for, and the nearest the visual gives (LookupColor's reply).
struct XAnswerNamed {
    uint16_t exact[3];
    uint16_t visual[3];
    bool operator==(const XAnswerNamed&) const = default;
};

// What the relay knows of one X server: the AllocColor answers of its default colormap, keyed by
// the colour asked for (red << 32 | green << 16 | blue).
struct XAnswerTable {
    uint64_t server = 0;  // XAnswerServerKey of the X server the table is for; 0: none yet
    std::unordered_map<uint64_t, XAnswerColor> colors;
    // The default visual's colour masks and bits per primary (XAnswerTrueVisual; masks 0: unknown).
    // On a TrueColor visual the answer follows from them; the relay computes it only once this X
    // server's own replies have shown that it gives what the computation gives: XANSWER_PROOF
    // learnt colours agreeing (formulaAgree), and none differing (formulaOff).
    uint32_t masks[3] = {};
    uint8_t bitsPerRgb = 0;
    uint32_t formulaAgree = 0;
    bool formulaOff = false;
    uint64_t computed = 0;  // answers computed (and then known)
    bool off = false;       // a colour answered here was wrong: none is answered any more
    uint64_t answered = 0;  // requests answered here
    uint64_t answeredOf[XANSWER_KINDS] = {};
    // Atoms and extensions. held: the terminal holds the X server (XANSWER_HOLD), so that what is
    // learnt stays true; namesOff: one answered here was wrong.
    bool held = false;
    bool namesOff = false;
    std::unordered_map<std::string, uint32_t> atoms;  // by name
    std::unordered_map<uint32_t, std::string> atomNames;
    std::unordered_map<std::string, uint32_t> extensions;  // QueryExtension's four bytes, first high
    std::unordered_map<std::string, XAnswerNamed> namedColors;  // LookupColor, AllocNamedColor
    uint64_t learned = 0;   // colours added from the X server's replies
    uint64_t wrong = 0;     // replies of the X server that differed from the answer made here
    uint64_t checked = 0;   // replies of the X server checked against an answer made here
};

// The X server of a set-up reply (n bytes, status Success), as far as AllocColor's answers go: the
// whole reply but the client's resource ids and the root windows' current event masks. 0 when the
// reply is too short.
uint64_t XAnswerServerKey(const uint8_t* reply, size_t n);
// The default colormap of the first screen of a set-up reply (its byte order read from the
// protocol version) when that screen's root visual is TrueColor, else 0.
uint32_t XAnswerTrueColormap(const uint8_t* reply, size_t n);

// The red, green and blue masks and bits per primary of that same root visual: true when it is
// TrueColor (masks and bits are then set).
bool XAnswerTrueVisual(const uint8_t* reply, size_t n, uint32_t masks[3], uint8_t* bitsPerRgb);
// Gives the table its visual (from XAnswerTrueVisual) and weighs the colours it holds against the
// computation.
void XAnswerSetVisual(XAnswerTable* t, const uint32_t masks[3], uint8_t bitsPerRgb);
// What an X server that keeps a TrueColor visual's colormap as the core protocol's default gives
// for the colour asked for (red << 32 | green << 16 | blue): each primary cut to the visual's bits
// per primary and spread over 16 bits again, then taken to the nearest of the visual's levels, each
// level spread over 16 bits the same way. False when the table has no usable visual.
bool XAnswerCompute(const XAnswerTable& t, uint64_t color, XAnswerColor* out);

// The table on disk: "LQAC", version 1, the server key, the count, then per colour the request's
// red, green, blue, the reply's red, green, blue and pixel (high byte first), and a 64-bit FNV-1a
// of everything before it. Load: 0, or -1 with why set (missing, damaged, another server); the
// table is left empty on -1. Save: whole or not at all.
int XAnswerLoad(XAnswerTable* t, uint64_t server, const std::string& path, std::string* why);
int XAnswerSave(const XAnswerTable& t, const std::string& dir, const std::string& path, std::string* why);
std::vector<uint8_t> XAnswerFileBytes(const XAnswerTable& t);
int XAnswerFileRead(XAnswerTable* t, uint64_t server, const uint8_t* p, size_t n, std::string* why);

// Where the client's bytes go, in order.
using XAnswerSink = bool (*)(void* ctx, const uint8_t* p, size_t n);

struct XAnswerStream {
    bool little = false;
    uint32_t colormap = 0;     // the default colormap answers are made for; 0: none are
    uint32_t reqSeq = 0;       // requests read from the client
    uint32_t lastPassed = 0;   // the last request not answered here
    uint32_t done = 0;         // every request up to this one has had all its replies and errors
    uint32_t lastAnswer = 0;   // the latest answer made here that went to the client
    uint8_t opcode = 0;        // of the request being read
    struct Pending {
        uint32_t seq;
        uint8_t opcode;
        bool answered;
        uint64_t color;        // AllocColor: the colour asked for; GetAtomName: the atom
        std::string name;      // InternAtom, QueryExtension: the name asked for
        std::vector<uint8_t> made;  // answered: the reply the client was given
    };
    std::deque<Pending> pending;  // requests with a reply, in order, not yet done
    std::deque<std::vector<uint8_t>> ready;  // answers made, for the next message boundary
    uint8_t head[32];
    uint32_t headHave = 0;
    uint32_t bodyLeft = 0;     // bytes of the message in progress still to come
    bool dropping = false;     // the message in progress is the X server's reply to an answer
    bool gathering = false;    // the message in progress is gathered (msg) to check or learn from
    Pending current{};         // the request it answers
    std::vector<uint8_t> msg;
    bool lost = false;         // too much to follow: no more answers for this client
    bool quiet = false;        // the terminal keeps the X server's replies to answered requests
    bool names = false;        // atoms and extensions are answered (LINKEXT_ATOMS)
    // Round trips the client waited for over the line (proto/xspec/xwaits.h), by opcode.
    uint8_t opOf[256] = {};  // major opcodes of the requests by the low byte of their number
    uint64_t waitsBy[256] = {};
    uint32_t waitCounted = 0;
    // quiet: answers made (the request's opcode, the reply) that the terminal has not accounted for
    std::deque<std::pair<uint8_t, std::vector<uint8_t>>> unchecked;
};

// Where a quiet stream marks a request of this opcode and size (bytes the core protocol leaves
// unused): false when it marks none. A span of 2 holds XANSWER_MARK in the client's byte order, a
// span of 1 the byte 1; both are cleared in every such request that is not answered.
bool XAnswerMarkSpan(uint8_t op, size_t size, bool names, size_t* at, size_t* len);
// What the terminal's X server says now (the batch, or a reply it saw): learnt while held.
void XAnswerLearnAtom(XAnswerTable* t, const std::string& name, uint32_t atom);
void XAnswerLearnExtension(XAnswerTable* t, const std::string& name, uint32_t value);
void XAnswerLearnNamed(XAnswerTable* t, const std::string& name, const XAnswerNamed& color);
// An XANSWER_HOLD record: sets or clears the hold (clearing forgets every atom and extension
// learnt). An XANSWER_NAMES record: learns its entries. 0, or -1 for a malformed record (of which
// nothing is learnt).
int XAnswerRecord(XAnswerTable* t, const uint8_t* p, size_t n);
// Fills an XANSWER_NAMES record of the given kind from entries (name, value), starting at *from,
// as many as fit in room bytes; returns its length and advances *from. A name no record of room
// bytes could hold is passed over; 2 only when none is left.
size_t XAnswerNamesWrite(uint8_t kind, const std::vector<std::pair<std::string, uint32_t>>& entries, size_t* from,
                         uint8_t* out, size_t room);
// The same for colour names (XANSWER_LOOKUP_COLOR).
size_t XAnswerColorNamesWrite(const std::vector<std::pair<std::string, XAnswerNamed>>& entries, size_t* from,
                              uint8_t* out, size_t room);

// A batch: the XANSWER_NAMES records of one link start, in order. A terminal whose X server says
// the same at the next start (it did not reset, or its atoms were numbered as before) sends the
// same batch, and a relay that kept it needs only its digest. 0 only for no records.
using XAnswerBatch = std::vector<std::vector<uint8_t>>;
uint64_t XAnswerBatchDigest(const XAnswerBatch& b);
// The batch that says these atoms, extensions and colour names, each list in the order given.
XAnswerBatch XAnswerBatchOf(const std::vector<std::pair<std::string, uint32_t>>& atoms,
                            const std::vector<std::pair<std::string, uint32_t>>& extensions,
                            const std::vector<std::pair<std::string, XAnswerNamed>>& colors);
// What a table learnt (atoms but the predefined ones, extensions, colour names; each sorted by name)
// as a batch: the one a terminal that holds the same X server, its atoms numbered as before, sends
// at the next link start, since it asks for what its clients asked for, by name in that order.
XAnswerBatch XAnswerBatchOfTable(const XAnswerTable& t);
// The relay's file of a batch: "LQNB", version 1, the count (4 bytes, high first), then each record
// as its length (2 bytes) and its bytes, sealed (CacheSeal). Read: 0, or -1 with why set and
// nothing taken (each record must be a sound XANSWER_NAMES record, at most XANSWER_BATCH_MAX).
constexpr size_t XANSWER_BATCH_MAX = 1024;  // records of one batch
std::vector<uint8_t> XAnswerBatchBytes(const XAnswerBatch& b);
int XAnswerBatchRead(XAnswerBatch* b, const uint8_t* p, size_t n, std::string* why);

// The hash of kept replies, one folded in after the other: a reply (n bytes, the client's byte
// order) to a request of this opcode by what it says (an AllocColor's colour and pixel, an atom,
// an atom's name, an extension's four bytes), or (reply null) an error in its place.
uint64_t XAnswerFold(uint64_t hash, uint8_t op, const uint8_t* reply, size_t n, bool little);
// The terminal kept count replies with this hash: they must be those of the oldest unchecked
// answers. When they are not, the table is wrong and answers stop.
void XAnswerKept(XAnswerStream* s, XAnswerTable* t, uint32_t count, uint64_t hash);
// An XANSWER_KEPT record (n bytes): 0 with its fields, or -1.
int XAnswerKeptRead(const uint8_t* p, size_t n, uint8_t* client, uint32_t* count, uint64_t* hash);
void XAnswerKeptWrite(uint8_t client, uint32_t count, uint64_t hash, uint8_t* out);  // XANSWER_KEPT_LEN bytes

// A whole request of the client (the first n bytes of it at req, n >= 4). True when the relay
// answered it: the answer waits in ready for XAnswerFlush. A quiet stream marks the request in
// place where XAnswerMarkSpan says (XANSWER_MARK when answered, else 0).
bool XAnswerRequest(XAnswerStream* s, XAnswerTable* t, uint8_t* req, size_t n);
// Bytes of the X server's messages to the client, in order. They go to the sink, but for the X
// server's replies to answered requests, with raised sequence numbers where needed, and with the
// answers made here at the first message boundary. False when the sink refused bytes.
bool XAnswerServer(XAnswerStream* s, XAnswerTable* t, const uint8_t* p, size_t n, XAnswerSink sink, void* ctx);
// Hands the answers made so far to the sink if no message is in progress.
bool XAnswerFlush(XAnswerStream* s, XAnswerSink sink, void* ctx);
// The names a terminal's clients asked for, kept on disk for the next session's batch: InternAtom's
// (create: some client interned it, rather than only asking whether it exists) and QueryExtension's.
struct XAnswerAsked {
    std::map<std::string, bool> atoms;
    std::set<std::string> extensions;
    std::set<std::string> colors;  // LookupColor's and AllocNamedColor's
    // The X server's own atoms from the first after the predefined ones on, in number order, as the
    // last session left them. An X server that reset numbers its atoms anew in the order clients
    // intern them, and its replies carry those numbers (a font's properties, say); interned again
    // in this order before any client comes, they get the numbers they had, and replies kept from
    // the last session are again the replies this session gets.
    std::vector<std::string> table;
};
constexpr size_t XANSWER_ASKED_MAX = 2048;  // names kept in all
constexpr size_t XANSWER_TABLE_MAX = 4096;  // atoms of the X server's table kept
// Notes the name of a whole InternAtom, QueryExtension, LookupColor or AllocNamedColor request (n
// bytes at req) as the client sent it; a predefined atom's, or one too long to be answered, is not
// noted.
void XAnswerAsk(XAnswerAsked* a, const uint8_t* req, size_t n, bool little);
// Notes an atom's name (one a client learnt from GetAtomName, say): asked for, or interned.
void XAnswerAskAtom(XAnswerAsked* a, const std::string& name, bool create);
// The file: "LQAN", version 1, the count (4 bytes, high first), then per name its kind (0 an atom
// asked for, 1 an atom interned, 2 an extension, 3 a colour, 4 the next atom of the X server's
// table), its length byte and its bytes, sealed (CacheSeal). Read: 0, or -1 with why set and
// nothing taken.
std::vector<uint8_t> XAnswerAskedBytes(const XAnswerAsked& a);
int XAnswerAskedRead(XAnswerAsked* a, const uint8_t* p, size_t n, std::string* why);

// The name of a predefined atom (1-68), or null.
const char* XAnswerPredefinedAtom(uint32_t atom);
// "answers at the relay: ..." figures of a table.
std::string XAnswerStatsLine(const XAnswerTable& t);
