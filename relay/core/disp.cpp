#include "relay/core/disp.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "relay/core/auth.h"
#include "relay/core/conn.h"
#include "relay/core/ext.h"
#include "relay/core/file.h"
#include "relay/core/peer.h"
#include "relay/core/process.h"
#include "relay/core/req.h"
#include "relay/core/rss.h"
#include "relay/core/tty.h"
#include "proto/link/dialog.h"

void RssInitDispData(RssData* rss) {
    RssDispData* p = &rss->disp;
    FD_ZERO(&p->readMask);
    p->numFds = 0;
    p->maxFd = 0;
    std::memset(p->socketTbl, 0, sizeof p->socketTbl);
    std::memset(p->clientTbl, 0, sizeof p->clientTbl);
    lstInit(&p->clientRecList);
    rssPendingSignal = 0;  // one caught before this relay's tables existed is not for it
    p->cleaningUp = 0;
    p->lineDown = 0;
    p->codingShutdown = 0;
    p->dialogBegun = 0;
}

void InitializeFD(RssData* rss) {
    // Anything inherited besides standard input, output and error is not ours to keep.
    for (int fd = 3; fd < RSS_MAX_FDS; fd++) close(fd);
    // Those three must be open: a client's socket given one of their numbers would receive our
    // messages on standard error, or look free to the client table (which takes 0 as unused).
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && open("/dev/null", O_RDWR) != fd) break;
    RssInitDispData(rss);
}

void RssCountFd(RssData* rss, int fd) {
    rss->disp.numFds++;
    if (fd > rss->disp.maxFd) rss->disp.maxFd = fd;
}

int DestroyFd(RssData* rss, int sock) {
    RssDispData* p = &rss->disp;
    RssDaemonData* d = &rss->daemon;
    shutdown(sock, SHUT_RDWR);
    close(sock);
    if (sock == d->tcpSock) {
        d->tcpSock = -1;
        d->useTcpip = 0;
    }
    if (sock == d->unixSock) {
        d->unixSock = -1;
        d->useLocal = 0;
    }
    if (sock >= p->maxFd) {
        for (int i = sock - 1; i >= 0; i--) {
            if (p->socketTbl[i] || i == d->tcpSock || i == d->unixSock || i == rss->global.ttyFd) {
                p->maxFd = i;
                break;
            }
        }
    }
    FD_CLR(sock, &p->readMask);
    p->numFds--;
    return 0;
}

namespace {

ClientRec* RssClientAt(RssData* rss, int fd) { return fd >= 0 && fd < RSS_MAX_FDS ? rss->disp.socketTbl[fd] : nullptr; }

bool RssReached(uint32_t t, uint32_t when) { return static_cast<int32_t>(t - when) >= 0; }

bool RssLineOnly(RssData* rss) {
    RssDaemonData* d = &rss->daemon;
    return (RssEarlierVersion(rss, 1, 1) && d->HostFd != -1) || rssCountFileRecs(rss) > 0 ||
           !TransIsSendWindowOpen(&d->rssLink);
}

// The line has hung up when it polls readable with nothing to read. From then on it is no longer
// watched (it would wake every pass), and the relay ends in order at once: no handshake can cross
// a dead line, and waiting for the read time-out would leave the session running meanwhile (or for
// good, if whoever started the relay kills it before then).
bool RssLineHungUp(int fd) {
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) return false;
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

void RssLineDown(RssData* rss) {
    int fd = rss->global.ttyFd;
    if (fd != -1) FD_CLR(fd, &rss->disp.readMask);
    rss->disp.lineDown = 1;
    if (ExtLineGone(RssExtensions(), rss)) return;  // the session waits for a new line
    ShutdownRss(rss);
}

void RssServeTty(RssData* rss) {
    int fd = rss->global.ttyFd;
    if (!rss->disp.lineDown && RssLineHungUp(fd)) {
        RssLineDown(rss);
        return;
    }
    GotTtyInput(rss);
    // Acknowledgements may have made room in the transport's window: what waits goes out now, not
    // at the loop's time-out (its clients are held back while it waits, so nothing else would).
    RssDaemonData* d = &rss->daemon;
    if (lstCount(d->ttyOutList) > 0 && rss->global.running == 1)
        RssTransResult(rss, TransWrite(&d->rssLink, d->ttyOutList));
}

void RssServeClient(RssData* rss, int fd, uint32_t t) {
    WriteReplies(rss, fd);
    ClientRec* c = RssClientAt(rss, fd);
    if (c && (c->resumeTime == 0 || RssReached(t, c->resumeTime))) ProcessRequest(rss, fd);
}

}  // namespace

void RssDeathSignalHandler(int sig) { rssPendingSignal = sig; }

void RssIgnoreSignalHandler(int) {}

int SetSignalHandling() {
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a signal must wake the loop's select
    sa.sa_handler = RssIgnoreSignalHandler;
    for (int sig : {SIGURG, SIGPIPE, SIGTSTP, SIGCONT, SIGUSR1}) sigaction(sig, &sa, nullptr);
    sa.sa_handler = RssDeathSignalHandler;
    // A hang-up of the line is a dead line: end in order (stop the session, remove the sockets)
    // instead of being killed outright.
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGHUP}) sigaction(sig, &sa, nullptr);
    return 0;
}

void ShutdownRss(RssData* rss) {
    RssGlobalData* g = &rss->global;
    RssDaemonData* d = &rss->daemon;
    if (g->running != 1) {
        CleanupAndExit(rss, 0);
        return;
    }
    if (rss->disp.lineDown) {  // nobody to shake hands with
        g->running = 0;
        return;
    }
    Buf* b = BufGet(&d->bufData);
    if (!b) {
        g->running = 0;
        return;
    }
    rss->disp.dialogBegun = 1;
    const uint8_t request = DLG_REQUEST;
    DlgMake(b, MSG_SHUTDOWN, &request, 1);
    lstInsert(d->ttyOutList, nullptr, b);
    RssTransResult(rss, TransWrite(&d->rssLink, d->ttyOutList));
}

// The signal and line events recorded since the last pass; run where the loop is not inside the
// pool, the lists or the transport.
void RssTakePendingEvents(RssData* rss) {
    RssDispData* p = &rss->disp;
    if (rssPendingSignal) {
        const int sig = rssPendingSignal;
        rssPendingSignal = 0;
        // A session that may go on over a new line does not end at a hang-up: the line itself
        // shows whether it has gone (RssServeTty), and the session then waits for another.
        if (sig != SIGHUP || !rss->daemon.attach) ShutdownRss(rss);
    }
    LinkEnd* link = &rss->daemon.rssLink;
    if (link->lineDown && !p->lineDown) RssLineDown(rss);
    // A coded packet that does not decode has been reported by the link; nothing more of it can be
    // trusted, so the session ends in order (the handshake itself is not coded).
    if (LinkCodingFailed(link) && !p->codingShutdown) {
        p->codingShutdown = 1;
        ShutdownRss(rss);
    }
}

int RssMainLoopPass(RssData* rss) {
    RssGlobalData* g = &rss->global;
    RssDaemonData* d = &rss->daemon;
    RssDispData* p = &rss->disp;
    RssTakePendingEvents(rss);
    if (g->running != 1) return 0;
    if (lstCount(d->ttyInList) > 0) GotTtyInput(rss);

    fd_set readSet, exceptSet;
    bool lineOnly = RssLineOnly(rss);
    if (lineOnly) {
        FD_ZERO(&readSet);
        if (g->ttyFd != -1 && FD_ISSET(g->ttyFd, &p->readMask)) FD_SET(g->ttyFd, &readSet);
        if (!TransIsSendWindowOpen(&d->rssLink)) g->selectTimeout.sec = 1;
    } else {
        readSet = p->readMask;
        g->selectTimeout.sec = 0;
        // Sockets whose input would not be taken now wait for a later pass (the transport's
        // interval bounds the wait); watching them would turn the loop into a busy spin.
        for (ClientRec* c = lstFirstT<ClientRec>(&p->clientRecList); c; c = static_cast<ClientRec*>(c->next))
            if (c->sock >= 0 && FD_ISSET(c->sock, &readSet) && !RssClientInputWanted(rss, c)) FD_CLR(c->sock, &readSet);
    }
    exceptSet = p->readMask;
    // Frames the line could not take yet go out as soon as it can: with the clients held back for
    // a full link queue, nothing else would wake the loop before its time-out, and the line would
    // stand idle meanwhile.
    fd_set writeSet;
    FD_ZERO(&writeSet);
    const bool outputHeld = g->ttyFd != -1 && !p->lineDown && LinkOutputWaiting(&d->rssLink) > 0;
    if (outputHeld) FD_SET(g->ttyFd, &writeSet);
    // A client that left replies unread is written to again as soon as it takes more.
    if (!lineOnly)
        for (ClientRec* c = lstFirstT<ClientRec>(&p->clientRecList); c; c = static_cast<ClientRec*>(c->next))
            if (c->sock >= 0 && (ClientHeldBytes(c) > 0 || c->setupReply)) FD_SET(c->sock, &writeSet);
    int top = p->maxFd;
    ExtWatch(RssExtensions(), rss, &readSet, &top);
    timeval tv{g->selectTimeout.sec, g->selectTimeout.usec};
    int n = select(top + 1, &readSet, &writeSet, &exceptSet, &tv);
    if (n == -1) {
        int e = errno;
        if (e == EBADF || e == EINTR || e == EPIPE || e == ECONNRESET)
            CheckConnections(rss, &p->readMask, g->ttyFd);
        else
            std::perror("select");
        return 1;
    }
    ExtServe(RssExtensions(), rss, &readSet);
    if (n == 0) {
        ProcessBacklog(rss);
        return 1;
    }
    if (outputHeld && FD_ISSET(g->ttyFd, &writeSet)) RssTransResult(rss, TransWrite(&d->rssLink, d->ttyOutList));
    if (lineOnly) {
        if (g->ttyFd != -1 && FD_ISSET(g->ttyFd, &readSet)) RssServeTty(rss);
        return 1;
    }
    uint32_t t = GetTime();
    for (int i = 0; i <= p->maxFd && g->running == 1; i++) {
        ClientRec* c = RssClientAt(rss, i);
        if (c && (lstCount(c->replyInList) > 0 || FD_ISSET(i, &writeSet))) WriteReplies(rss, i);
        if (FD_ISSET(i, &readSet)) {
            if (i == g->ttyFd)
                RssServeTty(rss);
            else if (i == d->tcpSock || i == d->unixSock)
                ProcessConnectionReq(rss, i);
            else
                ProcessRequest(rss, i);
        } else if ((c = RssClientAt(rss, i)) && c->resumeTime != 0 && RssReached(t, c->resumeTime)) {
            ProcessRequest(rss, i);
        }
    }
    return 1;
}

int MainLoop(RssData* rss) {
    while (rss->global.running == 1) RssMainLoopPass(rss);
    return 0;
}

void ProcessBacklog(RssData* rss) {
    RssGlobalData* g = &rss->global;
    RssDaemonData* d = &rss->daemon;
    RssDispData* p = &rss->disp;
    RssTransResult(rss, TransRead(&d->rssLink, d->ttyInList));
    if (lstCount(d->ttyInList) > 0) GotTtyInput(rss);
    RssTransResult(rss, TransWrite(&d->rssLink, d->ttyOutList));
    uint32_t t = GetTime();
    if (g->focusClient != 0 && g->focusClient < RSS_MAX_FDS && p->clientTbl[g->focusClient])
        RssServeClient(rss, p->clientTbl[g->focusClient]->sock, t);
    for (int i = p->maxFd; i >= 0; i--)
        if (RssClientAt(rss, i)) RssServeClient(rss, i, t);
}

void CheckConnections(RssData* rss, const fd_set* watched, int ttyFd) {
    fd_set mask = *watched;  // handlers change the live set while we walk it
    for (int i = 0; i <= rss->disp.maxFd; i++) {
        if (!FD_ISSET(i, &mask)) continue;
        fd_set one;
        FD_ZERO(&one);
        FD_SET(i, &one);
        timeval zero{0, 0};
        if (select(i + 1, &one, nullptr, nullptr, &zero) != -1) continue;
        if (i == ttyFd)
            RssLineDown(rss);
        else
            ProcessDeadSocket(rss, i);
    }
}

int CloseConnection(RssData* rss, int sock) {
    RssDispData* p = &rss->disp;
    RssDaemonData* d = &rss->daemon;
    ClientRec* c = RssClientAt(rss, sock);
    if (!c) return 0;
    if (rss->global.focusClient == c->clientId) rss->global.focusClient = 0;
    BufFreeClientBufs(&d->bufData, c->clientId);
    TransClientGone(&d->rssLink, c->clientId);
    TransFreeClientID(&d->rssLink, c->clientId);
    p->socketTbl[sock] = nullptr;
    if (c->clientId >= 0 && c->clientId < RSS_MAX_FDS) p->clientTbl[c->clientId] = nullptr;
    DestroyClientRec(rss, c);
    DestroyFd(rss, sock);
    return 0;
}

void ShutdownDispatch(RssData* rss) {
    RssDaemonData* d = &rss->daemon;
    // Both forms: a terminal that announced itself twice may have left files of either.
    if (d->HostFd != -1) close(d->HostFd);
    d->HostFd = -1;
    rssCloseAllFileRecs(rss);
    while (ClientRec* c = lstFirstT<ClientRec>(&rss->disp.clientRecList)) {
        CloseConnection(rss, c->sock);
        if (lstFirst(&rss->disp.clientRecList) == c) DestroyClientRec(rss, c);
    }
    if (rss->global.ttyFd != -1) TtyRestore(rss->global.ttyFd);
    RssAuthRemove(rss);
    DestroyUnixSocket(rss);
    DestroyInetSocket(rss);
}
