// One record of a session's figures, gathered from the link and from every extension, and written
// in the two forms its readers want: a line of clauses for people (the relay's log, lqterm's
// summary) and one JSON object for scripts (lqterm's -statsfile). Whoever counts something adds it
// once, as a JSON member, a clause, or both.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct Figures {
    std::vector<std::pair<std::string, std::string>> members;  // JSON name, JSON value text
    std::vector<std::string> clauses;                          // the line's parts, in order
};

// JSON members: a count, a number with the given decimals, and a value already in JSON form.
void FigAdd(Figures* f, const char* key, uint64_t value);
void FigAddReal(Figures* f, const char* key, double value, int decimals);
void FigAddJson(Figures* f, const char* key, std::string json);
// A clause of the line, printf-style.
void FigClause(Figures* f, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// "who: clause; clause; ..." (who may be empty: the clauses alone).
std::string FiguresLine(const Figures& f, const char* who);
// {"name": value, ...} in the order added.
std::string FiguresJson(const Figures& f);
