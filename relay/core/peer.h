// Messages from the terminal: dispatch by type, the terminal's readiness, and the dead-client and
// shutdown dialogues (three phases each: report, acknowledgement, final).
#pragma once
#include "proto/base/buf.h"

struct RssData;

void GotTtyInput(RssData* rss);
void ProcessXready(RssData* rss, Buf* msg);
int ProcessDeadClient(RssData* rss, Buf* msg);
int ProcessShutdownRequest(RssData* rss, Buf* msg);
int ProcessDeadSocket(RssData* rss, int fd);
