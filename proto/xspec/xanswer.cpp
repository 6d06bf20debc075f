/*
 * Lets a relay between an X client and the X server answer some single-reply requests itself:
 * AllocColor on the default TrueColor colormap, InternAtom, GetAtomName, QueryExtension,
 * LookupColor and AllocNamedColor. XAnswerRequest sees each client request in order, keeps the
 * stream's sequence count and queues a made reply when the table knows the answer. XAnswerServer
 * parses the server's bytes into messages. It drops the server's own replies to answered requests
 * after checking them, and learns from replies to requests it left alone. Made replies wait in
 * `ready` and go out only between server messages. The learnt colour table, batches of names and
 * lists of asked names are saved as sealed files whose checks reject another server's or a damaged
 * file.
 */
#include "proto/xspec/xanswer.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "proto/base/cachefile.h"
#include "proto/base/fnv.h"
#include "proto/xspec/xbytes.h"

namespace {

// Event code of KeymapNotify, whose bytes 1..31 hold key bits where every other message has a
// sequence number, so TakeHead skips sequence tracking for it.
constexpr uint8_t X_KEYMAP_NOTIFY = 11;
// Visual class TrueColor as the X protocol numbers it, read from byte 4 of a visual entry.
constexpr uint8_t X_TRUE_COLOR = 4;
constexpr char kMagic[4] = {'L', 'Q', 'A', 'C'};
constexpr uint8_t kVersion = 1;
// File head: magic (4), version (1), server key (8), entry count (4), 17 bytes; each entry is a
// 6-byte colour key, three 16-bit values and a 4-byte pixel.
constexpr size_t kHead = 4 + 1 + 8 + 4;
constexpr size_t kEntry = 16;
// The largest file XAnswerLoad will read: a full table plus the 8 bytes beyond the body that
// XAnswerFileRead also requires at its minimum size.
constexpr size_t kMaxFile = kHead + XANSWER_COLORS_MAX * kEntry + 8;

// Big-endian read of n bytes (n up to 8); bytes 01 02 with n = 2 give 0x0102.
uint64_t Be(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v = v << 8 | p[i];
    return v;
}

// Writes the low n bytes of v, most significant first; higher bits are dropped, so v = 0x010203
// with n = 2 writes 02 03.
void PutBe(std::vector<uint8_t>* out, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; i--) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Core requests that have exactly one reply (or one error): the reply with their sequence number
// is the last thing the X server sends for them. ListFontsWithInfo, with a reply per font, and
// every extension request are left out: for those only a later sequence number tells.
bool SingleReply(uint8_t op) {
    switch (op) {
        case 3: case 14: case 15: case 16: case 17: case 20: case 21: case 23: case 26: case 31:
        case 38: case 39: case 40: case 43: case 44: case 47: case 48: case 49: case 52: case 73:
        case 83: case 84: case 85: case 86: case 87: case 91: case 92: case 97: case 98: case 99:
        case 101: case 103: case 106: case 108: case 110: case 116: case 117: case 118: case 119:
            return true;
        default:
            return false;
    }
}

// Packs an AllocColor request's red (bytes 8-9), green and blue into 48 bits, red highest: red
// 0xffff, green 0, blue 0x8000 gives 0xffff00008000. Learn, Answer and XAnswerCompute use the same
// layout.
uint64_t ColorKey(const uint8_t* req, bool little) {
    return static_cast<uint64_t>(XspecLoad16(req + 8, little)) << 32 |
           static_cast<uint64_t>(XspecLoad16(req + 10, little)) << 16 | XspecLoad16(req + 12, little);
}

// A 32-byte reply head with type 1 and the low 16 bits of seq. `extra` is rounded up to 4 bytes
// and given as the length in words: extra = 5 makes a 40-byte reply with length 2.
std::vector<uint8_t> Reply(uint32_t seq, bool little, size_t extra = 0) {
    std::vector<uint8_t> r(32 + ((extra + 3) & ~size_t{3}), 0);
    r[0] = 1;
    XspecStore16(&r[2], static_cast<uint16_t>(seq), little);
    XspecStore32(&r[4], static_cast<uint32_t>((r.size() - 32) / 4), little);
    return r;
}

// AllocColor reply layout: red, green and blue at 8, 10 and 12, pixel at 16.
std::vector<uint8_t> MakeReply(uint32_t seq, const XAnswerColor& c, bool little) {
    std::vector<uint8_t> r = Reply(seq, little);
    for (int i = 0; i < 3; i++) XspecStore16(&r[8 + 2 * i], c.rgb[i], little);
    XspecStore32(&r[16], c.pixel, little);
    return r;
}

std::vector<uint8_t> AtomReply(uint32_t seq, uint32_t atom, bool little) {
    std::vector<uint8_t> r = Reply(seq, little);
    XspecStore32(&r[8], atom, little);
    return r;
}

// GetAtomName reply: the name length at 8 and the name from 32, padded with the zeros Reply put
// there.
std::vector<uint8_t> NameReply(uint32_t seq, const std::string& name, bool little) {
    std::vector<uint8_t> r = Reply(seq, little, name.size());
    XspecStore16(&r[8], static_cast<uint16_t>(name.size()), little);
    std::memcpy(&r[32], name.data(), name.size());
    return r;
}

// The four bytes of a QueryExtension reply (present, major opcode, first event, first error) go
// out in the same order Learn read them with Be, so they round-trip unchanged in either byte
// order.
std::vector<uint8_t> ExtensionReply(uint32_t seq, uint32_t value, bool little) {
    std::vector<uint8_t> r = Reply(seq, little);
    for (int i = 0; i < 4; i++) r[8 + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    return r;
}

// LookupColor reply: exact colour at 8, the visual's colour at 14.
std::vector<uint8_t> LookupReply(uint32_t seq, const XAnswerNamed& c, bool little) {
    std::vector<uint8_t> r = Reply(seq, little);
    for (int i = 0; i < 3; i++) {
        XspecStore16(&r[8 + 2 * i], c.exact[i], little);
        XspecStore16(&r[14 + 2 * i], c.visual[i], little);
    }
    return r;
}

// AllocNamedColor reply: pixel at 8, exact colour at 12, the visual's colour at 18.
std::vector<uint8_t> NamedReply(uint32_t seq, uint32_t pixel, const XAnswerNamed& c, bool little) {
    std::vector<uint8_t> r = Reply(seq, little);
    XspecStore32(&r[8], pixel, little);
    for (int i = 0; i < 3; i++) {
        XspecStore16(&r[12 + 2 * i], c.exact[i], little);
        XspecStore16(&r[18 + 2 * i], c.visual[i], little);
    }
    return r;
}

// The X predefined atoms in order: atom i + 1 is kPredefined[i], which the static_assert pins to
// 68 entries.
const char* const kPredefined[] = {
    "PRIMARY", "SECONDARY", "ARC", "ATOM", "BITMAP", "CARDINAL", "COLORMAP", "CURSOR", "CUT_BUFFER0",
    "CUT_BUFFER1", "CUT_BUFFER2", "CUT_BUFFER3", "CUT_BUFFER4", "CUT_BUFFER5", "CUT_BUFFER6", "CUT_BUFFER7",
    "DRAWABLE", "FONT", "INTEGER", "PIXMAP", "POINT", "RECTANGLE", "RESOURCE_MANAGER", "RGB_COLOR_MAP",
    "RGB_BEST_MAP", "RGB_BLUE_MAP", "RGB_DEFAULT_MAP", "RGB_GRAY_MAP", "RGB_GREEN_MAP", "RGB_RED_MAP", "STRING",
    "VISUALID", "WINDOW", "WM_COMMAND", "WM_HINTS", "WM_CLIENT_MACHINE", "WM_ICON_NAME", "WM_ICON_SIZE",
    "WM_NAME", "WM_NORMAL_HINTS", "WM_SIZE_HINTS", "WM_ZOOM_HINTS", "MIN_SPACE", "NORM_SPACE", "MAX_SPACE",
    "END_SPACE", "SUPERSCRIPT_X", "SUPERSCRIPT_Y", "SUBSCRIPT_X", "SUBSCRIPT_Y", "UNDERLINE_POSITION",
    "UNDERLINE_THICKNESS", "STRIKEOUT_ASCENT", "STRIKEOUT_DESCENT", "ITALIC_ANGLE", "X_HEIGHT", "QUAD_WIDTH",
    "WEIGHT", "POINT_SIZE", "RESOLUTION", "COPYRIGHT", "NOTICE", "FONT_NAME", "FAMILY_NAME", "FULL_NAME",
    "CAP_HEIGHT", "WM_CLASS", "WM_TRANSIENT_FOR",
};
constexpr uint32_t kPredefinedCount = sizeof kPredefined / sizeof kPredefined[0];
static_assert(kPredefinedCount == 68);

// Linear search; 0 (None) when the name is not predefined.
uint32_t PredefinedAtom(const std::string& name) {
    for (uint32_t i = 0; i < kPredefinedCount; i++)
        if (name == kPredefined[i]) return i + 1;
    return 0;
}

// What a reply to a request of this opcode says, as bytes that do not depend on its byte order or
// on the bytes it leaves unused: what answers are checked and folded by. Empty for a reply too
// short to say it.
std::vector<uint8_t> Meaning(uint8_t op, const uint8_t* r, size_t n, bool little) {
    std::vector<uint8_t> m;
    // Stores values low byte first whatever the stream's order, so the same reply in either byte
    // order yields the same meaning.
    auto put = [&m](uint32_t v) {
        for (int i = 0; i < 4; i++) m.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    // Under 32 bytes yields empty, which Check then only matches against another empty meaning.
    if (n < 32) return m;
    switch (op) {
        case X_ALLOC_COLOR:
            for (int i = 0; i < 3; i++) put(XspecLoad16(r + 8 + 2 * i, little));
            put(XspecLoad32(r + 16, little));
            break;
        case X_INTERN_ATOM:
            put(XspecLoad32(r + 8, little));
            break;
        case X_GET_ATOM_NAME: {
            const size_t len = XspecLoad16(r + 8, little);
            // A name length that runs past the bytes given makes the meaning empty rather than
            // reading beyond them.
            if (32 + len > n) return m;
            put(static_cast<uint32_t>(len));
            m.insert(m.end(), r + 32, r + 32 + len);
            break;
        }
        case X_QUERY_EXTENSION:
            // The four single-byte fields are taken raw, since byte order does not touch them.
            m.assign(r + 8, r + 12);
            break;
        case X_LOOKUP_COLOR:
            for (int i = 0; i < 6; i++) put(XspecLoad16(r + 8 + 2 * i, little));
            break;
        case X_ALLOC_NAMED_COLOR:
            put(XspecLoad32(r + 8, little));
            for (int i = 0; i < 6; i++) put(XspecLoad16(r + 12 + 2 * i, little));
            break;
        // Any other opcode means nothing, so XAnswerFold folds only its reply marker.
        default:
            break;
    }
    return m;
}

// Reads an AllocColor reply's three values and pixel, at the offsets MakeReply writes.
[[maybe_unused]] XAnswerColor ColorOf(const uint8_t* reply, bool little) {
    XAnswerColor c{};
    for (int i = 0; i < 3; i++) c.rgb[i] = XspecLoad16(reply + 8 + 2 * i, little);
    c.pixel = XspecLoad32(reply + 16, little);
    return c;
}

// The full sequence number of a message's 16 bits: the latest request read that has them.
uint32_t Widen(const XAnswerStream* s, uint16_t low) {
    uint32_t v = (s->reqSeq & ~0xffffu) | low;
    // A value above the latest request read belongs to the previous 64K block. For reqSeq 0x12345,
    // low 0x2340 gives 0x12340, while low 0x2350 gives 0x2350; in the first block it gives 0.
    if (v > s->reqSeq) v = v >= 0x10000 ? v - 0x10000 : 0;
    return v;
}

// `done` only grows: every request up to it has had its last message, and pending entries at or
// below it leave the queue front first.
void Done(XAnswerStream* s, uint32_t seq) {
    if (seq > s->done) s->done = seq;
    while (!s->pending.empty() && s->pending.front().seq <= s->done) s->pending.pop_front();
}

// A colour the X server gave, against what the computation gives.
void Weigh(XAnswerTable* t, uint64_t color, const XAnswerColor& got) {
    XAnswerColor made;
    // With no usable visual set nothing is counted; a single disagreement latches formulaOff until
    // XAnswerSetVisual clears it.
    if (!XAnswerCompute(*t, color, &made)) return;
    if (made == got)
        t->formulaAgree++;
    else
        t->formulaOff = true;
}

// Replies gathered whole to be checked or learnt from are short; a longer one is not what was asked.
constexpr size_t kGatherMax = 32 + 1024;

// What a request whose reply goes to the client teaches (its reply gathered whole in s->msg).
void Learn(XAnswerStream* s, XAnswerTable* t, const XAnswerStream::Pending& e) {
    const std::vector<uint8_t>& r = s->msg;
    // A reply shorter than a head teaches nothing.
    if (r.size() < 32) return;
    switch (e.opcode) {
        case X_ALLOC_COLOR:
            // Only a plain 32-byte reply, with a default colormap known; a new key is taken only
            // while the table is below XANSWER_COLORS_MAX, while a known key is always updated.
            if (r.size() == 32 && s->colormap &&
                (t->colors.size() < XANSWER_COLORS_MAX || t->colors.count(e.color))) {
                const XAnswerColor got = ColorOf(r.data(), s->little);
                Weigh(t, e.color, got);
                // `learned` counts keys new to the table, not updates of known ones.
                if (t->colors.insert_or_assign(e.color, got).second) t->learned++;
            }
            break;
        case X_INTERN_ATOM:
            if (r.size() == 32) XAnswerLearnAtom(t, e.name, XspecLoad32(&r[8], s->little));
            break;
        case X_GET_ATOM_NAME: {
            // For GetAtomName the request's atom was kept in e.color by Asks; the name must lie
            // within the gathered bytes.
            const size_t len = XspecLoad16(&r[8], s->little);
            if (32 + len <= r.size()) XAnswerLearnAtom(t, std::string(r.begin() + 32, r.begin() + 32 + static_cast<long>(len)),
                                                       static_cast<uint32_t>(e.color));
            break;
        }
        case X_QUERY_EXTENSION:
            // Read big-endian so ExtensionReply writes the four bytes back in the order they came.
            if (r.size() == 32) XAnswerLearnExtension(t, e.name, static_cast<uint32_t>(Be(&r[8], 4)));
            break;
        case X_LOOKUP_COLOR:
        case X_ALLOC_NAMED_COLOR: {
            if (r.size() != 32) break;
            // AllocNamedColor is LookupColor's colour allocated: the pixel and the visual's colour
            // are AllocColor's of the exact colour.
            const size_t at = e.opcode == X_LOOKUP_COLOR ? 8 : 12;
            XAnswerNamed c;
            for (int i = 0; i < 3; i++) {
                c.exact[i] = XspecLoad16(&r[at + 2 * i], s->little);
                c.visual[i] = XspecLoad16(&r[at + 6 + 2 * i], s->little);
            }
            XAnswerLearnNamed(t, e.name, c);
            if (e.opcode == X_ALLOC_NAMED_COLOR && s->colormap) {
                // The exact colour keyed as ColorKey keys an AllocColor request, so a later
                // AllocColor of it finds this entry.
                const uint64_t color = uint64_t{c.exact[0]} << 32 | uint64_t{c.exact[1]} << 16 | c.exact[2];
                const XAnswerColor got{{c.visual[0], c.visual[1], c.visual[2]}, XspecLoad32(&r[8], s->little)};
                if (t->colors.size() < XANSWER_COLORS_MAX || t->colors.count(color)) {
                    Weigh(t, color, got);
                    if (t->colors.insert_or_assign(color, got).second) t->learned++;
                }
            }
            break;
        }
        default:
            break;
    }
}

// The X server's own reply to an answered request, whole in s->msg, against the answer made.
void Check(XAnswerStream* s, XAnswerTable* t, const XAnswerStream::Pending& e) {
    t->checked++;
    // Same means equal size and equal meaning; a longer server reply, even one cut at kGatherMax +
    // 1 bytes, never matches.
    const std::vector<uint8_t> made = Meaning(e.opcode, e.made.data(), e.made.size(), s->little);
    const bool same = s->msg.size() == e.made.size() &&
                      Meaning(e.opcode, s->msg.data(), s->msg.size(), s->little) == made;
    if (same) return;
    // A wrong colour stops colour answers through `off`; a wrong name-kind answer stops all name
    // kinds through `namesOff`.
    t->wrong++;
    (e.opcode == X_ALLOC_COLOR ? t->off : t->namesOff) = true;
}

// Whether the reply to e is collected whole. An answered request's reply always is, since it is
// dropped and must be checked. An unanswered one's is only when short and when Learn could use it:
// any AllocColor, or name kinds while names are on and the table is held, the colour names needing
// a name.
bool Gathers(const XAnswerStream* s, const XAnswerTable* t, const XAnswerStream::Pending& e, uint32_t size) {
    if (e.answered) return true;
    if (size > kGatherMax) return false;
    if (e.opcode == X_ALLOC_COLOR) return true;
    return t->held && s->names &&
           (e.opcode == X_INTERN_ATOM || e.opcode == X_GET_ATOM_NAME || e.opcode == X_QUERY_EXTENSION ||
            ((e.opcode == X_LOOKUP_COLOR || e.opcode == X_ALLOC_NAMED_COLOR) && !e.name.empty()));
}

// A whole message head: what becomes of the message, and the head as the client gets it.
void TakeHead(XAnswerStream* s, XAnswerTable* t) {
    // The top bit only marks a SendEvent-sent message, so the type is taken without it.
    const uint8_t type = s->head[0] & 0x7f;
    const uint32_t size = XspecServerMessageSize(s->head, s->little);
    // XspecServerMessageSize gives the whole message; the 32-byte head is already read.
    s->bodyLeft = size - 32;
    s->dropping = false;
    s->gathering = false;
    if (type == X_KEYMAP_NOTIFY) return;  // the one message without a sequence number
    const uint32_t seq = Widen(s, XspecLoad16(s->head + 2, s->little));
    if (type == 1) {
        // A reply means every earlier request is done; its own is done only once taken off the
        // queue below.
        if (seq > 0) Done(s, seq - 1);
        if (!s->pending.empty() && s->pending.front().seq == seq) {
            XAnswerStream::Pending& e = s->pending.front();
            if (Gathers(s, t, e, size)) {
                // The server's own reply to an answered request is not passed on, since the client
                // already has the made one.
                s->dropping = e.answered;
                s->gathering = true;
                // The entry is moved out before Done pops it, so `current` keeps it while its body
                // is gathered.
                s->current = std::move(e);
                s->msg.assign(s->head, s->head + 32);
            }
            Done(s, seq);
        }
    } else if (type == 0) {
        // An error is the last message of its request.
        Done(s, seq);
    } else if (seq > 0) {
        // An event with this number may still come before that request's reply, so only earlier
        // requests are done.
        Done(s, seq - 1);
    }
    // Counts, by opcode from the 256-slot opOf ring, each forwarded reply to the newest request
    // read, once per sequence number.
    if (type == 1 && !s->dropping && seq == s->reqSeq && seq != s->waitCounted) {
        s->waitCounted = seq;
        s->waitsBy[s->opOf[seq & 0xff]]++;
    }
    // Once made replies have gone out up to lastAnswer, an older number in a forwarded message is
    // raised to it, so the numbers the client sees never go back.
    if (!s->dropping && seq < s->lastAnswer) XspecStore16(s->head + 2, static_cast<uint16_t>(s->lastAnswer), s->little);
}

// The end of a message that was gathered.
void EndGathered(XAnswerStream* s, XAnswerTable* t) {
    if (!s->gathering) return;
    s->gathering = false;
    // An answered entry's reply is checked against what was made; any other's is learnt from.
    if (s->current.answered)
        Check(s, t, s->current);
    else
        Learn(s, t, s->current);
    s->msg.clear();
    s->current = {};
}

}  // namespace

uint64_t XAnswerServerKey(const uint8_t* reply, size_t n) {
    // Too short to hold a set-up head gives 0; any other reply gives an odd key, so 0 never names
    // a server.
    if (n < 40) return 0;
    std::vector<uint8_t> v(reply, reply + n);
    // Bytes 12..19 are the resource-id base and mask, which differ between connections to the same
    // server.
    std::memset(&v[12], 0, 8);
    // Each root window's current event masks change as clients select on it (a window manager
    // does at once): they are not the X server's, and are cleared too.
    const bool little = v[2] == 11 && v[3] == 0;
    // Skips the head, the vendor string padded to 4 and 8 bytes per pixmap format, to reach the
    // first screen.
    size_t at = 40 + ((XspecLoad16(&v[24], little) + 3u) & ~size_t{3}) + 8u * v[29];
    // The loops stop where the bytes end, so a short reply is hashed as far as it can be walked.
    for (int screen = 0; screen < v[28] && at + 40 <= n; screen++) {
        // Screen bytes 16..19 hold the current input masks; byte 39 holds the count of depths,
        // each 8 bytes plus 24 per visual.
        std::memset(&v[at + 16], 0, 4);
        const int depths = v[at + 39];
        at += 40;
        for (int d = 0; d < depths && at + 8 <= n; d++) at += 8 + 24u * XspecLoad16(&v[at + 2], little);
    }
    return Fnv(v.data(), v.size()) | 1;
}

namespace {

// The first screen's default colormap and the entry of its root visual in a set-up reply, or null.
const uint8_t* RootVisual(const uint8_t* p, size_t n, uint32_t* colormap) {
    if (n < 40 || p[0] != 1) return nullptr;
    const bool little = p[2] == 11 && p[3] == 0;
    const size_t vendor = XspecLoad16(p + 24, little);
    const size_t formats = p[29];
    size_t at = 40 + ((vendor + 3) & ~size_t{3}) + 8 * formats;
    // No screens, or a screen cut short, gives null.
    if (p[28] == 0 || at + 40 > n) return nullptr;
    const uint8_t* scr = p + at;
    *colormap = XspecLoad32(scr + 4, little);
    const uint32_t rootVisual = XspecLoad32(scr + 32, little);
    const int depths = scr[39];
    at += 40;
    for (int d = 0; d < depths; d++) {
        if (at + 8 > n) return nullptr;
        const size_t visuals = XspecLoad16(p + at + 2, little);
        at += 8;
        for (size_t v = 0; v < visuals; v++, at += 24) {
            if (at + 24 > n) return nullptr;
            // A visual's id is at 0; its class at 4, bits per RGB value at 5 and the three masks
            // from 8 are read by the callers.
            if (XspecLoad32(p + at, little) == rootVisual) return p + at;
        }
    }
    return nullptr;
}

}  // namespace

// The default colormap when the root visual is TrueColor, else 0; a 0 in s->colormap keeps Asks
// from taking any colour request.
uint32_t XAnswerTrueColormap(const uint8_t* p, size_t n) {
    uint32_t colormap = 0;
    const uint8_t* v = RootVisual(p, n, &colormap);
    return v && v[4] == X_TRUE_COLOR ? colormap : 0;
}

// On success `masks` gets the red, green and blue masks and `bitsPerRgb` the visual's bits per
// primary; on failure neither is written.
bool XAnswerTrueVisual(const uint8_t* p, size_t n, uint32_t masks[3], uint8_t* bitsPerRgb) {
    uint32_t colormap = 0;
    const uint8_t* v = RootVisual(p, n, &colormap);
    if (!v || v[4] != X_TRUE_COLOR) return false;
    const bool little = p[2] == 11 && p[3] == 0;
    for (int i = 0; i < 3; i++) masks[i] = XspecLoad32(v + 8 + 4 * i, little);
    *bitsPerRgb = v[5];
    return true;
}

// A new visual voids the old proof: the counters restart and every known colour is weighed again,
// so formulaAgree counts agreement with this formula only.
void XAnswerSetVisual(XAnswerTable* t, const uint32_t masks[3], uint8_t bitsPerRgb) {
    for (int i = 0; i < 3; i++) t->masks[i] = masks[i];
    t->bitsPerRgb = bitsPerRgb;
    t->formulaAgree = 0;
    t->formulaOff = false;
    for (const auto& [color, got] : t->colors) Weigh(t, color, got);
}

// Predicts AllocColor on a TrueColor visual from its masks and bits per RGB; false when they
// describe no usable visual.
bool XAnswerCompute(const XAnswerTable& t, uint64_t color, XAnswerColor* out) {
    const int bpr = t.bitsPerRgb;
    if (bpr < 1 || bpr > 16) return false;
    // lim is the top value of bpr bits: 255 for 8.
    const uint64_t lim = (1u << bpr) - 1;
    uint32_t pixel = 0;
    for (int c = 0; c < 3; c++) {
        const uint32_t mask = t.masks[c];
        if (mask == 0) return false;
        const int shift = std::countr_zero(mask);
        const uint64_t levels = mask >> shift;  // the highest level
        // levels + 1 must be a power of two: mask 0xff0000 gives shift 16 and levels 255, while
        // 0x50 fails.
        if ((levels & (levels + 1)) != 0) return false;  // the mask's bits must be contiguous
        // The 16-bit value of level i.
        auto value = [&](uint64_t i) { return static_cast<uint32_t>((((i * 65535) / levels) >> (16 - bpr)) * 65535 / lim); };
        // The colour is first cut to the visual's bits per primary and spread over 16 bits again,
        // then the nearest level is taken, the lower of two as near (look around the level the
        // value points at).
        const uint64_t asked = (color >> (32 - 16 * c)) & 0xffff;
        // For bpr 8 and asked 0x8000: want = 0x80 * 65535 / 255 = 32896, and guess = 32896 * 255 /
        // 65535 = 128.
        const int64_t want = static_cast<int64_t>(((asked >> (16 - bpr)) * 65535) / lim);
        const uint64_t guess = static_cast<uint64_t>(want) * levels / 65535;
        uint64_t best = 0;
        int64_t bestDist = -1;
        // Only levels within 2 of the guess are tried; the strict < keeps the lower level on a
        // tie. In the example value(128) = 32896 exactly, so red gets pixel bits 128 << 16 and
        // value 0x8080.
        for (uint64_t i = guess > 2 ? guess - 2 : 0; i <= std::min(levels, guess + 2); i++) {
            const int64_t d = std::llabs(want - static_cast<int64_t>(value(i)));
            if (bestDist < 0 || d < bestDist) bestDist = d, best = i;
        }
        pixel |= static_cast<uint32_t>(best) << shift;
        out->rgb[c] = static_cast<uint16_t>(value(best));
    }
    out->pixel = pixel;
    return true;
}

// Head then entries, all big-endian at the sizes kHead and kEntry set, in the map's iteration
// order, sealed by CacheSeal.
std::vector<uint8_t> XAnswerFileBytes(const XAnswerTable& t) {
    std::vector<uint8_t> out(kMagic, kMagic + 4);
    out.push_back(kVersion);
    PutBe(&out, t.server, 8);
    PutBe(&out, t.colors.size(), 4);
    for (const auto& [color, c] : t.colors) {
        PutBe(&out, color, 6);
        for (uint16_t v : c.rgb) PutBe(&out, v, 2);
        PutBe(&out, c.pixel, 4);
    }
    CacheSeal(&out);
    return out;
}

int XAnswerFileRead(XAnswerTable* t, uint64_t server, const uint8_t* p, size_t n, std::string* why) {
    // The table is emptied and tagged with this server even when the read fails, so a failure
    // leaves an empty table to learn into.
    t->colors.clear();
    t->server = server;
    if (n < kHead + 8 || std::memcmp(p, kMagic, 4) != 0 || p[4] != kVersion) {
        *why = "not a colour table";
        return -1;
    }
    // The count sits after magic, version and the 8-byte key.
    const uint64_t count = Be(p + 13, 4);
    size_t body;
    // The sealed body must hold exactly count entries, so a file cut short or padded is damaged.
    if (count > XANSWER_COLORS_MAX || !CacheUnseal(p, n, &body) || body != kHead + count * kEntry) {
        *why = "damaged";
        return -1;
    }
    // A key from another server rejects the whole file, since its pixels would not hold here.
    if (Be(p + 5, 8) != server) {
        *why = "another X server's";
        return -1;
    }
    for (const uint8_t* e = p + kHead; e < p + body; e += kEntry) {
        const XAnswerColor c{{static_cast<uint16_t>(Be(e + 6, 2)), static_cast<uint16_t>(Be(e + 8, 2)),
                              static_cast<uint16_t>(Be(e + 10, 2))},
                             static_cast<uint32_t>(Be(e + 12, 4))};
        t->colors[Be(e, 6)] = c;
    }
    return 0;
}

// Same result and table state as XAnswerFileRead, with the path put before the reason.
int XAnswerLoad(XAnswerTable* t, uint64_t server, const std::string& path, std::string* why) {
    t->colors.clear();
    t->server = server;
    // A file that does not exist yet fails with its own reason rather than as damaged.
    if (access(path.c_str(), F_OK) != 0) {  // the first session with this X server
        *why = path + ": none";
        return -1;
    }
    std::vector<uint8_t> bytes;
    // kMaxFile bounds how much CacheFileRead will take.
    if (CacheFileRead(path, kMaxFile, &bytes, why) == -1) return -1;
    std::string what;
    if (XAnswerFileRead(t, server, bytes.data(), bytes.size(), &what) == -1) {
        *why = path + ": " + what;
        return -1;
    }
    return 0;
}

int XAnswerSave(const XAnswerTable& t, const std::string& dir, const std::string& path, std::string* why) {
    const std::vector<uint8_t> bytes = XAnswerFileBytes(t);
    // The bytes go through CacheFileReplace with the directory given.
    return CacheFileReplace(dir, path, bytes.data(), bytes.size(), why);
}

uint64_t XAnswerFold(uint64_t h, uint8_t op, const uint8_t* reply, size_t n, bool little) {
    // What the reply says rather than its bytes; an error folds in a byte no reply does.
    if (!reply) return FnvByte(h, 0);
    h = FnvByte(h, 1);
    for (uint8_t b : Meaning(op, reply, n, little)) h = FnvByte(h, b);
    return h;
}

// Takes the `count` oldest answers made while quiet and folds them in order from
// XANSWER_FOLD_START; if that hash differs from the one reported, every answer kind stops.
void XAnswerKept(XAnswerStream* s, XAnswerTable* t, uint32_t count, uint64_t hash) {
    uint64_t h = XANSWER_FOLD_START;
    // Too few answers kept (count 3 with 2 unchecked) removes none of them and counts as wrong.
    bool ok = count <= s->unchecked.size();
    for (uint32_t i = 0; ok && i < count; i++) {
        const auto& [op, made] = s->unchecked.front();
        h = XAnswerFold(h, op, made.data(), made.size(), s->little);
        s->unchecked.pop_front();
    }
    // The count is added even when the check fails, so `checked` includes the failed ones.
    t->checked += count;
    if (!ok || h != hash) {
        // The account cannot tell which kind was wrong: every kind stops.
        t->wrong++;
        t->off = t->namesOff = true;
        s->unchecked.clear();
    }
}

// A kept record: the kind byte, a client number under 64, a 4-byte count and an 8-byte hash,
// big-endian; -1 for anything else.
int XAnswerKeptRead(const uint8_t* p, size_t n, uint8_t* client, uint32_t* count, uint64_t* hash) {
    if (n != XANSWER_KEPT_LEN || p[0] != XANSWER_KEPT || p[1] >= 64) return -1;
    *client = p[1];
    *count = static_cast<uint32_t>(Be(p + 2, 4));
    *hash = Be(p + 6, 8);
    return 0;
}

// Writes the record XAnswerKeptRead reads; out must hold XANSWER_KEPT_LEN bytes.
void XAnswerKeptWrite(uint8_t client, uint32_t count, uint64_t hash, uint8_t* out) {
    std::vector<uint8_t> v = {XANSWER_KEPT, client};
    PutBe(&v, count, 4);
    PutBe(&v, hash, 8);
    std::memcpy(out, v.data(), XANSWER_KEPT_LEN);
}


namespace {

// The name of an InternAtom, QueryExtension, LookupColor or AllocNamedColor request that is whole (n
// bytes) and well formed: its length at 4 and the name from 8, or for the colours at 8 and from 12.
bool NameOf(const uint8_t* req, size_t n, bool little, std::string* name) {
    // The colour requests carry a colormap at 4, so their name length is at 8 and the name from
    // 12.
    const size_t head = req[0] == X_LOOKUP_COLOR || req[0] == X_ALLOC_NAMED_COLOR ? 12 : 8;
    // The length field in words must account for exactly the n bytes given.
    if (n < head || XspecLoad16(req + 2, little) * size_t{4} != n) return false;
    const size_t len = XspecLoad16(req + head - 4, little);
    // The name padded to 4 must end the request: InternAtom of a 7-byte name is 8 + 7 = 15 bytes,
    // rounded to 16, with length 4.
    if (len > XANSWER_NAME_MAX || ((head + len + 3) & ~size_t{3}) != n) return false;
    name->assign(reinterpret_cast<const char*>(req + head), len);
    return true;
}

// What the request asks, in e, when it is one answers are made for (n bytes of it at req, whole
// when it is one of those): its kind, or XANSWER_KINDS.
XAnswerKind Asks(const XAnswerStream* s, const uint8_t* req, size_t n, XAnswerStream::Pending* e) {
    const bool little = s->little;
    switch (req[0]) {
        case X_ALLOC_COLOR:
            // Only a 16-byte AllocColor on the default TrueColor colormap; colours of any other
            // colormap are not predicted.
            if (n < 16 || XspecLoad16(req + 2, little) != 4 || !s->colormap || XspecLoad32(req + 4, little) != s->colormap)
                break;
            e->color = ColorKey(req, little);
            return XANSWER_COLOR;
        case X_INTERN_ATOM:
            if (s->names && NameOf(req, n, little, &e->name)) return XANSWER_ATOM;
            break;
        case X_QUERY_EXTENSION:
            if (s->names && NameOf(req, n, little, &e->name)) return XANSWER_EXTENSION;
            break;
        case X_GET_ATOM_NAME:
            // GetAtomName has a fixed 8 bytes; its atom is kept in e->color, which no colour uses
            // for this kind.
            if (!s->names || n != 8 || XspecLoad16(req + 2, little) != 2) break;
            e->color = XspecLoad32(req + 4, little);
            return XANSWER_ATOM_NAME;
        case X_LOOKUP_COLOR:
        case X_ALLOC_NAMED_COLOR:
            if (!s->names || !s->colormap || n < 12 || XspecLoad32(req + 4, little) != s->colormap ||
                !NameOf(req, n, little, &e->name))
                break;
            return req[0] == X_LOOKUP_COLOR ? XANSWER_LOOKUP_COLOR : XANSWER_NAMED_COLOR;
        default:
            break;
    }
    return XANSWER_KINDS;
}

// The answer to e, of the given kind, when this table knows it.
bool Answer(const XAnswerStream* s, XAnswerTable* t, XAnswerKind kind, XAnswerStream::Pending* e) {
    const bool little = s->little;
    switch (kind) {
        case XANSWER_COLOR: {
            // A wrong colour answer has stopped this kind.
            if (t->off) return false;
            XAnswerColor c;
            const auto it = t->colors.find(e->color);
            if (it != t->colors.end()) {
                c = it->second;
            } else if (t->formulaAgree >= XANSWER_PROOF && !t->formulaOff && t->colors.size() < XANSWER_COLORS_MAX &&
                       XAnswerCompute(*t, e->color, &c)) {
                // Known from here on, as learnt ones are; checked against the X server's reply as they are.
                t->colors.emplace(e->color, c);
                t->computed++;
            } else {
                return false;
            }
            e->made = MakeReply(e->seq, c, little);
            return true;
        }
        case XANSWER_ATOM: {
            if (t->namesOff) return false;
            uint32_t atom = PredefinedAtom(e->name);
            // Non-predefined atoms are answered only while the table is held.
            if (atom == 0 && t->held) {
                const auto it = t->atoms.find(e->name);
                if (it != t->atoms.end()) atom = it->second;
            }
            if (atom == 0) return false;
            e->made = AtomReply(e->seq, atom, little);
            return true;
        }
        case XANSWER_ATOM_NAME: {
            if (t->namesOff) return false;
            // Predefined atoms need no table, only names not stopped.
            if (const char* name = XAnswerPredefinedAtom(static_cast<uint32_t>(e->color))) {
                e->made = NameReply(e->seq, name, little);
                return true;
            }
            const auto it = t->held ? t->atomNames.find(static_cast<uint32_t>(e->color)) : t->atomNames.end();
            if (it == t->atomNames.end()) return false;
            e->made = NameReply(e->seq, it->second, little);
            return true;
        }
        case XANSWER_EXTENSION: {
            // Extensions, like colour names, come only from a held table.
            const auto it = t->namesOff || !t->held ? t->extensions.end() : t->extensions.find(e->name);
            if (it == t->extensions.end()) return false;
            e->made = ExtensionReply(e->seq, it->second, little);
            return true;
        }
        case XANSWER_LOOKUP_COLOR:
        case XANSWER_NAMED_COLOR: {
            const auto it = t->namesOff || !t->held ? t->namedColors.end() : t->namedColors.find(e->name);
            if (it == t->namedColors.end()) return false;
            if (kind == XANSWER_LOOKUP_COLOR) {
                e->made = LookupReply(e->seq, it->second, little);
                return true;
            }
            // The exact colour allocated, as AllocColor would: known, or computed once proven.
            const XAnswerNamed& named = it->second;
            const uint64_t color = uint64_t{named.exact[0]} << 32 | uint64_t{named.exact[1]} << 16 | named.exact[2];
            XAnswerColor c;
            const auto known = t->colors.find(color);
            // Tested after the lookup but before any use, so a stopped colour table stops
            // AllocNamedColor too.
            if (t->off) return false;
            if (known != t->colors.end())
                c = known->second;
            else if (!(t->formulaAgree >= XANSWER_PROOF && !t->formulaOff && XAnswerCompute(*t, color, &c)))
                return false;
            // The visual's colour in the reply is the colour allocated, as Learn reads it back.
            const XAnswerNamed reply{{named.exact[0], named.exact[1], named.exact[2]}, {c.rgb[0], c.rgb[1], c.rgb[2]}};
            e->made = NamedReply(e->seq, c.pixel, reply, little);
            return true;
        }
        default:
            return false;
    }
}

// What XAnswerRequest does but for the mark: true when the request was answered.
bool TakeRequest(XAnswerStream* s, XAnswerTable* t, const uint8_t* req, size_t n) {
    // Every request moves the count as the server's does, whether answered or not; opOf keeps its
    // opcode in a ring of 256.
    s->reqSeq++;
    const uint8_t op = req[0];
    s->opOf[s->reqSeq & 0xff] = op;
    // Once lost, or for a request with several replies or an extension's, nothing is answered and
    // later answers wait behind it.
    if (s->lost || !SingleReply(op)) {
        s->lastPassed = s->reqSeq;
        return false;
    }
    if (s->pending.size() >= XANSWER_PENDING_MAX || s->unchecked.size() >= XANSWER_PENDING_MAX) {
        // A client that leaves this many replies unread is not one that waits for each: following
        // it further would cost memory for nothing.
        s->lost = true;
        s->lastPassed = s->reqSeq;
        return false;
    }
    // Fields in order: sequence, opcode, answered, colour or atom, name, made reply.
    XAnswerStream::Pending e{s->reqSeq, op, false, 0, {}, {}};
    const XAnswerKind kind = Asks(s, req, n, &e);
    // An answer is made only once every request passed on has been completed. A made reply then
    // cannot overtake a reply or error the client is owed first.
    if (kind != XANSWER_KINDS && s->lastPassed <= s->done && Answer(s, t, kind, &e)) {
        e.answered = true;
        s->ready.push_back(e.made);
        t->answered++;
        t->answeredOf[kind]++;
    }
    // An unanswered request becomes the one later answers must wait behind.
    if (!e.answered) s->lastPassed = s->reqSeq;
    s->pending.push_back(std::move(e));
    return s->pending.back().answered;
}

}  // namespace

// Where a request's mark goes: bytes the protocol leaves unused, namely AllocColor's 14-15,
// InternAtom's and QueryExtension's 6-7, GetAtomName's byte 1 and the colour names' 10-11.
bool XAnswerMarkSpan(uint8_t op, size_t size, bool names, size_t* at, size_t* len) {
    if (size > XANSWER_MARKABLE_MAX) return false;
    switch (op) {
        case X_ALLOC_COLOR:
            if (size != 16) return false;
            *at = 14, *len = 2;
            return true;
        case X_INTERN_ATOM:
        case X_QUERY_EXTENSION:
            if (!names || size < 8) return false;
            *at = 6, *len = 2;
            return true;
        case X_GET_ATOM_NAME:
            if (!names || size != 8) return false;
            *at = 1, *len = 1;
            return true;
        case X_LOOKUP_COLOR:
        case X_ALLOC_NAMED_COLOR:
            if (!names || size < 12) return false;
            *at = 10, *len = 2;
            return true;
        default:
            return false;
    }
}

bool XAnswerRequest(XAnswerStream* s, XAnswerTable* t, uint8_t* req, size_t n) {
    const bool answered = TakeRequest(s, t, req, n);
    // Every request of a kind that may be answered is marked when the stream is quiet, so that
    // what the client left in those bytes is never taken for a check.
    size_t at, len;
    // Marks only a request whose declared size matches the n bytes given, so the span lies inside
    // it.
    if (s->quiet && XAnswerMarkSpan(req[0], n, s->names, &at, &len) && XspecRequestSize(req, s->little) == n) {
        // A 2-byte span gets XANSWER_MARK or 0; GetAtomName's single byte gets 1 or 0.
        if (len == 2)
            XspecStore16(req + at, answered ? XANSWER_MARK : 0, s->little);
        else
            req[at] = answered ? 1 : 0;
    }
    // While quiet, each made reply is kept in order for XAnswerKept to check against the hash
    // reported later.
    if (answered && s->quiet) s->unchecked.emplace_back(req[0], s->pending.back().made);
    return answered;
}

namespace {

// The table holds as many names of all kinds as it may learn.
bool NamesFull(const XAnswerTable* t) {
    return t->atoms.size() + t->extensions.size() + t->namedColors.size() >= XANSWER_NAMES_MAX;
}

}  // namespace

void XAnswerLearnAtom(XAnswerTable* t, const std::string& name, uint32_t atom) {
    // Atom 0 (None) and over-long names are not learnt, nor anything while the table is not held.
    if (!t->held || atom == 0 || name.size() > XANSWER_NAME_MAX) return;
    // When full, only names already known are updated.
    if (NamesFull(t) && !t->atoms.count(name)) return;
    t->atoms[name] = atom;
    // The reverse map lets GetAtomName be answered.
    t->atomNames[atom] = name;
}

void XAnswerLearnExtension(XAnswerTable* t, const std::string& name, uint32_t value) {
    if (!t->held || name.size() > XANSWER_NAME_MAX) return;
    if (NamesFull(t) && !t->extensions.count(name)) return;
    t->extensions[name] = value;
}

void XAnswerLearnNamed(XAnswerTable* t, const std::string& name, const XAnswerNamed& color) {
    if (!t->held || name.size() > XANSWER_NAME_MAX) return;
    if (NamesFull(t) && !t->namedColors.count(name)) return;
    t->namedColors[name] = color;
}

namespace {

// The entries (name, value) of an XANSWER_NAMES record of n bytes at p; false when it is not one.
bool NamesEntries(const uint8_t* p, size_t n, std::vector<std::pair<std::string, const uint8_t*>>* entries) {
    // A record is the NAMES byte, a kind byte, then entries of a value, a length byte and the
    // name.
    if (n < 2 || p[0] != XANSWER_NAMES ||
        (p[1] != XANSWER_ATOM && p[1] != XANSWER_EXTENSION && p[1] != XANSWER_LOOKUP_COLOR))
        return false;
    // Colour entries hold exact and visual colours, 2 bytes each; atoms and extensions a 4-byte
    // value.
    const size_t v = p[1] == XANSWER_LOOKUP_COLOR ? 12 : 4;  // bytes of an entry's value
    for (size_t at = 2; at < n;) {
        // An entry whose value, length byte or name runs past n makes the whole record invalid.
        if (at + v + 1 > n || at + v + 1 + p[at + v] > n) return false;
        if (entries) entries->emplace_back(std::string(reinterpret_cast<const char*>(p + at + v + 1), p[at + v]), p + at);
        at += v + 1 + p[at + v];
    }
    return true;
}

constexpr char kBatchMagic[4] = {'L', 'Q', 'N', 'B'};
// Batch head: magic (4), version (1), record count (4).
constexpr size_t kBatchHead = 4 + 1 + 4;

}  // namespace

// 0 only for an empty batch; any other batch gives a nonzero digest.
uint64_t XAnswerBatchDigest(const XAnswerBatch& b) {
    if (b.empty()) return 0;
    uint64_t h = FNV_START;
    for (const std::vector<uint8_t>& r : b) {
        // Each record's 2-byte length is hashed before its bytes, so moving a boundary between
        // records changes the digest.
        h = FnvByte(FnvByte(h, static_cast<uint8_t>(r.size() >> 8)), static_cast<uint8_t>(r.size()));
        h = FnvFold(h, r.data(), r.size());
    }
    return h ? h : 1;
}

XAnswerBatch XAnswerBatchOf(const std::vector<std::pair<std::string, uint32_t>>& atoms,
                            const std::vector<std::pair<std::string, uint32_t>>& extensions,
                            const std::vector<std::pair<std::string, XAnswerNamed>>& colors) {
    XAnswerBatch b;
    // Records are built at most 240 bytes long.
    uint8_t m[240];
    for (const auto* list : {&atoms, &extensions})
        for (size_t from = 0; from < list->size();) {
            const size_t n = XAnswerNamesWrite(list == &atoms ? XANSWER_ATOM : XANSWER_EXTENSION, *list, &from, m, sizeof m);
            // A write of only the 2 head bytes took no entry, and the list stops there.
            if (n <= 2) break;  // a name that fits no record (none is that long)
            b.emplace_back(m, m + n);
        }
    for (size_t from = 0; from < colors.size();) {
        const size_t n = XAnswerColorNamesWrite(colors, &from, m, sizeof m);
        if (n <= 2) break;
        b.emplace_back(m, m + n);
    }
    return b;
}

// Predefined atoms are left out, since every side knows them.
XAnswerBatch XAnswerBatchOfTable(const XAnswerTable& t) {
    std::vector<std::pair<std::string, uint32_t>> atoms, extensions;
    std::vector<std::pair<std::string, XAnswerNamed>> colors;
    for (const auto& [name, atom] : t.atoms)
        if (PredefinedAtom(name) == 0) atoms.emplace_back(name, atom);
    extensions.assign(t.extensions.begin(), t.extensions.end());
    colors.assign(t.namedColors.begin(), t.namedColors.end());
    // Sorted so that the same table yields the same batch and digest whatever order its maps
    // iterate in.
    std::sort(atoms.begin(), atoms.end());
    std::sort(extensions.begin(), extensions.end());
    std::sort(colors.begin(), colors.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    return XAnswerBatchOf(atoms, extensions, colors);
}

// Head, then each record with a 2-byte big-endian length, sealed by CacheSeal.
std::vector<uint8_t> XAnswerBatchBytes(const XAnswerBatch& b) {
    std::vector<uint8_t> out(kBatchMagic, kBatchMagic + 4);
    out.push_back(1);
    PutBe(&out, b.size(), 4);
    for (const std::vector<uint8_t>& r : b) {
        PutBe(&out, r.size(), 2);
        out.insert(out.end(), r.begin(), r.end());
    }
    CacheSeal(&out);
    return out;
}

int XAnswerBatchRead(XAnswerBatch* b, const uint8_t* p, size_t n, std::string* why) {
    // The batch is emptied first and is filled only on full success.
    b->clear();
    size_t body;
    if (n < kBatchHead + 8 || std::memcmp(p, kBatchMagic, 4) != 0 || p[4] != 1) {
        *why = "not a batch of names";
        return -1;
    }
    const uint64_t count = Be(p + 5, 4);
    if (!CacheUnseal(p, n, &body) || count > XANSWER_BATCH_MAX) {
        *why = "damaged";
        return -1;
    }
    XAnswerBatch got;
    size_t at = kBatchHead;
    for (uint64_t i = 0; i < count; i++) {
        // Each record's length must fit in what is left of the body and the record must parse as
        // names, before any copy.
        if (body - at < 2 || body - at - 2 < Be(p + at, 2) || !NamesEntries(p + at + 2, Be(p + at, 2), nullptr)) {
            *why = "damaged";
            return -1;
        }
        got.emplace_back(p + at + 2, p + at + 2 + Be(p + at, 2));
        at += 2 + got.back().size();
    }
    // Bytes left over after the counted records make the batch damaged.
    if (at != body) {
        *why = "damaged";
        return -1;
    }
    *b = std::move(got);
    return 0;
}

// Applies one record: a 2-byte HOLD record sets `held`, and any other must be a names record whose
// entries are learnt; -1 for neither.
int XAnswerRecord(XAnswerTable* t, const uint8_t* p, size_t n) {
    if (n == 2 && p[0] == XANSWER_HOLD && p[1] <= 1) {
        t->held = p[1] == 1;
        // Letting go of the table forgets every learnt name, leaving only the predefined atoms
        // answerable.
        if (!t->held) {
            t->atoms.clear();
            t->atomNames.clear();
            t->extensions.clear();
            t->namedColors.clear();
        }
        return 0;
    }
    std::vector<std::pair<std::string, const uint8_t*>> entries;
    if (!NamesEntries(p, n, &entries)) return -1;
    for (const auto& [name, value] : entries) {
        if (p[1] == XANSWER_LOOKUP_COLOR) {
            XAnswerNamed c;
            for (int i = 0; i < 3; i++) {
                c.exact[i] = static_cast<uint16_t>(Be(value + 2 * i, 2));
                c.visual[i] = static_cast<uint16_t>(Be(value + 6 + 2 * i, 2));
            }
            XAnswerLearnNamed(t, name, c);
        } else if (p[1] == XANSWER_ATOM) {
            XAnswerLearnAtom(t, name, static_cast<uint32_t>(Be(value, 4)));
        } else {
            XAnswerLearnExtension(t, name, static_cast<uint32_t>(Be(value, 4)));
        }
    }
    return 0;
}

// Fills out (room bytes) with as many entries from *from on as fit and leaves *from at the first
// one not written, so calls can continue a list; a return of 2 means no entry was written.
size_t XAnswerNamesWrite(uint8_t kind, const std::vector<std::pair<std::string, uint32_t>>& entries, size_t* from,
                         uint8_t* out, size_t room) {
    size_t n = 0;
    out[n++] = XANSWER_NAMES;
    out[n++] = kind;
    for (; *from < entries.size(); ++*from) {
        const auto& [name, value] = entries[*from];
        // Never learnt, or too long for any record of this room: not sent.
        if (name.size() > XANSWER_NAME_MAX || 2 + 5 + name.size() > room) continue;
        // A name that fits an empty record but not this one ends the record; the next call starts
        // with it.
        if (n + 5 + name.size() > room) break;
        // A 4-byte big-endian value, then the length byte and the name, as NamesEntries reads
        // them.
        for (int i = 0; i < 4; i++) out[n++] = static_cast<uint8_t>(value >> (24 - 8 * i));
        out[n++] = static_cast<uint8_t>(name.size());
        std::memcpy(out + n, name.data(), name.size());
        n += name.size();
    }
    return n;
}

// Notes an atom name a client asked for. `create` is kept once any request asked to create it, and
// new names are taken only under XANSWER_ASKED_MAX across all kinds.
void XAnswerAskAtom(XAnswerAsked* a, const std::string& name, bool create) {
    if (name.size() > XANSWER_NAME_MAX || PredefinedAtom(name) != 0) return;
    const auto it = a->atoms.find(name);
    if (it != a->atoms.end())
        it->second = it->second || create;
    else if (a->atoms.size() + a->extensions.size() + a->colors.size() < XANSWER_ASKED_MAX)
        a->atoms.emplace(name, create);
}

void XAnswerAsk(XAnswerAsked* a, const uint8_t* req, size_t n, bool little) {
    std::string name;
    const uint8_t op = req[0];
    if ((op != X_INTERN_ATOM && op != X_QUERY_EXTENSION && op != X_LOOKUP_COLOR && op != X_ALLOC_NAMED_COLOR) ||
        !NameOf(req, n, little, &name))
        return;
    if (op == X_INTERN_ATOM) {
        // Byte 1 of InternAtom is only-if-exists; 0 means the atom is created.
        XAnswerAskAtom(a, name, req[1] == 0);
        return;
    }
    if (a->atoms.size() + a->extensions.size() + a->colors.size() >= XANSWER_ASKED_MAX) return;
    (op == X_QUERY_EXTENSION ? a->extensions : a->colors).insert(name);
}

namespace {

constexpr char kAskedMagic[4] = {'L', 'Q', 'A', 'N'};
constexpr size_t kAskedHead = 4 + 1 + 4;

}  // namespace

// A count of all names, then each as a kind byte and a length byte before the name: 0 or 1 for an
// atom with its create flag, 2 for an extension, 3 for a colour, 4 for a table entry.
std::vector<uint8_t> XAnswerAskedBytes(const XAnswerAsked& a) {
    std::vector<uint8_t> out(kAskedMagic, kAskedMagic + 4);
    out.push_back(1);
    PutBe(&out, a.atoms.size() + a.extensions.size() + a.colors.size() + a.table.size(), 4);
    auto entry = [&out](uint8_t kind, const std::string& name) {
        out.push_back(kind);
        out.push_back(static_cast<uint8_t>(name.size()));
        out.insert(out.end(), name.begin(), name.end());
    };
    for (const auto& [name, create] : a.atoms) entry(create ? 1 : 0, name);
    for (const std::string& name : a.extensions) entry(2, name);
    for (const std::string& name : a.colors) entry(3, name);
    for (const std::string& name : a.table) entry(4, name);
    CacheSeal(&out);
    return out;
}

int XAnswerAskedRead(XAnswerAsked* a, const uint8_t* p, size_t n, std::string* why) {
    *a = {};
    size_t body;
    if (n < kAskedHead + 8 || std::memcmp(p, kAskedMagic, 4) != 0 || p[4] != 1) {
        *why = "not a list of names";
        return -1;
    }
    const uint64_t count = Be(p + 5, 4);
    if (!CacheUnseal(p, n, &body) || count > XANSWER_ASKED_MAX + XANSWER_TABLE_MAX) {
        *why = "damaged";
        return -1;
    }
    XAnswerAsked got;
    size_t at = kAskedHead;
    for (uint64_t i = 0; i < count; i++) {
        // Each entry's kind, length and bytes are checked before the name is read.
        if (at + 2 > body || at + 2 + p[at + 1] > body || p[at] > 4 || p[at + 1] > XANSWER_NAME_MAX) {
            *why = "damaged";
            return -1;
        }
        std::string name(reinterpret_cast<const char*>(p + at + 2), p[at + 1]);
        if (p[at] == 4)
            got.table.push_back(std::move(name));
        else if (p[at] == 3)
            got.colors.insert(std::move(name));
        else if (p[at] == 2)
            got.extensions.insert(std::move(name));
        else
            got.atoms[std::move(name)] = p[at] == 1;
        at += 2 + p[at + 1];
    }
    // The body must end exactly at the last entry, and each part stays within its limit.
    if (at != body || got.table.size() > XANSWER_TABLE_MAX ||
        got.atoms.size() + got.extensions.size() + got.colors.size() > XANSWER_ASKED_MAX) {
        *why = "damaged";
        return -1;
    }
    *a = std::move(got);
    return 0;
}

// Like XAnswerNamesWrite, but each value is the 12 colour bytes, exact then visual, big-endian.
size_t XAnswerColorNamesWrite(const std::vector<std::pair<std::string, XAnswerNamed>>& entries, size_t* from,
                              uint8_t* out, size_t room) {
    size_t n = 0;
    out[n++] = XANSWER_NAMES;
    out[n++] = XANSWER_LOOKUP_COLOR;
    for (; *from < entries.size(); ++*from) {
        const auto& [name, c] = entries[*from];
        if (name.size() > XANSWER_NAME_MAX || 2 + 13 + name.size() > room) continue;
        if (n + 13 + name.size() > room) break;
        for (const uint16_t* v : {c.exact, c.visual})
            for (int i = 0; i < 3; i++) {
                out[n++] = static_cast<uint8_t>(v[i] >> 8);
                out[n++] = static_cast<uint8_t>(v[i]);
            }
        out[n++] = static_cast<uint8_t>(name.size());
        std::memcpy(out + n, name.data(), name.size());
        n += name.size();
    }
    return n;
}

// The name of a predefined atom, or null for 0 or any atom past the table.
const char* XAnswerPredefinedAtom(uint32_t atom) {
    return atom >= 1 && atom <= kPredefinedCount ? kPredefined[atom - 1] : nullptr;
}

bool XAnswerFlush(XAnswerStream* s, XAnswerSink sink, void* ctx) {
    // Answers go out only between server messages, so a made reply is never spliced into one being
    // forwarded.
    while (s->bodyLeft == 0 && !s->ready.empty()) {
        const std::vector<uint8_t>& r = s->ready.front();
        // A refused write leaves that answer at the front, to go out on the next flush.
        if (!sink(ctx, r.data(), r.size())) return false;
        // Later forwarded messages are numbered no lower than this answer, as TakeHead rewrites
        // them.
        s->lastAnswer = Widen(s, XspecLoad16(&r[2], s->little));
        s->ready.pop_front();
    }
    return true;
}

bool XAnswerServer(XAnswerStream* s, XAnswerTable* t, const uint8_t* p, size_t n, XAnswerSink sink, void* ctx) {
    while (n > 0) {
        if (s->bodyLeft == 0) {
            // A head may arrive over several calls; headHave keeps how much of it is in `head`.
            const size_t k = std::min<size_t>(n, 32 - s->headHave);
            std::memcpy(s->head + s->headHave, p, k);
            s->headHave += static_cast<uint32_t>(k);
            p += k;
            n -= k;
            if (s->headHave < 32) break;
            s->headHave = 0;
            TakeHead(s, t);
            // The head is passed on after TakeHead, which may have renumbered it.
            if (!s->dropping && !sink(ctx, s->head, 32)) return false;
        } else {
            const size_t k = std::min<size_t>(n, s->bodyLeft);
            if (!s->dropping && !sink(ctx, p, k)) return false;
            // Gathering stops at kGatherMax + 1 bytes: enough to show a reply is too long for
            // Check and Learn, and no more.
            if (s->gathering && s->msg.size() <= kGatherMax)
                s->msg.insert(s->msg.end(), p, p + std::min(k, kGatherMax + 1 - s->msg.size()));
            s->bodyLeft -= static_cast<uint32_t>(k);
            p += k;
            n -= k;
        }
        // A whole message has passed: it is checked or learnt from before queued answers go out
        // behind it.
        if (s->bodyLeft == 0) {
            EndGathered(s, t);
            if (!XAnswerFlush(s, sink, ctx)) return false;
        }
    }
    return XAnswerFlush(s, sink, ctx);
}

// One line of counters; snprintf cuts it to the buffer's 399 characters.
std::string XAnswerStatsLine(const XAnswerTable& t) {
    char line[400];
    const auto n = [&t](XAnswerKind k) { return static_cast<unsigned long long>(t.answeredOf[k]); };
    std::snprintf(line, sizeof line,
                  "answers at the relay: %llu AllocColor answered, %llu InternAtom, %llu GetAtomName, %llu QueryExtension, "
                  "%llu LookupColor, %llu AllocNamedColor; "
                  "%llu checked, %llu wrong%s%s; %zu colours known (%llu learnt, %llu computed), %zu atoms, %zu extensions",
                  n(XANSWER_COLOR), n(XANSWER_ATOM), n(XANSWER_ATOM_NAME), n(XANSWER_EXTENSION), n(XANSWER_LOOKUP_COLOR),
                  n(XANSWER_NAMED_COLOR),
                  static_cast<unsigned long long>(t.checked), static_cast<unsigned long long>(t.wrong),
                  t.off ? " (colours stopped)" : "", t.namesOff ? " (atoms and extensions stopped)" : "", t.colors.size(),
                  static_cast<unsigned long long>(t.learned), static_cast<unsigned long long>(t.computed), t.atoms.size(),
                  t.extensions.size());
    return line;
}
