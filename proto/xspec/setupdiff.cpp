/*
 * Builds set-up-reply differences, applies them, and keeps one reply per file on disk.
 * SetupDiffMake walks the reply against the base and groups differing bytes into patches, along
 * with equal stretches shorter than kJoin. SetupDiffApply copies the base, replays the patches in
 * order, and accepts the result only when its length and the low 32 bits of its SetupHash match
 * the header. A cache file holds a magic, the length and the 64-bit hash, then the reply;
 * SetupCacheLoad refuses a file whose size or hash disagrees with that header.
 */
#include "proto/xspec/setupdiff.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "proto/base/cachefile.h"
#include "proto/xspec/xbytes.h"

namespace {

// Lengths and hashes are written most significant byte first, whatever the clients' order.
void Put32(uint8_t* p, uint32_t v) { XspecStore32(p, v, false); }
// Reads back what Put32 wrote, both in difference headers and in cache-file headers.
uint32_t Get32(const uint8_t* p) { return XspecLoad32(p, false); }

// A patch costs at least two bytes of its own, so equal stretches shorter than this stay inside
// the patch around them.
constexpr size_t kJoin = 3;

}  // namespace

size_t SetupDiffMake(const uint8_t* base, size_t baseLen, const uint8_t* reply, size_t len, uint8_t* out) {
    if (baseLen == 0 || len == 0 || len > SETUP_REPLY_MAX) return 0;
    // A position past the base never counts as equal, so every reply byte beyond baseLen ends up
    // inside a patch.
    auto same = [&](size_t i) { return i < baseLen && base[i] == reply[i]; };
    size_t o = SETUP_DIFF_HDR;
    size_t pos = 0;  // first byte of the reply not yet covered
    size_t i = 0;
    while (i < len) {
        if (same(i)) {
            i++;
            continue;
        }
        // A patch starts at i and runs on over differing bytes and short equal stretches.
        size_t end = i;
        size_t j = i;
        // A patch holds at most 255 bytes because its count is one byte. end moves only over
        // differing bytes, so an equal stretch that was stepped over is kept only when a later
        // difference follows it. Example: base "abcdef", reply "aXcYef": the patch starts at 1,
        // takes X, steps over c, takes Y, then stops at the trailing "ef", giving n = 3 ("XcY")
        // with kept = 1.
        while (j < len && j - i < 255) {
            if (!same(j)) {
                end = ++j;
                continue;
            }
            size_t k = j;
            while (k < len && same(k) && k - j < kJoin) k++;
            // A stretch of kJoin equal bytes, or one that runs to the end of the reply, closes the
            // patch, so trailing equal bytes never go into a patch.
            if (k - j >= kJoin || k == len) break;
            j = k;
        }
        size_t n = end - i;
        // Kept count as LEB128 (at most 3 bytes below SETUP_REPLY_MAX), n, the bytes.
        if (o + 4 + n > SETUP_DIFF_MAX) return 0;
        // LEB128: low 7 bits first, high bit set while more follow. Example: kept = 300 gives 0xac
        // (44 | 0x80), then 0x02.
        for (size_t kept = i - pos;; kept >>= 7) {
            uint8_t b = kept & 0x7f;
            if (kept >= 0x80) b |= 0x80;
            out[o++] = b;
            if (kept < 0x80) break;
        }
        out[o++] = static_cast<uint8_t>(n);
        std::memcpy(out + o, reply + i, n);
        o += n;
        // The next kept count is measured from the end of this patch.
        pos = i = end;
    }
    // The header counts too. For the 6-byte example above, o = 14 >= 3, so a reply that short
    // never gets a difference.
    if (o >= len / 2) return 0;
    // The header is written last, into the SETUP_DIFF_HDR bytes that o skipped at the start.
    out[0] = SETUP_DIFF_MARK;
    Put32(out + 1, static_cast<uint32_t>(len));
    Put32(out + 5, static_cast<uint32_t>(SetupHash(reply, len)));
    return o;
}

int SetupDiffApply(const uint8_t* base, size_t baseLen, const uint8_t* d, size_t n, std::vector<uint8_t>* out,
                   std::string* why) {
    // why must point to a string, because every refusal writes it.
    if (n < SETUP_DIFF_HDR || d[0] != SETUP_DIFF_MARK) {
        *why = "not a set-up difference";
        return -1;
    }
    const uint32_t len = Get32(d + 1);
    if (len == 0 || len > SETUP_REPLY_MAX) {
        *why = "set-up difference of a bad length";
        return -1;
    }
    // The buffer is zero-filled to len, then the base is copied up to the shorter of the two
    // lengths; bytes past the base stay zero unless a patch writes them.
    out->assign(len, 0);
    if (baseLen) std::memcpy(out->data(), base, baseLen < len ? baseLen : len);
    size_t pos = 0;
    size_t o = SETUP_DIFF_HDR;
    while (o < n) {
        uint64_t kept = 0;
        int shift = 0;
        uint8_t b;
        do {
            // At most four LEB128 bytes are read (shift 0, 7, 14, 21); a fifth is refused.
            if (o >= n || shift > 21) {
                *why = "set-up difference cut short";
                return -1;
            }
            b = d[o++];
            kept |= uint64_t(b & 0x7f) << shift;
            shift += 7;
        } while (b & 0x80);
        if (o >= n) {
            *why = "set-up difference cut short";
            return -1;
        }
        const size_t cnt = d[o++];
        // cnt 0 is never written by SetupDiffMake. pos <= len holds throughout, and kept is
        // checked before len - pos - kept is formed, so neither subtraction wraps.
        if (cnt == 0 || cnt > n - o || kept > len - pos || cnt > len - pos - kept) {
            *why = "set-up difference out of bounds";
            return -1;
        }
        pos += kept;
        std::memcpy(out->data() + pos, d + o, cnt);
        pos += cnt;
        o += cnt;
    }
    // Bytes past the base that no patch wrote would be guesses; the hash below refuses them.
    if (static_cast<uint32_t>(SetupHash(out->data(), len)) != Get32(d + 5)) {
        *why = "set-up difference does not match its reply";
        return -1;
    }
    return 0;
}

// ---- the cache on disk ----

namespace {

constexpr char kMagic[8] = {'L', 'Q', 'S', 'E', 'T', 'U', 'P', '1'};
// The header is the magic (8), the length (4) and the 64-bit hash as two 32-bit halves (8).
constexpr size_t kFileHdr = 8 + 4 + 8;

}  // namespace

std::string SetupCachePath(const std::string& dir, uint64_t hash) {
    char name[32];
    // The name is 16 zero-padded hex digits after "/setup-", 24 bytes with the terminator; the
    // slash joins it to dir.
    std::snprintf(name, sizeof name, "/setup-%016" PRIx64, hash);
    return dir + name;
}

int SetupCacheLoad(const std::string& path, std::vector<uint8_t>* reply, std::string* why) {
    reply->clear();
    std::vector<uint8_t> f;
    // The limit passed is the largest size a valid file can have.
    if (CacheFileRead(path, kFileHdr + SETUP_REPLY_MAX, &f, why) == -1) return -1;
    if (f.size() < kFileHdr || std::memcmp(f.data(), kMagic, 8) != 0) {
        *why = path + ": not a set-up cache file";
        return -1;
    }
    const uint32_t len = Get32(&f[8]);
    // The high half is stored first, as SetupCacheSave writes it.
    const uint64_t hash = uint64_t(Get32(&f[12])) << 32 | Get32(&f[16]);
    if (len == 0 || len > SETUP_REPLY_MAX) {
        *why = path + ": damaged (bad length)";
        return -1;
    }
    // f.size() >= kFileHdr was checked above, so this subtraction does not wrap.
    if (f.size() - kFileHdr != len) {
        *why = path + ": damaged (wrong size)";
        return -1;
    }
    // The whole 64-bit hash is compared here, where a difference carries only its low 32 bits.
    if (SetupHash(&f[kFileHdr], len) != hash) {
        *why = path + ": damaged (contents do not match)";
        return -1;
    }
    reply->assign(f.begin() + kFileHdr, f.end());
    return 0;
}

int SetupCacheSave(const std::string& dir, const std::string& path, const uint8_t* reply, size_t len,
                   std::string* why) {
    if (len == 0 || len > SETUP_REPLY_MAX) {
        *why = "set-up reply too large to keep";
        return -1;
    }
    std::vector<uint8_t> file(kFileHdr + len);
    std::memcpy(file.data(), kMagic, 8);
    Put32(&file[8], static_cast<uint32_t>(len));
    const uint64_t hash = SetupHash(reply, len);
    Put32(&file[12], static_cast<uint32_t>(hash >> 32));
    Put32(&file[16], static_cast<uint32_t>(hash));
    std::memcpy(&file[kFileHdr], reply, len);
    return CacheFileReplace(dir, path, file.data(), file.size(), why);
}
