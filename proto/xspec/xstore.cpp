/*
 * Keeps two content-keyed stores, one of long replies and one of long requests, so that a message
 * both ends hold can cross as a short reference. Each store is an oldest-first list of entries
 * plus a hash index into it: adding or taking an entry moves it to the end, and the front is
 * dropped while the bytes exceed the cap. A key is computed from the message with its per-session
 * bytes cleared, and those bytes travel in the reference and are put back on resolve. Files are
 * written as a magic, the entries marked kept, the request store's short-request forms, then a
 * seal. A file is read back only when every entry matches its key, and otherwise refused whole.
 * The same kept entries and forms feed the digest and the coder's starting history, so both ends
 * derive them alike.
 */
#include "proto/xspec/xstore.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "proto/base/cachefile.h"
#include "proto/base/fnv.h"
#include "proto/base/msg.h"
#include "proto/xspec/xbytes.h"
#include "proto/xspec/xkeep.h"

namespace {

// Version 2 holds only what may be kept (xkeep.h); a file of version 1 may hold anything that
// crossed, and is refused (and replaced by the next session's).
constexpr uint8_t kMagic[8] = {'L', 'Q', 'S', 'T', 'O', 'R', 'E', '2'};
constexpr uint8_t kRequestMagic[8] = {'L', 'Q', 'R', 'E', 'Q', 'S', 'T', '2'};
// An entry's header on disk and a reference's key: 4 bytes of length, then 8 bytes each of hash a
// and hash b.
constexpr size_t kEntryHdr = 4 + 8 + 8;
// Largest acceptable file: the cap's bytes, plus one header per entry at the most entries the cap
// allows (16 MiB / 128 = 131072), plus magic, count and seal.
constexpr size_t kMaxFile = XSTORE_CAP + XSTORE_CAP / XSTORE_MIN * kEntryHdr + 8 + 4 + 8;

void Put32(uint8_t* p, uint32_t v) { XspecStore32(p, v, false); }
uint32_t Get32(const uint8_t* p) { return XspecLoad32(p, false); }
// High half first, so the 8 bytes read in the same order as the 32-bit fields.
void Put64(uint8_t* p, uint64_t v) {
    Put32(p, static_cast<uint32_t>(v >> 32));
    Put32(p + 4, static_cast<uint32_t>(v));
}
uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) << 32 | Get32(p + 4); }

// The second hash, independent of the first (FNV-1a): 8 bytes at a time, each word mixed before it is folded
// in, and the whole finished by the same avalanche.
uint64_t Mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}
uint64_t WordHash(const uint8_t* p, size_t n) {
    // The length is folded into the seed, so two messages that differ only in length differ from
    // the first word on.
    uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
    size_t i = 0;
    // memcpy reads each word without an aligned load; only whole 8-byte words are taken here.
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        h = (h ^ Mix(w)) * 0x87c37b91114253d5ull;
        h = h << 31 | h >> 33;
    }
    uint64_t w = 0;
    // The 0 to 7 leftover bytes are packed low byte first, e.g. n = 20 takes bytes 0-15 in the
    // loop and 16-19 here.
    for (size_t k = 0; i + k < n; k++) w |= uint64_t(p[i + k]) << (8 * k);
    return Mix(h ^ Mix(w ^ 0x52dce729));
}

// The same 20-byte layout serves the file entry header and every reference kind.
void PutKey(uint8_t* p, const XStoreKey& k) {
    Put32(p, k.len);
    Put64(p + 4, k.a);
    Put64(p + 12, k.b);
}
XStoreKey GetKey(const uint8_t* p) { return XStoreKey{Get64(p + 4), Get64(p + 12), Get32(p)}; }

// Only the front, oldest or least recently taken, goes; a newly added entry sits at the back, so
// it is dropped last.
void Evict(XStore* s) {
    while (s->bytes > s->cap && !s->entries.empty()) {
        XStoreEntry& e = s->entries.front();
        s->bytes -= e.bytes.size();
        s->index.erase(e.key);
        s->entries.pop_front();
        s->stats.evicted++;
    }
}

}  // namespace

bool XStoreEligible(uint8_t first, uint32_t size) {
    // A first byte of 1 marks an X reply; the size must lie between XSTORE_MIN and XSTORE_MSG_MAX
    // inclusive.
    return first == 1 && size >= XSTORE_MIN && size <= XSTORE_MSG_MAX;
}

namespace {

// The key of n bytes at m with bytes [from, to) cleared (to at most 16): the cleared head is
// hashed from a copy, the rest in place.
XStoreKey KeyOf(const uint8_t* m, size_t n, size_t from, size_t to) {
    // Only the first 16 bytes are copied to be cleared, since every cleared range ends by byte 12;
    // hash a then runs on over the rest in place.
    uint8_t head[16] = {};
    const size_t h = std::min<size_t>(n, 16);
    std::memcpy(head, m, h);
    // With n below 4, XStoreKeyOf passes to = 0, so nothing is cleared, and the loop also never
    // reaches past h.
    for (size_t i = from; i < to && i < h; i++) head[i] = 0;
    const uint64_t a = FnvFold(Fnv(head, h), m + h, n - h);
    uint64_t b;
    if (n <= 16) {
        b = WordHash(head, h);
    } else {
        // WordHash needs the cleared bytes in one contiguous buffer, so a message over 16 bytes is
        // copied whole, e.g. 200 bytes with the 16-byte cleared head written over the copy.
        std::vector<uint8_t> copy(m, m + n);
        std::memcpy(copy.data(), head, h);
        b = WordHash(copy.data(), n);
    }
    return XStoreKey{a, b, static_cast<uint32_t>(n)};
}

// Multiple of 4 because an X request's length counts 4-byte units.
bool RequestSize(uint32_t size) { return size >= XSTORE_MIN && size <= XSTORE_REQ_MAX && size % 4 == 0; }

}  // namespace

bool XStoreRequestEligible(uint8_t opcode, uint32_t size) {
    // These opcodes are refused at any size.
    const bool ownForm = opcode == 65 || opcode == 66 || opcode == 67 || opcode == 70 || opcode == 76;
    return !ownForm && RequestSize(size);
}

XStoreKey XStoreKeyOf(const uint8_t* m, size_t n) { return KeyOf(m, n, 2, n >= 4 ? 4 : 0); }

XStoreKey XStoreRequestKeyOf(const uint8_t* m, size_t n) { return KeyOf(m, n, 4, 12); }

XStoreKey XStoreKeyIn(const XStore* s, const uint8_t* m, size_t n) {
    return s->requests ? XStoreRequestKeyOf(m, n) : XStoreKeyOf(m, n);
}

void XStoreMakeRequestStore(XStore* s) {
    XStoreClear(s);
    s->requests = true;
    s->cap = XSTORE_REQ_CAP;
}

// Lengths written: a miss is 2 + 20 = 22, a request reference is 2 + 8 + 20 = 30, and a reply
// reference is 2 + 2 + 20 = 24.
size_t XStoreRefWrite(const XStoreRef& r, uint8_t* out) {
    out[0] = r.kind;
    out[1] = r.clientId;
    if (r.kind == XSTORE_MISS || r.kind == XSTORE_REQ_MISS) {
        PutKey(out + 2, r.key);
        return XSTORE_MISS_LEN;
    }
    if (r.kind == XSTORE_REQ_REF) {
        std::memcpy(out + 2, r.ids, 8);
        PutKey(out + 10, r.key);
        return XSTORE_REQ_REF_LEN;
    }
    out[2] = r.seq[0];
    out[3] = r.seq[1];
    PutKey(out + 4, r.key);
    return XSTORE_REF_LEN;
}

int XStoreRefRead(const uint8_t* p, size_t n, XStoreRef* r) {
    *r = XStoreRef{};
    // Client ids of 64 and above are refused before the kind is looked at.
    if (n < 2 || p[1] >= 64) return -1;
    r->kind = p[0];
    r->clientId = p[1];
    // Each kind is accepted only at its exact length; any other pairing of kind and length falls
    // to -1.
    if (p[0] == XSTORE_REF && n == XSTORE_REF_LEN) {
        r->seq[0] = p[2];
        r->seq[1] = p[3];
        r->key = GetKey(p + 4);
    } else if ((p[0] == XSTORE_MISS || p[0] == XSTORE_REQ_MISS) && n == XSTORE_MISS_LEN) {
        r->key = GetKey(p + 2);
    } else if (p[0] == XSTORE_REQ_REF && n == XSTORE_REQ_REF_LEN) {
        std::memcpy(r->ids, p + 2, 8);
        r->key = GetKey(p + 10);
    } else {
        return -1;
    }
    const bool request = p[0] == XSTORE_REQ_REF || p[0] == XSTORE_REQ_MISS;
    // The key's length must also be one its store could hold, so a reference never names an
    // impossible entry.
    return (request ? RequestSize(r->key.len) : XStoreEligible(1, r->key.len)) ? 0 : -1;
}

// The requests flag, cap and stats are left as they are.
void XStoreClear(XStore* s) {
    s->entries.clear();
    s->index.clear();
    s->forms.clear();
    s->formSet.clear();
    s->bytes = 0;
}

namespace {

// The forms a file holds: the first in order while their bytes fit in XSTORE_FORMS_CAP.
template <class F> void ForFiledForms(const XStore* s, F f) {
    // Stops at the first form that does not fit rather than skipping it, so the filed forms are
    // always a prefix in order; encode, digest and history all rely on this.
    size_t n = 0;
    for (const std::vector<uint8_t>& form : s->forms) {
        if (n + form.size() > XSTORE_FORMS_CAP) break;
        n += form.size();
        f(form);
    }
}

// A form read from outside: a short request of the description, or a record of one (a slot, a
// count k and k pairs of a position and a byte, positions rising below 64).
bool FormSound(const uint8_t* m, size_t n) {
    if (XKeepShortRequest(m, n)) return true;
    // A record is a slot below 16, a count k and k pairs, with n = 2 + 2k and n at most 64 (k at
    // most 31).
    if (n < 2 || n > 64 || m[0] >= 16 || n != 2 + 2u * m[1]) return false;
    for (size_t i = 2; i < n; i += 2)
        if (m[i] >= 64 || (i > 2 && m[i] <= m[i - 2])) return false;
    return true;
}

}  // namespace

void XStoreAddForm(XStore* s, const uint8_t* request, size_t size, const uint8_t* m, size_t n) {
    // At most XSTORE_FORMS_CAP / 2 = 8192 forms are held, and only forms for requests
    // XKeepShortRequest accepts.
    if (!s->requests || n > 64 || !XKeepShortRequest(request, size) || s->forms.size() >= XSTORE_FORMS_CAP / 2) return;
    try {
        std::vector<uint8_t> form(m, m + n);
        // The set decides whether the form is new; the vector keeps first-crossing order.
        if (s->formSet.insert(form).second) s->forms.push_back(std::move(form));
    } catch (const std::bad_alloc&) {
        // Without memory the history is only poorer; the ends may then differ, and start cold.
    }
}

const XStoreEntry* XStoreTake(XStore* s, const XStoreKey& k) {
    auto it = s->index.find(k);
    if (it == s->index.end()) return nullptr;
    // splice moves the node without invalidating its iterator, so the index entry stays valid.
    s->entries.splice(s->entries.end(), s->entries, it->second);
    return &*it->second;
}

bool XStoreHolds(const XStore* s, const XStoreKey& k) { return s->index.count(k) != 0; }

const XStoreEntry* XStoreFind(const XStore* s, const XStoreKey& k) {
    auto it = s->index.find(k);
    return it == s->index.end() ? nullptr : &*it->second;
}

bool XStoreAdd(XStore* s, const uint8_t* m, size_t n) {
    // The minimum keeps the clearing below inside the message: bytes 4-11 for requests, bytes 2-3
    // for replies.
    if (n < (s->requests ? 12u : 4u)) return false;
    const XStoreKey k = XStoreKeyIn(s, m, n);
    // A held message is only made newest; bytes and added are not counted again.
    if (XStoreTake(s, k)) return true;
    try {
        XStoreEntry e{k, std::vector<uint8_t>(m, m + n)};
        if (s->requests)
            std::fill(e.bytes.begin() + 4, e.bytes.begin() + 12, uint8_t{0});
        else
            e.bytes[2] = e.bytes[3] = 0;
        s->entries.push_back(std::move(e));
        try {
            // If the index cannot take the entry it is popped again, so list and index never
            // disagree.
            s->index.emplace(k, std::prev(s->entries.end()));
        } catch (...) {
            s->entries.pop_back();
            throw;
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Counted only after both inserts succeed, so a failed add leaves bytes unchanged.
    s->bytes += n;
    s->stats.added++;
    Evict(s);
    return true;
}

// Unlike Evict, no statistic is counted.
void XStoreDrop(XStore* s, const XStoreKey& k) {
    auto it = s->index.find(k);
    if (it == s->index.end()) return;
    s->bytes -= it->second->bytes.size();
    s->entries.erase(it->second);
    s->index.erase(it);
}

uint64_t XStoreDigest(const XStore* s) {
    uint64_t h = FNV_START;
    bool any = false;
    for (const XStoreEntry& e : s->entries) {
        // Only kept entries count, matching what a file holds, so a store loaded from a file
        // digests the same as the store that wrote it.
        if (!e.kept) continue;
        any = true;
        uint8_t k[kEntryHdr];
        PutKey(k, e.key);
        h = FnvFold(h, k, sizeof k);
    }
    ForFiledForms(s, [&](const std::vector<uint8_t>& form) {
        any = true;
        h = FnvByte(h, static_cast<uint8_t>(form.size()));
        h = FnvFold(h, form.data(), form.size());
    });
    if (!any) return 0;
    // 0 is reserved for holding nothing, so a hash that happens to be 0 becomes 1.
    return h ? h : 1;
}

void XStoreResolve(const XStoreEntry& e, const uint8_t seq[2], std::vector<uint8_t>* out) {
    // Entries are at least 4 bytes by XStoreAdd's minimum, so bytes 2-3 exist.
    out->assign(e.bytes.begin(), e.bytes.end());
    (*out)[2] = seq[0];
    (*out)[3] = seq[1];
}

void XStoreResolveRequest(const XStoreEntry& e, const uint8_t ids[8], std::vector<uint8_t>* out) {
    out->assign(e.bytes.begin(), e.bytes.end());
    // Request entries are at least 12 bytes, so bytes 4-11 exist.
    std::memcpy(out->data() + 4, ids, 8);
}

std::string XStoreStatsLine(const XStoreStats& st) {
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, "store: %llu added, %llu hits, %llu misses, %llu bytes saved, %llu dropped",
                          static_cast<unsigned long long>(st.added), static_cast<unsigned long long>(st.hits),
                          static_cast<unsigned long long>(st.misses),
                          static_cast<unsigned long long>(st.bytesSaved), static_cast<unsigned long long>(st.evicted));
    std::vector<int> ops;
    for (int i = 0; i < 256; i++)
        if (st.hitsBy[i]) ops.push_back(i);
    // Among opcodes with any hits, the six with most bytes saved are listed.
    std::sort(ops.begin(), ops.end(), [&](int a, int b) { return st.bytesSavedBy[a] > st.bytesSavedBy[b]; });
    if (ops.size() > 6) ops.resize(6);
    // The loop stops once snprintf reports truncation (n at or past the buffer) or an error.
    for (size_t i = 0; i < ops.size() && n > 0 && static_cast<size_t>(n) < sizeof buf; i++)
        n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), "; opcode %d: %llu hits, %llu bytes", ops[i], static_cast<unsigned long long>(st.hitsBy[ops[i]]),
                           static_cast<unsigned long long>(st.bytesSavedBy[ops[i]]));
    return buf;
}

std::vector<uint8_t> XStoreEncode(const XStore* s) {
    // 8 bytes of magic and a 4-byte count, filled in after the entries are counted.
    std::vector<uint8_t> f(12);
    std::memcpy(f.data(), s->requests ? kRequestMagic : kMagic, 8);
    uint32_t count = 0;
    for (const XStoreEntry& e : s->entries) {
        if (!e.kept) continue;  // held for this session only: never on disk
        count++;
        uint8_t k[kEntryHdr];
        PutKey(k, e.key);
        f.insert(f.end(), k, k + sizeof k);
        f.insert(f.end(), e.bytes.begin(), e.bytes.end());
    }
    Put32(&f[8], count);
    if (s->requests) {
        // The forms follow: their count, then each as its length (1 byte) and its bytes.
        uint32_t forms = 0;
        // Room for the form count, filled in once the forms are written.
        const size_t at = f.size();
        f.resize(at + 4);
        ForFiledForms(s, [&](const std::vector<uint8_t>& form) {
            forms++;
            f.push_back(static_cast<uint8_t>(form.size()));
            f.insert(f.end(), form.begin(), form.end());
        });
        Put32(&f[at], forms);
    }
    // Appends the seal over everything before it.
    CacheSeal(&f);
    return f;
}

int XStoreDecode(XStore* s, const uint8_t* p, size_t n, std::string* why) {
    XStoreClear(s);
    auto fail = [&](const char* what) {
        XStoreClear(s);
        *why = what;
        return -1;
    };
    // The magic must be the one for this store's kind, so a reply store never reads a request file
    // or the reverse.
    if (n < 20 || std::memcmp(p, s->requests ? kRequestMagic : kMagic, 8) != 0) return fail("not a store file");
    if (n > kMaxFile) return fail("damaged (too large)");
    size_t end;
    // end marks where the sealed contents stop; at never passes it, so each end - at below cannot
    // wrap.
    if (!CacheUnseal(p, n, &end)) return fail("damaged (contents do not match)");
    const uint32_t count = Get32(p + 8);
    size_t at = 12;
    for (uint32_t i = 0; i < count; i++) {
        if (end - at < kEntryHdr) return fail("damaged (cut short)");
        const XStoreKey k = GetKey(p + at);
        at += kEntryHdr;
        // The length must be one the store takes, checked before any of the entry's bytes are
        // read.
        const bool sized = s->requests ? RequestSize(k.len) : XStoreEligible(1, k.len);
        if (!sized || end - at < k.len) return fail("damaged (bad length)");
        const uint8_t* m = p + at;
        // An entry must already have the bytes XStoreAdd clears cleared. A request's length field,
        // read in either byte order and times 4, must equal its length, and its opcode must be
        // eligible.
        const bool cleared = s->requests ? XStoreRequestEligible(m[0], k.len) &&
                                               (XspecLoad16(m + 2, false) * 4u == k.len || XspecLoad16(m + 2, true) * 4u == k.len) &&
                                               std::all_of(m + 4, m + 12, [](uint8_t v) { return v == 0; })
                                         : m[0] == 1 && m[2] == 0 && m[3] == 0;
        // Recomputing the key proves the bytes are the ones the key names.
        if (!cleared || !(XStoreKeyIn(s, m, k.len) == k)) return fail("damaged (an entry does not match its key)");
        // XStoreAdd would just take a repeated key, so duplicates are refused here.
        if (XStoreHolds(s, k)) return fail("damaged (a key twice)");
        // Checked before adding so Evict never drops anything while loading; a file loads whole or
        // not at all.
        if (s->bytes + k.len > s->cap) return fail("damaged (over the cap)");
        if (!XStoreAdd(s, p + at, k.len)) return fail("out of memory");
        XStoreMarkKept(s, k);  // it was kept once: it stays so
        at += k.len;
    }
    if (s->requests) {
        if (end - at < 4) return fail("damaged (cut short)");
        const uint32_t forms = Get32(p + at);
        at += 4;
        size_t bytes = 0;
        for (uint32_t i = 0; i < forms; i++) {
            // There must be the length byte and then that many bytes before end.
            if (end - at < 1 || end - at - 1 < p[at]) return fail("damaged (cut short)");
            const size_t n = p[at++];
            const uint8_t* m = p + at;
            if (!FormSound(m, n)) return fail("damaged (a short request's form is not one)");
            std::vector<uint8_t> form(m, m + n);
            bytes += n;
            if (bytes > XSTORE_FORMS_CAP) return fail("damaged (over the cap)");
            try {
                if (!s->formSet.insert(form).second) return fail("damaged (a form twice)");
                s->forms.push_back(std::move(form));
            } catch (const std::bad_alloc&) {
                return fail("out of memory");
            }
            at += n;
        }
    }
    if (at != end) return fail("damaged (wrong size)");
    // The adds above counted every loaded entry, so the figures start from zero.
    s->stats = XStoreStats{};
    return 0;
}

int XStoreLoad(XStore* s, const std::string& path, std::string* why) {
    XStoreClear(s);
    std::vector<uint8_t> bytes;
    // The read is bounded by kMaxFile; its own errors are passed on without the path.
    if (CacheFileRead(path, kMaxFile, &bytes, why) == -1) return -1;
    if (XStoreDecode(s, bytes.data(), bytes.size(), why) == -1) {
        *why = path + ": " + *why;
        return -1;
    }
    return 0;
}

int XStoreSave(const XStore* s, const std::string& dir, const std::string& path, std::string* why) {
    const std::vector<uint8_t> f = XStoreEncode(s);
    return CacheFileReplace(dir, path, f.data(), f.size(), why);
}

void XStoreMarkKept(XStore* s, const XStoreKey& k) {
    auto it = s->index.find(k);
    if (it != s->index.end()) it->second->kept = true;
}

std::vector<uint8_t> XStoreHistoryOf(const XStore* s, size_t max) {
    // The forms first; then the newest kept entries that fit, oldest of them first, so that what
    // the last session used last is nearest to what the coders code first. Short requests mostly
    // cross merged, several to a message, and each form is written as it stands there: a whole
    // request behind its length byte, a record with its first two bytes swapped.
    std::vector<uint8_t> forms;
    ForFiledForms(s, [&](const std::vector<uint8_t>& form) {
        const bool whole = XKeepShortRequest(form.data(), form.size());
        // A form that does not fit is skipped, and later ones are still tried; whole adds 1 for
        // the length byte.
        if (forms.size() + form.size() + whole > max) return;
        if (whole) forms.push_back(static_cast<uint8_t>(MSG_MERGED_DATA + form.size()));
        forms.insert(forms.end(), form.begin(), form.end());
        if (!whole) MsgMergedRecordSwap(&forms[forms.size() - form.size()]);
    });
    // forms never exceeds max, so this cannot wrap.
    max -= forms.size();
    size_t n = 0;
    // Walks from the newest back and stops at the first kept entry that does not fit, e.g. kept
    // sizes 300, 200, 100 (oldest first) and max 350 take 100 and 200.
    auto it = s->entries.rbegin();
    for (; it != s->entries.rend(); ++it) {
        if (!it->kept) continue;
        if (n + it->bytes.size() > max) break;
        n += it->bytes.size();
    }
    std::vector<uint8_t> out = std::move(forms);
    out.reserve(out.size() + n);
    // it.base() is the entry after the one that stopped the walk, or the first entry when the walk
    // ran out, so the taken ones come out oldest first: 200, then 100.
    for (auto f = it.base(); f != s->entries.end(); ++f)
        if (f->kept) out.insert(out.end(), f->bytes.begin(), f->bytes.end());
    return out;
}

bool XStoreIsEarlierFile(const uint8_t* p, size_t n) {
    static const uint8_t kOld[2][8] = {{'L', 'Q', 'S', 'T', 'O', 'R', 'E', '1'}, {'L', 'Q', 'R', 'E', 'Q', 'S', 'T', '1'}};
    return n >= 8 && (std::memcmp(p, kOld[0], 8) == 0 || std::memcmp(p, kOld[1], 8) == 0);
}

void XStoreTidy(const std::string& dir) {
    if (dir.empty()) return;
    // History files go by CachePrune with a count of 0; store and request files are removed only
    // when their first bytes are of the earlier version.
    CachePrune(dir, "history-", 0);
    for (const char* kind : {"store-", "requests-"})
        CacheRemoveIf(dir, kind, [](const uint8_t* p, size_t n) { return XStoreIsEarlierFile(p, n); });
}

// XStoreAnswerNext writes the lost kind as data + 1 for both stores.
static_assert(XSTORE_LOST == XSTORE_DATA + 1 && XSTORE_REQ_LOST == XSTORE_REQ_DATA + 1);

size_t XStoreAnswerNext(std::deque<XStoreAnswer>* q, uint8_t data, uint8_t* out) {
    XStoreAnswer& a = q->front();
    // An empty answer yields a 2-byte lost record, and the answer is then popped because pos
    // equals its size of 0.
    out[0] = a.bytes.empty() ? static_cast<uint8_t>(data + 1) : data;  // the lost kind follows the data kind
    out[1] = a.clientId;
    // A 600-byte answer goes as pieces of 254, 254 and 92 bytes; the third pops it.
    const size_t k = std::min(a.bytes.size() - a.pos, XSTORE_DATA_MAX);
    if (k) std::memcpy(out + 2, a.bytes.data() + a.pos, k);  // a lost record has no bytes (and maybe no buffer)
    a.pos += k;
    if (a.pos == a.bytes.size()) q->pop_front();
    return 2 + k;
}
