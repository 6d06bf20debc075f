// Arbitrary bytes as a client's requests, its X server's replies and set-up replies through the
// rule of what may be kept on disk: never an overread (each call is handed exactly the bytes it
// may read), the notes of a client stay bounded, and a reply that is not one is never kept.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "proto/xspec/xkeep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool little = data[0] & 1;
    XKeepServer server;
    XKeepClient client;
    // Script: a byte picks a step and its length; the bytes that follow are copied into a buffer of
    // exactly that length, so that any read past it is caught.
    for (size_t at = 1; at < size;) {
        const uint8_t step = data[at++];
        const size_t n = std::min<size_t>(size - at, step >> 2);
        std::vector<uint8_t> m(data + at, data + at + n);
        at += n;
        switch (step & 3) {
            case 0:
                if (n >= 1) {
                    const size_t need = XKeepNeed(m.data(), n);
                    if (need > n) std::abort();
                    XKeepRequest(&client, &server, m.data(), need, n, little);
                }
                break;
            case 1:
                if (n >= 4) XKeepImage(&client, m.data(), n, little);
                break;
            case 2:
                if (XKeepReply(&client, &server, m.data(), n, little) && (n < 32 || m[0] != 1)) std::abort();
                break;
            default:
                XKeepSetup(&server, m.data(), n);
                break;
        }
        if (client.pending.size() > XKEEP_PENDING_MAX || client.pixmaps.size() > XKEEP_PIXMAPS_MAX) std::abort();
    }
    return 0;
}
