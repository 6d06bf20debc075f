// The display's listening sockets, DISPLAY, and the intake of new X clients up to the end of their
// connection set-up bytes.
#pragma once
#include "relay/core/client.h"

struct RssData;

constexpr int RSS_LAST_DISPLAY = 50;
constexpr const char* RSS_SOCKET_DIR = "/tmp/.X11-unix";

int SetUpConnectionSockets(RssData* rss);
int CreateInetSocket(RssData* rss, int display);
int CreateUnixSocket(RssData* rss, int display);
void DestroyInetSocket(RssData* rss);
void DestroyUnixSocket(RssData* rss);
void ProcessConnectionReq(RssData* rss, int fd);
ClientRec* CreateClientRec(RssData* rss);
void DestroyClientRec(RssData* rss, ClientRec* client);
// Reads the 12-byte set-up header held in b and sets byteOrder, setupHdrSeen and needed.
void RssParseSetupHeader(RssData* rss, ClientRec* client, const Buf* b);
