// What of a session may outlive it on disk. The stores and the coder's history hold whatever
// crossed the line while the session runs; what is written to the cache between sessions is only
// the X server's and the applications' fixed description, never what a user typed, copied or saw:
//
//   replies kept   InternAtom, GetAtomName, QueryFont, ListFonts, ListFontsWithInfo, GetFontPath,
//                  QueryExtension, ListExtensions, GetKeyboardMapping, GetModifierMapping, the
//                  descriptions the keyboard, rendering, screen-resources and input extensions give
//                  of the server (keyboard map, names and geometry; picture formats and filters;
//                  screens, outputs and modes; input devices), and GetProperty of the resource
//                  database (RESOURCE_MANAGER) on a root window;
//   requests kept  PutImage that fills, from its corner, a pixmap of at most 128 x 128 that the
//                  same client made (icons, cursors, small bitmaps);
//   never          anything else: events (the keys typed), drawn text, images drawn into windows
//                  or large pixmaps, GetImage, property and selection contents, every request that
//                  writes a property.
//
// Both ends decide by this one rule from the same request stream, so both mark the same store
// entries, and their files (and the digests they offer) agree. Each end feeds one XKeepClient per
// client: every request in order (XKeepRequest, and XKeepImage where the request store takes it),
// every reply and error from the X server in order (XKeepReply); and one XKeepServer per end with
// every client's set-up reply (XKeepSetup). A client whose record is missing keeps nothing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

// The extensions whose descriptions are kept (XKeepExtensionName gives their names).
enum XKeepExtension { XKEEP_XKB, XKEEP_RENDER, XKEEP_RANDR, XKEEP_INPUT, XKEEP_EXTENSIONS };
const char* XKeepExtensionName(int e);

// What the rule knows of the X server: its root windows and the opcodes of those extensions.
struct XKeepServer {
    std::vector<uint32_t> roots;
    uint8_t majors[XKEEP_EXTENSIONS] = {};  // 0 until a QueryExtension reply names it
};

struct XKeepPending {
    uint16_t seq;    // sequence number of the request
    uint8_t kind;    // what its reply is (below)
};

struct XKeepClient {
    uint16_t seq = 0;                    // sequence number of the last request seen
    std::deque<XKeepPending> pending;    // requests whose reply may be kept, oldest first
    // Small pixmaps the client made, by id: width << 16 | height.
    std::unordered_map<uint32_t, uint32_t> pixmaps;
};

// Bytes of a request the rule reads (at most the request's size): the caller hands XKeepRequest
// and XKeepImage at least this many.
size_t XKeepNeed(const uint8_t* req, size_t size);

// The client's next request (at least XKeepNeed bytes of it, size its length by its length field,
// 0 counting as 4): counts its sequence number and notes whether its reply may be kept.
void XKeepRequest(XKeepClient* c, const XKeepServer* s, const uint8_t* req, size_t avail, size_t size,
                  bool little);
// The same request seen where the request store takes it (the relay's encoder, or the terminal's
// request stream; both see every request in order): follows the client's small pixmaps, and tells
// whether this request may be kept on disk.
bool XKeepImage(XKeepClient* c, const uint8_t* req, size_t avail, bool little);

// A reply (first byte 1) or error (0) from the X server, at least its first 32 bytes: true when a
// reply may be kept on disk. Learns the opcodes of the extensions above from their QueryExtension
// replies.
bool XKeepReply(XKeepClient* c, XKeepServer* s, const uint8_t* m, size_t avail, bool little);

// True for a whole short request (up to 64 bytes) that names or shapes what the X server holds and
// carries nothing of the session's content: CreateWindow, ChangeWindowAttributes,
// GetWindowAttributes, DestroyWindow, MapWindow, MapSubwindows, UnmapWindow, ConfigureWindow,
// GetGeometry, QueryTree, InternAtom, GetProperty, GetSelectionOwner, GrabButton, UngrabButton,
// QueryPointer, GetInputFocus, OpenFont, CloseFont, QueryFont, ListFonts, ListFontsWithInfo,
// CreatePixmap, FreePixmap, CreateGC, ChangeGC, FreeGC, CreateColormap, AllocColor,
// AllocNamedColor, LookupColor, CreateCursor, CreateGlyphCursor, FreeCursor, RecolorCursor,
// QueryBestSize, QueryExtension, ListExtensions, GetKeyboardMapping, GetModifierMapping. The
// request store keeps the forms in which such requests crossed, for the coder's history (xstore.h).
bool XKeepShortRequest(const uint8_t* r, size_t n);

// A client's set-up reply, in the client's byte order: learns the root windows (a refusal or a
// malformed reply teaches nothing).
void XKeepSetup(XKeepServer* s, const uint8_t* reply, size_t n);

// Requests whose reply may be kept stay noted until the reply comes; a client that never reads
// leaves at most this many (the oldest go first, and their replies are then not kept).
constexpr size_t XKEEP_PENDING_MAX = 4096;
constexpr uint32_t XKEEP_PIXMAP_MAX = 128;     // widths and heights of the pixmaps an image is kept into
constexpr size_t XKEEP_PIXMAPS_MAX = 4096;     // small pixmaps followed per client
