// lqterm's side of the dialogues with the host (MSG_START, MSG_EXTENSIONS, MSG_SHUTDOWN,
// MSG_DEADCLIENT) and the hand-out of everything else the link delivers: TermDispatch, declared in
// terminal/lqterm.h. What lqterm itself sends is in terminal/dialog.h.
#pragma once
struct TermData;

// Closes every client's X connection and forgets the client.
void TermCloseAllClients(TermData* t);
