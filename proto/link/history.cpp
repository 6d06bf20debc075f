#include "proto/link/history.h"

#include "proto/base/fnv.h"

uint64_t LinkHistoryDigest(const LinkHistory& h) {
    if (h.dir[0].empty() && h.dir[1].empty()) return 0;
    // The lengths go in too, so that no two splits of the same bytes share a digest.
    uint64_t d = FNV_START;
    for (const auto& v : h.dir) d = FnvFold(FnvFoldBe(d, v.size(), 4), v.data(), v.size());
    return d | 1;
}
