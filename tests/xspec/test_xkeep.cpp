// The rule of what of a session may be kept on disk: which replies and requests, in both byte
// orders, fed as the two ends feed it.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <string>
#include <vector>

#include "proto/xspec/xkeep.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds X request, reply and set-up bytes in one byte order, so each test can run unchanged for
// both. Put16 puts the low byte first when little and second otherwise; Put32 puts byte i of the
// value (i = 0 lowest) at offset i when little and at 3 - i when big, so 0x12345678 big-endian
// reads 12 34 56 78.
struct Order {
    bool little;
    void Put16(Bytes& b, size_t at, uint32_t v) const {
        b[at + (little ? 0 : 1)] = static_cast<uint8_t>(v);
        b[at + (little ? 1 : 0)] = static_cast<uint8_t>(v >> 8);
    }
    void Put32(Bytes& b, size_t at, uint32_t v) const {
        for (int i = 0; i < 4; i++) b[at + (little ? i : 3 - i)] = static_cast<uint8_t>(v >> (8 * i));
    }
    // The length field counts 4-byte units, so size should be a multiple of 4: a 24-byte request
    // carries 6. All other bytes start at zero.
    Bytes Request(uint8_t op, uint8_t minor, size_t size) const {
        Bytes r(size);
        r[0] = op;
        r[1] = minor;
        Put16(r, 2, static_cast<uint32_t>(size / 4));
        return r;
    }
    Bytes GetProperty(uint32_t window, uint32_t atom) const {
        Bytes r = Request(20, 0, 24);
        Put32(r, 4, window);
        Put32(r, 8, atom);
        return r;
    }
    // The name is padded up to a multiple of 4: "RENDER" (6 bytes) takes 8, giving a 16-byte
    // request with length field 4. The padding stays zero.
    Bytes QueryExtension(const std::string& name) const {
        Bytes r = Request(98, 0, 8 + ((name.size() + 3) & ~size_t{3}));
        Put16(r, 4, static_cast<uint32_t>(name.size()));
        std::memcpy(&r[8], name.data(), name.size());
        return r;
    }
    // Byte 1 carries 24 and bytes 8..11 stay zero; only the id and the size at 12 and 14 are set.
    Bytes CreatePixmap(uint32_t id, uint32_t w, uint32_t h) const {
        Bytes r = Request(53, 24, 16);
        Put32(r, 4, id);
        Put16(r, 12, w);
        Put16(r, 14, h);
        return r;
    }
    // The image data is four bytes a pixel, so 48x48 gives 24 + 9216 = 9240 bytes (length field
    // 2310), left zero. Byte 20 is the left pad that one case sets to 3.
    Bytes PutImage(uint32_t drawable, uint32_t w, uint32_t h, uint32_t x, uint32_t y, uint8_t pad = 0) const {
        Bytes r = Request(72, 2, 24 + 4 * w * h);
        Put32(r, 4, drawable);
        Put16(r, 12, w);
        Put16(r, 14, h);
        Put16(r, 16, x);
        Put16(r, 18, y);
        r[20] = pad;
        r[21] = 24;
        return r;
    }
    // A reply (or error, type 0) to the request numbered seq.
    Bytes Reply(uint16_t seq, uint8_t type = 1, uint8_t b8 = 0, uint8_t b9 = 0) const {
        // The length field at 4 stays zero, so the reply has no extra data. Bytes 8 and 9 are free
        // for a test to set, as the QueryExtension replies below do.
        Bytes m(32);
        m[0] = type;
        Put16(m, 2, seq);
        m[8] = b8;
        m[9] = b9;
        return m;
    }
    // A set-up reply of one screen with this root window.
    Bytes Setup(uint32_t root, uint8_t status = 1) const {
        // Status 0 makes the refused reply in RootsFromSetUpRepliesOnly; the root is put at offset
        // 40, where that test expects XKeepSetup to find it.
        Bytes p(80);
        p[0] = status;
        Put16(p, 2, 11);
        Put16(p, 6, 10);
        p[28] = 1;  // screens
        Put32(p, 40, root);
        return p;
    }
};

// Parameterized by byte order, false for big and true for little; each test gets a fresh
// XKeepServer and XKeepClient.
class XKeep : public ::testing::TestWithParam<bool> {
  protected:
    Order o{GetParam()};
    XKeepServer server;
    XKeepClient client;

    // XKeepNeed gives how many leading bytes XKeepRequest has to see; the assertion checks it
    // never asks for more than the request holds. The tests read client.seq after each Send as the
    // number of that request.
    void Send(const Bytes& r) {
        const size_t need = XKeepNeed(r.data(), r.size());
        ASSERT_LE(need, r.size());
        XKeepRequest(&client, &server, r.data(), need, r.size(), o.little);
    }
    bool Kept(const Bytes& m) { return XKeepReply(&client, &server, m.data(), m.size(), o.little); }
    bool Image(const Bytes& r) { return XKeepImage(&client, r.data(), XKeepNeed(r.data(), r.size()), o.little); }
};

INSTANTIATE_TEST_SUITE_P(ByteOrders, XKeep, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "Little" : "Big"; });

TEST_P(XKeep, RepliesKeptByWhatTheyAnswer) {
    constexpr uint32_t root = 0x1e6, window = 0x400001;
    const Bytes setup = o.Setup(root);
    XKeepSetup(&server, setup.data(), setup.size());
    struct Case {
        const char* what;
        Bytes request;
        bool kept;
    };
    const Case cases[] = {
        {"InternAtom", o.Request(16, 0, 16), true},
        {"GetAtomName", o.Request(17, 0, 8), true},
        {"QueryFont", o.Request(47, 0, 8), true},
        {"ListFonts", o.Request(49, 0, 12), true},
        {"ListFontsWithInfo", o.Request(50, 0, 12), true},
        {"GetFontPath", o.Request(52, 0, 4), true},
        {"ListExtensions", o.Request(99, 0, 4), true},
        {"GetKeyboardMapping", o.Request(101, 0, 8), true},
        {"GetModifierMapping", o.Request(119, 0, 4), true},
        {"QueryExtension", o.QueryExtension("RENDER"), true},
        {"the resource database", o.GetProperty(root, 23), true},
        {"another root property", o.GetProperty(root, 39), false},
        {"a client window's RESOURCE_MANAGER", o.GetProperty(window, 23), false},
        {"a selection's contents", o.GetProperty(window, 0x1a0), false},
        {"GetImage", o.Request(73, 2, 20), false},
        {"QueryColors", o.Request(91, 0, 16), false},
        {"QueryTextExtents", o.Request(48, 0, 12), false},
        {"GetMotionEvents", o.Request(39, 0, 16), false},
        {"an extension request", o.Request(140, 8, 8), false},
    };
    // Every request, with one that has no reply between each two, and then the replies in order;
    // a ListFontsWithInfo answers in several replies.
    std::vector<uint16_t> seqs;
    // A MapWindow, which gets no reply, goes before each case, so the requests that do get replies
    // have numbers that are not consecutive and a rule that guesses the next number would fail.
    for (const Case& c : cases) {
        Send(o.Request(8, 0, 8));  // MapWindow
        Send(c.request);
        seqs.push_back(client.seq);
    }
    for (size_t i = 0; i < std::size(cases); i++) {
        // ListFontsWithInfo (opcode 50) is answered by three replies with one number; each must
        // get the same verdict, so the pending entry has to outlive its first reply.
        const int replies = cases[i].request[0] == 50 ? 3 : 1;
        for (int k = 0; k < replies; k++) EXPECT_EQ(Kept(o.Reply(seqs[i])), cases[i].kept) << cases[i].what;
    }
}

TEST_P(XKeep, ExtensionsDescriptionsOnceTheirOpcodesAreKnown) {
    struct {
        const char* name;
        uint8_t major;
        std::vector<std::pair<uint8_t, bool>> minors;  // request, kept
    } const cases[] = {
        {"XKEYBOARD", 135, {{8, true}, {17, true}, {6, true}, {19, true}, {4, false}, {0, false}, {21, false}}},
        {"RENDER", 139, {{1, true}, {29, true}, {4, false}, {23, false}}},
        {"RANDR", 140, {{8, true}, {9, true}, {2, false}, {7, false}}},
        {"XInputExtension", 131, {{2, true}, {48, true}, {3, false}, {40, false}}},
    };
    for (const auto& c : cases) {
        // Sent before the extension's major opcode has been learned, so its reply must not be
        // kept.
        Send(o.Request(c.major, c.minors[0].first, 12));  // before the extension is known: not kept
        const uint16_t early = client.seq;
        Send(o.QueryExtension(c.name));
        const uint16_t query = client.seq;
        EXPECT_FALSE(Kept(o.Reply(early))) << c.name;
        // Byte 8 set to 1 marks the extension present and byte 9 carries its major opcode; the
        // minors that follow are judged against that opcode.
        EXPECT_TRUE(Kept(o.Reply(query, 1, 1, c.major))) << c.name;
        for (auto [minor, kept] : c.minors) {
            Send(o.Request(c.major, minor, 12));
            EXPECT_EQ(Kept(o.Reply(client.seq)), kept) << c.name << " " << int(minor);
        }
    }
    // An extension the X server does not have teaches nothing.
    XKeepServer fresh;
    XKeepClient other;
    const Bytes q = o.QueryExtension("RENDER");
    XKeepRequest(&other, &fresh, q.data(), XKeepNeed(q.data(), q.size()), q.size(), o.little);
    // Byte 8 is 0 here, so the fresh server must leave every entry of majors at zero.
    const Bytes absent = o.Reply(other.seq, 1, 0, 0);
    XKeepReply(&other, &fresh, absent.data(), absent.size(), o.little);
    for (uint8_t m : fresh.majors) EXPECT_EQ(m, 0);
}

TEST_P(XKeep, ErrorsEventsAndClientsThatNeverRead) {
    Send(o.Request(47, 0, 8));  // QueryFont of a font that is not there: an error instead
    const uint16_t failed = client.seq;
    Send(o.Request(47, 0, 8));
    // The error (type 0) to the first QueryFont is not kept, although a QueryFont reply would be.
    EXPECT_FALSE(Kept(o.Reply(failed, 0)));
    // The Expose carries the number of the pending QueryFont; because it is not a reply, the real
    // reply that follows is still kept.
    Bytes event = o.Reply(client.seq, 12);  // an Expose: not a reply, changes nothing
    EXPECT_FALSE(Kept(event));
    EXPECT_TRUE(Kept(o.Reply(client.seq)));
    // A reply to a request that was not followed (its number too old) is not kept.
    for (size_t i = 0; i <= XKEEP_PENDING_MAX; i++) Send(o.Request(16, 0, 16));
    const uint16_t last = client.seq;
    // Of the XKEEP_PENDING_MAX + 1 requests sent, the oldest has dropped out of the pending set,
    // while the one after it is still tracked.
    EXPECT_FALSE(Kept(o.Reply(static_cast<uint16_t>(last - XKEEP_PENDING_MAX))));
    EXPECT_TRUE(Kept(o.Reply(static_cast<uint16_t>(last - XKEEP_PENDING_MAX + 1))));
    // Short input teaches nothing and keeps nothing, and is never read past (a sanitizer build
    // sees the one byte).
    EXPECT_FALSE(XKeepReply(&client, &server, o.Reply(last).data(), 31, o.little));
    const std::vector<uint8_t> one = {200};
    XKeepRequest(&client, &server, one.data(), one.size(), one.size(), o.little);
    // The one-byte request is too short to judge but still takes a sequence number, so replies to
    // later requests keep matching.
    EXPECT_EQ(client.seq, static_cast<uint16_t>(last + 1)) << "counted all the same";
    EXPECT_FALSE(XKeepImage(&client, one.data(), one.size(), o.little));
}

TEST_P(XKeep, ImagesOnlyWhenTheyFillASmallPixmapOfTheClient) {
    const uint32_t icon = 0x400010, big = 0x400011, window = 0x400002;
    // CreatePixmap is not image data, so Image returns false, but the sizes are recorded for the
    // PutImage cases that follow.
    EXPECT_FALSE(Image(o.CreatePixmap(icon, 48, 48)));
    EXPECT_FALSE(Image(o.CreatePixmap(big, 640, 480)));
    struct {
        const char* what;
        Bytes request;
        bool kept;
    } const cases[] = {
        {"the icon", o.PutImage(icon, 48, 48, 0, 0), true},
        {"part of it", o.PutImage(icon, 16, 16, 0, 0), false},
        {"off its corner", o.PutImage(icon, 48, 48, 1, 0), false},
        {"with a left pad", o.PutImage(icon, 48, 48, 0, 0, 3), false},
        {"a large pixmap", o.PutImage(big, 4, 4, 0, 0), false},
        {"a window", o.PutImage(window, 48, 48, 0, 0), false},
    };
    for (const auto& c : cases) EXPECT_EQ(Image(c.request), c.kept) << c.what;
    // Freed, or made again larger under the same id: no longer an icon.
    Bytes free = o.Request(54, 0, 8);
    o.Put32(free, 4, icon);
    // FreePixmap (opcode 54) forgets the icon; the PutImage after it is not kept until the pixmap
    // is made again at 48x48.
    EXPECT_FALSE(Image(free));
    EXPECT_FALSE(Image(o.PutImage(icon, 48, 48, 0, 0)));
    EXPECT_FALSE(Image(o.CreatePixmap(icon, 48, 48)));
    EXPECT_TRUE(Image(o.PutImage(icon, 48, 48, 0, 0)));
    // Made again 129 wide under the same id, the pixmap is no longer small, so its image is not
    // kept either.
    EXPECT_FALSE(Image(o.CreatePixmap(icon, 129, 48)));
    EXPECT_FALSE(Image(o.PutImage(icon, 129, 48, 0, 0)));
}

TEST_P(XKeep, RootsFromSetUpRepliesOnly) {
    const Bytes refused = o.Setup(0x77, 0);
    XKeepSetup(&server, refused.data(), refused.size());
    EXPECT_TRUE(server.roots.empty());
    const Bytes setup = o.Setup(0x1e6);
    // Every prefix from 0 to 79 bytes must name no root.
    for (size_t cut = 0; cut < setup.size(); cut++) XKeepSetup(&server, setup.data(), cut);
    EXPECT_TRUE(server.roots.empty()) << "a reply cut short names no root";
    XKeepSetup(&server, setup.data(), setup.size());
    // The same reply fed twice still leaves one root, so repeated set-ups add no duplicates.
    XKeepSetup(&server, setup.data(), setup.size());
    EXPECT_EQ(server.roots, std::vector<uint32_t>{0x1e6});
}

}  // namespace
