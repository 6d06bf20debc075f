// lqterm's statistics, from the counters the line, the link, the X side and the stores keep.
#include "terminal/stats.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "proto/base/figures.h"
#include "proto/xspec/xbytes.h"
#include "terminal/ext.h"
#include "terminal/lqterm.h"

uint64_t TermNowUs() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

namespace {

using ull = unsigned long long;

// The core requests that have a reply, by major opcode.
const char* RequestName(int op) {
    static const struct {
        uint8_t op;
        const char* name;
    } kNames[] = {
        {3, "GetWindowAttributes"}, {14, "GetGeometry"}, {15, "QueryTree"}, {16, "InternAtom"},
        {17, "GetAtomName"}, {20, "GetProperty"}, {21, "ListProperties"}, {23, "GetSelectionOwner"},
        {26, "GrabPointer"}, {31, "GrabKeyboard"}, {38, "QueryPointer"}, {39, "GetMotionEvents"},
        {40, "TranslateCoords"}, {43, "GetInputFocus"}, {44, "QueryKeymap"}, {47, "QueryFont"},
        {48, "QueryTextExtents"}, {49, "ListFonts"}, {50, "ListFontsWithInfo"}, {52, "GetFontPath"},
        {73, "GetImage"}, {83, "ListInstalledColormaps"}, {84, "AllocColor"}, {85, "AllocNamedColor"},
        {86, "AllocColorCells"}, {87, "AllocColorPlanes"}, {91, "QueryColors"}, {92, "LookupColor"},
        {97, "QueryBestSize"}, {98, "QueryExtension"}, {99, "ListExtensions"}, {101, "GetKeyboardMapping"},
        {103, "GetKeyboardControl"}, {106, "GetPointerControl"}, {108, "GetScreenSaver"}, {110, "ListHosts"},
        {116, "SetPointerMapping"}, {117, "GetPointerMapping"}, {118, "SetModifierMapping"},
        {119, "GetModifierMapping"},
    };
    for (const auto& n : kNames)
        if (n.op == op) return n.name;
    return nullptr;
}

std::string WaitsJson(const uint64_t* by) {
    std::string json = "{";
    for (int op = 0; op < 256; op++)
        if (by[op]) json += (json.size() > 1 ? ", \"" : "\"") + std::to_string(op) + "\": " + std::to_string(by[op]);
    return json + "}";
}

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
    uint64_t waits = 0;
    for (uint64_t n : st.waitsBy) waits += n;
    FigClause(&f, "round trips waited for %llu%s%s%s", static_cast<ull>(waits), waits ? " (" : "",
              waits ? TermWaitsText(st.waitsBy).c_str() : "", waits ? ")" : "");
    FigAdd(&f, "waits", waits);
    FigAddJson(&f, "waitsByOpcode", WaitsJson(st.waitsBy));
    LinkFiguresOf(&t->link, &f);
    ExtFigures(TermExtensions(), t, &f);
    const double secs = static_cast<double>(TermNowUs() - st.startUsec) / 1e6;
    FigClause(&f, "%.1f s", secs);
    FigAddReal(&f, "seconds", secs, 3);
    return f;
}

}  // namespace

void TermCountWait(TermData* t, TermClient* c, const uint8_t* m, bool little) {
    const uint16_t seq = XspecLoad16(m + 2, little);
    if (m[0] != X_REPLY || seq != c->seq || seq == c->waitCounted) return;
    c->waitCounted = seq;
    const uint8_t op = c->opOfSeq[seq & 0xff];
    c->waitsBy[op]++;
    t->stats.waitsBy[op]++;
}

std::string TermWaitsText(const uint64_t* by) {
    std::vector<std::pair<uint64_t, int>> order;
    for (int op = 0; op < 256; op++)
        if (by[op]) order.emplace_back(by[op], op);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::string text;
    for (const auto& [n, op] : order) {
        const char* name = RequestName(op);
        text += (text.empty() ? "" : ", ") + (name ? std::string(name) : "request " + std::to_string(op)) + " " +
                std::to_string(n);
    }
    return text;
}

void TermReportClientWaits(const TermData* t, const TermClient* c) {
    if (!t->opt.stats) return;
    uint64_t by[256];
    uint64_t total = 0;
    for (int op = 0; op < 256; op++) total += by[op] = c->waitsBy[op];
    if (total == 0) return;
    std::fprintf(stderr, "lqterm: client %d waited for %llu round trips: %s\n", c->rec.clientId, static_cast<ull>(total),
                 TermWaitsText(by).c_str());
}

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
