#include "proto/link/history.h"

#include <cstring>

#include "proto/base/cachefile.h"
#include "proto/base/fnv.h"

namespace {

constexpr uint8_t kMagic[8] = {'L', 'Q', 'H', 'I', 'S', 'T', '0', '1'};
constexpr size_t kMaxFile = 8 + 2 * (4 + LINK_HISTORY_MAX) + 8;

void Put32(std::vector<uint8_t>* f, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) f->push_back(static_cast<uint8_t>(v >> s));
}
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

}  // namespace

uint64_t LinkHistoryDigest(const LinkHistory& h) {
    if (h.dir[0].empty() && h.dir[1].empty()) return 0;
    // The lengths go in too, so that no two splits of the same bytes share a digest.
    uint64_t d = FNV_START;
    for (const auto& v : h.dir) d = FnvFold(FnvFoldBe(d, v.size(), 4), v.data(), v.size());
    return d | 1;
}

std::vector<uint8_t> LinkHistoryEncode(const LinkHistory& h) {
    std::vector<uint8_t> f(kMagic, kMagic + 8);
    for (const auto& v : h.dir) {
        Put32(&f, static_cast<uint32_t>(v.size()));
        f.insert(f.end(), v.begin(), v.end());
    }
    CacheSeal(&f);
    return f;
}

int LinkHistoryDecode(LinkHistory* h, const uint8_t* p, size_t n, std::string* why) {
    *h = LinkHistory{};
    auto fail = [&](const char* what) {
        *h = LinkHistory{};
        *why = what;
        return -1;
    };
    if (n < 8 + 4 + 4 + 8 || std::memcmp(p, kMagic, 8) != 0) return fail("not a history file");
    if (n > kMaxFile) return fail("damaged (too large)");
    size_t end;
    if (!CacheUnseal(p, n, &end)) return fail("damaged (contents do not match)");
    size_t at = 8;
    for (auto& v : h->dir) {
        if (end - at < 4) return fail("damaged (cut short)");
        const uint32_t len = Get32(p + at);
        at += 4;
        if (len > LINK_HISTORY_MAX || end - at < len) return fail("damaged (bad length)");
        v.assign(p + at, p + at + len);
        at += len;
    }
    if (at != end) return fail("damaged (bytes after the end)");
    return 0;
}

int LinkHistoryLoad(LinkHistory* h, const std::string& path, std::string* why) {
    *h = LinkHistory{};
    std::vector<uint8_t> bytes;
    if (CacheFileRead(path, kMaxFile, &bytes, why) == -1) return -1;
    if (LinkHistoryDecode(h, bytes.data(), bytes.size(), why) == -1) {
        *why = path + ": " + *why;
        return -1;
    }
    return 0;
}
