// The message store: long X replies that cross the line again and again (font information,
// keyboard mappings, the resource database) cross as short references once the other end holds
// them. Both ends keep one store for the replies that go from the terminal to the relay, keyed by
// content, and change it by the same rule in link order, so that each knows what the other holds
// without being told:
//   - a reply of XSTORE_MIN to XSTORE_MSG_MAX bytes that crossed whole is added as the newest
//     entry (as the terminal puts its last byte on the link, as the relay takes that byte in);
//   - a reference to an entry makes it the newest again at both ends;
//   - while the entries' bytes exceed XSTORE_CAP, the oldest is dropped.
// A store is kept on disk between sessions and named by its digest (the keys in order), which the
// terminal offers at the start of the link; both ends start from the same store or from none.
//
// A second store, kept by the same rules, holds the long requests that went from the relay to the
// terminal (LINKEXT_STOREREQ): an image or property a client sends in every session crosses as a
// reference once the terminal holds it. A request's bytes 4-11 (in most requests the window,
// drawable, gc or property they act on, ids that differ from session to session) are cleared in its
// entry and carried in the reference instead.
//
// A key is two independent 64-bit hashes of the message with its sequence number (bytes 2-3)
// cleared, and its length: the sequence number travels in the reference. An entry holds the bytes
// with the sequence number cleared.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

constexpr size_t XSTORE_MIN = 128;             // shorter replies are not worth a reference
constexpr size_t XSTORE_MSG_MAX = 1u << 20;     // longer replies are not kept
constexpr size_t XSTORE_CAP = 16u << 20;       // bytes of entries a store keeps (both ends alike)
constexpr size_t XSTORE_REQ_MAX = 1u << 16;     // longer requests are not kept
constexpr size_t XSTORE_REQ_CAP = 8u << 20;     // bytes of entries the request store keeps

// ---- the references on the link (message type MSG_XSTORE, no client id in the type byte) ----
//   [0] XSTORE_REF,  [1] client id, [2..3] bytes 2-3 of the message as they are,
//                    [4..7] length, [8..15] hash a, [16..23] hash b   (numbers high byte first)
//   [0] XSTORE_MISS, [1] client id, [2..21] length and hashes: the relay cannot resolve it
//   [0] XSTORE_DATA, [1] client id, [2..] the next bytes of the entry asked for, in order
//   [0] XSTORE_LOST, [1] client id: the terminal no longer holds it either
constexpr uint8_t XSTORE_REF = 1;
constexpr uint8_t XSTORE_MISS = 2;
constexpr uint8_t XSTORE_DATA = 3;
constexpr uint8_t XSTORE_LOST = 4;
// The request store's, the other way round (kind 5 is the answers' record, proto/xspec/xanswer.h):
//   [0] XSTORE_REQ_REF,  [1] client id, [2..9] bytes 4-11 of the request as they are,
//                        [10..13] length, [14..21] hash a, [22..29] hash b
//   [0] XSTORE_REQ_MISS, [1] client id, [2..21] length and hashes: the terminal cannot resolve it
//   [0] XSTORE_REQ_DATA, [1] client id, [2..] the next bytes of the entry asked for, in order
//   [0] XSTORE_REQ_LOST, [1] client id: the relay no longer holds it either
constexpr uint8_t XSTORE_REQ_REF = 6;
constexpr uint8_t XSTORE_REQ_MISS = 7;
constexpr uint8_t XSTORE_REQ_DATA = 8;
constexpr uint8_t XSTORE_REQ_LOST = 9;
constexpr size_t XSTORE_REF_LEN = 24;
constexpr size_t XSTORE_MISS_LEN = 22;
constexpr size_t XSTORE_REQ_REF_LEN = 30;
constexpr size_t XSTORE_DATA_MAX = 254;  // message bytes in one XSTORE_DATA piece

struct XStoreKey {
    uint64_t a, b;
    uint32_t len;
    bool operator==(const XStoreKey&) const = default;
};

// True for a server message the store takes: a reply of XSTORE_MIN to XSTORE_MSG_MAX bytes.
bool XStoreEligible(uint8_t first, uint32_t size);
// True for a request the request store takes: one of XSTORE_MIN to XSTORE_REQ_MAX bytes by its
// length field, that is none of those the relay codes in forms of its own (Poly, ImageText8).
bool XStoreRequestEligible(uint8_t opcode, uint32_t size);
// The key of the n bytes at m (at least 4), their sequence number cleared.
XStoreKey XStoreKeyOf(const uint8_t* m, size_t n);
// The key of the request of n bytes at m (at least 12), its bytes 4-11 cleared.
XStoreKey XStoreRequestKeyOf(const uint8_t* m, size_t n);

// A reference as it crosses the link, and read back: 0, or -1 when it is malformed.
struct XStoreRef {
    uint8_t kind;      // XSTORE_REF, XSTORE_MISS, XSTORE_REQ_REF or XSTORE_REQ_MISS
    uint8_t clientId;
    uint8_t seq[2];    // bytes 2-3 of the message (XSTORE_REF only)
    XStoreKey key;
    uint8_t ids[8] = {};  // bytes 4-11 of the request (XSTORE_REQ_REF only)
};
size_t XStoreRefWrite(const XStoreRef& r, uint8_t* out);  // out: XSTORE_REQ_REF_LEN bytes
int XStoreRefRead(const uint8_t* p, size_t n, XStoreRef* r);

struct XStoreEntry {
    XStoreKey key;
    std::vector<uint8_t> bytes;  // the message, sequence number cleared
    bool kept = false;           // may be written to disk (xkeep.h): read from a file, or marked
};

struct XStoreKeyHash {
    size_t operator()(const XStoreKey& k) const { return static_cast<size_t>(k.a ^ (k.b << 1) ^ k.len); }
};

// Figures of one end: references made or resolved, misses, and the message bytes the references
// stood for less their own, in all and by the major opcode of the request a reply answers (when
// that end knows it; 0 when not).
struct XStoreStats {
    uint64_t added, hits, misses, bytesSaved, evicted;
    uint64_t hitsBy[256], bytesSavedBy[256];
};

struct XStore {
    std::list<XStoreEntry> entries;  // oldest first
    std::unordered_map<XStoreKey, std::list<XStoreEntry>::iterator, XStoreKeyHash> index;
    size_t bytes = 0;
    size_t cap = XSTORE_CAP;
    XStoreStats stats{};
    bool requests = false;  // the request store: entries are requests, bytes 4-11 cleared
    // The request store's forms of short requests of the server's description (XKeepShortRequest)
    // as they crossed: the request itself, or its record against the mirror cache. Never referred
    // to; only for the coder's history. In the order they first crossed (the order both ends fill
    // their mirror caches in), each once: a client starts much as it did, so the forms of its
    // requests in that order are long runs the coder finds again whole.
    std::vector<std::vector<uint8_t>> forms;
    std::set<std::vector<uint8_t>> formSet;  // the same forms, to find them
};

// A long request the request store takes, on its way through one end: gathered whole at the relay
// before any of it goes (pos: bytes of it sent), kept as it is rebuilt at the terminal.
struct XStoreReqWork {
    std::vector<uint8_t> bytes;
    uint32_t size = 0;  // the request's size by its length field
    uint32_t pos = 0;
};

// An answer to the other end's miss on its way: the entry's bytes, sent in pieces, or lost when
// this end does not hold it either (bytes empty).
struct XStoreAnswer {
    uint8_t clientId;
    std::vector<uint8_t> bytes;
    size_t pos = 0;  // bytes of it already sent
};
// The next record of the oldest answer of q into out (room for 2 + XSTORE_DATA_MAX bytes): a piece
// of kind data (XSTORE_DATA or XSTORE_REQ_DATA), or the lost record that follows that kind; the
// answer leaves q with its last record. Returns the record's length (q must not be empty).
size_t XStoreAnswerNext(std::deque<XStoreAnswer>* q, uint8_t data, uint8_t* out);

// Makes s an empty request store (requests set, its own cap).
void XStoreMakeRequestStore(XStore* s);

void XStoreClear(XStore* s);
// The entry with this key, made the newest; null when the store does not hold it.
const XStoreEntry* XStoreTake(XStore* s, const XStoreKey& k);
// True when the store holds the key, and the entry itself (nothing changes).
bool XStoreHolds(const XStore* s, const XStoreKey& k);
const XStoreEntry* XStoreFind(const XStore* s, const XStoreKey& k);
// Adds the n bytes at m (an eligible message) as the newest entry, or makes it the newest when it is
// held, and drops the oldest while the store is over its cap. False without memory (the store is
// then as before but for the drops).
bool XStoreAdd(XStore* s, const uint8_t* m, size_t n);
// Adds the form (n bytes at m, at most 64) in which a short request of the server's description
// crossed to a request store's forms, after those it holds, unless it holds it already (a request
// that is not one is passed by: request is the request itself). Both ends add each such request as
// it enters their mirror request caches, which they fill in the same order. Files keep the first
// forms in order that fit in XSTORE_FORMS_CAP.
void XStoreAddForm(XStore* s, const uint8_t* request, size_t size, const uint8_t* m, size_t n);
constexpr size_t XSTORE_FORMS_CAP = 16384;

// Marks the entry with this key, if held, as one that may be written to disk. Only marked entries
// are written, and the digest is taken of them alone.
void XStoreMarkKept(XStore* s, const XStoreKey& k);
// Drops the entry with this key, if held (a store that loses one out of step: the other end's
// reference then misses).
void XStoreDrop(XStore* s, const XStoreKey& k);
// The digest of the store: the keys of its marked entries in order, then the forms a file of it holds
// (what a file of it holds). 0 only when it holds none of either.
uint64_t XStoreDigest(const XStore* s);
// Writes a reference's message into out: the entry's bytes with the reference's bytes 2-3 (a
// request store's entry: with its bytes 4-11).
void XStoreResolve(const XStoreEntry& e, const uint8_t seq[2], std::vector<uint8_t>* out);
void XStoreResolveRequest(const XStoreEntry& e, const uint8_t ids[8], std::vector<uint8_t>* out);
// The key of the n bytes at m as the store s keys them (XStoreKeyOf or XStoreRequestKeyOf).
XStoreKey XStoreKeyIn(const XStore* s, const uint8_t* m, size_t n);
// One summary line of the figures ("store: ...", by opcode for the busiest ones).
std::string XStoreStatsLine(const XStoreStats& st);

// ---- on disk ----
// A file holds "LQSTORE2" ("LQREQST2" for a request store), the number of entries (4 bytes), then each entry as its length
// (4 bytes), hash a and hash b (8 bytes each) and its bytes, and last the 64-bit FNV-1a hash of all
// that went before (8 bytes), numbers most significant byte first. A file that does not read
// exactly so, whose entries do not match their keys, that repeats a key or holds more than the cap
// is refused whole.
// Serialises the store into a file's bytes, and reads them back (the store is empty after a
// failure, why then says what was wrong).
std::vector<uint8_t> XStoreEncode(const XStore* s);
int XStoreDecode(XStore* s, const uint8_t* p, size_t n, std::string* why);
// Reads or writes (whole, by a temporary file renamed into place, making dir first) a store
// file. 0, or -1 with why set.
int XStoreLoad(XStore* s, const std::string& path, std::string* why);
int XStoreSave(const XStore* s, const std::string& dir, const std::string& path, std::string* why);
// True for the first bytes of a store file of the earlier version, which could hold anything that
// crossed: such files are removed, never read.
bool XStoreIsEarlierFile(const uint8_t* p, size_t n);
// Removes from a cache directory what an earlier version kept there that could hold anything that
// crossed the line: store and request store files of the earlier version, and the coder's history
// files (the first packets of a session, typed keys included). Both ends do so as a link ends.
void XStoreTidy(const std::string& dir);

// The coder's history a session starts from, one direction of it: the forms a file holds, in order,
// then the bytes of the newest kept entries that fit in what is left of max, oldest of them first. Both ends build it from the same store by this
// one rule, so they hold the same without anything of the session's own traffic on disk.
std::vector<uint8_t> XStoreHistoryOf(const XStore* s, size_t max);
