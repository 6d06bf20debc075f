/*
 * Handles lqterm's side of replies that the relay has already answered. As a request goes to the X
 * server, TermAnswerMarked clears the relay's mark and queues the request's sequence number with
 * its opcode in the client's answered list. TermAnswerKept matches each server message against the
 * front of that list. A matching whole reply is dropped and folded into the client's count and
 * hash, while a matching error is folded in and passed on. TermSendKept queues the count and hash
 * as one record for the relay and resets the count. The module's pump and client-gone hooks send
 * accounts that are due or left over.
 */
#include "terminal/answerterm.h"

#include "proto/xspec/xanswer.h"
#include "proto/xspec/xbytes.h"
#include "terminal/lqterm.h"
#include "terminal/stats.h"
#include "terminal/storeterm.h"

#include <cstring>

bool TermAnswerMarkable(const TermClient* c, uint8_t op, size_t size, size_t* at, size_t* len) {
    return c->answerQuiet && XAnswerMarkSpan(op, size, c->answerNames, at, len);
}

void TermAnswerMarked(TermClient* c, uint8_t* r, size_t size, bool little) {
    size_t at, len;
    if (!TermAnswerMarkable(c, r[0], size, &at, &len)) return;
    // A two-byte mark is read in the client's byte order and compared with XANSWER_MARK; a
    // one-byte mark counts only when it equals 1.
    const bool marked = len == 2 ? XspecLoad16(r + at, little) == XANSWER_MARK : r[at] == 1;
    // The sequence number is kept to 16 bits, as X sequence numbers are.
    if (marked) c->answered.emplace_back(static_cast<uint16_t>(c->seq + 1), r[0]);
    std::memset(r + at, 0, len);  // the X server gets the bytes cleared
}

// An error in the place of an answered request goes on: the relay's client must see it.
long TermAnswerKept(TermData* t, TermClient* c, const uint8_t* m, size_t avail, bool little) {
    if (c->answered.empty() || (m[0] & 0x7f) == 11 /* KeymapNotify: no sequence number */) return 0;
    const uint16_t seq = XspecLoad16(m + 2, little);
    while (!c->answered.empty() && static_cast<int16_t>(c->answered.front().first - seq) < 0) c->answered.pop_front();
    // Only a reply or an error with the front's sequence number is taken; anything above X_REPLY
    // is an event and passes on.
    if (c->answered.empty() || c->answered.front().first != seq || m[0] > X_REPLY) return 0;
    const size_t size = XspecServerMessageSize(m, little);
    const bool reply = m[0] == X_REPLY;
    // The entry is popped only after the reply is whole, so a later call with more bytes finds it
    // again.
    if (reply && avail < size) return -1;
    const uint8_t op = c->answered.front().second;
    c->answered.pop_front();
    // The first reply kept after an account starts a new hash and starts the delay clock.
    if (c->keptCount == 0) {
        c->keptHash = XANSWER_FOLD_START;
        c->keptSince = TermNowUs();
    }
    // An error is folded in without its bytes (nullptr) but still counted.
    c->keptHash = XAnswerFold(c->keptHash, op, reply ? m : nullptr, size, little);
    c->keptCount++;
    if (!reply) return 0;
    t->answersKept++;
    return static_cast<long>(size);
}

void TermSendKeptDue(TermData* t, TermClient* c) {
    // An account is due once it covers kKeptMost replies or keptDelayUs has passed since its first
    // one.
    if (c->keptCount && (c->keptCount >= kKeptMost || TermNowUs() - c->keptSince >= t->keptDelayUs)) TermSendKept(t, c);
}

void TermSendKept(TermData* t, TermClient* c) {
    if (c->keptCount == 0) return;
    uint8_t m[XANSWER_KEPT_LEN];
    XAnswerKeptWrite(static_cast<uint8_t>(c->rec.clientId), c->keptCount, c->keptHash, m);
    TermStoreQueue(t, m, sizeof m);
    // Only the count is reset; the hash and clock restart at the next kept reply.
    c->keptCount = 0;
}

namespace {

void ClientNew(TermData* t, TermClient* c) {
    // The per-client flags come from the extensions agreed for the link.
    c->answerQuiet = (t->extAccepted & LINKEXT_ANSWERQUIET) != 0;
    c->answerNames = (t->extAccepted & LINKEXT_ATOMS) != 0;
}

// An account that is due goes even while its client sends nothing more.
void Pump(TermData* t) {
    for (TermClient* c : t->clients)
        if (c) TermSendKeptDue(t, c);
}

void Figures_(const TermData* t, Figures* f) {
    FigClause(f, "replies answered at the relay kept here %llu", static_cast<unsigned long long>(t->answersKept));
    FigAdd(f, "answersKept", t->answersKept);
}

}  // namespace

// clientGone is TermSendKept, so whatever a leaving client has kept is still reported.
const ExtModule<TermData, TermClient> kTermAnswerExt = {
    .name = "answers at the relay",
    .bits = LINKEXT_ANSWER | LINKEXT_ANSWERQUIET,
    .clientNew = ClientNew,
    .clientGone = TermSendKept,
    .pump = Pump,
    .figures = Figures_,
};
