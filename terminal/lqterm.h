// lqterm: the terminal-side peer on a Unix workstation. It runs the terminal end of the link over a
// serial device or a pseudo-terminal (whose far side is the relay's controlling terminal), connects
// each client of the relay to a real X server, answers the relay's dialogues, fetches files from the
// host and echoes the line test. All of its state is one TermData record.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "proto/base/buf.h"
#include "proto/link/link.h"
#include "proto/link/linkext.h"
#include "proto/link/simline.h"
#include "proto/xspec/xanswer.h"
#include "proto/xspec/xclient.h"
#include "proto/xspec/xkeep.h"
#include "proto/xspec/xspec.h"
#include "proto/xspec/xstore.h"
#include "terminal/status.h"

// ---- X protocol helpers (pure, on plain byte arrays) ---------------------------------------------

// Buffers of the pool kept for the link and the dialogues: X server output is coded only while more
// are free.
constexpr int kPoolReserve = 24;
// Coded messages waiting for the link, of all clients. Server output is coded only while the
// queue is shorter: what waits for the line waits as uncoded bytes (or in the X server), where
// it holds nothing of the shared pool and keeps its place among the clients.
constexpr int kMaxLinkQueue = 12;

constexpr uint8_t X_LIST_EXTENSIONS = 99;  // (X_QUERY_EXTENSION: proto/xspec/xanswer.h)

// True for the names of extensions that cannot work across the line (hidden from clients).
bool TermHiddenExtension(const uint8_t* name, size_t n);
// A whole QueryExtension request (len bytes): when it names a hidden extension, rewrites the name
// so that the X server answers that it is absent. Returns 1 when rewritten, 0 when not, -1 when the
// request is malformed (left as it is).
int TermHideQueryExtension(uint8_t* req, size_t len, bool little);
// A whole ListExtensions reply: removes the hidden names and fixes its count and length. Returns 0,
// or -1 when the reply is malformed (left as it is).
int TermFilterListExtensions(std::vector<uint8_t>* reply, bool little);

// ---- loopback echo of the line test ------------------------------------------------------------

struct TermEcho {
    bool inside = false;          // between 0x90 and 0x9C
    std::vector<uint8_t> held;    // bytes received since the 0x90
    int swallow[256] = {};        // bytes the imitated line loses
    bool strip8 = false;          // the imitated line clears bit 7
};
// Feeds received line bytes; appends what is to be echoed to out.
void TermEchoFeed(TermEcho* e, const uint8_t* p, size_t n, std::vector<uint8_t>* out);

// ---- the peer ----------------------------------------------------------------------------------

struct TermOptions {
    std::string line;          // serial device, or empty for a command on a pseudo-terminal
    int speed = 38400;
    std::string display;       // X server; empty = $DISPLAY
    int level = 3;
    bool noext = false;        // offer no extensions: act as a terminal of the base protocol
    bool norecover = false;    // offer all but LINKEXT_RECOVER
    SimLineConfig sim{};
    bool simulate = false;
    std::vector<std::string> outages;
    bool stats = false;
    std::string statsFile;     // JSON record also written here (empty = standard error only)
    int status = -1;           // live status line: 1 on, 0 off, -1 when standard error is a terminal
    std::string fetchRemote, fetchLocal;
    bool echo = false;
    TermEcho echoCfg;
    bool nokeep = false;       // keep nothing on disk, here nor at a relay started here (LQ_NOKEEP)
    bool forget = false;       // remove what earlier sessions kept, then end: no session
    int hold = 300;            // seconds the session is kept for a silent line past the time-out
    std::vector<char*> command;  // after "--"
};

// Parses the command line. 0, or -1 after printing the usage text.
int TermParseArgs(TermOptions* o, int argc, char** argv);

struct TermData;

// One connection to the X server, for one client of the relay.
struct TermClient {
    XspecClient rec;           // the terminal end's view of the client (queues, byte order, id)
    int xfd = -1;              // connection to the X server, -1 once closed
    bool setupDone = false;    // the X server's set-up reply has been passed on
    std::vector<uint8_t> xin;  // bytes from the X server not yet coded for the link
    std::vector<uint8_t> xout; // request bytes for the X server
    size_t parsed = 0;         // xout bytes that may be written (whole or passed-through requests)
    uint32_t reqLeft = 0;      // bytes of the request in progress still to come
    uint32_t feedLeft = 0;     // bytes of a long server message not yet given to the encoder
    uint16_t seq = 0;          // sequence number of the last request passed to the server
    std::vector<uint16_t> listExtSeqs;  // ListExtensions requests waiting for their reply
    int deadPhase = -1;        // -1: alive; 0: we reported it dead; 1: host reported, we answered
    // What went to the X server before it said a word, kept so that a connection the server drops
    // unanswered (as a server does that resets when its last client leaves) can be dialled again.
    std::vector<uint8_t> sentUnheard;
    bool heard = false;        // the X server has sent at least one byte
    bool redialled = false;    // the one second try has been spent
    uint8_t opOfSeq[256] = {}; // major opcode of the requests by the low byte of their number
    TermData* owner = nullptr; // the end it belongs to
    // A request passing to the X server that may be kept on disk (proto/xspec/xkeep.h): its bytes,
    // gathered until it is whole and its request store entry can be marked.
    std::vector<uint8_t> keepReq;
    bool keepReqOn = false;
    // The message store (terminal/storeterm.h): a reply on its way whole, added once all of it
    // is on the link.
    std::vector<uint8_t> storeKeep;
    bool storePending = false;  // all of it is with the encoder
    bool storeKeepKept = false; // and it may be written to disk (proto/xspec/xkeep.h)
    // Requests the relay answered itself (LINKEXT_ANSWERQUIET), by sequence number and opcode,
    // oldest first: the X server's replies to them stay here, and are accounted for in keptCount
    // and keptHash (XAnswerFold) until the next XANSWER_KEPT record. answerNames: atoms and
    // extensions are answered too (LINKEXT_ATOMS).
    bool answerQuiet = false;
    bool answerNames = false;
    // A request the relay sent as a reference into the request store that ours did not hold: asked
    // for again, its bytes as they come (refBytes, checked against refWait's key once all are
    // there), or refLost when they cannot be had.
    bool refAsked = false, refLost = false;
    XStoreRef refWait{};
    std::vector<uint8_t> refBytes;
    std::deque<std::pair<uint16_t, uint8_t>> answered;
    // Round trips this client waited for, by major opcode, and the sequence number of the last one
    // counted (a message is looked at again when the coder could not take it at once).
    uint32_t waitsBy[256] = {};
    uint32_t waitCounted = 0x10000;
    uint32_t keptCount = 0;
    uint64_t keptHash = 0;
    uint64_t keptSince = 0;  // when the first reply of the account was kept (TermNowUs)
};

// What an answer to one of the relay's misses still owes it.
struct TermStats {
    uint64_t xBytesToServer = 0, xBytesFromServer = 0;
    uint64_t lineBytesIn = 0, lineBytesOut = 0;
    uint64_t startUsec = 0;
    // Round trips the relay's clients waited for, by the major opcode of the request (TermCountWait).
    uint64_t waitsBy[256] = {};
    uint64_t uncompressed = 0;  // messages the coder could not shrink, sent as they were
};

struct TermData {
    TermOptions opt;
    BufData bufData{};
    LinkEnd link{};
    XspecMsgCache xspecCache{};
    XspecEnv xspecEnv{};
    int effVersion = 0, effLevel = 0;  // what both ends use: the host's version, the lower level
    Lst inList{}, outList{};
    TermClient* clients[64] = {};
    int codeFrom = 0;  // the client whose server output is coded first in the next pass
    int lineFd = -1;
    int slaveFd = -1;  // our own hold on the pseudo-terminal's slave while the command runs
    pid_t child = -1;
    int childStatus = 0;
    bool childDone = false;
    SimLine sim;
    std::vector<uint8_t> fromFd, toFd;  // bytes waiting for the simulated line / for the descriptor
    bool ready = false;                 // MSG_START answered
    int shutdownPhase = -1;             // -1 none; 0 we asked; 2 finished
    bool done = false;
    bool ended = false;  // nothing more can happen (a module gave up the session): leave the loop
    struct TermReattach* reattach = nullptr;  // a new line for the session (terminal/reattach.h)
    int exitCode = 0;
    // remote file fetch
    int fetchState = 0;  // 0 idle, 1 open sent, 2 receiving, 3 finished, -1 failed
    FILE* fetchOut = nullptr;
    uint64_t fetchBytes = 0;
    TermStats stats;
    TermStatus status;
    bool littleEndian = true;
    uint32_t extAccepted = 0;     // LINKEXT_... bits the relay agreed to
    bool extAnswered = false;     // the relay's answer to our offer has come (extAccepted is set)
    bool extLateNoted = false;    // the log has said that a later MSG_EXTENSIONS was ignored
    bool unvouchedNoted = false;  // the log says once why clients may be refused
    // Set-up differences (terminal/setupterm.h)
    LinkExtParams setupOffer{};         // what the ready message offers (each module's parameters)
    std::vector<uint8_t> setupBase;     // the last Success reply both ends hold
    bool setupDiff = false;             // the relay takes differences
    uint64_t setupDiffs = 0;            // set-up replies sent as differences
    uint64_t setupBytesSaved = 0;       // their bytes less the differences'
    // Answers made at the relay (terminal/answerterm.h): replies kept off the line, and how long a
    // client's account of them may wait.
    uint64_t answersKept = 0;
    uint64_t keptDelayUs = 1000000;
    // The X server held for the link, and the names its clients ask for (terminal/atomterm.h)
    struct TermAtomData* atoms = nullptr;
    // The message store (terminal/storeterm.h)
    XStore store;
    bool storeOn = false;      // the relay takes references
    bool storeFrozen = false;  // our shutdown message has gone: nothing changes the store
    std::deque<XStoreAnswer> storeAnswers;  // to the relay's misses of the message store
    // The request store: long requests from the relay (LINKEXT_STOREREQ)
    XStore requests;
    bool requestsOn = false;
    // What the rule of what may be kept on disk knows of the X server (proto/xspec/xkeep.h).
    XKeepServer keepServer;
};

extern TermData* pTermData;

int TermMain(int argc, char** argv);
// Handles every message the link has delivered to inList.
void TermDispatch(TermData* t);
