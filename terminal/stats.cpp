// lqterm's statistics, from the counters the line, the link, the X side and the stores keep.
#include "terminal/stats.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "proto/base/figures.h"
#include "proto/xspec/xbytes.h"
#include "proto/xspec/xwaits.h"
#include "terminal/ext.h"
#include "terminal/lqterm.h"

// Seconds and microseconds joined: tv_sec 2 and tv_usec 500 give 2000500. Changes to the wall
// clock move this value too.
uint64_t TermNowUs() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

namespace {

using ull = unsigned long long;

// Builds a JSON object of the opcodes with non-zero counts: by[16] = 3 and by[20] = 1 give {"16":
// 3, "20": 1}, and all zeros give {}. A size above 1 means an entry is already there, so a comma
// goes first.
std::string WaitsJson(const uint64_t* by) {
    std::string json = "{";
    for (int op = 0; op < 256; op++)
        if (by[op]) json += (json.size() > 1 ? ", \"" : "\"") + std::to_string(op) + "\": " + std::to_string(by[op]);
    return json + "}";
}

// The session's figures: lqterm's own, the link's, then each extension's.
Figures TermFigures(const TermData* t) {
    // The summary clauses and the named figures are filled side by side, in the same order as the
    // JSON record.
    Figures f;
    const TermStats& st = t->stats;
    const double x = static_cast<double>(st.xBytesToServer + st.xBytesFromServer);
    const double line = static_cast<double>(st.lineBytesIn + st.lineBytesOut);
    FigClause(&f, "X %llu bytes to server, %llu from server", static_cast<ull>(st.xBytesToServer),
              static_cast<ull>(st.xBytesFromServer));
    FigClause(&f, "line %llu in, %llu out", static_cast<ull>(st.lineBytesIn), static_cast<ull>(st.lineBytesOut));
    // X bytes per line byte: 3000 X bytes over 1000 line bytes gives 3.00. With no line bytes yet,
    // the ratio is 0 rather than a division by zero.
    FigClause(&f, "ratio %.2f", line > 0 ? x / line : 0.0);
    FigClause(&f, "extensions 0x%x", static_cast<unsigned>(t->extAccepted));
    FigAdd(&f, "xBytesToServer", st.xBytesToServer);
    FigAdd(&f, "xBytesFromServer", st.xBytesFromServer);
    FigAdd(&f, "lineBytesIn", st.lineBytesIn);
    FigAdd(&f, "lineBytesOut", st.lineBytesOut);
    FigAddReal(&f, "compressionRatio", line > 0 ? x / line : 0.0, 3);
    FigAdd(&f, "uncompressed", st.uncompressed);
    FigAdd(&f, "extensions", t->extAccepted);
    uint64_t waits = 0;
    for (uint64_t n : st.waitsBy) waits += n;
    FigClause(&f, "round trips waited for %llu%s%s%s", static_cast<ull>(waits), waits ? " (" : "",
              waits ? TermWaitsText(st.waitsBy).c_str() : "", waits ? ")" : "");
    FigAdd(&f, "waits", waits);
    FigAddJson(&f, "waitsByOpcode", WaitsJson(st.waitsBy));
    LinkFiguresOf(&t->link, &f);
    ExtFigures(TermExtensions(), t, &f);
    // The session's length, measured from TermStats::startUsec to now.
    const double secs = static_cast<double>(TermNowUs() - st.startUsec) / 1e6;
    FigClause(&f, "%.1f s", secs);
    FigAddReal(&f, "seconds", secs, 3);
    return f;
}

}  // namespace

void TermCountWait(TermData* t, TermClient* c, const uint8_t* m, bool little) {
    const uint16_t seq = XspecLoad16(m + 2, little);
    // Only a reply to the client's newest request counts, and only once for each sequence number;
    // waitCounted holds the last one counted.
    if (m[0] != X_REPLY || seq != c->seq || seq == c->waitCounted) return;
    c->waitCounted = seq;
    // opOfSeq is indexed by the low 8 bits of the sequence number, so it keeps the opcodes of the
    // last 256 requests.
    const uint8_t op = c->opOfSeq[seq & 0xff];
    c->waitsBy[op]++;
    t->stats.waitsBy[op]++;
}

std::string TermWaitsText(const uint64_t* by) { return XWaitsText(by); }

void TermReportClientWaits(const TermData* t, const TermClient* c) {
    if (!t->opt.stats) return;
    uint64_t by[256];
    uint64_t total = 0;
    // Copies the client's counts into a local array and sums them in the same pass; nothing is
    // printed when the sum is 0.
    for (int op = 0; op < 256; op++) total += by[op] = c->waitsBy[op];
    if (total == 0) return;
    std::fprintf(stderr, "lqterm: client %d waited for %llu round trips: %s\n", c->rec.clientId, static_cast<ull>(total),
                 TermWaitsText(by).c_str());
}

std::string TermStatsLine(const TermData* t) { return FiguresLine(TermFigures(t), "lqterm"); }

std::string TermStatsJson(const TermData* t) { return FiguresJson(TermFigures(t)); }

void TermWriteStatsFile(const TermData* t) {
    if (!t->opt.statsFile.empty()) {
        // A file that cannot be opened is passed over without a message.
        if (FILE* f = std::fopen(t->opt.statsFile.c_str(), "w")) {
            std::fprintf(f, "%s\n", TermStatsJson(t).c_str());
            std::fclose(f);
        }
    }
}

void TermReport(TermData* t) {
    // The status line is wiped first, so the report does not land in the middle of it.
    TermStatusWipe(t);
    std::fprintf(stderr, "%s\n%s\n", TermStatsLine(t).c_str(), TermStatsJson(t).c_str());
    TermWriteStatsFile(t);
}
