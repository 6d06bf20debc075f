// What one end of the link counted, as figures of the session's record (proto/base/figures.h).
#include "proto/base/figures.h"
#include "proto/link/frame.h"
#include "proto/link/link.h"
#include "proto/link/linkext.h"

namespace {
// A line rate measured on what arrives (0 until measured), in bit/s at ten bits a byte.
uint64_t RateOf(uint32_t byteNs) { return byteNs ? static_cast<uint64_t>(1e10 / byteNs + 0.5) : 0; }
using ull = unsigned long long;
}  // namespace

// Each group of counters goes out twice: once as a readable clause through FigClause, and once as
// named figures through FigAdd or FigAddReal, whose names are the keys of the record.
void LinkFiguresOf(const LinkEnd* L, Figures* f) {
    const LinkStats& s = L->stats;
    FigClause(f, "packets %llu out, %llu in", static_cast<ull>(s.packetsOut), static_cast<ull>(s.framesIn));
    // The clause sums both kinds of resend, while the figures below keep resends and timedResends
    // apart.
    FigClause(f, "resends %llu", static_cast<ull>(s.resends + s.timedResends));
    // The check of the frames each way: 32 (CRC-32) or 16 (FCS-16); in, as the last good frame had it.
    const int checkOut = L->frame.frame_check_out ? 32 : 16;
    // Anything other than FRAME_CHECK_32 reads as 16, including the state before any good frame
    // has arrived. frame_check_out is taken as a flag.
    const int checkIn = L->frame.frame_check_in == FRAME_CHECK_32 ? 32 : 16;
    // The average is frameBytesOut / framesOut, or 0 before any frame. For example, 1000 frames of
    // 64000 line bytes give 64.
    FigClause(f, "frames %llu out, %.0f line bytes on average, longest %llu", static_cast<ull>(s.framesOut),
              s.framesOut ? static_cast<double>(s.frameBytesOut) / static_cast<double>(s.framesOut) : 0.0,
              static_cast<ull>(s.longestFrameOut));
    FigAdd(f, "framesOut", s.framesOut);
    FigAdd(f, "frameBytesOut", s.frameBytesOut);
    FigAdd(f, "longestFrameOut", s.longestFrameOut);
    FigClause(f, "bad frames %llu", static_cast<ull>(s.badFrames));
    FigClause(f, "frame check %d-bit out, %d-bit in", checkOut, checkIn);
    FigAdd(f, "frameCheckOut", static_cast<uint64_t>(checkOut));
    FigAdd(f, "frameCheckIn", static_cast<uint64_t>(checkIn));
    FigAdd(f, "packetsOut", s.packetsOut);
    FigAdd(f, "framesIn", s.framesIn);
    FigAdd(f, "resends", s.resends);
    FigAdd(f, "timedResends", s.timedResends);
    FigAdd(f, "badFrames", s.badFrames);
    FigClause(f, "coder %llu bytes sent as %llu, %llu received as %llu", static_cast<ull>(s.zMsgBytesOut),
              static_cast<ull>(s.zCodedOut), static_cast<ull>(s.zMsgBytesIn), static_cast<ull>(s.zCodedIn));
    FigAdd(f, "coderBytesOut", s.zMsgBytesOut);
    FigAdd(f, "coderCodedOut", s.zCodedOut);
    FigAdd(f, "coderBytesIn", s.zMsgBytesIn);
    FigAdd(f, "coderCodedIn", s.zCodedIn);
    const bool primed = LinkPrimed(L);
    // The clause appears only for a primed coder, but the coderPrimed figure is always written as
    // 0 or 1.
    if (primed) FigClause(f, "coder started from the stores' kept entries");
    FigAdd(f, "coderPrimed", primed ? 1 : 0);
    // RateOf turns nanoseconds per byte into bit/s at ten bits a byte. For example, 1000 ns a byte
    // gives 1e10/1000 = 10000000 bit/s, and an unmeasured 0 stays 0.
    const TransRecoverStats r = TransRecoverFigures(L);
    FigClause(f,
              "recovery: %llu requested, %llu probed, %llu timed resends; %.1f s repairing; "
              "line measured %llu bit/s in, %llu out",
              static_cast<ull>(s.recRequested), static_cast<ull>(s.recProbed), static_cast<ull>(s.recTimed),
              static_cast<double>(s.recStallUsec) / 1e6, static_cast<ull>(RateOf(r.byteNsIn)),
              static_cast<ull>(RateOf(r.byteNsOut)));
    FigAdd(f, "recRequested", s.recRequested);
    FigAdd(f, "recProbed", s.recProbed);
    FigAdd(f, "recTimed", s.recTimed);
    FigAdd(f, "recStates", s.recStatesOut);
    FigAdd(f, "recProbes", s.recProbesOut);
    // Microseconds are turned into seconds and kept to three decimals.
    FigAddReal(f, "recSeconds", static_cast<double>(s.recStallUsec) / 1e6, 3);
    FigAdd(f, "lineRateIn", RateOf(r.byteNsIn));
    FigAdd(f, "lineRateOut", RateOf(r.byteNsOut));
    // Silences past the time-out the session outlived (LINKEXT_HOLD); one still going counts too.
    if (s.lineHolds || L->lineHeld)
        FigClause(f, "line silent past the time-out %llu time%s, %.1f s in all%s",
                  static_cast<ull>(s.lineHolds + L->lineHeld), s.lineHolds + L->lineHeld == 1 ? "" : "s",
                  static_cast<double>(s.lineHeldUsec) / 1e6, L->lineHeld ? " (still silent)" : "");
    // This figure is the stored count alone. The clause above also adds L->lineHeld for a silence
    // still under way, so the two can differ by it.
    FigAdd(f, "lineHolds", s.lineHolds);
    FigAddReal(f, "lineHeldSeconds", static_cast<double>(s.lineHeldUsec) / 1e6, 3);
}
