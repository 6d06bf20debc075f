// A session that outlives its line (LINKEXT_HOLD): while the terminal and the relay agree on the
// hold, the relay listens on a private socket, <tmpDir>/.lqhostd-<uid>/attach-<display> (the
// folder 0700), and gives the terminal a secret in its answer (LINKEXT_P_RESUME). When the line
// hangs up the relay keeps its clients, behind their closed windows, for the time-out and the hold.
//
// A relay started later for the same display by the same user finds the socket before it makes a
// display of its own (RssAttachHandOver), passes its line over it, and stays until the waiting
// relay lets the line go. The waiting relay takes the line only from the same user, and only once
// the terminal at its far end has proved the secret (proto/link/resume.h); then the link goes on
// over it where it stopped.
#pragma once
#include "proto/link/extreg.h"
#include "relay/core/client.h"

struct RssData;

extern const ExtModule<RssData, ClientRec> kRssAttachExt;

// Run before the relay makes its display: when a relay of this user waits on the display, hands
// this process's line to it and returns the status to end with once it let the line go (0), or
// was refused (1, said on standard error). -1: nobody waits; the relay starts as ever.
int RssAttachHandOver(RssData* rss);

// The socket's path for the display (the folder is tmpDir's .lqhostd-<uid>).
void RssAttachPath(const char* tmpDir, int display, char* out, size_t n);
