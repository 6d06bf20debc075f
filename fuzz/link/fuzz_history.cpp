// The coder's history kept between links, on arbitrary input. The first byte chooses:
//   even: the rest is a history file, which must be refused or read back to a history that is
//         written again byte for byte, with a digest of 0 only when it is empty;
//   odd:  the next byte gives the length of a history (times 128, at most the window) taken from
//         the bytes that follow, and the rest, as repeated [length byte][body], goes to a decoder
//         that starts from that history, which must refuse or decode within the cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "proto/link/history.h"
#include "proto/link/zcoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t sel = data[0];
    data++;
    size--;
    if (!(sel & 1)) {
        LinkHistory h;
        std::string why;
        if (LinkHistoryDecode(&h, data, size, &why) != 0) {
            if (!h.dir[0].empty() || !h.dir[1].empty() || why.empty()) std::abort();
            return 0;
        }
        if (LinkHistoryEncode(h) != std::vector<uint8_t>(data, data + size)) std::abort();
        if ((LinkHistoryDigest(h) == 0) != (h.dir[0].empty() && h.dir[1].empty())) std::abort();
        return 0;
    }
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
