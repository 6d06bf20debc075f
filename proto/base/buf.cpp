/*
 * Keeps a pool of link buffers. BufInit allocates NUM_POOL_BUFS buffers into a free list and
 * records them in permanent so that BufDestroy can free them. BufGet takes from the front of that
 * list and BufFree returns to the back. The buffers of a per-client block join the same list; once
 * the block is being released, its buffers leave the list and the block itself is freed when none
 * remain out. Content too long for a buffer's data area moves into a separately allocated block
 * (big), which BufShrink, BufEmptyFor and BufFree give back.
 */
#include "proto/base/buf.h"

#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

void* Malloc(size_t size) { return std::malloc(size); }
void Free(void* ptr) { std::free(ptr); }

uint32_t GetTime() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    // The microseconds are summed in 64 bits and cut to 32, so the value wraps about every 71.6
    // minutes (2^32 µs ≈ 4295 s).
    return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec));
}

uint32_t GetTime(const Clock* clock) {
    if (clock && clock->now) return clock->now(clock->ctx);
    return GetTime();
}

int BufInit(BufData* d) {
    lstInit(&d->bufPool);
    for (int i = 0; i < NUM_POOL_BUFS; i++) d->permanent[i] = nullptr;
    for (int i = 0; i < NUM_POOL_BUFS; i++) {
        Buf* b = static_cast<Buf*>(Malloc(sizeof(Buf)));
        // The first loop nulled every slot, so after a failure here BufDestroy frees only the
        // buffers made so far; those stay usable in the pool.
        if (!b) {
            std::fprintf(stderr, "out of memory while creating buffer pool!\n");
            lstInit(&d->bufClientBufs);
            return -1;
        }
        d->permanent[i] = b;
        b->poolFlags = 0;
        b->linkFlags = 0;
        b->type = 0;
        b->clientId = 0;
        b->seq = 0;
        b->big = nullptr;
        b->bigCap = 0;
        b->start = b->end = b->data;
        lstAdd(&d->bufPool, b);
    }
    lstInit(&d->bufClientBufs);
    return 0;
}

namespace {

void DropBig(Buf* b) {
    Free(b->big);
    b->big = nullptr;
    b->bigCap = 0;
}

}  // namespace

bool BufGrow(Buf* b, size_t cap) {
    // Room is measured from start, not end, so content already placed counts against cap.
    if (static_cast<size_t>(b->Limit() - b->start) >= cap) return true;
    // Keeps BUF_HDR_ROOM + cap within 32 bits, so the bigCap cast below loses nothing.
    if (cap > UINT32_MAX - BUF_HDR_ROOM) return false;
    uint8_t* block = static_cast<uint8_t*>(Malloc(BUF_HDR_ROOM + cap));
    if (!block) return false;
    const size_t n = b->Len();
    if (n) std::memcpy(block + BUF_HDR_ROOM, b->start, n);
    // The old block is freed only after the copy, since the content may live in it; on any earlier
    // return b is unchanged.
    Free(b->big);
    b->big = block;
    b->bigCap = static_cast<uint32_t>(cap);
    b->start = block + BUF_HDR_ROOM;
    b->end = b->start + n;
    return true;
}

bool BufEmptyFor(Buf* b, size_t cap) {
    if (cap <= static_cast<size_t>(BUF_DATA_SIZE)) {
        if (b->big) DropBig(b);
        b->start = b->end = b->data;
        return true;
    }
    // A missing block or one smaller than cap is replaced. With cap 1000, a 500-byte block is
    // dropped and a new one allocated, while a 2000-byte block is reused as it is. If BufGrow
    // fails, b is left empty in its data area.
    if (!b->big || b->bigCap < cap) {
        DropBig(b);
        b->start = b->end = b->data;
        return BufGrow(b, cap);
    }
    b->start = b->end = b->big + BUF_HDR_ROOM;
    return true;
}

void BufShrink(Buf* b) {
    // Only content of at most BUF_DATA_SIZE (260) bytes moves back; longer content keeps its
    // block.
    if (!b->big || b->Len() > static_cast<size_t>(BUF_DATA_SIZE)) return;
    const size_t n = b->Len();
    if (n) std::memcpy(b->data, b->start, n);
    DropBig(b);
    b->start = b->data;
    b->end = b->data + n;
}

void BufDestroy(BufData* d) {
    for (int i = 0; i < NUM_POOL_BUFS; i++) {
        // The big block is a separate allocation and is freed before the buffer that points to it.
        if (d->permanent[i]) DropBig(d->permanent[i]);
        Free(d->permanent[i]);
        d->permanent[i] = nullptr;
    }
    while (ClientBufs* cb = static_cast<ClientBufs*>(lstGet(&d->bufClientBufs))) {
        // A client block's buffers live inside the block, so only their big blocks need freeing
        // apart from it.
        for (Buf& b : cb->bufs) DropBig(&b);
        Free(cb);
    }
    lstInit(&d->bufPool);
}

Buf* BufGet(BufData* d) {
    Buf* b = static_cast<Buf*>(lstGet(&d->bufPool));
    if (!b) return nullptr;
    // BufFree has always dropped any big block, so a buffer leaves the pool with its content reset
    // to the data area.
    b->start = b->end = b->data;
    b->poolFlags |= BUF_INUSE;
    return b;
}

Buf* BufFree(BufData* d, Buf* b) {
    if (!b) return nullptr;
    if (b->big) DropBig(b);
    b->poolFlags &= static_cast<uint8_t>(~BUF_INUSE);
    // A buffer of a block being released does not rejoin the pool; instead its block is checked
    // and freed once no buffer of it is still out.
    if (!(b->poolFlags & BUF_RELEASING)) {
        lstAdd(&d->bufPool, b);
        return b;
    }
    // The client id is the low six bits of poolFlags, set by BufMakeClientBufs.
    if (ClientBufs* block = BufFindClientBufs(d, b->poolFlags & BUF_CLIENT_MASK)) BufCheckClientBufs(d, block);
    return b;
}

Lst* BufListFree(BufData* d, Lst* list) {
    if (!list) return nullptr;
    while (Buf* b = static_cast<Buf*>(lstGet(list))) BufFree(d, b);
    return list;
}

int32_t BufPoolCount(const BufData* d) { return lstCount(&d->bufPool); }
int32_t BufClientPoolCount(const BufData* d) { return lstCount(&d->bufClientBufs); }

size_t BufGetListByteLen(const Lst* list) {
    size_t n = 0;
    for (const Buf* b = lstFirstT<Buf>(list); b; b = b->next) n += b->Len();
    return n;
}

ClientBufs* BufFindClientBufs(BufData* d, int clientId) {
    clientId &= BUF_CLIENT_MASK;
    for (ClientBufs* cb = lstFirstT<ClientBufs>(&d->bufClientBufs); cb; cb = cb->next)
        if ((cb->state & BUF_CLIENT_MASK) == clientId) return cb;
    return nullptr;
}

// Skips active blocks; prefers an inactive block last used by the same client, otherwise takes the
// last inactive one met, and returns null when every block is active.
ClientBufs* BufFindAvailClientBufs(BufData* d, int clientId) {
    clientId &= BUF_CLIENT_MASK;
    ClientBufs* lastInactive = nullptr;
    for (ClientBufs* cb = lstFirstT<ClientBufs>(&d->bufClientBufs); cb; cb = cb->next) {
        if (cb->state & BUF_ACTIVE) continue;
        if ((cb->state & BUF_CLIENT_MASK) == clientId) return cb;
        lastInactive = cb;
    }
    return lastInactive;
}

// Counts buffers both in use and releasing; at zero the block is unlinked and freed, and the
// caller must not touch it again.
int BufCheckClientBufs(BufData* d, ClientBufs* block) {
    if (!block) return -1;
    int out = 0;
    for (Buf& b : block->bufs)
        if ((b.poolFlags & (BUF_INUSE | BUF_RELEASING)) == (BUF_INUSE | BUF_RELEASING)) out++;
    if (out == 0) {
        lstDelete(&d->bufClientBufs, block);
        Free(block);
    }
    return out;
}

// A new block starts with every buffer marked releasing and not in use. Each buffer then keeps
// only its in-use bit: free ones join the pool, and one still out from a reused block, its
// releasing bit now clear, returns to the pool when freed. For client 5, a free buffer's flags
// become 0x05 and an in-use one's 0x85.
ClientBufs* BufMakeClientBufs(BufData* d, int clientId) {
    clientId &= BUF_CLIENT_MASK;
    ClientBufs* block = BufFindAvailClientBufs(d, clientId);
    if (!block) {
        block = static_cast<ClientBufs*>(Malloc(sizeof(ClientBufs)));
        if (!block) return nullptr;
        for (Buf& b : block->bufs) {
            b.poolFlags = BUF_RELEASING;
            b.linkFlags = 0;
            b.type = 0;
            b.clientId = 0;
            b.seq = 0;
            b.big = nullptr;
            b.bigCap = 0;
            b.start = b.end = b.data;
        }
        lstAdd(&d->bufClientBufs, block);
    }
    block->state = static_cast<uint8_t>(BUF_ACTIVE | clientId);
    for (Buf& b : block->bufs) {
        b.poolFlags &= BUF_INUSE;
        if (!(b.poolFlags & BUF_INUSE)) lstAdd(&d->bufPool, &b);
        b.poolFlags |= static_cast<uint8_t>(clientId);
    }
    return block;
}

// Returns how many buffers are still out, where 0 means the block is already freed, or -1 when the
// client has no block.
int BufFreeClientBufs(BufData* d, int clientId) {
    clientId &= BUF_CLIENT_MASK;
    ClientBufs* block = BufFindClientBufs(d, clientId);
    if (!block) return -1;
    block->state = static_cast<uint8_t>(clientId | BUF_RELEASING);
    for (Buf& b : block->bufs) {
        b.poolFlags |= BUF_RELEASING;
        // Free buffers leave the pool at once so that they are no longer handed out; those in use
        // come back through BufFree.
        if (!(b.poolFlags & BUF_INUSE)) lstDelete(&d->bufPool, &b);
    }
    return BufCheckClientBufs(d, block);
}
