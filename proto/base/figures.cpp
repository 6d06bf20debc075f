/*
 * Records figures as they are added and renders them two ways: FigAdd, FigAddReal and FigAddJson
 * store name and value text that FiguresJson joins in insertion order, quoting names as given and
 * copying values as given, while FigClause formats clauses that FiguresLine joins.
 */
#include "proto/base/figures.h"

#include <cstdarg>
#include <cstdio>

void FigAdd(Figures* f, const char* key, uint64_t value) { f->members.emplace_back(key, std::to_string(value)); }

void FigAddReal(Figures* f, const char* key, double value, int decimals) {
    char b[64];
    // With decimals 2, the value 3.14159 becomes "3.14"; snprintf truncates rather than overrun
    // the buffer.
    std::snprintf(b, sizeof b, "%.*f", decimals, value);
    f->members.emplace_back(key, b);
}

void FigAddJson(Figures* f, const char* key, std::string json) { f->members.emplace_back(key, std::move(json)); }

void FigClause(Figures* f, const char* fmt, ...) {
    // A clause longer than 511 characters is cut short, not refused.
    char b[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(b, sizeof b, fmt, ap);
    va_end(ap);
    f->clauses.emplace_back(b);
}

std::string FiguresLine(const Figures& f, const char* who) {
    std::string line = who && *who ? std::string(who) + ": " : std::string();
    for (size_t i = 0; i < f.clauses.size(); i++) line += (i ? "; " : "") + f.clauses[i];
    return line;
}

std::string FiguresJson(const Figures& f) {
    std::string json = "{";
    for (size_t i = 0; i < f.members.size(); i++)
        json += (i ? ", \"" : "\"") + f.members[i].first + "\": " + f.members[i].second;
    return json + "}";
}
