// The history the link-life coder may start from (LINKEXT_PRIMED).
//
// A session starts much as the one before did: the same clients send the same requests and get
// the same replies. Both ends therefore build, for each direction, the bytes the coders start from
// as if they had already coded them, out of what they keep between sessions (their stores' kept
// entries, by the one rule of XStoreHistoryOf in proto/xspec/xstore.h), never out of the session's
// own traffic. Each end names the history it built by its digest; the coders start from it only
// when the other end's MSG_EXTENSIONS answer names the same digest, and from nothing otherwise, so
// two ends that built different histories never code against different dictionaries.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// The coder's window: no more of a direction's history than this is of use.
constexpr size_t LINK_HISTORY_MAX = 32768;

struct LinkHistory {
    std::vector<uint8_t> dir[2];  // [0] relay to terminal, [1] terminal to relay
};

// The digest both ends name a history by: 0 only for an empty one.
uint64_t LinkHistoryDigest(const LinkHistory& h);
