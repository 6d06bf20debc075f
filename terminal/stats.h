// lqterm's statistics: what crossed the line and the X connections, what the coder, the stores and
// the link's recovery did, as one summary line (-stats, SIGUSR1) and as one JSON record (also
// written to the -statsfile file).
#pragma once
#include <cstdint>
#include <string>

struct TermData;

// The wall clock in microseconds: the session's start (TermStats::startUsec) and the main loop's
// wake-ups are measured by it.
uint64_t TermNowUs();
// The statistics as one summary line and as one JSON record.
std::string TermStatsLine(const TermData* t);
std::string TermStatsJson(const TermData* t);
// Writes the JSON record to the -statsfile file, when there is one.
void TermWriteStatsFile(const TermData* t);
// Both forms on standard error (the status line wiped first), and the record to its file.
void TermReport(TermData* t);
