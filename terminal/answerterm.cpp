#include "terminal/answerterm.h"

#include "proto/xspec/xanswer.h"
#include "proto/xspec/xbytes.h"
#include "terminal/lqterm.h"

void TermAnswerMarked(TermClient* c, uint8_t* r, size_t size, bool little) {
    if (!c->answerQuiet || size != 16) return;
    if (XspecLoad16(r + 14, little) == XANSWER_MARK) c->answered.push_back(static_cast<uint16_t>(c->seq + 1));
    r[14] = r[15] = 0;  // the X server gets the bytes cleared
}

// An error in the place of an answered request goes on: the relay's client must see it.
bool TermAnswerKept(TermData* t, TermClient* c, const uint8_t* m, bool little) {
    if (c->answered.empty() || (m[0] & 0x7f) == 11 /* KeymapNotify: no sequence number */) return false;
    const uint16_t seq = XspecLoad16(m + 2, little);
    while (!c->answered.empty() && static_cast<int16_t>(c->answered.front() - seq) < 0) c->answered.pop_front();
    if (c->answered.empty() || c->answered.front() != seq || m[0] > X_REPLY) return false;
    c->answered.pop_front();
    const bool reply = m[0] == X_REPLY && XspecLoad32(m + 4, little) == 0;
    if (c->keptCount == 0) c->keptHash = XANSWER_FOLD_START;
    c->keptHash = XAnswerFold(c->keptHash, reply ? m : nullptr, little);
    c->keptCount++;
    if (!reply) return false;
    t->answersKept++;
    return true;
}

void TermSendKept(TermData* t, TermClient* c) {
    if (c->keptCount == 0) return;
    uint8_t m[XANSWER_KEPT_LEN];
    XAnswerKeptWrite(static_cast<uint8_t>(c->rec.clientId), c->keptCount, c->keptHash, m);
    if (Buf* b = XspecNewBuf(&t->bufData, MSG_XSTORE, 0, m, sizeof m)) lstAdd(&t->outList, b);
    c->keptCount = 0;
}

namespace {

void ClientNew(TermData* t, TermClient* c) { c->answerQuiet = (t->extAccepted & LINKEXT_ANSWERQUIET) != 0; }

void Figures_(const TermData* t, Figures* f) {
    FigClause(f, "replies answered at the relay kept here %llu", static_cast<unsigned long long>(t->answersKept));
    FigAdd(f, "answersKept", t->answersKept);
}

}  // namespace

const ExtModule<TermData, TermClient> kTermAnswerExt = {
    .name = "answers at the relay",
    .bits = LINKEXT_ANSWER | LINKEXT_ANSWERQUIET,
    .clientNew = ClientNew,
    .clientGone = TermSendKept,
    .figures = Figures_,
};
