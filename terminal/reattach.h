// lqterm's side of a session that outlives its line (LINKEXT_HOLD with the relay's secret,
// LINKEXT_P_RESUME; proto/link/resume.h). When the command that carries the line ends, or the line
// hangs up, lqterm keeps its X connections and its side of the link, runs the command again (or
// opens the -line device again) at growing intervals, proves the secret to the relay that answers
// on the new line, and the link goes on over it where it stopped. It gives up when the link's
// time-out and hold have passed, when the relay refuses the line, or when a relay answers that
// starts a session of its own (the one that held ours has gone).
#pragma once
#include <cstddef>
#include <cstdint>

#include "proto/link/extreg.h"

struct TermData;
struct TermClient;

extern const ExtModule<TermData, TermClient> kTermReattachExt;

// Lines lost so far, and how long the present loss has lasted at nowUs (0 while a line is there).
struct TermLineLoss {
    uint64_t drops = 0;
    bool away = false;
    uint64_t awayUs = 0;
};
TermLineLoss TermLineLossNow(const TermData* t, uint64_t nowUs);
// Line bytes the link read. Before the relay's start, a challenge among them is a relay of the
// display that holds another terminal's session, not a session for us: lqterm says so and ends
// (t->ended). On a -line device, one is a relay started on the host's end of it (a login after the
// line came back), which lqterm answers with its proof.
void TermReattachSeen(TermData* t, const uint8_t* p, size_t n);
// True while lqterm is between lines (the link's input and output lead nowhere, and t->lineFd is
// not the link's).
bool TermLineAway(const TermData* t);
