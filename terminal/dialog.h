// lqterm's outgoing dialogue messages: queued for the host, and the start of the session's end.
// The answers to the host's own dialogues are in terminal/dispatch.cpp; -fetch sends through here.
#pragma once
#include <cstdint>
#include <initializer_list>

struct Buf;
struct TermData;

// Queues a dialogue message for the host (proto/link/dialog.h). Our shutdown message, in any phase,
// freezes what the extensions keep on disk.
void TermDialogQueue(TermData* t, Buf* b);
// The same, made of this type and these bytes in b (the buffer of the message it answers, or a new one).
void TermDialogSend(TermData* t, Buf* b, uint8_t type, std::initializer_list<uint8_t> bytes);
// Asks the host to end the session, once the link has started and unless a shutdown is under way.
void TermStartShutdown(TermData* t);
