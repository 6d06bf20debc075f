// lqterm's live status line.
#include "terminal/status.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "terminal/lqterm.h"
#include "terminal/reattach.h"

namespace {

// The status line is redrawn once a second.
constexpr uint64_t kPeriodUs = 1000000;

// Decimal units with a fixed number of decimals: 950 gives "950 B", 1500 gives "1.5 kB" and
// 2500000 gives "2.5 MB".
std::string Bytes(double n) {
    char b[32];
    if (n < 1000)
        std::snprintf(b, sizeof b, "%.0f B", n);
    else if (n < 1e6)
        std::snprintf(b, sizeof b, "%.1f kB", n / 1e3);
    else
        std::snprintf(b, sizeof b, "%.1f MB", n / 1e6);
    return b;
}

std::string Rate(uint64_t bytes, double secs, uint32_t rate) {
    const double perSec = secs > 0 ? static_cast<double>(bytes) / secs : 0;
    std::string s = Bytes(perSec) + "/s";
    if (rate > 0) {
        char b[24];
        // Counts each byte as ten line bits against rate: 960 B/s on a rate of 9600 shows as 100
        // %. With rate 0, no share is shown.
        std::snprintf(b, sizeof b, " (%.0f %%)", 100.0 * perSec * 10 / rate);
        s += b;
    }
    return s;
}

// Writes the whole string, resuming after partial writes, and stops quietly at the first error or
// zero-length write.
void Put(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = write(fd, s.data() + off, s.size() - off);
        if (n <= 0) return;  // a status line is not worth blocking or failing for
        off += static_cast<size_t>(n);
    }
}

}  // namespace

// A snapshot of cumulative counters. The differences between two snapshots become rates in
// TermStatusText.
TermStatusSample TermStatusTake(const TermData* t, uint64_t nowUs) {
    TermStatusSample s;
    s.usec = nowUs;
    s.lineIn = t->stats.lineBytesIn;
    s.lineOut = t->stats.lineBytesOut;
    s.xBytes = t->stats.xBytesToServer + t->stats.xBytesFromServer;
    s.resends = t->link.stats.resends + t->link.stats.timedResends;
    // Set only while the link holds the line: the time since trans.transRTime on the link's clock,
    // in whole seconds.
    if (t->link.lineHeld) s.silentSec = (GetTime(&t->link.clock) - t->link.trans.transRTime) / 1000000u;
    s.silences = t->link.stats.lineHolds;
    s.silencesSec = t->link.stats.lineHeldUsec / 1000000u;
    const TermLineLoss loss = TermLineLossNow(t, nowUs);
    s.drops = loss.drops;
    s.away = loss.away;
    s.awaySec = loss.awayUs / 1000000u;
    // Queued bytes add up lqterm's output list, the bytes waiting for toFd, the link's waiting
    // output, and each live client's input and encoded list.
    s.queued = BufGetListByteLen(&t->outList) + t->toFd.size();
    s.queued += static_cast<uint64_t>(LinkOutputWaiting(&t->link));
    for (const TermClient* c : t->clients) {
        if (!c) continue;
        s.clients++;
        s.queued += c->xin.size();
        if (c->rec.encList) s.queued += BufGetListByteLen(c->rec.encList);
    }
    return s;
}

std::string TermStatusText(const TermStatusSample& before, const TermStatusSample& now, uint32_t rate) {
    // When no time has passed between the samples, secs is 0, and Rate then shows 0 B/s.
    const double secs = now.usec > before.usec ? static_cast<double>(now.usec - before.usec) / 1e6 : 0;
    const uint64_t line = now.lineIn + now.lineOut;
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.2f", line ? static_cast<double>(now.xBytes) / static_cast<double>(line) : 0.0);
    // The in and out rates cover the last period only. The ratio, resends and silence counts are
    // totals for the whole session, and each optional clause appears only when its value is
    // non-zero.
    return "lqterm: in " + Rate(now.lineIn - before.lineIn, secs, rate) + ", out " +
           Rate(now.lineOut - before.lineOut, secs, rate) + "; ratio " + ratio + "; queued " +
           Bytes(static_cast<double>(now.queued)) + "; resends " + std::to_string(now.resends) + "; clients " +
           std::to_string(now.clients) +
           (now.silentSec ? "; line silent " + std::to_string(now.silentSec) + " s, session held" : "") +
           (now.silences ? "; line back after " + std::to_string(now.silences) + " silence" + (now.silences == 1 ? "" : "s") +
                               " (" + std::to_string(now.silencesSec) + " s)"
                         : "") +
           (now.away ? "; line gone " + std::to_string(now.awaySec) + " s, trying a new one" : "") +
           (now.drops ? "; lines lost " + std::to_string(now.drops) : "");
}

uint64_t TermStatusTick(TermData* t, uint64_t nowUs) {
    TermStatus& s = t->status;
    // Decided once, on the first call. The line is on when -status is positive, or when it is
    // negative and the descriptor is a terminal. The rate comes from the simulation or from the
    // -line speed; otherwise it stays 0. The first sample is the baseline, and the first draw
    // comes one period later.
    if (!s.decided) {
        s.decided = true;
        s.tty = isatty(s.fd) == 1;
        s.on = t->opt.status > 0 || (t->opt.status < 0 && s.tty);
        if (t->opt.simulate && t->opt.sim.rate > 0)
            s.rate = t->opt.sim.rate;
        else if (!t->opt.line.empty())
            s.rate = static_cast<uint32_t>(t->opt.speed);
        s.prev = TermStatusTake(t, nowUs);
        s.due = nowUs + kPeriodUs;
    }
    // Returns the next time the status line is due, or UINT64_MAX when it is off, so the caller
    // can set its wait from it.
    if (!s.on) return UINT64_MAX;
    if (nowUs < s.due) return s.due;
    const TermStatusSample cur = TermStatusTake(t, nowUs);
    std::string text = TermStatusText(s.prev, cur, s.rate);
    if (s.tty) {
        // One line only: cut to the terminal's width so that it never wraps.
        winsize ws{};
        // Cut to one column less than the width: at 80 columns, text of 80 or more characters is
        // cut to 79, so the cursor never reaches the last column.
        if (ioctl(s.fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 && text.size() >= ws.ws_col) text.resize(ws.ws_col - 1u);
        // The carriage return goes back to the start of the line, and ESC [K erases whatever a
        // longer earlier line left to the right.
        Put(s.fd, "\r" + text + "\033[K");
        s.drawn = true;
    } else {
        // When the output is not a terminal, each tick writes a new line instead of redrawing one.
        Put(s.fd, text + "\n");
    }
    s.prev = cur;
    s.due = nowUs + kPeriodUs;
    return s.due;
}

void TermStatusWipe(TermData* t) {
    TermStatus& s = t->status;
    // Does nothing unless a line was drawn on a terminal, so a log file gets no stray control
    // bytes.
    if (!s.drawn) return;
    Put(s.fd, "\r\033[K");
    s.drawn = false;
}
