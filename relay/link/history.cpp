/*
 * Reads, writes and checks a file holding the byte strings of LinkHistory::dir, and gives them a
 * 64-bit digest, using FNV-1a throughout. Encode lays out eight fixed leading bytes, then each
 * string as a big-endian 32-bit length and its bytes, then an FNV-1a checksum of everything before
 * it, high half first. Decode checks that layout in the same order and leaves *h empty on any
 * failure. Load reads the whole file and passes it to Decode.
 */
#include "relay/link/history.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint8_t kMagic[8] = {'L', 'Q', 'H', 'I', 'S', 'T', '0', '1'};
// Largest file Decode accepts: leading bytes, two strings of at most LINK_HISTORY_MAX bytes with
// their lengths, and the checksum.
constexpr size_t kMaxFile = 8 + 2 * (4 + LINK_HISTORY_MAX) + 8;

uint64_t Fnv(uint64_t h, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

void Put32(std::vector<uint8_t>* f, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) f->push_back(static_cast<uint8_t>(v >> s));
}
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

}  // namespace

uint64_t LinkHistoryDigest(const LinkHistory& h) {
    // Zero is kept for an empty history; the final | 1 keeps every other digest nonzero.
    if (h.dir[0].empty() && h.dir[1].empty()) return 0;
    // The lengths go in too, so that no two splits of the same bytes share a digest.
    std::vector<uint8_t> len;
    uint64_t d = 0xcbf29ce484222325ull;
    for (const auto& v : h.dir) {
        len.clear();
        Put32(&len, static_cast<uint32_t>(v.size()));
        d = Fnv(Fnv(d, len.data(), len.size()), v.data(), v.size());
    }
    return d | 1;
}

std::vector<uint8_t> LinkHistoryEncode(const LinkHistory& h) {
    std::vector<uint8_t> f(kMagic, kMagic + 8);
    for (const auto& v : h.dir) {
        Put32(&f, static_cast<uint32_t>(v.size()));
        f.insert(f.end(), v.begin(), v.end());
    }
    const uint64_t sum = Fnv(0xcbf29ce484222325ull, f.data(), f.size());
    Put32(&f, static_cast<uint32_t>(sum >> 32));
    Put32(&f, static_cast<uint32_t>(sum));
    return f;
}

int LinkHistoryDecode(LinkHistory* h, const uint8_t* p, size_t n, std::string* why) {
    *h = LinkHistory{};
    auto fail = [&](const char* what) {
        *h = LinkHistory{};
        *why = what;
        return -1;
    };
    // 24 bytes is the smallest file: leading bytes, two zero lengths and the checksum, which is
    // what Encode writes for two empty strings.
    if (n < 8 + 4 + 4 + 8 || std::memcmp(p, kMagic, 8) != 0) return fail("not a history file");
    if (n > kMaxFile) return fail("damaged (too large)");
    const uint64_t sum = uint64_t(Get32(p + n - 8)) << 32 | Get32(p + n - 4);
    // The checksum is tested before any length is trusted.
    if (sum != Fnv(0xcbf29ce484222325ull, p, n - 8)) return fail("damaged (contents do not match)");
    size_t at = 8;
    const size_t end = n - 8;
    for (auto& v : h->dir) {
        // at never passes end, so end - at cannot wrap.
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
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *why = "cannot read " + path + ": " + std::strerror(errno);
        return -1;
    }
    std::vector<uint8_t> bytes;
    uint8_t tmp[16384];
    size_t k;
    while ((k = std::fread(tmp, 1, sizeof tmp, f)) > 0 && bytes.size() <= kMaxFile) bytes.insert(bytes.end(), tmp, tmp + k);
    std::fclose(f);
    if (LinkHistoryDecode(h, bytes.data(), bytes.size(), why) == -1) {
        *why = path + ": " + *why;
        return -1;
    }
    return 0;
}
