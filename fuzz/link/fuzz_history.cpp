// A decoder started from an arbitrary history, on arbitrary bodies. The first byte gives the
// length of the history (times 128, at most the window) taken from the bytes that follow; the
// rest, as repeated [length byte][body], goes to the decoder, which must refuse or decode within
// the cap, and never reads past what it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "proto/link/history.h"
#include "proto/link/zcoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    size_t k = static_cast<size_t>(data[0]) * 128;
    data++;
    size--;
    if (k > LINK_HISTORY_MAX) k = LINK_HISTORY_MAX;
    if (k > size) k = size;
    ZCoderParams p;
    p.dict = k ? data : nullptr;
    p.dictLen = k;
    ZDecoder dec;
    if (dec.Init(p) != 0) std::abort();
    data += k;
    size -= k;
    std::vector<uint8_t> got;
    while (size > 0) {
        size_t n = data[0];
        data++;
        size--;
        if (n > size) n = size;
        const int r = dec.Decode(data, n, 256, &got);
        if ((r == 0 && got.size() > 256) || (r != 0 && !got.empty())) std::abort();
        data += n;
        size -= n;
    }
    return 0;
}
