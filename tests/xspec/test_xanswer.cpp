// Answers made at the relay: which requests are answered and when, what the client's stream
// looks like with the answers in it (order, sequence numbers, the X server's own replies dropped),
// and that a colour table or set-up reply from outside is taken only when it is sound.
#include "proto/xspec/xanswer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kMap = 0x20;
constexpr uint64_t kRed = 0xffffull << 32;
constexpr uint64_t kBlue = 0xffff;
const XAnswerColor kRedMade{{0xffff, 0, 0}, 0xff0000};
const XAnswerColor kBlueMade{{0, 0, 0xffff}, 0x0000ff};

void Put16(Bytes* b, size_t at, uint16_t v) { (*b)[at] = v & 0xff, (*b)[at + 1] = v >> 8; }
void Put32(Bytes* b, size_t at, uint32_t v) { Put16(b, at, v & 0xffff), Put16(b, at + 2, v >> 16); }

Bytes Request(uint8_t op, uint16_t words = 1) {
    Bytes r(4 * words, 0);
    r[0] = op;
    Put16(&r, 2, words);
    return r;
}

Bytes AllocColor(uint64_t color, uint32_t map = kMap) {
    Bytes r = Request(X_ALLOC_COLOR, 4);
    Put32(&r, 4, map);
    for (int i = 0; i < 3; i++) Put16(&r, 8 + 2 * i, static_cast<uint16_t>(color >> (32 - 16 * i)));
    return r;
}

Bytes Reply(uint16_t seq, uint32_t extraWords = 0) {
    Bytes r(32 + 4 * extraWords, 0x5a);
    std::fill(r.begin(), r.begin() + 32, 0);
    r[0] = 1;
    Put16(&r, 2, seq);
    Put32(&r, 4, extraWords);
    return r;
}

Bytes ColorReply(uint16_t seq, const XAnswerColor& c) {
    Bytes r = Reply(seq);
    for (int i = 0; i < 3; i++) Put16(&r, 8 + 2 * i, c.rgb[i]);
    Put32(&r, 16, c.pixel);
    return r;
}

Bytes Event(uint8_t type, uint16_t seq) {
    Bytes e(32, 0);
    e[0] = type;
    Put16(&e, 2, seq);
    return e;
}

uint16_t SeqAt(const Bytes& out, size_t at) { return static_cast<uint16_t>(out[at + 2] | out[at + 3] << 8); }

struct Client {
    XAnswerTable table;
    XAnswerStream s;
    Bytes out;
    size_t chunk = 1u << 20;  // server bytes are handed over this many at a time

    Client() {
        s.little = true;
        s.colormap = kMap;
        table.server = 1;
        table.colors[kRed] = kRedMade;
    }
    static bool Sink(void* ctx, const uint8_t* p, size_t n) {
        auto* o = static_cast<Bytes*>(ctx);
        o->insert(o->end(), p, p + n);
        return true;
    }
    bool Send(Bytes req) {
        const bool answered = XAnswerRequest(&s, &table, req.data(), req.size());
        XAnswerFlush(&s, Sink, &out);
        return answered;
    }
    void Server(const Bytes& m) {
        for (size_t at = 0; at < m.size(); at += chunk)
            ASSERT_TRUE(XAnswerServer(&s, &table, m.data() + at, std::min(chunk, m.size() - at), Sink, &out));
    }
};

class XAnswerChunks : public ::testing::TestWithParam<size_t> {};

// The client waits for each colour: the first is passed on and learnt, the second answered at once;
// the X server's own reply to it never reaches the client, and an event the X server made before
// it handled the answered request comes with the answer's sequence number, not an older one.
TEST_P(XAnswerChunks, AnsweredInOrderWithTheServersReplyDropped) {
    Client c;
    c.chunk = GetParam();
    EXPECT_FALSE(c.Send(AllocColor(kBlue)));
    c.Server(ColorReply(1, kBlueMade));
    EXPECT_EQ(c.table.colors.at(kBlue), kBlueMade);
    EXPECT_TRUE(c.Send(AllocColor(kRed)));
    EXPECT_TRUE(c.Send(AllocColor(kBlue)));  // answered ones in a row count as handled
    ASSERT_EQ(c.out.size(), 96u);
    EXPECT_EQ(Bytes(c.out.begin() + 32, c.out.begin() + 64), ColorReply(2, kRedMade));
    EXPECT_EQ(Bytes(c.out.begin() + 64, c.out.end()), ColorReply(3, kBlueMade));
    c.Server(Event(12, 1));  // an Expose of before the answers
    c.Server(ColorReply(2, kRedMade));
    c.Server(ColorReply(3, kBlueMade));
    c.Server(Event(12, 3));
    ASSERT_EQ(c.out.size(), 160u);
    EXPECT_EQ(c.out[96], 12);
    EXPECT_EQ(SeqAt(c.out, 96), 3);
    EXPECT_EQ(SeqAt(c.out, 128), 3);
    EXPECT_EQ(c.table.checked, 2u);
    EXPECT_EQ(c.table.wrong, 0u);
}

// An answer waits for the end of a message in progress, and goes before one that has only begun.
TEST_P(XAnswerChunks, AnAnswerWaitsForTheMessageInProgress) {
    Client c;
    c.chunk = GetParam();
    EXPECT_FALSE(c.Send(Request(20, 6)));  // GetProperty
    const Bytes prop = Reply(1, 2);
    c.Server(Bytes(prop.begin(), prop.begin() + 33));
    EXPECT_TRUE(c.Send(AllocColor(kRed)));
    EXPECT_EQ(c.out.size(), 33u);
    c.Server(Bytes(prop.begin() + 33, prop.end()));
    EXPECT_EQ(c.out.size(), 40u + 32u);
    EXPECT_EQ(Bytes(c.out.begin(), c.out.begin() + 40), prop);
    EXPECT_EQ(SeqAt(c.out, 40), 2);
}

INSTANTIATE_TEST_SUITE_P(Chunks, XAnswerChunks, ::testing::Values(size_t{1}, size_t{7}, size_t{32}, size_t{1} << 20));

// Nothing is answered while something the client sent before could still have a reply or an error
// on its way.
TEST(XAnswer, NotAnsweredWhileAnEarlierRequestIsOpen) {
    struct Case {
        const char* what;
        Bytes earlier;
        Bytes server;  // what came back before the AllocColor
    } cases[] = {
        {"a reply not yet come", Request(16, 2), {}},
        {"a request without reply, nothing after it", Request(2, 3), {}},
        {"the first of several replies", Request(50, 2), Reply(1)},
        {"an extension's reply", Request(140, 2), Reply(1)},
        {"an event of before that request", Request(2, 3), Event(12, 0)},
    };
    for (const Case& k : cases) {
        Client c;
        c.Send(k.earlier);
        if (!k.server.empty()) c.Server(k.server);
        EXPECT_FALSE(c.Send(AllocColor(kRed))) << k.what;
    }
    Client other;
    EXPECT_FALSE(other.Send(AllocColor(kRed, kMap + 1))) << "another colormap";
    // Once a later request's reply shows that the X server has handled it, it is.
    Client c;
    c.Send(Request(2, 3));
    c.Send(Request(16, 2));
    c.Server(Reply(2));
    EXPECT_TRUE(c.Send(AllocColor(kRed)));
    Client e;
    e.Send(Request(16, 2));
    e.Server(Event(0, 1));  // an error ends a request too
    EXPECT_TRUE(e.Send(AllocColor(kRed)));
}

TEST(XAnswer, AWrongAnswerStopsAnswering) {
    Client c;
    ASSERT_TRUE(c.Send(AllocColor(kRed)));
    c.Server(ColorReply(1, kBlueMade));
    EXPECT_EQ(c.out.size(), 32u);  // the client has the answer made here; the X server's is not added
    EXPECT_EQ(c.table.wrong, 1u);
    EXPECT_TRUE(c.table.off);
    EXPECT_FALSE(c.Send(AllocColor(kRed)));
}

TEST(XAnswer, AClientThatNeverReadsIsNoLongerFollowed) {
    Client c;
    for (size_t i = 0; i <= XANSWER_PENDING_MAX; i++) c.Send(Request(16, 2));
    EXPECT_TRUE(c.s.lost);
    EXPECT_LE(c.s.pending.size(), XANSWER_PENDING_MAX);
    c.Server(Reply(static_cast<uint16_t>(XANSWER_PENDING_MAX + 1)));
    EXPECT_FALSE(c.Send(AllocColor(kRed)));
}

TEST(XAnswer, TheColourFileIsTakenOnlyWhole) {
    XAnswerTable t;
    t.server = 42;
    t.colors[kRed] = kRedMade;
    t.colors[kBlue] = kBlueMade;
    const Bytes good = XAnswerFileBytes(t);
    XAnswerTable back;
    std::string why;
    ASSERT_EQ(XAnswerFileRead(&back, 42, good.data(), good.size(), &why), 0) << why;
    EXPECT_EQ(back.colors, t.colors);

    auto damaged = [&](size_t at) {
        Bytes b = good;
        b[at] ^= 0x40;
        return b;
    };
    const struct {
        const char* what;
        Bytes bytes;
        uint64_t server;
    } bad[] = {
        {"another X server's", good, 43},
        {"cut short", Bytes(good.begin(), good.end() - 1), 42},
        {"one byte longer", [&] { Bytes b = good; b.push_back(0); return b; }(), 42},
        {"magic", damaged(0), 42},
        {"version", damaged(4), 42},
        {"count", damaged(16), 42},
        {"a colour", damaged(20), 42},
        {"the check", damaged(good.size() - 1), 42},
        {"empty", {}, 42},
    };
    for (const auto& k : bad) {
        XAnswerTable r;
        r.colors[1] = kRedMade;
        EXPECT_EQ(XAnswerFileRead(&r, k.server, k.bytes.data(), k.bytes.size(), &why), -1) << k.what;
        EXPECT_TRUE(r.colors.empty()) << k.what;
    }

    char dir[] = "/tmp/lqanswerXXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string path = std::string(dir) + "/colors";
    ASSERT_EQ(XAnswerSave(t, dir, path, &why), 0) << why;
    ASSERT_EQ(XAnswerLoad(&back, 42, path, &why), 0) << why;
    EXPECT_EQ(back.colors, t.colors);
    std::remove(path.c_str());
    EXPECT_EQ(XAnswerLoad(&back, 42, path, &why), -1);
    rmdir(dir);
}

// A set-up reply with one screen whose root visual (id 0x21) is of the given class.
Bytes SetupReply(uint8_t visualClass, bool little) {
    Bytes r(40 + 4 + 8 + 40 + 8 + 2 * 24, 0);
    auto p16 = [&](size_t at, uint16_t v) {
        r[at + (little ? 0 : 1)] = v & 0xff;
        r[at + (little ? 1 : 0)] = v >> 8;
    };
    auto p32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++) r[at + (little ? i : 3 - i)] = static_cast<uint8_t>(v >> (8 * i));
    };
    r[0] = 1;
    p16(2, 11);
    p16(6, static_cast<uint16_t>((r.size() - 8) / 4));
    p16(24, 3);  // vendor, padded to 4
    r[28] = 1;   // screens
    r[29] = 1;   // formats
    const size_t scr = 40 + 4 + 8;
    p32(scr + 4, kMap);
    p32(scr + 32, 0x21);
    r[scr + 39] = 1;  // depths
    p16(scr + 40 + 2, 2);
    const size_t vis = scr + 48;
    p32(vis, 0x22);
    r[vis + 4] = 3;
    p32(vis + 24, 0x21);
    r[vis + 24 + 4] = visualClass;
    r[vis + 24 + 5] = 8;  // bits per primary
    p32(vis + 24 + 8, 0xff0000);
    p32(vis + 24 + 12, 0x00ff00);
    p32(vis + 24 + 16, 0x0000ff);
    return r;
}

TEST(XAnswer, OnlyATrueColorDefaultColormapIsAnswered) {
    for (bool little : {true, false}) {
        const Bytes tc = SetupReply(4, little);
        EXPECT_EQ(XAnswerTrueColormap(tc.data(), tc.size()), kMap) << little;
        const Bytes pc = SetupReply(3, little);
        EXPECT_EQ(XAnswerTrueColormap(pc.data(), pc.size()), 0u) << little;
        for (size_t n = 0; n < tc.size(); n += 5) EXPECT_EQ(XAnswerTrueColormap(tc.data(), n), 0u) << n;
    }
    // The key of an X server leaves out the client's resource ids and the root window's current
    // event masks (a window manager changes them as it starts), and nothing else.
    Bytes a = SetupReply(4, true), b = a;
    b[12] = 0x40, b[16] = 0x1f;
    b[40 + 4 + 8 + 16] = 0x10;
    EXPECT_EQ(XAnswerServerKey(a.data(), a.size()), XAnswerServerKey(b.data(), b.size()));
    for (size_t n = 40; n < a.size(); n += 3) XAnswerServerKey(a.data(), n);  // cut short: no overread
    b[8] = 1;
    EXPECT_NE(XAnswerServerKey(a.data(), a.size()), XAnswerServerKey(b.data(), b.size()));
    // The visual's masks, in either byte order; none for another class or a reply cut short.
    for (bool little : {true, false}) {
        const Bytes tc = SetupReply(4, little);
        uint32_t masks[3] = {};
        uint8_t bits = 0;
        ASSERT_TRUE(XAnswerTrueVisual(tc.data(), tc.size(), masks, &bits)) << little;
        EXPECT_EQ(masks[0], 0xff0000u);
        EXPECT_EQ(masks[1], 0x00ff00u);
        EXPECT_EQ(masks[2], 0x0000ffu);
        EXPECT_EQ(bits, 8);
        const Bytes pc = SetupReply(3, little);
        EXPECT_FALSE(XAnswerTrueVisual(pc.data(), pc.size(), masks, &bits));
        EXPECT_FALSE(XAnswerTrueVisual(tc.data(), tc.size() - 1, masks, &bits));
    }
}

uint64_t Rgb(uint16_t r, uint16_t g, uint16_t b) { return uint64_t{r} << 32 | uint64_t{g} << 16 | b; }

// Each primary is cut to the visual's bits, goes to its nearest level, and comes back as that
// level's 16-bit value.
TEST(XAnswer, ATrueColorAnswerIsComputedFromTheVisual) {
    struct Case {
        const char* what;
        uint32_t masks[3];
        uint8_t bits;
        uint64_t color;
        XAnswerColor want;
    } cases[] = {
        {"8 bits: ends", {0xff0000, 0xff00, 0xff}, 8, Rgb(0, 0xffff, 0), {{0, 0xffff, 0}, 0x00ff00}},
        {"8 bits: a primary's top bits", {0xff0000, 0xff00, 0xff}, 8, Rgb(0x00ff, 0x01ff, 0x80fe),
         {{0, 257, 0x8080}, 0x000180}},
        {"8 bits, other order", {0xff, 0xff00, 0xff0000}, 8, Rgb(0xffff, 0, 0x1234), {{0xffff, 0, 0x1212}, 0x1200ff}},
        {"5-6-5", {0xf800, 0x07e0, 0x001f}, 6, Rgb(0xffff, 0x8000, 0x0800), {{0xffff, 0x8207, 0x0820}, 0xfc01}},
    };
    for (const Case& k : cases) {
        XAnswerTable t;
        XAnswerSetVisual(&t, k.masks, k.bits);
        XAnswerColor got{};
        ASSERT_TRUE(XAnswerCompute(t, k.color, &got)) << k.what;
        EXPECT_EQ(got, k.want) << k.what << ": " << got.rgb[0] << " " << got.rgb[1] << " " << got.rgb[2] << " pixel "
                               << std::hex << got.pixel;
    }
    XAnswerTable none;
    XAnswerColor got{};
    EXPECT_FALSE(XAnswerCompute(none, 0, &got));
    const uint32_t split[3] = {0xf0f000, 0xff00, 0xff};
    XAnswerSetVisual(&none, split, 8);
    EXPECT_FALSE(XAnswerCompute(none, 0, &got)) << "a mask that is not one run of bits";
}

// Answers are computed only once the X server's own replies have agreed with the computation
// XANSWER_PROOF times, and never after one of them differed.
TEST(XAnswer, ComputedAnswersWaitForTheXServersProof) {
    const uint32_t masks[3] = {0xff0000, 0xff00, 0xff};
    auto learn = [](Client* c, uint16_t i, bool agree) {
        const uint64_t color = Rgb(static_cast<uint16_t>(i * 257), 0, 0);
        ASSERT_FALSE(c->Send(AllocColor(color)));
        XAnswerColor made{};
        ASSERT_TRUE(XAnswerCompute(c->table, color, &made));
        if (!agree) made.pixel ^= 1;
        c->Server(ColorReply(static_cast<uint16_t>(c->s.reqSeq), made));
    };
    Client c;
    c.table.colors.clear();
    XAnswerSetVisual(&c.table, masks, 8);
    for (uint16_t i = 1; i < XANSWER_PROOF; i++) learn(&c, i, true);
    EXPECT_FALSE(c.Send(AllocColor(Rgb(0, 0x4000, 0)))) << "one proof short";
    c.Server(ColorReply(static_cast<uint16_t>(c.s.reqSeq), XAnswerColor{{0, 0x4040, 0}, 0x4000}));
    ASSERT_TRUE(c.Send(AllocColor(Rgb(0, 0, 0x4000))));
    EXPECT_EQ(c.table.computed, 1u);
    const Bytes answer(c.out.end() - 32, c.out.end());
    EXPECT_EQ(answer, ColorReply(static_cast<uint16_t>(c.s.reqSeq), XAnswerColor{{0, 0, 0x4040}, 0x40}));

    Client d;
    XAnswerSetVisual(&d.table, masks, 8);
    learn(&d, 1, false);
    for (uint16_t i = 2; i < 2 + XANSWER_PROOF; i++) learn(&d, i, true);
    EXPECT_TRUE(d.table.formulaOff);
    EXPECT_FALSE(d.Send(AllocColor(Rgb(0, 0, 0x4000)))) << "the X server differed once";
    d.Server(ColorReply(static_cast<uint16_t>(d.s.reqSeq), XAnswerColor{{0, 0, 0x4040}, 0x40}));
    EXPECT_TRUE(d.Send(AllocColor(kRed))) << "what it gave is still answered";
}

}  // namespace

namespace {

// Requests and replies of atoms and extensions in either byte order.
struct Order {
    bool little;
    void P16(Bytes* b, size_t at, uint16_t v) const {
        (*b)[at + (little ? 0 : 1)] = v & 0xff;
        (*b)[at + (little ? 1 : 0)] = v >> 8;
    }
    void P32(Bytes* b, size_t at, uint32_t v) const {
        for (int i = 0; i < 4; i++) (*b)[at + (little ? i : 3 - i)] = static_cast<uint8_t>(v >> (8 * i));
    }
    Bytes Named(uint8_t op, uint8_t flag, const std::string& name) const {
        Bytes r(8 + ((name.size() + 3) & ~size_t{3}), 0);
        r[0] = op;
        r[1] = flag;
        P16(&r, 2, static_cast<uint16_t>(r.size() / 4));
        P16(&r, 4, static_cast<uint16_t>(name.size()));
        std::copy(name.begin(), name.end(), r.begin() + 8);
        return r;
    }
    Bytes Intern(const std::string& name, bool onlyIfExists = false) const {
        return Named(X_INTERN_ATOM, onlyIfExists, name);
    }
    Bytes Extension(const std::string& name) const { return Named(X_QUERY_EXTENSION, 0, name); }
    Bytes AtomName(uint32_t atom) const {
        Bytes r(8, 0);
        r[0] = X_GET_ATOM_NAME;
        P16(&r, 2, 2);
        P32(&r, 4, atom);
        return r;
    }
    Bytes ReplyOf(uint16_t seq, size_t extra = 0) const {
        Bytes r(32 + ((extra + 3) & ~size_t{3}), 0);
        r[0] = 1;
        P16(&r, 2, seq);
        P32(&r, 4, static_cast<uint32_t>((r.size() - 32) / 4));
        return r;
    }
    Bytes AtomReply(uint16_t seq, uint32_t atom) const {
        Bytes r = ReplyOf(seq);
        P32(&r, 8, atom);
        return r;
    }
    Bytes NameReply(uint16_t seq, const std::string& name) const {
        Bytes r = ReplyOf(seq, name.size());
        P16(&r, 8, static_cast<uint16_t>(name.size()));
        std::copy(name.begin(), name.end(), r.begin() + 32);
        return r;
    }
    Bytes ExtensionReply(uint16_t seq, uint32_t v) const {
        Bytes r = ReplyOf(seq);
        for (int i = 0; i < 4; i++) r[8 + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
        return r;
    }
};

struct Names : Client {
    Order o;
    explicit Names(bool little, bool held = true) : o{little} {
        s.little = little;
        s.names = true;
        table.held = held;
    }
    uint16_t Seq() const { return static_cast<uint16_t>(s.reqSeq); }
    Bytes Last(size_t n) const { return Bytes(out.end() - static_cast<long>(n), out.end()); }
};

}  // namespace

// What crosses is learnt while the terminal holds its X server, and answered from then on, in the
// client's byte order; the predefined atoms are answered whether it holds it or not.
TEST(XAnswerNames, LearntFromTheXServerAndAnsweredInEitherByteOrder) {
    for (bool little : {true, false}) {
        SCOPED_TRACE(little ? "little" : "big");
        Names c(little);
        EXPECT_FALSE(c.Send(c.o.Intern("WM_PROTOCOLS")));
        c.Server(c.o.AtomReply(c.Seq(), 300));
        EXPECT_FALSE(c.Send(c.o.Intern("_NOT_THERE", true)));
        c.Server(c.o.AtomReply(c.Seq(), 0));  // None is no proof: it may be interned later
        EXPECT_FALSE(c.Send(c.o.Extension("RENDER")));
        c.Server(c.o.ExtensionReply(c.Seq(), 0x018b008e));

        ASSERT_TRUE(c.Send(c.o.Intern("WM_PROTOCOLS", true)));
        EXPECT_EQ(c.Last(32), c.o.AtomReply(c.Seq(), 300));
        ASSERT_TRUE(c.Send(c.o.AtomName(300)));
        EXPECT_EQ(c.Last(44), c.o.NameReply(c.Seq(), "WM_PROTOCOLS"));
        ASSERT_TRUE(c.Send(c.o.Extension("RENDER")));
        EXPECT_EQ(c.Last(32), c.o.ExtensionReply(c.Seq(), 0x018b008e));
        EXPECT_FALSE(c.Send(c.o.Intern("_NOT_THERE", true)));
        // The X server's own replies to the three answered ones are checked and dropped.
        const size_t before = c.out.size();
        c.Server(c.o.AtomReply(4, 300));
        c.Server(c.o.NameReply(5, "WM_PROTOCOLS"));
        c.Server(c.o.ExtensionReply(6, 0x018b008e));
        EXPECT_EQ(c.out.size(), before);
        EXPECT_EQ(c.table.checked, 3u);
        EXPECT_EQ(c.table.wrong, 0u);
        c.Server(c.o.AtomReply(c.Seq(), 0));
        EXPECT_EQ(c.out.size(), before + 32);

        Names off(little, false);
        EXPECT_FALSE(off.Send(off.o.Intern("WM_PROTOCOLS")));
        off.Server(off.o.AtomReply(off.Seq(), 300));
        EXPECT_TRUE(off.table.atoms.empty()) << "nothing is learnt while the X server may reset";
        EXPECT_TRUE(off.Send(off.o.Intern("STRING")));
        EXPECT_EQ(off.Last(32), off.o.AtomReply(off.Seq(), 31));
        EXPECT_TRUE(off.Send(off.o.AtomName(39)));
        EXPECT_EQ(off.Last(40), off.o.NameReply(off.Seq(), "WM_NAME"));
        EXPECT_FALSE(off.Send(off.o.AtomName(69)));
    }
}

// A request that is not what its length says is never answered: the X server's error must reach
// the client.
TEST(XAnswerNames, MalformedRequestsCross) {
    const Order o{true};
    Bytes longer = o.Intern("STRING");
    o.P16(&longer, 4, 9);  // a name longer than the request
    Bytes words = o.Intern("STRING");
    o.P16(&words, 2, 9);
    Bytes atom = o.AtomName(31);
    o.P16(&atom, 2, 3);
    atom.resize(12);
    const struct {
        const char* what;
        Bytes req;
    } cases[] = {
        {"name longer than the request", longer},
        {"length field", words},
        {"GetAtomName of another length", atom},
        {"a name too long to be answered", o.Intern(std::string(XANSWER_NAME_MAX + 4, 'A'))},
    };
    for (const auto& k : cases) {
        Names c(true);
        c.table.atoms[std::string(XANSWER_NAME_MAX + 4, 'A')] = 400;
        EXPECT_FALSE(c.Send(k.req)) << k.what;
    }
}

// A wrong answer of an atom or an extension stops those, not the colours; a name reply is compared
// whole, its name included.
TEST(XAnswerNames, AWrongAnswerStopsNamesOnly) {
    Names c(true);
    c.table.atoms["A"] = 300;
    c.table.atomNames[300] = "A";
    ASSERT_TRUE(c.Send(c.o.AtomName(300)));
    c.Server(c.o.NameReply(1, "B"));
    EXPECT_TRUE(c.table.namesOff);
    EXPECT_FALSE(c.table.off);
    EXPECT_EQ(c.table.wrong, 1u);
    EXPECT_FALSE(c.Send(c.o.Intern("A")));
    c.Server(c.o.AtomReply(2, 300));
    EXPECT_TRUE(c.Send(AllocColor(kRed)));
}

// The terminal's records: the hold, and its batch in records of a given room, taken whole or not at
// all; a lost hold forgets.
TEST(XAnswerNames, RecordsOfTheTerminal) {
    std::vector<std::pair<std::string, uint32_t>> atoms;
    for (uint32_t i = 0; i < 40; i++) atoms.emplace_back("_ATOM_NUMBER_" + std::to_string(i), 100 + i);
    atoms.emplace_back(std::string(XANSWER_NAME_MAX + 1, 'x'), 1);  // never sent
    XAnswerTable t;
    uint8_t m[240];
    size_t from = 0, records = 0;
    EXPECT_EQ(XAnswerRecord(&t, Bytes{XANSWER_HOLD, 1}.data(), 2), 0);
    EXPECT_TRUE(t.held);
    while (from < atoms.size()) {
        const size_t n = XAnswerNamesWrite(XANSWER_ATOM, atoms, &from, m, sizeof m);
        ASSERT_LE(n, sizeof m);
        ASSERT_EQ(XAnswerRecord(&t, m, n), 0);
        records++;
    }
    EXPECT_GT(records, 1u);
    EXPECT_EQ(t.atoms.size(), 40u);
    EXPECT_EQ(t.atomNames.at(139), "_ATOM_NUMBER_39");
    const std::vector<std::pair<std::string, uint32_t>> ext = {{"RENDER", 0x018b008e}};
    from = 0;
    const size_t n = XAnswerNamesWrite(XANSWER_EXTENSION, ext, &from, m, sizeof m);
    EXPECT_EQ(XAnswerRecord(&t, m, n - 1), -1) << "cut short";
    EXPECT_TRUE(t.extensions.empty());
    m[1] = 7;
    EXPECT_EQ(XAnswerRecord(&t, m, n), -1) << "another kind";
    m[1] = XANSWER_EXTENSION;
    EXPECT_EQ(XAnswerRecord(&t, m, n), 0);
    EXPECT_EQ(t.extensions.at("RENDER"), 0x018b008eu);
    EXPECT_EQ(XAnswerRecord(&t, Bytes{XANSWER_HOLD, 2}.data(), 2), -1);
    EXPECT_EQ(XAnswerRecord(&t, Bytes{XANSWER_HOLD, 0}.data(), 2), 0);
    EXPECT_TRUE(t.atoms.empty() && t.atomNames.empty() && t.extensions.empty());
    EXPECT_EQ(XAnswerRecord(&t, m, n), 0);
    EXPECT_TRUE(t.extensions.empty()) << "nothing learnt while not held";
}

// Where a quiet stream marks each kind, and that what a client left in those bytes is cleared in the
// requests not answered.
TEST(XAnswerNames, QuietMarks) {
    const struct {
        uint8_t op;
        size_t size;
        bool names;
        bool marks;
        size_t at, len;
    } spans[] = {
        {X_ALLOC_COLOR, 16, false, true, 14, 2}, {X_ALLOC_COLOR, 20, true, false, 0, 0},
        {X_INTERN_ATOM, 12, true, true, 6, 2},   {X_INTERN_ATOM, 12, false, false, 0, 0},
        {X_QUERY_EXTENSION, 16, true, true, 6, 2}, {X_GET_ATOM_NAME, 8, true, true, 1, 1},
        {X_INTERN_ATOM, XANSWER_MARKABLE_MAX + 4, true, false, 0, 0}, {20, 24, true, false, 0, 0},
    };
    for (const auto& k : spans) {
        size_t at = 0, len = 0;
        EXPECT_EQ(XAnswerMarkSpan(k.op, k.size, k.names, &at, &len), k.marks) << int(k.op) << " " << k.size;
        if (k.marks) {
            EXPECT_EQ(std::make_pair(at, len), std::make_pair(k.at, k.len)) << int(k.op);
        }
    }
    for (bool little : {true, false}) {
        Names c(little);
        c.s.quiet = true;
        c.table.atoms["A"] = 300;
        Bytes known = c.o.Intern("A"), unknown = c.o.Intern("B"), name = c.o.AtomName(31);
        known[6] = unknown[6] = unknown[7] = 0xff;
        name[1] = 7;
        Bytes mark(2, 0);
        c.o.P16(&mark, 0, XANSWER_MARK);
        ASSERT_TRUE(XAnswerRequest(&c.s, &c.table, known.data(), known.size()));
        EXPECT_EQ(Bytes(known.begin() + 6, known.begin() + 8), mark);
        ASSERT_FALSE(XAnswerRequest(&c.s, &c.table, unknown.data(), unknown.size()));
        EXPECT_EQ(unknown[6] | unknown[7], 0);
        // A predefined atom, but behind a request still open: not answered, and cleared.
        ASSERT_FALSE(XAnswerRequest(&c.s, &c.table, name.data(), name.size()));
        EXPECT_EQ(name[1], 0);
    }
}

// The names lqterm keeps for the next session's batch: predefined and overlong ones are not kept,
// an atom once interned stays one to intern, and the file is taken whole or not at all.
TEST(XAnswerNames, NamesAskedForAreKeptWhole) {
    const Order o{false};
    XAnswerAsked a;
    for (const Bytes& r : {o.Intern("WM_PROTOCOLS", true), o.Intern("WM_PROTOCOLS"), o.Intern("WM_PROTOCOLS", true),
                           o.Intern("_ONLY_ASKED", true), o.Intern("STRING"), o.Extension("RENDER"),
                           o.Intern(std::string(XANSWER_NAME_MAX + 4, 'A'))})
        XAnswerAsk(&a, r.data(), r.size(), false);
    XAnswerAskAtom(&a, "_FROM_A_NAME", false);
    EXPECT_EQ(a.atoms, (std::map<std::string, bool>{{"WM_PROTOCOLS", true}, {"_ONLY_ASKED", false}, {"_FROM_A_NAME", false}}));
    EXPECT_EQ(a.extensions, std::set<std::string>{"RENDER"});
    a.table = {"XKB_KEYMAP", "_ONLY_ASKED", "WM_PROTOCOLS"};  // the X server's atoms in number order
    const Bytes good = XAnswerAskedBytes(a);
    XAnswerAsked back;
    std::string why;
    ASSERT_EQ(XAnswerAskedRead(&back, good.data(), good.size(), &why), 0) << why;
    EXPECT_EQ(back.atoms, a.atoms);
    EXPECT_EQ(back.extensions, a.extensions);
    EXPECT_EQ(back.table, a.table);
    for (size_t at : {size_t{0}, size_t{4}, size_t{8}, size_t{10}, good.size() - 1}) {
        Bytes b = good;
        b[at] ^= 0x21;
        EXPECT_EQ(XAnswerAskedRead(&back, b.data(), b.size(), &why), -1) << at;
        EXPECT_TRUE(back.atoms.empty() && back.extensions.empty() && back.table.empty()) << at;
    }
    EXPECT_EQ(XAnswerAskedRead(&back, good.data(), good.size() - 1, &why), -1);
}

// The batch lqterm sends at link start, and the relay's copy of the next one: what a table learnt
// from a batch (and from the X server's replies) makes the same records again, so that the next
// batch crosses as its digest; the relay's file of it is taken only whole.
TEST(XAnswerNames, TheRelayKeepsTheBatchTheTerminalWillSend) {
    std::vector<std::pair<std::string, uint32_t>> atoms, extensions = {{"RENDER", 0x018b008e}, {"XKEYBOARD", 0x01870055}};
    for (uint32_t i = 0; i < 40; i++) atoms.emplace_back("_ATOM_NUMBER_" + std::to_string(i), 100 + i);
    atoms.emplace_back("_LONG_" + std::string(230, 'x'), 140);  // no record of 240 bytes holds it
    std::sort(atoms.begin(), atoms.end());
    const std::vector<std::pair<std::string, XAnswerNamed>> colors = {{"SkyBlue", {{1, 2, 3}, {4, 5, 6}}}, {"red", {{7, 8, 9}, {7, 8, 9}}}};
    const XAnswerBatch sent = XAnswerBatchOf(atoms, extensions, colors);
    ASSERT_GT(sent.size(), 3u);
    XAnswerTable t;
    ASSERT_EQ(XAnswerRecord(&t, Bytes{XANSWER_HOLD, 1}.data(), 2), 0);
    for (const Bytes& r : sent) ASSERT_EQ(XAnswerRecord(&t, r.data(), r.size()), 0);
    EXPECT_FALSE(t.atoms.count(atoms.back().first)) << "passed over";
    XAnswerLearnAtom(&t, "STRING", 31);  // predefined: never in a batch
    EXPECT_EQ(XAnswerBatchOfTable(t), sent);
    EXPECT_NE(XAnswerBatchDigest(sent), 0u);
    EXPECT_EQ(XAnswerBatchDigest({}), 0u);
    // A name learnt from a reply is in the next batch, in its place by name.
    XAnswerLearnAtom(&t, "_ATOM_NUMBER_10a", 99);
    auto more = atoms;
    more.emplace_back("_ATOM_NUMBER_10a", 99);
    std::sort(more.begin(), more.end());
    EXPECT_EQ(XAnswerBatchOfTable(t), XAnswerBatchOf(more, extensions, colors));
    EXPECT_NE(XAnswerBatchDigest(XAnswerBatchOfTable(t)), XAnswerBatchDigest(sent));

    const Bytes file = XAnswerBatchBytes(sent);
    XAnswerBatch back;
    std::string why;
    ASSERT_EQ(XAnswerBatchRead(&back, file.data(), file.size(), &why), 0) << why;
    EXPECT_EQ(back, sent);
    for (size_t at : {size_t{0}, size_t{4}, size_t{6}, size_t{10}, size_t{12}, file.size() / 2, file.size() - 1}) {
        Bytes b = file;
        b[at] ^= 0x21;
        EXPECT_EQ(XAnswerBatchRead(&back, b.data(), b.size(), &why), -1) << at;
        EXPECT_TRUE(back.empty()) << at;
    }
    EXPECT_EQ(XAnswerBatchRead(&back, file.data(), file.size() - 1, &why), -1);
    // Sealed, but a record in it is not one of names.
    const Bytes other = XAnswerBatchBytes({Bytes{XANSWER_HOLD, 1}});
    EXPECT_EQ(XAnswerBatchRead(&back, other.data(), other.size(), &why), -1);
}

namespace {

Bytes ColorRequest(const Order& o, uint8_t op, const std::string& name, uint32_t map = kMap) {
    Bytes r(12 + ((name.size() + 3) & ~size_t{3}), 0);
    r[0] = op;
    o.P16(&r, 2, static_cast<uint16_t>(r.size() / 4));
    o.P32(&r, 4, map);
    o.P16(&r, 8, static_cast<uint16_t>(name.size()));
    std::copy(name.begin(), name.end(), r.begin() + 12);
    return r;
}

Bytes LookupReplyOf(const Order& o, uint16_t seq, const XAnswerNamed& c) {
    Bytes r = o.ReplyOf(seq);
    for (int i = 0; i < 3; i++) o.P16(&r, 8 + 2 * i, c.exact[i]), o.P16(&r, 14 + 2 * i, c.visual[i]);
    return r;
}

Bytes NamedReplyOf(const Order& o, uint16_t seq, uint32_t pixel, const XAnswerNamed& c) {
    Bytes r = o.ReplyOf(seq);
    o.P32(&r, 8, pixel);
    for (int i = 0; i < 3; i++) o.P16(&r, 12 + 2 * i, c.exact[i]), o.P16(&r, 18 + 2 * i, c.visual[i]);
    return r;
}

}  // namespace

// Colour names on the default colormap: LookupColor and AllocNamedColor teach each other (an
// AllocNamedColor is LookupColor's exact colour allocated as AllocColor would), in either byte order.
TEST(XAnswerNames, ColourNamesOnTheDefaultColormap) {
    const XAnswerNamed sky{{0x8787, 0xcece, 0xebeb}, {0x8787, 0xcece, 0xebeb}};
    for (bool little : {true, false}) {
        SCOPED_TRACE(little ? "little" : "big");
        Names c(little);
        c.table.colors.clear();
        EXPECT_FALSE(c.Send(ColorRequest(c.o, X_LOOKUP_COLOR, "SkyBlue")));
        c.Server(LookupReplyOf(c.o, c.Seq(), sky));
        ASSERT_TRUE(c.Send(ColorRequest(c.o, X_LOOKUP_COLOR, "SkyBlue")));
        EXPECT_EQ(c.Last(32), LookupReplyOf(c.o, c.Seq(), sky));
        EXPECT_FALSE(c.Send(ColorRequest(c.o, X_ALLOC_NAMED_COLOR, "SkyBlue"))) << "its pixel is not known yet";
        c.Server(LookupReplyOf(c.o, 2, sky));
        c.Server(NamedReplyOf(c.o, c.Seq(), 0x87ceeb, sky));
        ASSERT_TRUE(c.Send(ColorRequest(c.o, X_ALLOC_NAMED_COLOR, "SkyBlue")));
        EXPECT_EQ(c.Last(32), NamedReplyOf(c.o, c.Seq(), 0x87ceeb, sky));
        Bytes alloc(16, 0);
        alloc[0] = X_ALLOC_COLOR;
        c.o.P16(&alloc, 2, 4);
        c.o.P32(&alloc, 4, kMap);
        for (int i = 0; i < 3; i++) c.o.P16(&alloc, 8 + 2 * i, sky.exact[i]);
        ASSERT_TRUE(c.Send(alloc)) << "learnt as an AllocColor of its exact colour";
        EXPECT_FALSE(c.Send(ColorRequest(c.o, X_LOOKUP_COLOR, "SkyBlue", kMap + 1))) << "another colormap";
        c.Server(NamedReplyOf(c.o, 4, 0x87ceeb, sky));
        Bytes allocReply = c.o.ReplyOf(5);
        for (int i = 0; i < 3; i++) c.o.P16(&allocReply, 8 + 2 * i, sky.visual[i]);
        c.o.P32(&allocReply, 16, 0x87ceeb);
        c.Server(allocReply);
        EXPECT_EQ(c.table.checked, 3u);
        EXPECT_EQ(c.table.wrong, 0u);
    }
    // The terminal's batch carries them too, and a lost hold forgets them.
    XAnswerTable t;
    t.held = true;
    const std::vector<std::pair<std::string, XAnswerNamed>> names = {{"SkyBlue", sky}, {"red", {{65535, 0, 0}, {65535, 0, 0}}}};
    uint8_t m[240];
    size_t from = 0;
    const size_t n = XAnswerColorNamesWrite(names, &from, m, sizeof m);
    EXPECT_EQ(from, names.size());
    ASSERT_EQ(XAnswerRecord(&t, m, n), 0);
    EXPECT_EQ(t.namedColors.at("SkyBlue"), sky);
    EXPECT_EQ(XAnswerRecord(&t, m, n - 1), -1);
    EXPECT_EQ(XAnswerRecord(&t, Bytes{XANSWER_HOLD, 0}.data(), 2), 0);
    EXPECT_TRUE(t.namedColors.empty());
    // And lqterm keeps the names for the next session's batch.
    XAnswerAsked a;
    const Bytes req = ColorRequest(Order{true}, X_ALLOC_NAMED_COLOR, "SkyBlue");
    XAnswerAsk(&a, req.data(), req.size(), true);
    EXPECT_EQ(a.colors, std::set<std::string>{"SkyBlue"});
    const Bytes file = XAnswerAskedBytes(a);
    XAnswerAsked back;
    std::string why;
    ASSERT_EQ(XAnswerAskedRead(&back, file.data(), file.size(), &why), 0) << why;
    EXPECT_EQ(back.colors, a.colors);
}
