/*
 * Builds and recognises the resume handshake words, computes and checks the HMAC-SHA256 proof, and
 * moves a LinkEnd off a lost line and onto a new one. The string builders and ResumeScan share one
 * layout: a fixed escape prefix, lowercase hex fields, then ESC and a backslash. ResumeScan keeps
 * a bounded tail of line bytes and tests the end of that tail against each word whenever a
 * backslash arrives. LinkLoseLine installs I/O that never moves a byte; LinkResumeLine later
 * replaces it and either hands the peer's HELD report to loss recovery or marks every
 * unacknowledged packet for resending.
 */
#include "proto/link/resume.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "proto/link/frame.h"
#include "proto/link/transpriv.h"

// Carries no fields, so ResumeScan matches it by comparing the whole string at the tail's end.
const char RESUME_REFUSED[] = "\033Plqrefused\033\\";

namespace {

constexpr char kChallenge[] = "\033Plqresume ";
constexpr char kProof[] = "\033Plqproof ";
constexpr char kAccepted[] = "\033Plqresumed ";
constexpr char kHex[] = "0123456789abcdef";

// getrandom may return fewer bytes than asked, so the loop carries on from where it stopped; EINTR
// is retried, while any other failure or a zero return gives false.
bool Random(void* p, size_t n) {
    uint8_t* q = static_cast<uint8_t*>(p);
    while (n > 0) {
        ssize_t k = getrandom(q, n, 0);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        q += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// Two lowercase digits per byte, high nibble first: 0x3A gives "3a".
std::string Hex(const uint8_t* p, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += kHex[p[i] >> 4];
        s += kHex[p[i] & 15];
    }
    return s;
}

// Only lowercase letters are accepted, matching what Hex writes; "3A" fails.
int HexDigit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The n bytes written as 2n hex digits at p, or false.
bool Unhex(const uint8_t* p, uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; i++) {
        int hi = HexDigit(p[2 * i]), lo = HexDigit(p[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

// The key is the secret's 8 bytes, least significant first; SHA-256 yields exactly RESUME_MAC (32)
// bytes.
void Mac(uint64_t secret, const uint8_t nonce[RESUME_NONCE], uint8_t mac[RESUME_MAC]) {
    uint8_t key[8];
    for (int i = 0; i < 8; i++) key[i] = static_cast<uint8_t>(secret >> (8 * i));
    unsigned len = RESUME_MAC;
    HMAC(EVP_sha256(), key, sizeof key, nonce, RESUME_NONCE, mac, &len);
}

// Whether the scanner's last bytes are text (length n, not NUL-terminated).
bool EndsWith(const ResumeScanner* s, const void* text, size_t n) {
    return s->n >= n && std::memcmp(s->tail + s->n - n, text, n) == 0;
}

}  // namespace

// 0 is the failure value, so a random draw of 0 is replaced by another draw.
uint64_t ResumeNewSecret() {
    uint64_t v = 0;
    while (v == 0)
        if (!Random(&v, sizeof v)) return 0;
    return v;
}

bool ResumeNewNonce(uint8_t nonce[RESUME_NONCE]) { return Random(nonce, RESUME_NONCE); }

std::string ResumeChallenge(const uint8_t nonce[RESUME_NONCE]) {
    return kChallenge + Hex(nonce, RESUME_NONCE) + "\033\\";
}

// Big-endian count, then held: count 0x0102 and held 0x8000 give "01028000".
std::string HeldHex(ResumeHeld h) {
    const uint8_t b[4] = {static_cast<uint8_t>(h.count >> 8), static_cast<uint8_t>(h.count),
                          static_cast<uint8_t>(h.held >> 8), static_cast<uint8_t>(h.held)};
    return Hex(b, 4);
}

bool UnhexHeld(const uint8_t* p, ResumeHeld* h) {
    uint8_t b[4];
    if (!Unhex(p, b, 4)) return false;
    h->count = static_cast<uint16_t>(b[0] << 8 | b[1]);
    h->held = static_cast<uint16_t>(b[2] << 8 | b[3]);
    return true;
}

std::string ResumeProof(uint64_t secret, const uint8_t nonce[RESUME_NONCE], ResumeHeld held) {
    uint8_t mac[RESUME_MAC];
    Mac(secret, nonce, mac);
    return kProof + Hex(mac, RESUME_MAC) + " " + HeldHex(held) + "\033\\";
}

std::string ResumeAccepted(ResumeHeld held) { return kAccepted + HeldHex(held) + "\033\\"; }

bool ResumeProofValid(uint64_t secret, const uint8_t nonce[RESUME_NONCE], const uint8_t mac[RESUME_MAC]) {
    uint8_t want[RESUME_MAC];
    Mac(secret, nonce, want);
    return CRYPTO_memcmp(want, mac, RESUME_MAC) == 0;
}

// Every word test is anchored at the newest byte and runs only when a backslash completes a string
// terminator. Lengths: challenge 11+32+2 = 45 bytes, acceptance 12+8+2 = 22, proof 10+64+1+8+2 =
// 85. A match clears the tail so its bytes cannot be matched again.
ResumeSeen ResumeScan(ResumeScanner* s, uint8_t c) {
    // Half the tail goes when it is full: each word is shorter than the half kept, and a byte costs
    // little however long the line runs.
    if (s->n == sizeof s->tail) {
        // Keeps the newer 128 bytes, enough to hold the 85-byte proof if it is still being
        // received.
        std::memmove(s->tail, s->tail + sizeof s->tail / 2, sizeof s->tail / 2);
        s->n = sizeof s->tail / 2;
    }
    s->tail[s->n++] = c;
    auto done = [s](ResumeSeen seen) {
        s->n = 0;
        return seen;
    };
    const size_t chLen = sizeof kChallenge - 1 + 2 * RESUME_NONCE + 2;
    if (c == '\\' && s->n >= chLen) {
        const uint8_t* p = s->tail + s->n - chLen;
        if (std::memcmp(p, kChallenge, sizeof kChallenge - 1) == 0 && p[chLen - 2] == 0x1B &&
            Unhex(p + sizeof kChallenge - 1, s->nonce, RESUME_NONCE))
            return done(RESUME_SEEN_CHALLENGE);
    }
    const size_t acLen = sizeof kAccepted - 1 + 8 + 2;
    if (c == '\\' && s->n >= acLen) {
        const uint8_t* p = s->tail + s->n - acLen;
        if (std::memcmp(p, kAccepted, sizeof kAccepted - 1) == 0 && p[acLen - 2] == 0x1B &&
            UnhexHeld(p + sizeof kAccepted - 1, &s->held))
            return done(RESUME_SEEN_ACCEPTED);
    }
    if (c == '\\' && EndsWith(s, RESUME_REFUSED, sizeof RESUME_REFUSED - 1)) return done(RESUME_SEEN_REFUSED);
    const size_t prLen = sizeof kProof - 1 + 2 * RESUME_MAC + 1 + 8 + 2;
    if (c == '\\' && s->n >= prLen) {
        const uint8_t* p = s->tail + s->n - prLen;
        const uint8_t* mac = p + sizeof kProof - 1;
        if (std::memcmp(p, kProof, sizeof kProof - 1) == 0 && mac[2 * RESUME_MAC] == ' ' && p[prLen - 2] == 0x1B &&
            Unhex(mac, s->mac, RESUME_MAC) && UnhexHeld(mac + 2 * RESUME_MAC + 1, &s->held))
            return done(RESUME_SEEN_PROOF);
    }
    // A relay starting a link of its own: the wrapper its first frame is in.
    if (EndsWith(s, FRAME_WRAP_START, sizeof FRAME_WRAP_START)) return done(RESUME_SEEN_FRESH);
    return RESUME_NOTHING;
}

namespace {

// EAGAIN makes the link treat reads and writes as "not now" rather than as a line failure, so
// queued frames wait.
int DeadRead(void*, uint8_t*, int) {
    errno = EAGAIN;
    return -1;
}
int DeadWrite(void*, const uint8_t*, int) {
    errno = EAGAIN;
    return -1;
}
int DeadPending(void*) { return 0; }

}  // namespace

void LinkLoseLine(LinkEnd* L) {
    L->io = LinkIo{DeadRead, DeadWrite, DeadPending, nullptr};
    L->ttyFd = -1;
}

// Bit off of held stands for the packet numbered transSnumRN+1+off that sits in the read cache.
// Example: transSnumRN 100 with 101 and 104 cached gives held 0x0009. Numbers at or below
// transSnumRN wrap to huge unsigned offsets and are skipped.
ResumeHeld LinkResumeHeld(const LinkEnd* L) {
    const TransData* t = &L->trans;
    ResumeHeld h;
    h.count = static_cast<uint16_t>(t->transSnumRN);
    for (const Buf* b = lstFirstT<Buf>(&t->transReadCacheList); b; b = b->next) {
        const uint32_t off = b->seq - t->transSnumRN - 1;
        if (off < 16) h.held = static_cast<uint16_t>(h.held | 1u << off);
    }
    return h;
}

void LinkTakePeerHeld(LinkEnd* L, const ResumeHeld& peer) {
    // Ignored when the link never started or runs without loss recovery.
    if (LinkInitialised(L) && TransRecOn(L)) TransRecTakeState(L, peer.count, peer.held);
}

void LinkResumeLine(LinkEnd* L, LinkIo io, int fd, const ResumeHeld* peer) {
    L->io = io;
    L->ttyFd = fd;
    L->lineDown = 0;
    if (!LinkInitialised(L)) return;  // never started: nothing to take up again
    // Must run before anything is queued, because it discards the old line's partial frame and
    // unsent bytes.
    FrameResume(L);
    // With loss recovery each end learns within a round trip which packets the other lacks, and
    // resends those alone: the rest of its window may well have arrived before the old line went.
    if (TransRecOn(L)) {
        TransRecResume(L);
        if (peer) TransRecTakeState(L, peer->count, peer->held);
        return;
    }
    TransData* t = &L->trans;
    // Without loss recovery, each numbered packet not already queued for sending goes out again.
    // The retransmit header is added only once, even across repeated resumes, and each packet
    // counts once in the write count.
    for (Buf* b = lstFirstT<Buf>(&t->transWriteList); b; b = b->next) {
        if (!(b->linkFlags & LINK_NUMBERED) || (b->linkFlags & LINK_SEND)) continue;
        if (!(b->linkFlags & LINK_REXMIT_HDR)) TransAddRetransHdr(L, b);
        b->linkFlags |= LINK_SEND | LINK_REXMIT_HDR;
        t->transWriteListWCount++;
        L->stats.resends++;
    }
    TransEnsureTWLTransport(L);
}
