// A held session taken up again on a new line (LINKEXT_HOLD with the secret the relay's answer
// gives as LINKEXT_P_RESUME).
//
// When the line has hung up or gone silent, both ends keep their side of the link. A new line
// reaches the relay (a new relay process started on it hands it over, relay/core/attach.h); before
// a single frame crosses it, the relay proves that the terminal at its far end is the one that
// agreed the secret:
//
//   relay     ESC P "lqresume " NONCE ESC \           32 hex digits, fresh for every attempt
//   terminal  ESC P "lqproof " MAC " " HELD ESC \     MAC: 64 hex digits, HMAC-SHA256 of the nonce
//                                                     keyed with the secret; HELD below
//   relay     ESC P "lqresumed " HELD ESC \   or   ESC P "lqrefused" ESC \   (and it lets the line go)
//
// HELD (8 hex digits) is what the sender holds of the other's packets: the low 16 bits of its count
// delivered in order, then which of the next 16 it holds. With loss recovery each end resends at
// once what the other lacks, without waiting a round trip for a report over the new line.
//
// All of it is printable between the two escapes, so that a line in any mode passes it untouched
// (no carriage return, nothing taken for flow control), and each side reads the other's part a byte at a time, so that no frame behind it is consumed.
// Then both ends put the line under their link with LinkResumeLine: the transport's numbering
// delivers every message once and in order, whatever either end lost with the old line.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "proto/link/link.h"

constexpr size_t RESUME_NONCE = 16;
constexpr size_t RESUME_MAC = 32;

// A new secret for a link (never 0), or 0 when the system gives no random bytes.
uint64_t ResumeNewSecret();
// A fresh nonce. False when the system gives no random bytes.
bool ResumeNewNonce(uint8_t nonce[RESUME_NONCE]);

// What an end holds of the other's packets (HELD above).
struct ResumeHeld {
    uint16_t count = 0;
    uint16_t held = 0;
};
ResumeHeld LinkResumeHeld(const LinkEnd* pLink);

std::string ResumeChallenge(const uint8_t nonce[RESUME_NONCE]);
std::string ResumeProof(uint64_t secret, const uint8_t nonce[RESUME_NONCE], ResumeHeld held);
std::string ResumeAccepted(ResumeHeld held);
extern const char RESUME_REFUSED[];  // ESC P "lqrefused" ESC \ (NUL-terminated)

// What a byte read from the line completed.
enum ResumeSeen {
    RESUME_NOTHING = 0,
    RESUME_SEEN_CHALLENGE,  // terminal: the relay's challenge; its nonce is in the scanner
    RESUME_SEEN_PROOF,      // relay: a proof; its MAC is in the scanner
    RESUME_SEEN_ACCEPTED,   // terminal: the relay took the line
    RESUME_SEEN_REFUSED,    // terminal: the relay refused it
    RESUME_SEEN_FRESH,      // terminal: a relay starting a new session (the start of its protocol)
};

// Reads the handshake out of whatever else the line carries (a login's messages, noise): only the
// last bytes are kept, so a line of any length cannot make it grow.
struct ResumeScanner {
    uint8_t tail[256];  // the longest word (a proof, 86 bytes) fits in half
    size_t n = 0;
    uint8_t nonce[RESUME_NONCE]{};
    uint8_t mac[RESUME_MAC]{};
    ResumeHeld held;  // of a proof or an acceptance
};
ResumeSeen ResumeScan(ResumeScanner* s, uint8_t c);

// Whether mac is the proof of the secret for the nonce (compared in constant time).
bool ResumeProofValid(uint64_t secret, const uint8_t nonce[RESUME_NONCE], const uint8_t mac[RESUME_MAC]);

// The link goes on over a new line: the partial frame read from the old one is dropped, and so are
// the bytes of frames the old one never took (their packets stay on the write list); the first
// byte written is a frame end, so that whatever the far end read before it is not glued to our
// first frame. With loss recovery what the peer said it holds (peer; null when it said nothing)
// is taken as its state report, so that what it lacks is resent at once, and a state report and a
// probe go out; without it everything unacknowledged is sent again and an acknowledgement goes
// out. lineDown is cleared; the silence ends with the first frame that arrives, as after any.
void LinkResumeLine(LinkEnd* pLink, LinkIo io, int fd, const ResumeHeld* peer = nullptr);
// What the peer said it holds, for a link already running on the line (with loss recovery, what it
// lacks is resent at once; otherwise nothing).
void LinkTakePeerHeld(LinkEnd* pLink, const ResumeHeld& peer);
// The line has gone and no other is there yet: reads find nothing, writes are not taken (the
// frames wait, and go out again after LinkResumeLine), and the silence timers run on.
void LinkLoseLine(LinkEnd* pLink);
