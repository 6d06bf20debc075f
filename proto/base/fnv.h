// The one hash of both ends' files and digests: 64-bit FNV-1a. It names set-up replies, stores,
// histories and colour tables, seals every cache file and keys the message store, so what it yields
// is part of the files on disk and of the link: it must never change.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint64_t FNV_START = 0xcbf29ce484222325ull;
constexpr uint64_t FNV_PRIME = 0x100000001b3ull;

// One byte folded into h.
constexpr uint64_t FnvByte(uint64_t h, uint8_t b) { return (h ^ b) * FNV_PRIME; }

// The n bytes at p folded into h, so that a hash can go on over pieces.
constexpr uint64_t FnvFold(uint64_t h, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) h = FnvByte(h, p[i]);
    return h;
}

// The low `bytes` bytes of v (at most 8) folded into h most significant first, as files write numbers.
constexpr uint64_t FnvFoldBe(uint64_t h, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; i--) h = FnvByte(h, static_cast<uint8_t>(v >> (8 * i)));
    return h;
}

// The hash of the n bytes at p.
constexpr uint64_t Fnv(const uint8_t* p, size_t n) { return FnvFold(FNV_START, p, n); }
