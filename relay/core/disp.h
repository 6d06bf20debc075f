// The main loop's descriptor bookkeeping: which descriptors are watched, and the two tables that
// map a client's socket descriptor or link client id to its record.
#pragma once
#include <sys/select.h>

#include <csignal>

#include "relay/core/client.h"
#include "proto/base/lst.h"

struct RssData;

constexpr int RSS_MAX_FDS = 1024;

struct RssDispData {
    fd_set readMask;
    int numFds;
    int maxFd;
    ClientRec* socketTbl[RSS_MAX_FDS];
    ClientRec* clientTbl[RSS_MAX_FDS];
    Lst clientRecList;
    // (A death signal is recorded in the process's rssPendingSignal, relay/core/process.h; the loop
    // starts the shutdown at the top of its pass.)
    volatile sig_atomic_t cleaningUp;
    int lineDown;  // the line hung up or failed; it is no longer watched
    int codingShutdown;  // the shutdown after a coded packet that did not decode has begun
    // The shutdown dialog has begun, from either end: the session is ending, and a line that goes
    // now ends it at once (no new line takes up a session that winds down).
    int dialogBegun;
};

// Fresh, empty tables, and no signal pending (RssInitData starts with them; InitializeFD also
// closes inherited descriptors).
void RssInitDispData(RssData* rss);
void InitializeFD(RssData* rss);
// Counts a descriptor the loop will own, raising maxFd as needed.
void RssCountFd(RssData* rss, int fd);
int MainLoop(RssData* rss);
// One pass of the main loop; 0 when the loop should end.
int RssMainLoopPass(RssData* rss);
void ProcessBacklog(RssData* rss);
void CheckConnections(RssData* rss, const fd_set* watched, int ttyFd);
int SetSignalHandling();
void RssDeathSignalHandler(int sig);
void RssIgnoreSignalHandler(int sig);
void ShutdownRss(RssData* rss);
void ShutdownDispatch(RssData* rss);
int CloseConnection(RssData* rss, int sock);
int DestroyFd(RssData* rss, int sock);
