// The relay's life: start-up in order, the main loop, and the one way out.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "relay/core/attach.h"
#include "relay/core/auth.h"
#include "relay/core/conn.h"
#include "relay/core/disp.h"
#include "relay/core/ext.h"
#include "relay/core/file.h"
#include "relay/core/log.h"
#include "relay/core/loopback.h"
#include "relay/core/rss.h"
#include "relay/core/session.h"
#include "relay/core/storerelay.h"
#include "proto/base/cachefile.h"
#include "proto/base/figures.h"
#include "proto/link/linkext.h"

void RssTransResult(RssData* rss, uint32_t interval) {
    rss->global.selectTimeout.usec = static_cast<int>(interval);
    // The transport gave up on a silent line.
    if (!rss->daemon.rssLink.running && rss->global.running == 1) rss->global.running = 0;
}

int RssStartLink(RssData* rss, int fd) {
    RssDaemonData* d = &rss->daemon;
    LinkEnd* link = &d->rssLink;
    // The configuration came from the resources; only the escape list is still the resource's text.
    ParseEscChars(rss);
    LinkUseFd(link, fd);
    link->config.displayName = rss->global.displayName ? rss->global.displayName : "";
    if (TransInit(link) == -1) {
        RssPanic("protocol initialization failed");
        return -1;
    }
    if (TransStart(link) == -1) {
        RssPanic("protocol startup failed");
        return -1;
    }
    return 0;
}

int InitProtocol(RssData* rss) {
    rss->global.focusClient = 0;
    int fd = GetTtyPort(rss);
    if (fd == -1) return -1;
    return RssStartLink(rss, fd);
}

// The session's figures, the link's and each extension's, as one line of the log.
static void RssLogFigures(RssData* rss) {
    Figures f;
    LinkFiguresOf(&rss->daemon.rssLink, &f);
    ExtFigures(RssExtensions(), rss, &f);
    std::fprintf(stderr, "%s\n", FiguresLine(f, "link figures").c_str());
}

// The status tells whoever started the relay whether it ended as asked (0) or because it could not
// start (1); a failure must not look like success to a script.
void CleanupAndExit(RssData* rss, int status) {
    // Stopping the session raises SIGCHLD while we are already here; run the ending only once.
    if (rss->disp.cleaningUp) return;
    rss->disp.cleaningUp = 1;
    StopSession(rss);
    // Give what the handshake left queued (its final answer) one more chance to reach the line.
    if (LinkInitialised(&rss->daemon.rssLink)) TransWrite(&rss->daemon.rssLink, rss->daemon.ttyOutList);
    ShutdownDispatch(rss);
    ExtKeep(RssExtensions(), rss);
    sleep(1);
    RssLogFigures(rss);
    CloseLogfile(rss);
    std::fprintf(stderr, "Linquara done\n");
    std::fflush(stderr);
    std::exit(status);
}

// Every file the relay keeps in its cache directory starts with one of these.
static const std::vector<std::string> kCacheFiles = {"setup-", "store-", "requests-", "history-", "colors-", "names-"};

// -forget: removes what earlier sessions kept. The status is 1 when a file stays.
static int RssForget() { return CacheForgetAll("lqhostd", kCacheFiles); }

// The relay's life on its record; RssMain's status.
static int RssRun(RssData* rss, int argc, char** argv) {
    // A start that cannot even read its configuration ends here, before anything is set up.
    if (InitResources(rss, argc, argv) == -1) return 1;
    LoadRssResources(rss);
    RssDaemonData* d = &rss->daemon;
    RssGlobalData* g = &rss->global;
    // Before anything reads or writes a cache: the environment is the switch CacheDir reads.
    if (!d->keepOnDisk) setenv("LQ_NOKEEP", "1", 1);
    if (d->forget) return RssForget();

    struct stat st;
    if (stat(d->tmpDir, &st) == -1) {
        std::fprintf(stderr, "can't access temp directory %s\n", d->tmpDir);
        return -1;
    }
    if (d->loopback) {
        InitializeFD(rss);
        DoLoopbackTest(rss);
        return 0;
    }
    // A relay of this display that lost its line takes this one instead of a new session.
    const int handedOver = RssAttachHandOver(rss);
    if (handedOver != -1) return handedOver;
    d->sessionPid = 0;
    g->selectTimeout.sec = 0;
    g->selectTimeout.usec = 100000;
    d->ttyInList = lstInit(&d->ttyInQueue);
    d->ttyOutList = lstInit(&d->ttyOutQueue);
    InitializeFD(rss);
    if (BufInit(&d->bufData) == -1) {
        std::fprintf(stderr, "can't initialize buffers\n");
        CleanupAndExit(rss, 1);
    }
    if (ParseXports(rss) == -1) return 1;
    if (SetUpConnectionSockets(rss) == -1) {
        std::fprintf(stderr, "can't establish X connection socket(s)\n");
        CleanupAndExit(rss, 1);
    }
    if (RssAuthInit(rss, d->display) == -1) {
        std::fprintf(stderr, "clients could not be authorized (resource checkAuthorization: off runs without)\n");
        CleanupAndExit(rss, 1);
    }
    if (InitLogfile(rss) == -1) CleanupAndExit(rss, 1);
    SetSignalHandling();
    if (StartSession(rss) == -1) {
        std::perror("session fork");
        CleanupAndExit(rss, 1);
    }
    if (InitProtocol(rss) == -1) {
        g->running = 0;
        CleanupAndExit(rss, 1);
    }
    g->running = 1;
    MainLoop(rss);
    CleanupAndExit(rss, 0);
    return 0;
}

int RssMain(int argc, char** argv) {
    RssData* rss = RssInitData();
    if (!rss) return 1;
    const int status = RssRun(rss, argc, argv);
    RssFreeData(rss);
    return status;
}
