// lqterm's statistics: what crossed the line and the X connections, what the coder, the stores and
// the link's recovery did, as one summary line (-stats, SIGUSR1) and as one JSON record (also
// written to the -statsfile file).
#pragma once
#include <cstdint>
#include <string>

struct TermData;
struct TermClient;

// The wall clock in microseconds: the session's start (TermStats::startUsec) and the main loop's
// wake-ups are measured by it.
uint64_t TermNowUs();
// The statistics as one summary line and as one JSON record.
std::string TermStatsLine(const TermData* t);
std::string TermStatsJson(const TermData* t);
// Writes the JSON record to the -statsfile file, when there is one.
void TermWriteStatsFile(const TermData* t);
// A message from the X server for the client (its first 32 bytes at m): a reply to the newest
// request the client has sent counts as a round trip the client waited for on the line, by the
// request's major opcode (a client that sends on before it reads its replies waits for none).
void TermCountWait(TermData* t, TermClient* c, const uint8_t* m, bool little);
// "InternAtom 11, GetProperty 5, ..." from counts by major opcode, the most first.
std::string TermWaitsText(const uint64_t* by);
// With -stats, a client's waits as it goes.
void TermReportClientWaits(const TermData* t, const TermClient* c);
// Both forms on standard error (the status line wiped first), and the record to its file.
void TermReport(TermData* t);
