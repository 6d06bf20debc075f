/*
 * Keeps the last Success set-up reply as a base, so that later set-up replies can cross the link
 * as differences against it. At the link's offer, Load reads the base from the cache file and
 * offers its hash; at the answer, Agreed keeps it only if the relay accepted the extension and
 * holds a base with the same hash; then TermSetupReply encodes each reply against the base and
 * makes each Success reply the new base, both in memory and on disk. The calls must come in that
 * order, since each reads what the one before left in t->setupBase.
 */
#include "terminal/setupterm.h"

#include <cstdio>
#include <string>

#include "proto/base/cachefile.h"
#include "proto/xspec/setupdiff.h"
#include "terminal/lqterm.h"

namespace {

std::string CacheFile(std::string* dir) {
    *dir = CacheDir("lqterm");
    // An empty cache directory gives an empty path, and callers then neither load nor save.
    return dir->empty() ? "" : *dir + "/setup-reply";
}

void Load(TermData* t, LinkExtParams* offer) {
    t->setupBase.clear();
    // why starts as the cache's reason for having no directory, so the log line below still says
    // something when no file is tried.
    std::string dir, why = CacheNoneWhy();
    const std::string path = CacheFile(&dir);
    if (!path.empty() && SetupCacheLoad(path, &t->setupBase, &why) == 0) {
        offer->setupBase = SetupHash(t->setupBase.data(), t->setupBase.size());
        return;
    }
    std::fprintf(stderr, "lqterm: set-up cache: %s - first set-up reply sent whole\n", why.c_str());
    // Cleared again so that a failed load leaves no base and the first reply goes whole.
    t->setupBase.clear();
}

void Agreed(TermData* t, uint32_t accepted, const LinkExtParams& answer, LinkExtParams*) {
    t->setupDiff = (accepted & LINKEXT_SETUPDIFF) != 0;
    // The base is kept only when the relay's answer carries the same hash as the one offered.
    const bool held = !t->setupBase.empty() && answer.setupBase == SetupHash(t->setupBase.data(), t->setupBase.size());
    if (!t->setupDiff || !held) t->setupBase.clear();
}

void Figures_(const TermData* t, Figures* f) {
    FigClause(f, "set-up replies as differences %llu (%llu bytes saved)", static_cast<unsigned long long>(t->setupDiffs),
              static_cast<unsigned long long>(t->setupBytesSaved));
    FigAdd(f, "setupDiffs", t->setupDiffs);
    FigAdd(f, "setupBytesSaved", t->setupBytesSaved);
}

}  // namespace

const ExtModule<TermData, TermClient> kTermSetupExt = {
    .name = "set-up differences",
    .bits = LINKEXT_SETUPDIFF,
    .offer = Load,
    .agreed = Agreed,
    .figures = Figures_,
};

size_t TermSetupReply(TermData* t, const uint8_t* reply, size_t size, uint8_t* out) {
    if (!t->setupDiff) return 0;
    // A result of 0 means the reply crosses whole; the counters only grow when a difference was
    // made.
    const size_t n = SetupDiffMake(t->setupBase.data(), t->setupBase.size(), reply, size, out);
    if (n) {
        t->setupDiffs++;
        t->setupBytesSaved += size - n;
    }
    // Only a reply whose first byte is 1 (Success) and that fits SETUP_REPLY_MAX becomes the base;
    // anything else leaves the old base in place.
    if (size == 0 || reply[0] != 1 || size > SETUP_REPLY_MAX) return n;
    t->setupBase.assign(reply, reply + size);
    std::string dir, why;
    const std::string path = CacheFile(&dir);
    if (!path.empty() && SetupCacheSave(dir, path, reply, size, &why) == -1)
        std::fprintf(stderr, "lqterm: set-up cache: %s - not kept\n", why.c_str());
    return n;
}
