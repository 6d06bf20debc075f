// lqterm's side of answers made at the relay (LINKEXT_ANSWER, LINKEXT_ANSWERQUIET; proto/xspec/
// xanswer.h). The relay answers some requests itself and marks them; the X server's replies to
// those stay here, and each client's account of them (an XANSWER_KEPT record: how many, and a
// check of their bytes) goes to the relay before anything later of the client, so that the relay
// learns when it answered wrongly.
#pragma once
#include <cstddef>
#include <cstdint>

#include "proto/link/extreg.h"

struct TermData;
struct TermClient;

extern const ExtModule<TermData, TermClient> kTermAnswerExt;

// A whole AllocColor request (size bytes at r) on its way to the X server: when the relay marked it
// as answered, its sequence number is noted; the mark is cleared either way.
void TermAnswerMarked(TermClient* c, uint8_t* r, size_t size, bool little);
// A message from the X server (32 bytes at m at least): true when it is the reply to a request the
// relay answered, accounted for and to be dropped.
bool TermAnswerKept(TermData* t, TermClient* c, const uint8_t* m, bool little);
// Sends the client's account of the replies kept since the last one, if any.
void TermSendKept(TermData* t, TermClient* c);
