// lqterm's -fetch: copies one file of the host (t->opt.fetchRemote) to a local one
// (t->opt.fetchLocal) over the link's file messages, in the form of the level both ends use, then
// ends the session. t->fetchState follows the transfer; a failure makes the exit status 1.
#pragma once

struct Buf;
struct TermData;

// Asks the host to open the file: called once, when the link has started.
void TermFetchBegin(TermData* t);
// Handles a MSG_FILEDATA or MSG_FILECLOSE message from the host; takes b.
void TermFetchMessage(TermData* t, Buf* b);
