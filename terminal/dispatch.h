// lqterm's side of the dialogues with the host (MSG_START, MSG_EXTENSIONS, MSG_SHUTDOWN,
// MSG_DEADCLIENT) and the hand-out of everything else the link delivers: TermDispatch, declared in
// terminal/lqterm.h.
#pragma once
#include <cstdint>
#include <initializer_list>

struct Buf;
struct TermData;

// Queues a dialogue message of this type and these bytes for the host, in b (the buffer of the
// message it answers, or a new one). Our shutdown message freezes the message store.
void TermDialogSend(TermData* t, Buf* b, uint8_t type, std::initializer_list<uint8_t> bytes);
// Asks the host to end the session, once the link has started and unless a shutdown is under way.
void TermStartShutdown(TermData* t);
// Closes every client's X connection and forgets the client.
void TermCloseAllClients(TermData* t);
