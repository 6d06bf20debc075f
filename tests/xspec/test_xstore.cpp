// The message store's rules, which both ends must follow alike: what a key covers, how the store
// keeps in step under its cap, and that a file or a reference read from outside is taken only
// when it is exactly sound.
#include "proto/xspec/xstore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "proto/base/cachefile.h"

namespace {

std::vector<uint8_t> Reply(uint16_t seq, size_t len, uint8_t salt) {
    std::vector<uint8_t> r(len);
    for (size_t i = 8; i < len; i++) r[i] = static_cast<uint8_t>(i * 7 + salt);
    r[0] = 1;
    r[2] = static_cast<uint8_t>(seq >> 8);
    r[3] = static_cast<uint8_t>(seq);
    return r;
}

// Adds a message as an entry that may be kept on disk.
void AddKept(XStore* s, const std::vector<uint8_t>& m) {
    ASSERT_TRUE(XStoreAdd(s, m.data(), m.size()));
    XStoreMarkKept(s, XStoreKeyIn(s, m.data(), m.size()));
}

TEST(XStore, AKeyIgnoresTheSequenceNumberAndNothingElse) {
    const auto base = Reply(1, 300, 0);
    const XStoreKey k = XStoreKeyOf(base.data(), base.size());
    auto with = [&](size_t at, uint8_t v) {
        auto m = base;
        m[at] = v;
        return XStoreKeyOf(m.data(), m.size());
    };
    EXPECT_EQ(with(2, 0x77), k);
    EXPECT_EQ(with(3, 0x77), k);
    for (size_t at : {size_t(0), size_t(1), size_t(4), size_t(8), size_t(150), size_t(299)}) {
        const XStoreKey other = with(at, static_cast<uint8_t>(base[at] ^ 1));
        EXPECT_NE(other.a, k.a) << at;
        EXPECT_NE(other.b, k.b) << at;
    }
    auto longer = base;
    longer.push_back(0);
    EXPECT_FALSE(XStoreKeyOf(longer.data(), longer.size()) == k);
}

TEST(XStore, TwoStoresFedAlikeStayAlikeUnderTheirCap) {
    XStore a, b;
    a.cap = b.cap = 2000;
    std::vector<std::vector<uint8_t>> m;
    for (int i = 0; i < 6; i++) m.push_back(Reply(static_cast<uint16_t>(i), 600, static_cast<uint8_t>(i)));
    for (XStore* s : {&a, &b}) {
        AddKept(s, m[0]);
        AddKept(s, m[1]);
        AddKept(s, m[2]);
        EXPECT_NE(XStoreTake(s, XStoreKeyOf(m[0].data(), m[0].size())), nullptr);  // m[0] newest again
        AddKept(s, m[3]);  // over the cap: the oldest, m[1], goes
    }
    EXPECT_EQ(XStoreDigest(&a), XStoreDigest(&b));
    EXPECT_EQ(a.bytes, 1800u);
    EXPECT_FALSE(XStoreHolds(&a, XStoreKeyOf(m[1].data(), m[1].size())));
    for (int i : {0, 2, 3}) EXPECT_TRUE(XStoreHolds(&a, XStoreKeyOf(m[i].data(), m[i].size()))) << i;
    // An entry resolves to its bytes with the reference's sequence number.
    std::vector<uint8_t> out;
    const uint8_t seq[2] = {0x12, 0x34};
    XStoreResolve(*XStoreFind(&a, XStoreKeyOf(m[2].data(), m[2].size())), seq, &out);
    auto want = m[2];
    want[2] = 0x12;
    want[3] = 0x34;
    EXPECT_EQ(out, want);
    // The order is part of the digest: the same entries taken in another order are another store.
    XStoreTake(&b, XStoreKeyOf(m[2].data(), m[2].size()));
    EXPECT_NE(XStoreDigest(&a), XStoreDigest(&b));
    XStore empty;
    EXPECT_EQ(XStoreDigest(&empty), 0u);
}

TEST(XStore, AFileIsTakenWholeAndExactOrNotAtAll) {
    XStore s;
    for (int i = 0; i < 3; i++) {
        AddKept(&s, Reply(static_cast<uint16_t>(i), 200 + 40 * i, static_cast<uint8_t>(i)));
    }
    const std::vector<uint8_t> file = XStoreEncode(&s);
    XStore back;
    std::string why;
    ASSERT_EQ(XStoreDecode(&back, file.data(), file.size(), &why), 0) << why;
    EXPECT_EQ(XStoreDigest(&back), XStoreDigest(&s));
    EXPECT_EQ(back.bytes, s.bytes);

    // Damage anywhere is found; so are files whose every hash is right but whose contents break
    // the store's rules (rebuilt with a fresh trailer).
    auto resealed = [](std::vector<uint8_t> f) {
        f.resize(f.size() - 8);
        CacheSeal(&f);
        return f;
    };
    auto flip = [&](size_t at) {
        auto f = file;
        f[at] ^= 0x40;
        return f;
    };
    auto twice = [&] {  // the first entry repeated, the count raised
        std::vector<uint8_t> f(file.begin(), file.end() - 8);
        const size_t n = 20 + 200;
        f.insert(f.end(), file.begin() + 12, file.begin() + 12 + static_cast<long>(n));
        f[11]++;
        f.resize(f.size() + 8);
        return resealed(f);
    };
    auto badEntry = [&] {  // an entry whose bytes do not match its key
        auto f = file;
        f[12 + 20 + 100] ^= 1;
        return resealed(f);
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty", {}},
        {"another magic", flip(0)},
        {"a count changed", flip(11)},
        {"a length changed", flip(12 + 3)},
        {"a byte of an entry", flip(12 + 20 + 50)},
        {"the trailer", flip(file.size() - 1)},
        {"cut short", std::vector<uint8_t>(file.begin(), file.end() - 9)},
        {"a byte too many", [&] { auto f = file; f.push_back(0); return f; }()},
        {"a key twice", twice()},
        {"an entry that is not its key's", badEntry()},
    };
    for (const Case& c : cases) {
        XStore got;  // holding something, which a refused file clears
        const auto held = Reply(9, 200, 9);
        XStoreAdd(&got, held.data(), held.size());
        why.clear();
        EXPECT_EQ(XStoreDecode(&got, c.bytes.data(), c.bytes.size(), &why), -1) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
        EXPECT_TRUE(got.entries.empty()) << c.what;
    }
}

// Only entries marked as kept reach a file, its digest and the coder's history built from it; a
// file of the earlier version, which held everything, is told apart and refused.
TEST(XStore, OnlyKeptEntriesReachTheFileTheDigestAndTheHistory) {
    XStore s;
    std::vector<std::vector<uint8_t>> m;
    for (int i = 0; i < 4; i++) m.push_back(Reply(static_cast<uint16_t>(i), 200 + 10 * i, static_cast<uint8_t>(i)));
    XStoreAdd(&s, m[0].data(), m[0].size());
    AddKept(&s, m[1]);
    XStoreAdd(&s, m[2].data(), m[2].size());
    AddKept(&s, m[3]);
    XStore only;
    AddKept(&only, m[1]);
    AddKept(&only, m[3]);
    EXPECT_EQ(XStoreDigest(&s), XStoreDigest(&only));
    EXPECT_EQ(XStoreEncode(&s), XStoreEncode(&only));
    XStore back;
    std::string why;
    const std::vector<uint8_t> file = XStoreEncode(&s);
    ASSERT_EQ(XStoreDecode(&back, file.data(), file.size(), &why), 0) << why;
    ASSERT_EQ(back.entries.size(), 2u);
    EXPECT_TRUE(back.entries.front().kept && back.entries.back().kept) << "what was read stays kept";
    EXPECT_EQ(XStoreDigest(&back), XStoreDigest(&s));
    // Marking is by key, and never unmarks: a reference to a kept entry keeps it so.
    XStoreMarkKept(&s, XStoreKeyOf(m[0].data(), m[0].size()));
    EXPECT_NE(XStoreDigest(&s), XStoreDigest(&only));
    XStore none;
    XStoreAdd(&none, m[0].data(), m[0].size());
    EXPECT_EQ(XStoreDigest(&none), 0u) << "nothing kept: nothing to offer";

    // The history: the newest kept entries that fit, oldest first, with sequence numbers cleared.
    auto cleared = [&](int i) {
        auto e = m[static_cast<size_t>(i)];
        e[2] = e[3] = 0;
        return e;
    };
    std::vector<uint8_t> want = cleared(1);
    const auto third = cleared(3);
    want.insert(want.end(), third.begin(), third.end());
    EXPECT_EQ(XStoreHistoryOf(&only, 1 << 15), want);
    EXPECT_EQ(XStoreHistoryOf(&only, third.size() + 10), third);
    EXPECT_TRUE(XStoreHistoryOf(&none, 1 << 15).empty());

    auto earlier = file;
    earlier[7] = '1';
    EXPECT_TRUE(XStoreIsEarlierFile(earlier.data(), earlier.size()));
    EXPECT_FALSE(XStoreIsEarlierFile(file.data(), file.size()));
    earlier.resize(earlier.size() - 8);
    CacheSeal(&earlier);
    EXPECT_EQ(XStoreDecode(&back, earlier.data(), earlier.size(), &why), -1) << "never read, however sound";
}

// An answer to a miss goes in pieces of at most XSTORE_DATA_MAX bytes, each with its client, and
// leaves the queue with its last; one for an entry not held is a lost record of the same family.
TEST(XStore, AnswersToMissesGoInPiecesOrAsLost) {
    std::deque<XStoreAnswer> q;
    const auto entry = Reply(0, 600, 5);
    q.push_back(XStoreAnswer{7, entry});
    q.push_back(XStoreAnswer{9, {}});
    std::vector<uint8_t> got;
    uint8_t out[2 + XSTORE_DATA_MAX];
    while (q.size() == 2) {
        const size_t n = XStoreAnswerNext(&q, XSTORE_REQ_DATA, out);
        ASSERT_LE(n, sizeof out);
        EXPECT_EQ(out[0], XSTORE_REQ_DATA);
        EXPECT_EQ(out[1], 7);
        got.insert(got.end(), out + 2, out + n);
    }
    EXPECT_EQ(got, entry);
    EXPECT_EQ(XStoreAnswerNext(&q, XSTORE_DATA, out), 2u);
    EXPECT_EQ(out[0], XSTORE_LOST);
    EXPECT_EQ(out[1], 9);
    EXPECT_TRUE(q.empty());
}

// The forms in which short requests of the server's description crossed: only those requests, each
// once, in the order they first crossed, in the file and the digest and first in the history; a
// file whose forms are not sound is refused.
TEST(XStore, FormsOfDescriptionRequestsAreKeptOnceInTheirOrder) {
    std::vector<uint8_t> intern = {16, 0, 0, 5, 4, 0, 0, 0, 'W', 'M', '_', 'X', 0, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<uint8_t> mapWindow = {8, 0, 0, 2, 0, 0x40, 0, 1};
    const std::vector<uint8_t> record = {3, 2, 5, 0x41, 7, 0x22};  // slot 3, two bytes changed
    std::vector<uint8_t> text = {76, 4, 0, 5, 0, 0x40, 0, 1, 0, 0x40, 0, 2, 0, 0, 0, 0, 'a', 'b', 'c', 'd'};
    XStore a, b;
    XStoreMakeRequestStore(&a);
    XStoreMakeRequestStore(&b);
    XStoreAddForm(&a, intern.data(), intern.size(), intern.data(), intern.size());
    XStoreAddForm(&a, mapWindow.data(), mapWindow.size(), record.data(), record.size());
    XStoreAddForm(&a, text.data(), text.size(), text.data(), text.size());  // drawn text: never
    XStoreAddForm(&a, intern.data(), intern.size(), intern.data(), intern.size());  // again: once
    XStoreAddForm(&b, mapWindow.data(), mapWindow.size(), record.data(), record.size());
    XStoreAddForm(&b, intern.data(), intern.size(), intern.data(), intern.size());
    EXPECT_EQ(a.forms, (std::vector<std::vector<uint8_t>>{intern, record}));
    EXPECT_NE(XStoreDigest(&a), 0u);
    EXPECT_NE(XStoreDigest(&a), XStoreDigest(&b)) << "another order is another history";
    const std::vector<uint8_t> file = XStoreEncode(&a);
    XStore back;
    XStoreMakeRequestStore(&back);
    std::string why;
    ASSERT_EQ(XStoreDecode(&back, file.data(), file.size(), &why), 0) << why;
    EXPECT_EQ(back.forms, a.forms);
    // In the history each stands as it crosses merged with others: a request behind its length
    // byte, a record with its slot and count swapped.
    std::vector<uint8_t> history = {static_cast<uint8_t>(0x80 + intern.size())};
    history.insert(history.end(), intern.begin(), intern.end());
    history.insert(history.end(), {2, 3, 5, 0x41, 7, 0x22});
    EXPECT_EQ(XStoreHistoryOf(&back, 1 << 15), history);

    // A form that is neither a description request nor a sound record, or forms out of order.
    auto withForms = [&](std::vector<std::vector<uint8_t>> forms) {
        std::vector<uint8_t> f;  // no entries, then the forms
        f.reserve(64 * (forms.size() + 1));
        for (size_t i = 0; i < 12; i++) f.push_back(file[i]);
        for (uint8_t v : {uint8_t{0}, uint8_t{0}, uint8_t{0}, static_cast<uint8_t>(forms.size())}) f.push_back(v);
        for (auto& x : forms) {
            f.push_back(static_cast<uint8_t>(x.size()));
            f.insert(f.end(), x.begin(), x.end());
        }
        CacheSeal(&f);
        return f;
    };
    for (const auto& order : {std::vector<std::vector<uint8_t>>{record, intern}, {intern, record}}) {
        const auto sound = withForms(order);
        EXPECT_EQ(XStoreDecode(&back, sound.data(), sound.size(), &why), 0) << why;
        EXPECT_EQ(back.forms, order);
    }
    struct {
        const char* what;
        std::vector<std::vector<uint8_t>> forms;
    } const bad[] = {
        {"drawn text", {text}},
        {"a record with a slot past the cache", {{16, 0}}},
        {"a record whose count is not its length", {{3, 2, 5, 0x41}}},
        {"a record whose positions do not rise", {{3, 2, 7, 0x41, 5, 0x22}}},
        {"twice", {record, intern, record}},
    };
    for (const auto& c : bad) {
        const auto f = withForms(c.forms);
        EXPECT_EQ(XStoreDecode(&back, f.data(), f.size(), &why), -1) << c.what;
        EXPECT_TRUE(back.forms.empty()) << c.what;
    }
}

TEST(XStore, ReferencesReadBackOnlyWhenWellFormed) {
    const auto m = Reply(0x0102, 400, 3);
    const XStoreRef ref{XSTORE_REF, 9, {0x01, 0x02}, XStoreKeyOf(m.data(), m.size())};
    const XStoreRef miss{XSTORE_MISS, 63, {0, 0}, ref.key};
    const XStoreRef reqMiss{XSTORE_REQ_MISS, 7, {0, 0}, ref.key};
    XStoreRef reqRef{XSTORE_REQ_REF, 8, {0, 0}, ref.key};
    for (int i = 0; i < 8; i++) reqRef.ids[i] = static_cast<uint8_t>(0xa0 + i);
    for (const XStoreRef& r : {ref, miss, reqMiss, reqRef}) {
        uint8_t p[XSTORE_REQ_REF_LEN];
        const size_t n = XStoreRefWrite(r, p);
        XStoreRef back;
        ASSERT_EQ(XStoreRefRead(p, n, &back), 0);
        EXPECT_EQ(back.kind, r.kind);
        EXPECT_EQ(back.clientId, r.clientId);
        EXPECT_EQ(back.key, r.key);
        EXPECT_EQ(std::memcmp(back.seq, r.seq, 2), 0);
        EXPECT_EQ(std::memcmp(back.ids, r.ids, 8), 0);
        EXPECT_EQ(XStoreRefRead(p, n - 1, &back), -1) << "cut short";
        p[1] = 64;
        EXPECT_EQ(XStoreRefRead(p, n, &back), -1) << "no such client id";
    }
    const auto small = Reply(1, 64, 0);
    uint8_t p[XSTORE_REF_LEN];
    XStoreRef back;
    const size_t n = XStoreRefWrite(XStoreRef{XSTORE_REF, 5, {0, 1}, XStoreKeyOf(small.data(), small.size())}, p);
    EXPECT_EQ(XStoreRefRead(p, n, &back), -1) << "a length the store never takes";
}

// A request's key leaves out bytes 4-11 (the ids it acts on) and nothing else; the request store's
// file holds its entries with those bytes cleared, reads back to the same store, and is not
// taken for a reply store's file, or the other way round.
TEST(XStore, RequestsAreKeyedWithoutTheirIdsAndFiledApart) {
    std::vector<uint8_t> req(1024);
    for (size_t i = 12; i < req.size(); i++) req[i] = static_cast<uint8_t>(i * 3);
    req[0] = 72, req[2] = 0, req[3] = 1;  // big-endian length: 256 words
    const XStoreKey k = XStoreRequestKeyOf(req.data(), req.size());
    for (size_t at = 0; at < 16; at++) {
        auto m = req;
        m[at] ^= 0x5a;
        EXPECT_EQ(XStoreRequestKeyOf(m.data(), m.size()) == k, at >= 4 && at < 12) << at;
    }
    EXPECT_TRUE(XStoreRequestEligible(72, 1024));
    EXPECT_FALSE(XStoreRequestEligible(72, 124)) << "too short to be worth it";
    EXPECT_FALSE(XStoreRequestEligible(66, 1024)) << "a Poly request has a form of its own";
    EXPECT_FALSE(XStoreRequestEligible(72, XSTORE_REQ_MAX + 4));

    XStore s;
    XStoreMakeRequestStore(&s);
    AddKept(&s, req);
    const XStoreEntry* e = XStoreFind(&s, k);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(std::all_of(e->bytes.begin() + 4, e->bytes.begin() + 12, [](uint8_t v) { return v == 0; }));
    uint8_t ids[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<uint8_t> back;
    XStoreResolveRequest(*e, ids, &back);
    auto expected = req;
    std::copy(ids, ids + 8, expected.begin() + 4);
    EXPECT_EQ(back, expected);

    const std::vector<uint8_t> file = XStoreEncode(&s);
    XStore read, replies;
    XStoreMakeRequestStore(&read);
    std::string why;
    ASSERT_EQ(XStoreDecode(&read, file.data(), file.size(), &why), 0) << why;
    EXPECT_EQ(XStoreDigest(&read), XStoreDigest(&s));
    EXPECT_EQ(XStoreDecode(&replies, file.data(), file.size(), &why), -1) << "a reply store does not read it";
    AddKept(&replies, Reply(1, 300, 0));
    const std::vector<uint8_t> replyFile = XStoreEncode(&replies);
    EXPECT_EQ(XStoreDecode(&read, replyFile.data(), replyFile.size(), &why), -1) << "nor the other way round";
}

}  // namespace
