// lqterm's side of atoms and extensions answered at the relay (LINKEXT_ATOMS; proto/xspec/
// xanswer.h). Once it is agreed, lqterm opens a connection of its own to the X server and holds it
// for the link: the X server cannot reset and forget its atoms while it is open, so what the relay
// learns of them stays true. It tells the relay so (XANSWER_HOLD), and at once, in one batch on its
// own connection, asks the X server for the atoms, extensions and colour names the clients of the
// last session asked for and sends the relay what it said (XANSWER_NAMES): the first client of a
// session then waits for none of them. Names asked for are kept on disk (CacheDir("lqterm")/"atom-names"): an
// atom interned by some client is interned again by the batch; one only asked for is only asked for.
// If the connection is lost (the X server went away), the relay hears at once that it is no longer
// held, before any later client's set-up.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "proto/link/extreg.h"

struct TermData;
struct TermClient;

extern const ExtModule<TermData, TermClient> kTermAtomExt;

// A whole InternAtom, QueryExtension, LookupColor or AllocNamedColor request of a client (size
// bytes at r) as the client sent it: its name is noted for the next session's batch.
void TermAtomsAsked(TermData* t, const uint8_t* r, size_t size, bool little);
// A message of the X server for a client (avail bytes at m, 32 at least): the name in a whole reply
// to GetAtomName is noted too, so that the next session's batch learns that atom's number.
void TermAtomsReplied(TermData* t, const TermClient* c, const uint8_t* m, size_t avail, bool little);
// Whether the X server is held (for tests and the figures).
bool TermAtomsHeld(const TermData* t);
