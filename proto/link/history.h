// The link-life coder's history kept from one link to the next (LINKEXT_PRIMED).
//
// A session starts much as the one before did: the same clients send the same requests in the
// same order and get the same replies. Each end therefore keeps, for each direction, the bytes its
// coder started from followed by the first messages of the link, cut to the last
// LINK_HISTORY_MAX bytes (the coder's window), and the next link's coders start from them as if
// they had already coded them, when both ends hold the same. What each end records is what the
// coders of both ends see alike, in packet order: the messages of each direction up to that
// direction's first shutdown message. An end that lost a packet the other recorded holds another
// history, and the next link starts cold.
//
// File: "LQHIST01", the length of the relay-to-terminal bytes (4), those bytes, the length of the
// terminal-to-relay bytes (4), those bytes, and the 64-bit FNV-1a hash of all that went before
// (8), numbers most significant byte first.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t LINK_HISTORY_MAX = 32768;

struct LinkHistory {
    std::vector<uint8_t> dir[2];  // [0] relay to terminal, [1] terminal to relay
};

// The digest both ends name a history by: 0 only for an empty one.
uint64_t LinkHistoryDigest(const LinkHistory& h);

std::vector<uint8_t> LinkHistoryEncode(const LinkHistory& h);
// 0, or -1 with why set (not a history file, damaged, cut short, too long); h is then empty.
int LinkHistoryDecode(LinkHistory* h, const uint8_t* p, size_t n, std::string* why);
// Reads a file written from LinkHistoryEncode: 0, or -1 with why set (the path in front).
int LinkHistoryLoad(LinkHistory* h, const std::string& path, std::string* why);
