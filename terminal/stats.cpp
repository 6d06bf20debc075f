// lqterm's statistics, from the counters the line, the link, the X side and the stores keep.
#include "terminal/stats.h"

#include <sys/time.h>

#include <cstdio>

#include "proto/base/figures.h"
#include "terminal/ext.h"
#include "terminal/lqterm.h"

uint64_t TermNowUs() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

namespace {

using ull = unsigned long long;

// The session's figures: lqterm's own, the link's, then each extension's.
Figures TermFigures(const TermData* t) {
    Figures f;
    const TermStats& st = t->stats;
    const double x = static_cast<double>(st.xBytesToServer + st.xBytesFromServer);
    const double line = static_cast<double>(st.lineBytesIn + st.lineBytesOut);
    FigClause(&f, "X %llu bytes to server, %llu from server", static_cast<ull>(st.xBytesToServer),
              static_cast<ull>(st.xBytesFromServer));
    FigClause(&f, "line %llu in, %llu out", static_cast<ull>(st.lineBytesIn), static_cast<ull>(st.lineBytesOut));
    FigClause(&f, "ratio %.2f", line > 0 ? x / line : 0.0);
    FigClause(&f, "extensions 0x%x", static_cast<unsigned>(t->extAccepted));
    FigAdd(&f, "xBytesToServer", st.xBytesToServer);
    FigAdd(&f, "xBytesFromServer", st.xBytesFromServer);
    FigAdd(&f, "lineBytesIn", st.lineBytesIn);
    FigAdd(&f, "lineBytesOut", st.lineBytesOut);
    FigAddReal(&f, "compressionRatio", line > 0 ? x / line : 0.0, 3);
    FigAdd(&f, "uncompressed", st.uncompressed);
    FigAdd(&f, "extensions", t->extAccepted);
    LinkFiguresOf(&t->link, &f);
    ExtFigures(TermExtensions(), t, &f);
    const double secs = static_cast<double>(TermNowUs() - st.startUsec) / 1e6;
    FigClause(&f, "%.1f s", secs);
    FigAddReal(&f, "seconds", secs, 3);
    return f;
}

}  // namespace

std::string TermStatsLine(const TermData* t) { return FiguresLine(TermFigures(t), "lqterm"); }

std::string TermStatsJson(const TermData* t) { return FiguresJson(TermFigures(t)); }

void TermWriteStatsFile(const TermData* t) {
    if (!t->opt.statsFile.empty()) {
        if (FILE* f = std::fopen(t->opt.statsFile.c_str(), "w")) {
            std::fprintf(f, "%s\n", TermStatsJson(t).c_str());
            std::fclose(f);
        }
    }
}

void TermReport(TermData* t) {
    TermStatusWipe(t);
    std::fprintf(stderr, "%s\n%s\n", TermStatsLine(t).c_str(), TermStatsJson(t).c_str());
    TermWriteStatsFile(t);
}
