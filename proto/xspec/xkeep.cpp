#include "proto/xspec/xkeep.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "proto/xspec/xbytes.h"

namespace {

// What a request's reply is, for the rule: 0 not kept, kKeep kept, or kQuery + e for the
// QueryExtension of extension e, whose reply names its opcode.
constexpr uint8_t kKeep = 1;
constexpr uint8_t kQuery = 2;

constexpr uint8_t kInternAtom = 16, kGetAtomName = 17, kGetProperty = 20, kQueryFont = 47,
                  kListFonts = 49, kListFontsWithInfo = 50, kGetFontPath = 52, kQueryExtension = 98,
                  kListExtensions = 99, kGetKeyboardMapping = 101, kGetModifierMapping = 119;
constexpr uint32_t kResourceManager = 23;  // the predefined atom RESOURCE_MANAGER

struct Extension {
    const char* name;
    std::initializer_list<uint8_t> minors;  // the requests whose replies describe the server
};
// Keyboard: GetControls, GetMap, GetCompatMap, GetIndicatorMap, GetNames, GetGeometry, GetKbdByName,
// GetDeviceInfo. Rendering: QueryVersion, QueryPictFormats, QueryPictIndexValues, QueryFilters.
// Screen resources: QueryVersion, GetScreenInfo, GetScreenResources, GetOutputInfo, GetCrtcInfo,
// GetScreenResourcesCurrent. Input: GetExtensionVersion, ListInputDevices, XIQueryVersion,
// XIQueryDevice.
const Extension kExtensions[XKEEP_EXTENSIONS] = {
    {"XKEYBOARD", {6, 8, 10, 13, 17, 19, 23, 24}},
    {"RENDER", {0, 1, 2, 29}},
    {"RANDR", {0, 5, 8, 9, 20, 25}},
    {"XInputExtension", {1, 2, 47, 48}},
};
constexpr size_t kLongestName = 15;

bool IsRoot(const XKeepServer* s, uint32_t w) {
    return std::find(s->roots.begin(), s->roots.end(), w) != s->roots.end();
}

// The kind of reply the request at r (avail bytes of it) gets, 0 when it may not be kept.
uint8_t KindOf(const XKeepServer* s, const uint8_t* r, size_t avail, bool little) {
    switch (r[0]) {
        case kInternAtom: case kGetAtomName: case kQueryFont: case kListFonts: case kListFontsWithInfo:
        case kGetFontPath: case kListExtensions: case kGetKeyboardMapping: case kGetModifierMapping:
            return kKeep;
        case kGetProperty:
            if (avail < 12) return 0;
            return IsRoot(s, XspecLoad32(r + 4, little)) && XspecLoad32(r + 8, little) == kResourceManager ? kKeep : 0;
        case kQueryExtension: {
            const size_t n = avail >= 8 ? XspecLoad16(r + 4, little) : 0;
            for (int e = 0; e < XKEEP_EXTENSIONS; e++)
                if (n == std::strlen(kExtensions[e].name) && avail >= 8 + n &&
                    std::memcmp(r + 8, kExtensions[e].name, n) == 0)
                    return static_cast<uint8_t>(kQuery + e);
            return kKeep;
        }
        default:
            if (r[0] < 128) return 0;
            for (int e = 0; e < XKEEP_EXTENSIONS; e++)
                if (s->majors[e] == r[0]) {
                    for (uint8_t m : kExtensions[e].minors)
                        if (m == r[1]) return kKeep;
                    return 0;
                }
            return 0;
    }
}

}  // namespace

const char* XKeepExtensionName(int e) { return e >= 0 && e < XKEEP_EXTENSIONS ? kExtensions[e].name : ""; }

size_t XKeepNeed(const uint8_t* req, size_t size) {
    size_t need = 4;
    switch (req[0]) {
        case kGetProperty: need = 12; break;
        case X_FREE_PIXMAP: need = 8; break;
        case X_CREATE_PIXMAP: need = 16; break;
        case X_PUT_IMAGE: need = 24; break;
        case kQueryExtension: need = 8 + kLongestName; break;
        default: break;
    }
    return std::min(need, size);
}

void XKeepRequest(XKeepClient* c, const XKeepServer* s, const uint8_t* req, size_t avail, size_t size,
                  bool little) {
    if (!c) return;
    c->seq++;
    if (!s || avail < 4) return;  // every request is at least its 4-byte head
    if (const uint8_t kind = KindOf(s, req, std::min(avail, size), little)) {
        if (c->pending.size() >= XKEEP_PENDING_MAX) c->pending.pop_front();
        c->pending.push_back({c->seq, kind});
    }
}

bool XKeepImage(XKeepClient* c, const uint8_t* r, size_t avail, bool little) {
    if (!c || avail < 4) return false;
    switch (r[0]) {
        case X_CREATE_PIXMAP: {
            if (avail < 16) return false;
            const uint32_t id = XspecLoad32(r + 4, little);
            const uint32_t w = XspecLoad16(r + 12, little), h = XspecLoad16(r + 14, little);
            if (w <= XKEEP_PIXMAP_MAX && h <= XKEEP_PIXMAP_MAX && c->pixmaps.size() < XKEEP_PIXMAPS_MAX)
                c->pixmaps[id] = w << 16 | h;
            else
                c->pixmaps.erase(id);
            return false;
        }
        case X_FREE_PIXMAP:
            if (avail >= 8) c->pixmaps.erase(XspecLoad32(r + 4, little));
            return false;
        case X_PUT_IMAGE: {
            if (avail < 24) return false;
            auto it = c->pixmaps.find(XspecLoad32(r + 4, little));
            if (it == c->pixmaps.end()) return false;
            const uint32_t wh = static_cast<uint32_t>(XspecLoad16(r + 12, little)) << 16 | XspecLoad16(r + 14, little);
            // From the corner, the pixmap's own size, no left pad: the whole of it, drawn once.
            return wh == it->second && XspecLoad16(r + 16, little) == 0 && XspecLoad16(r + 18, little) == 0 && r[20] == 0;
        }
        default:
            return false;
    }
}

bool XKeepReply(XKeepClient* c, XKeepServer* s, const uint8_t* m, size_t avail, bool little) {
    if (!c || avail < 32 || m[0] > 1) return false;
    const uint16_t seq = XspecLoad16(m + 2, little);
    // Requests before this one are done: the X server answers in order.
    while (!c->pending.empty() && static_cast<int16_t>(c->pending.front().seq - seq) < 0) c->pending.pop_front();
    if (c->pending.empty() || c->pending.front().seq != seq) return false;
    const uint8_t kind = c->pending.front().kind;
    if (m[0] == 0) {
        c->pending.pop_front();
        return false;
    }
    if (kind >= kQuery && s && m[8] == 1 && m[9] >= 128) s->majors[kind - kQuery] = m[9];
    // The entry stays until a later reply or error: ListFontsWithInfo answers in several replies.
    return true;
}

void XKeepSetup(XKeepServer* s, const uint8_t* p, size_t n) {
    if (!s || n < 40 || p[0] != 1) return;
    const bool little = p[2] == 11 && p[3] == 0;
    size_t at = 40 + ((XspecLoad16(p + 24, little) + 3u) & ~size_t{3}) + 8u * p[29];
    for (int screen = 0; screen < p[28] && at + 40 <= n; screen++) {
        const uint32_t root = XspecLoad32(p + at, little);
        if (!IsRoot(s, root) && s->roots.size() < 256) s->roots.push_back(root);
        const int depths = p[at + 39];
        at += 40;
        for (int d = 0; d < depths && at + 8 <= n; d++) at += 8 + 24u * XspecLoad16(p + at + 2, little);
    }
}

bool XKeepShortRequest(const uint8_t* r, size_t n) {
    if (n < 4 || n > 64 || n % 4 != 0) return false;
    switch (r[0]) {
        case 1: case 2: case 3: case 4: case 8: case 9: case 10: case 12: case 14: case 15: case 16:
        case 20: case 23: case 28: case 29: case 38: case 43: case 45: case 46: case 47: case 49: case 50:
        case 53: case 54: case 55: case 56: case 60: case 78: case 84: case 85: case 92: case 93: case 94:
        case 95: case 96: case 97: case 98: case 99: case 101: case 119:
            return XspecLoad16(r + 2, true) * 4u == n || XspecLoad16(r + 2, false) * 4u == n;
        default:
            return false;
    }
}
