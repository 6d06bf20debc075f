// lqterm's side of answers made at the relay (LINKEXT_ANSWER, LINKEXT_ANSWERQUIET; proto/xspec/
// xanswer.h). The relay answers some requests itself and marks them; the X server's replies to
// those stay here, and each client's account of them (an XANSWER_KEPT record: how many, and a
// check of their bytes) goes to the relay, so that it learns when it answered wrongly: once the
// account is due (TermData::keptDelayUs after its first reply, or kKeptMost replies), before
// anything later of the client or at once, and whatever is left as the client goes. A client that
// starts asks in bursts; one account for each burst would cost more line than the answers save.
#pragma once
#include <cstddef>
#include <cstdint>

#include "proto/link/extreg.h"

struct TermData;
struct TermClient;

extern const ExtModule<TermData, TermClient> kTermAnswerExt;

// Where the relay may have marked a request of this opcode and size (XAnswerMarkSpan), for the
// client: false when it cannot have.
bool TermAnswerMarkable(const TermClient* c, uint8_t op, size_t size, size_t* at, size_t* len);
// A request (its first at + len bytes at r, size bytes in all) on its way to the X server, one the
// relay may have marked: when it marked it as answered, its sequence number is noted; the mark is
// cleared either way.
void TermAnswerMarked(TermClient* c, uint8_t* r, size_t size, bool little);
// A message from the X server (avail bytes at m, 32 at least): when it is the reply to a request the
// relay answered, and whole, it is accounted for and its size returned (to be dropped); -1 when it
// is such a reply not yet whole; 0 when it goes on.
long TermAnswerKept(TermData* t, TermClient* c, const uint8_t* m, size_t avail, bool little);
// Sends the client's account of the replies kept since the last one, if any; ...Due only when it is due.
void TermSendKept(TermData* t, TermClient* c);
void TermSendKeptDue(TermData* t, TermClient* c);
constexpr uint32_t kKeptMost = 256;  // replies one account covers at most
