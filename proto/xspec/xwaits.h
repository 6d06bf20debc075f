// Round trips a client waited for over the line, as both ends count and say them: a reply that
// answers the client's newest request is one it waited for (Xlib sends nothing more while it waits
// for a reply), counted by the request's major opcode.
#pragma once
#include <cstdint>
#include <string>

// The name of a core request that has a reply, or null.
const char* XRequestName(int op);
// "InternAtom 6, QueryFont 3, request 139 1": the counts by opcode, most first.
std::string XWaitsText(const uint64_t by[256]);
