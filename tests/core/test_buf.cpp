/*
 * Exercises the intrusive list and the buffer pool from the base buffer module, then a virtual
 * clock. The list tests link items that carry their own next and prev fields, and check insert,
 * append, concat, find, delete and the handling of null lists. The pool tests start from a fresh
 * BufData that the fixture sets up and destroys, so counts are measured against NUM_POOL_BUFS. A
 * client block is added and freed by id; if it is freed while some of its buffers are still held,
 * it stays counted until the last of them comes back, and the next client may take it over.
 */
#include <gtest/gtest.h>

#include "proto/base/buf.h"

namespace {

// next and prev are the links the list functions set and clear; the tests read them directly to
// check that a removed item is fully unlinked.
struct Item {
    Item* next;
    Item* prev;
    int v;
};

// Walks from the first item along next and collects the values in list order.
std::vector<int> Values(const Lst& l) {
    std::vector<int> out;
    for (Item* i = lstFirstT<Item>(&l); i; i = i->next) out.push_back(i->v);
    return out;
}

TEST(Lst, QueueInsertConcatFindAndNulls) {
    Item a{nullptr, nullptr, 1}, b{nullptr, nullptr, 2}, c{nullptr, nullptr, 3}, d{nullptr, nullptr, 4};
    Lst x, y;
    lstInit(&x);
    lstInit(&y);
    EXPECT_EQ(lstGet(&x), nullptr);
    EXPECT_EQ(lstCount(&x), 0);
    // A null list counts as empty and gives nothing.
    EXPECT_EQ(lstCount(nullptr), 0);
    EXPECT_EQ(lstGet(nullptr), nullptr);

    lstInsert(&x, nullptr, &b);  // front of an empty list: first and last
    EXPECT_EQ(lstFirst(&x), &b);
    EXPECT_EQ(lstLast(&x), &b);
    // Inserting an item after itself leaves the list unchanged.
    lstInsert(&x, &b, &b);  // after itself: nothing
    EXPECT_EQ(lstCount(&x), 1);
    lstInsert(&x, nullptr, &a);
    lstAdd(&x, &c);
    EXPECT_EQ(Values(x), (std::vector<int>{1, 2, 3}));
    // Positions count from 1, so a, the first item, gives 1, and an item not in the list gives -1.
    EXPECT_EQ(lstFind(&x, &a), 1);
    EXPECT_EQ(lstFind(&x, &d), -1);

    lstAdd(&y, &d);
    // Concat moves every item of y onto the end of x and leaves y empty.
    lstConcat(&x, &y);
    EXPECT_EQ(Values(x), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(lstCount(&y), 0);
    EXPECT_EQ(lstFirst(&y), nullptr);

    lstDelete(&x, &b);
    EXPECT_EQ(Values(x), (std::vector<int>{1, 3, 4}));
    Item* g = lstGetT<Item>(&x);
    EXPECT_EQ(g, &a);
    // Getting the front item unlinks it fully.
    EXPECT_EQ(g->next, nullptr);
    EXPECT_EQ(g->prev, nullptr);
    // Once b is deleted and a is taken, c is first and has no previous item.
    EXPECT_EQ(lstPrevious(&c), nullptr);
    EXPECT_EQ(lstNext(&c), &d);
}

class Pool : public ::testing::Test {
  protected:
    BufData d;
    void SetUp() override { ASSERT_EQ(BufInit(&d), 0); }
    void TearDown() override { BufDestroy(&d); }
};

TEST_F(Pool, FreshBufferIsEmptyAtDataArea) {
    EXPECT_EQ(BufPoolCount(&d), NUM_POOL_BUFS);
    Buf* b = BufGet(&d);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->start, b->data);
    EXPECT_EQ(b->end, b->start);
    EXPECT_TRUE(b->poolFlags & BUF_INUSE);
    EXPECT_EQ(BufPoolCount(&d), NUM_POOL_BUFS - 1);
    BufFree(&d, b);
    EXPECT_EQ(BufPoolCount(&d), NUM_POOL_BUFS);
    EXPECT_EQ(lstLast(&d.bufPool), b);  // FIFO: a freed buffer is reused last
}

TEST_F(Pool, ExhaustionReturnsNull) {
    Lst held;
    lstInit(&held);
    while (Buf* b = BufGet(&d)) lstAdd(&held, b);
    EXPECT_EQ(lstCount(&held), NUM_POOL_BUFS);
    // New buffers hold no bytes, so a list of them totals 0.
    EXPECT_EQ(BufGetListByteLen(&held), 0u);
    BufListFree(&d, &held);
    EXPECT_EQ(BufPoolCount(&d), NUM_POOL_BUFS);
}

TEST_F(Pool, ClientBlockComesAndGoes) {
    ASSERT_NE(BufMakeClientBufs(&d, 7), nullptr);
    // A block for client 7 adds NUM_CLIENT_BUFS buffers to the pool.
    EXPECT_EQ(BufPoolCount(&d), NUM_POOL_BUFS + NUM_CLIENT_BUFS);
    EXPECT_EQ(BufClientPoolCount(&d), 1);
    // The result is the number of the block's buffers still held, 0 here; a second free finds no
    // block for 7 and gives -1.
    EXPECT_EQ(BufFreeClientBufs(&d, 7), 0);
    EXPECT_EQ(BufPoolCount(&d), NUM_POOL_BUFS);
    EXPECT_EQ(BufClientPoolCount(&d), 0);
    EXPECT_EQ(BufFreeClientBufs(&d, 7), -1);
}

// Takes every buffer of the pool and returns the two that belong to client block `id`.
std::vector<Buf*> TakeTwoOfBlock(BufData& d, int id, Lst& others) {
    std::vector<Buf*> mine;
    while (Buf* b = BufGet(&d)) {
        // The block id sits in the BUF_CLIENT_MASK bits of poolFlags; only the first two such
        // buffers are kept, and every other buffer goes to others.
        if ((b->poolFlags & BUF_CLIENT_MASK) == id && mine.size() < 2) mine.push_back(b);
        else lstAdd(&others, b);
    }
    return mine;
}

TEST_F(Pool, DepartedClientBuffersStillQueued) {
    ASSERT_NE(BufMakeClientBufs(&d, 9), nullptr);
    Lst others;
    lstInit(&others);
    auto mine = TakeTwoOfBlock(d, 9, others);
    ASSERT_EQ(mine.size(), 2u);
    BufListFree(&d, &others);
    // Two of the block's buffers are still out, so the block stays even though its free buffers
    // leave the pool.
    EXPECT_EQ(BufFreeClientBufs(&d, 9), 2);
    EXPECT_EQ(BufClientPoolCount(&d), 1);
    int before = BufPoolCount(&d);
    EXPECT_EQ(before, NUM_POOL_BUFS);
    BufFree(&d, mine[0]);
    EXPECT_EQ(BufClientPoolCount(&d), 1);
    // A returned buffer of a departed block does not go back into the pool.
    EXPECT_EQ(BufPoolCount(&d), before);
    BufFree(&d, mine[1]);  // the last one out frees the block
    EXPECT_EQ(BufClientPoolCount(&d), 0);
    EXPECT_EQ(BufPoolCount(&d), before);
}

TEST_F(Pool, InactiveBlockIsReusedByNextClient) {
    ASSERT_NE(BufMakeClientBufs(&d, 9), nullptr);
    Lst others;
    lstInit(&others);
    auto mine = TakeTwoOfBlock(d, 9, others);
    BufListFree(&d, &others);
    EXPECT_EQ(BufFreeClientBufs(&d, 9), 2);
    ClientBufs* reused = BufMakeClientBufs(&d, 12);
    ASSERT_NE(reused, nullptr);
    EXPECT_EQ(BufClientPoolCount(&d), 1);
    // Client 12 takes over the inactive block, which is now marked active with the new id.
    EXPECT_EQ(reused->state, BUF_ACTIVE | 12);
    // Only the block's buffers that are in the pool count, so the two still held are missing from
    // the total.
    EXPECT_EQ(BufPoolCount(&d), NUM_POOL_BUFS + NUM_CLIENT_BUFS - 2);
    BufFree(&d, mine[0]);
    BufFree(&d, mine[1]);
    EXPECT_EQ(BufPoolCount(&d), NUM_POOL_BUFS + NUM_CLIENT_BUFS);
    // The returned buffers now carry client 12's id.
    EXPECT_EQ(mine[0]->poolFlags & BUF_CLIENT_MASK, 12);
    EXPECT_EQ(BufFreeClientBufs(&d, 12), 0);
    EXPECT_EQ(BufPoolCount(&d), NUM_POOL_BUFS);
}

TEST(Time, VirtualClockAndWrap) {
    // Starts 16 below 2^32, so the 32-bit value wraps soon.
    VirtualClock vc{0xFFFFFFF0u};
    Clock c = vc.AsClock();
    uint32_t t0 = GetTime(&c);
    vc.usec += 0x20;  // wraps
    // Adding 0x20 carries past 2^32, yet the unsigned difference is still 0x20.
    EXPECT_EQ(static_cast<uint32_t>(GetTime(&c) - t0), 0x20u);
    // With no clock, GetTime still gives a nonzero time.
    EXPECT_NE(GetTime(nullptr), 0u);
}

}  // namespace
