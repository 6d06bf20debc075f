// The frame reader fed arbitrary line bytes. First byte: bit 0 = peer ready (narrow escape table),
// bits 1-3 = bytes handed over per read, bit 4 = terminal role, bits 5-6 = the checks taken
// (FCS-16, either, CRC-32), bit 7 = long frames may come (LINKEXT_LONG). No frame is longer than
// the longest packet, of the base protocol or, with bit 7, a long one; a long one only with CRC-32.
#include "fuzz/link/fuzzlink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    BufData pool{};
    if (BufInit(&pool) != 0) return 0;
    LinkEnd* L = static_cast<LinkEnd*>(std::calloc(1, sizeof(LinkEnd)));
    LinkSetDefaults(L, (data[0] & 0x10) ? LINK_TERMINAL : LINK_HOST, &pool, Clock{});
    FuzzLine line;
    line.in = data + 1;
    line.left = size - 1;
    line.chunk = 1 + ((data[0] >> 1) & 7) * 37;
    L->io = FuzzLineIo(&line);
    if (FrameInit(L) == 0) {
        if (data[0] & 1) LinkSetRemoteVersion(L, 'B', 1, 3);
        L->frame.frame_check_in = static_cast<uint8_t>((data[0] >> 5) % 3);
        const bool longIn = data[0] & 0x80;
        if (longIn) FrameAcceptLong(L);
        while (line.left || FrameHeld(L->frame.frame_crbuf)) {
            Buf* b = FrameRead(L);
            if (!b) {
                if (!line.left) break;
                continue;
            }
            const bool inData = b->start >= b->hdr && b->end <= b->data + BUF_DATA_SIZE;
            const bool inBig = b->big && b->start >= b->big && b->end <= b->Limit();
            const size_t most = longIn && L->frame.frame_check_in == FRAME_CHECK_32 ? FRAME_LONG_STORED : FRAME_MAX_STORED - 2;
            if (!(b->big ? inBig : inData) || b->start > b->end || b->Len() > most) std::abort();
            BufFree(&pool, b);
        }
    }
    LinkDestroy(L);
    FuzzCheckPool(&pool);
    std::free(L);
    BufDestroy(&pool);
    return 0;
}
