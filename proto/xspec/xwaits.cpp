/*
 * Turns per-opcode counts of waited round trips into one log line. XRequestName looks a core
 * opcode up in a fixed table, and XWaitsText keeps the nonzero counts, sorts them most first and
 * joins them as "name count" pairs, with "request N" for opcodes the table lacks.
 */
#include "proto/xspec/xwaits.h"

#include <algorithm>
#include <utility>
#include <vector>

const char* XRequestName(int op) {
    static const struct {
        // Compared against an int, so an op outside 0..255 never matches and gets null.
        uint8_t op;
        const char* name;
    } kNames[] = {
        {3, "GetWindowAttributes"}, {14, "GetGeometry"}, {15, "QueryTree"}, {16, "InternAtom"},
        {17, "GetAtomName"}, {20, "GetProperty"}, {21, "ListProperties"}, {23, "GetSelectionOwner"},
        {26, "GrabPointer"}, {31, "GrabKeyboard"}, {38, "QueryPointer"}, {39, "GetMotionEvents"},
        {40, "TranslateCoords"}, {43, "GetInputFocus"}, {44, "QueryKeymap"}, {47, "QueryFont"},
        {48, "QueryTextExtents"}, {49, "ListFonts"}, {50, "ListFontsWithInfo"}, {52, "GetFontPath"},
        {73, "GetImage"}, {83, "ListInstalledColormaps"}, {84, "AllocColor"}, {85, "AllocNamedColor"},
        {86, "AllocColorCells"}, {87, "AllocColorPlanes"}, {91, "QueryColors"}, {92, "LookupColor"},
        {97, "QueryBestSize"}, {98, "QueryExtension"}, {99, "ListExtensions"}, {101, "GetKeyboardMapping"},
        {103, "GetKeyboardControl"}, {106, "GetPointerControl"}, {108, "GetScreenSaver"}, {110, "ListHosts"},
        {116, "SetPointerMapping"}, {117, "GetPointerMapping"}, {118, "SetModifierMapping"},
        {119, "GetModifierMapping"},
    };
    for (const auto& n : kNames)
        if (n.op == op) return n.name;
    return nullptr;
}

std::string XWaitsText(const uint64_t by[256]) {
    std::vector<std::pair<uint64_t, int>> order;
    for (int op = 0; op < 256; op++)
        if (by[op]) order.emplace_back(by[op], op);
    // A stable sort keeps tied counts in rising opcode order, the order they were gathered in:
    // {16:3, 47:3, 98:5} gives "QueryExtension 5, InternAtom 3, QueryFont 3".
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::string text;
    for (const auto& [n, op] : order) {
        const char* name = XRequestName(op);
        // The comma goes only before the second and later entries, and an all-zero array yields an
        // empty string.
        text += (text.empty() ? "" : ", ") + (name ? std::string(name) : "request " + std::to_string(op)) + " " +
                std::to_string(n);
    }
    return text;
}
