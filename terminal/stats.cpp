// lqterm's statistics, from the counters the line, the link, the X side and the stores keep.
#include "terminal/stats.h"

#include <sys/time.h>

#include <cstdio>

#include "terminal/lqterm.h"

uint64_t TermNowUs() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

// Resends by cause and the time lost to repairs (LINKEXT_RECOVER), as a clause of the line and as
// keys of the record.
// The line rate each end has measured on what it receives (0 until measured), in bit/s at ten bits
// a byte.
static unsigned long RateOf(uint32_t byteNs) { return byteNs ? static_cast<unsigned long>(1e10 / byteNs + 0.5) : 0; }

static std::string TermRecoveryLine(const LinkEnd& L) {
    const LinkStats& s = L.stats;
    char buf[240];
    std::snprintf(buf, sizeof buf,
                  "; recovery: %llu requested, %llu probed, %llu timed resends; %.1f s repairing; "
                  "line measured %lu bit/s in, %lu out",
                  static_cast<unsigned long long>(s.recRequested), static_cast<unsigned long long>(s.recProbed),
                  static_cast<unsigned long long>(s.recTimed), static_cast<double>(s.recStallUsec) / 1e6,
                  RateOf(TransRecoverFigures(&L).byteNsIn), RateOf(TransRecoverFigures(&L).byteNsOut));
    return buf;
}

static std::string TermRecoveryJson(const LinkEnd& L) {
    const LinkStats& s = L.stats;
    char buf[300];
    std::snprintf(buf, sizeof buf,
                  ", \"recRequested\": %llu, \"recProbed\": %llu, \"recTimed\": %llu, \"recStates\": %llu, "
                  "\"recProbes\": %llu, \"recSeconds\": %.3f, \"lineRateIn\": %lu, \"lineRateOut\": %lu",
                  static_cast<unsigned long long>(s.recRequested), static_cast<unsigned long long>(s.recProbed),
                  static_cast<unsigned long long>(s.recTimed), static_cast<unsigned long long>(s.recStatesOut),
                  static_cast<unsigned long long>(s.recProbesOut), static_cast<double>(s.recStallUsec) / 1e6,
                  RateOf(TransRecoverFigures(&L).byteNsIn), RateOf(TransRecoverFigures(&L).byteNsOut));
    return buf;
}

std::string TermStatsLine(const TermData* t) {
    const LinkStats& s = t->link.stats;
    const double secs = static_cast<double>(TermNowUs() - t->stats.startUsec) / 1e6;
    const double x = static_cast<double>(t->stats.xBytesToServer + t->stats.xBytesFromServer);
    const double line = static_cast<double>(t->stats.lineBytesIn + t->stats.lineBytesOut);
    char buf[640];
    std::snprintf(buf, sizeof buf,
                  "lqterm: X %llu bytes to server, %llu from server; line %llu in, %llu out; ratio %.2f; "
                  "packets %llu out, %llu in; resends %llu; bad frames %llu; extensions 0x%x; "
                  "set-up replies as differences %llu (%llu bytes saved); "
                  "coder %llu bytes sent as %llu, %llu received as %llu; %.1f s",
                  static_cast<unsigned long long>(t->stats.xBytesToServer),
                  static_cast<unsigned long long>(t->stats.xBytesFromServer),
                  static_cast<unsigned long long>(t->stats.lineBytesIn),
                  static_cast<unsigned long long>(t->stats.lineBytesOut), line > 0 ? x / line : 0.0,
                  static_cast<unsigned long long>(s.packetsOut), static_cast<unsigned long long>(s.framesIn),
                  static_cast<unsigned long long>(s.resends + s.timedResends),
                  static_cast<unsigned long long>(s.badFrames), static_cast<unsigned>(t->extAccepted),
                  static_cast<unsigned long long>(t->stats.setupDiffs),
                  static_cast<unsigned long long>(t->stats.setupBytesSaved),
                  static_cast<unsigned long long>(s.zMsgBytesOut), static_cast<unsigned long long>(s.zCodedOut),
                  static_cast<unsigned long long>(s.zMsgBytesIn), static_cast<unsigned long long>(s.zCodedIn), secs);
    const XStoreStats& st = t->store.stats;
    const XStoreStats& rq = t->requests.stats;
    char more[512];
    std::snprintf(more, sizeof more,
                  "; stored replies as references %llu (%llu bytes saved), misses %llu, %zu held; "
                  "stored requests as references %llu (%llu bytes saved), misses %llu, %zu held; "
                  "replies answered at the relay kept here %llu%s",
                  static_cast<unsigned long long>(st.hits), static_cast<unsigned long long>(st.bytesSaved),
                  static_cast<unsigned long long>(st.misses), t->store.entries.size(),
                  static_cast<unsigned long long>(rq.hits), static_cast<unsigned long long>(rq.bytesSaved),
                  static_cast<unsigned long long>(rq.misses), t->requests.entries.size(),
                  static_cast<unsigned long long>(t->stats.answersKept),
                  LinkPrimed(&t->link) ? "; coder started from the stores' kept entries" : "");
    return buf + TermRecoveryLine(t->link) + std::string(more);
}

// A store's hits and bytes saved by opcode, as the members of a JSON object.
static std::string ByOpcodeJson(const XStoreStats& st) {
    std::string out;
    char one[96];
    for (int op = 0; op < 256; op++) {
        if (!st.hitsBy[op]) continue;
        std::snprintf(one, sizeof one, "%s\"%d\": {\"hits\": %llu, \"bytesSaved\": %llu}", out.empty() ? "" : ", ", op,
                      static_cast<unsigned long long>(st.hitsBy[op]), static_cast<unsigned long long>(st.bytesSavedBy[op]));
        out += one;
    }
    return out;
}

std::string TermStatsJson(const TermData* t) {
    const LinkStats& s = t->link.stats;
    const double secs = static_cast<double>(TermNowUs() - t->stats.startUsec) / 1e6;
    const double x = static_cast<double>(t->stats.xBytesToServer + t->stats.xBytesFromServer);
    const double line = static_cast<double>(t->stats.lineBytesIn + t->stats.lineBytesOut);
    char buf[1024];
    std::snprintf(buf, sizeof buf,
                  "{\"xBytesToServer\": %llu, \"xBytesFromServer\": %llu, \"lineBytesIn\": %llu, "
                  "\"lineBytesOut\": %llu, \"compressionRatio\": %.3f, \"packetsOut\": %llu, \"framesIn\": %llu, "
                  "\"resends\": %llu, \"timedResends\": %llu, \"badFrames\": %llu, \"uncompressed\": %llu, "
                  "\"extensions\": %u, \"setupDiffs\": %llu, \"setupBytesSaved\": %llu, \"coderBytesOut\": %llu, "
                  "\"coderCodedOut\": %llu, \"coderBytesIn\": %llu, \"coderCodedIn\": %llu, \"seconds\": %.3f}",
                  static_cast<unsigned long long>(t->stats.xBytesToServer),
                  static_cast<unsigned long long>(t->stats.xBytesFromServer),
                  static_cast<unsigned long long>(t->stats.lineBytesIn),
                  static_cast<unsigned long long>(t->stats.lineBytesOut), line > 0 ? x / line : 0.0,
                  static_cast<unsigned long long>(s.packetsOut), static_cast<unsigned long long>(s.framesIn),
                  static_cast<unsigned long long>(s.resends), static_cast<unsigned long long>(s.timedResends),
                  static_cast<unsigned long long>(s.badFrames),
                  static_cast<unsigned long long>(t->stats.uncompressed), static_cast<unsigned>(t->extAccepted),
                  static_cast<unsigned long long>(t->stats.setupDiffs),
                  static_cast<unsigned long long>(t->stats.setupBytesSaved),
                  static_cast<unsigned long long>(s.zMsgBytesOut), static_cast<unsigned long long>(s.zCodedOut),
                  static_cast<unsigned long long>(s.zMsgBytesIn), static_cast<unsigned long long>(s.zCodedIn), secs);
    // The message store's figures, by the major opcode of the request each reply answered.
    const XStoreStats& st = t->store.stats;
    std::string json = buf;
    json.insert(json.size() - 1, TermRecoveryJson(t->link));
    json.pop_back();
    char more[512];
    std::snprintf(more, sizeof more,
                  ", \"answersKept\": %llu, \"coderPrimed\": %d"
                  ", \"storeHits\": %llu, \"storeMisses\": %llu, \"storeBytesSaved\": %llu, \"storeAdded\": %llu, "
                  "\"storeEntries\": %zu, \"storeBytes\": %zu, \"storeByOpcode\": {",
                  static_cast<unsigned long long>(t->stats.answersKept), LinkPrimed(&t->link) ? 1 : 0,
                  static_cast<unsigned long long>(st.hits), static_cast<unsigned long long>(st.misses),
                  static_cast<unsigned long long>(st.bytesSaved), static_cast<unsigned long long>(st.added),
                  t->store.entries.size(), t->store.bytes);
    json += more + ByOpcodeJson(st);
    const XStoreStats& rq = t->requests.stats;
    std::snprintf(more, sizeof more,
                  "}, \"requestHits\": %llu, \"requestMisses\": %llu, \"requestBytesSaved\": %llu, "
                  "\"requestAdded\": %llu, \"requestEntries\": %zu, \"requestBytes\": %zu, \"requestByOpcode\": {",
                  static_cast<unsigned long long>(rq.hits), static_cast<unsigned long long>(rq.misses),
                  static_cast<unsigned long long>(rq.bytesSaved), static_cast<unsigned long long>(rq.added),
                  t->requests.entries.size(), t->requests.bytes);
    return json + more + ByOpcodeJson(rq) + "}}";
}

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
