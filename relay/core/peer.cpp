#include "relay/core/peer.h"

#include <cstdio>

#include "relay/core/conn.h"
#include "relay/core/disp.h"
#include "relay/core/file.h"
#include "relay/core/req.h"
#include "relay/core/rss.h"
#include "relay/core/ext.h"
#include "proto/link/dialog.h"
#include "proto/link/linkext.h"

namespace {

BufData* Pool(RssData* rss) { return &rss->daemon.bufData; }

void RssSend(RssData* rss, Buf* b) {
    lstAdd(rss->daemon.ttyOutList, b);
    RssTransResult(rss, TransWrite(&rss->daemon.rssLink, rss->daemon.ttyOutList));
}

void RssCloseAllClients(RssData* rss) {
    while (ClientRec* c = lstFirstT<ClientRec>(&rss->disp.clientRecList)) {
        if (CloseConnection(rss, c->sock) == 0 && lstFirst(&rss->disp.clientRecList) == c)
            DestroyClientRec(rss, c);  // a record that never got a socket
    }
}

// What we take of the terminal's offer: what it offers of the link's own bits and of the modules
// registered here (each may decline for now: vouching only while we check clients ourselves), each
// with what it needs; each module answers its own parameters.
void RssAnswerExtensions(RssData* rss, uint32_t offered, const LinkExtParams& params) {
    RssDaemonData* d = &rss->daemon;
    const ExtRegistry<RssData, ClientRec>& ext = RssExtensions();
    Buf* b = BufGet(Pool(rss));
    if (!b) return;  // no answer: the terminal goes on as with an earlier relay
    d->extAccepted = LinkExtWithNeeds(offered & ExtBits(ext, rss));
    LinkExtParams answered{};
    ExtAgreed(ext, rss, d->extAccepted, params, &answered);
    uint8_t answer[LINKEXT_MAX];
    DlgMake(b, MSG_EXTENSIONS, answer, static_cast<int>(LinkExtWrite(answer, d->extAccepted, &answered)));
    std::fprintf(stderr, "terminal extensions: offered 0x%x, accepted 0x%x\n", static_cast<unsigned>(offered),
                 static_cast<unsigned>(d->extAccepted));
    RssSend(rss, b);
}

}  // namespace

void GotTtyInput(RssData* rss) {
    RssDaemonData* d = &rss->daemon;
    RssTransResult(rss, TransRead(&d->rssLink, d->ttyInList));
    const ExtRegistry<RssData, ClientRec>& ext = RssExtensions();
    while (Buf* b = lstGetT<Buf>(d->ttyInList)) {
        const ExtSeen seen = ExtSee(ext, rss, b);
        if (seen == ExtSeen::Failed) ShutdownRss(rss);  // nothing wrong may reach a client
        if (seen != ExtSeen::Pass) continue;
        switch (b->type) {
        case MSG_XMERGED:
        case MSG_XCACHED:
        case MSG_XDATA: ProcessReply(rss, b); break;
        case MSG_CONNECT: ProcessConnectionRepl(rss, b); break;
        case MSG_START:
            BufFree(Pool(rss), b);
            RssPanic("internal error - host received start protocol message.");
            break;
        case MSG_XREADY: ProcessXready(rss, b); break;
        case MSG_FILEOPEN: ProcessFileOpen(rss, b); break;
        case MSG_FILECLOSE: ProcessFileClose(rss, b); break;
        case MSG_FILEDATA: ProcessFileData(rss, b); break;
        case MSG_SHUTDOWN:
            ExtFrozen(ext, rss);  // the terminal keeps what it keeps as it was when it said this
            ProcessShutdownRequest(rss, b);
            break;
        case MSG_DEADCLIENT: ProcessDeadClient(rss, b); break;
        default: BufFree(Pool(rss), b); break;
        }
    }
    ExtPump(ext, rss);
}

void ProcessXready(RssData* rss, Buf* msg) {
    RssGlobalData* g = &rss->global;
    RssDaemonData* d = &rss->daemon;
    LinkEnd* link = &d->rssLink;
    // A message without its four bytes carries no version: taking the missing ones as 0 would end
    // the relay as if an incompatible terminal had answered. It is no answer; the read time-out
    // ends the relay if no whole one comes.
    DlgReady r;
    if (DlgReadReady(msg, &r) == -1) {
        BufFree(Pool(rss), msg);
        std::fprintf(stderr, "terminal ready message too short - ignored\n");
        return;
    }
    BufFree(Pool(rss), msg);
    // The terminal's version is known as 0.0 until its first answer, and fixed by that answer: a
    // repeated one must not change byte order, escapes or link level under the running clients.
    if (link->peer.version != 0) {
        std::fprintf(stderr, "terminal ready message repeated - ignored\n");
        return;
    }
    // Known from here on even when the relay goes no further with this terminal.
    LinkNoteRemoteVersion(link, r.byteOrder, r.version, r.level);
    const LinkConfig& ours = link->config;
    const LinkVersion& theirs = link->peer;
    auto versions = [&] {
        std::fprintf(stderr, "Linquara versions: lqhostd %d.%d, ", ours.ourVersion, ours.ourLevel);
        std::fprintf(stderr, "lqtermd %d.%d\n", theirs.version, theirs.level);
    };
    if (r.fourth > 128 || theirs.version != ours.ourVersion) {
        versions();
        g->running = 0;
        return;
    }
    if (theirs.level != ours.ourLevel) {
        versions();
        if (RssEarlierVersion(rss, 1, 1)) std::fprintf(stderr, "    (lqtermd uses old version of file I/O)\n");
        if (RssEarlierVersion(rss, 1, 2)) std::fprintf(stderr, "    (lqtermd does not support flow-control)\n");
    }
    // The link narrows its stuffing to the configured escape list and adapts to the level.
    LinkSetRemoteVersion(link, r.byteOrder, r.version, r.level);
    // The answer goes before any client's set-up can, so the terminal knows the terms of every one.
    if (r.offer && d->extensions) RssAnswerExtensions(rss, r.offered, r.params);
    if (d->useLocal && d->unixSock != -1) FD_SET(d->unixSock, &rss->disp.readMask);
    if (d->useTcpip && d->tcpSock != -1) FD_SET(d->tcpSock, &rss->disp.readMask);
}

int ProcessDeadSocket(RssData* rss, int fd) {
    ClientRec* c = fd >= 0 && fd < RSS_MAX_FDS ? rss->disp.socketTbl[fd] : nullptr;
    if (!c || c->dead) return 0;
    Buf* b = BufGet(Pool(rss));
    if (!b) return -1;
    FD_CLR(fd, &rss->disp.readMask);
    c->dead = 1;
    BufListFree(Pool(rss), c->reqList);
    DlgStart(b, c->clientId);
    RssSend(rss, b);
    return 0;
}

int ProcessDeadClient(RssData* rss, Buf* msg) {
    const DlgTurn turn = DlgReceive(msg);
    ClientRec* c = turn.act != DlgAct::Ignore ? rss->disp.clientTbl[turn.id & 0x3f] : nullptr;
    if (!c || c->clientId != turn.id || !turn.answer) BufFree(Pool(rss), msg);
    if (!c || c->clientId != turn.id) return 0;
    if (turn.act == DlgAct::Wind) {  // nothing more is read from the client, nor written to it
        if (c->sock >= 0) FD_CLR(c->sock, &rss->disp.readMask);
        c->dead = 1;
        BufListFree(Pool(rss), c->reqList);
        BufListFree(Pool(rss), c->replyOutList);
        RssSend(rss, msg);
        return 0;
    }
    if (turn.answer) RssSend(rss, msg);
    CloseConnection(rss, c->sock);
    return 0;
}

int ProcessShutdownRequest(RssData* rss, Buf* msg) {
    RssDaemonData* d = &rss->daemon;
    const DlgTurn turn = DlgReceive(msg);
    rss->disp.dialogBegun = 1;
    if (turn.act == DlgAct::Wind) {  // no new clients
        DestroyUnixSocket(rss);
        DestroyInetSocket(rss);
        RssSend(rss, msg);
        return 0;
    }
    if (turn.act == DlgAct::Close) {
        RssCloseAllClients(rss);
        // The last word goes before anything still queued.
        lstInsert(d->ttyOutList, nullptr, msg);
        RssTransResult(rss, TransWrite(&d->rssLink, d->ttyOutList));
    } else {
        BufFree(Pool(rss), msg);
    }
    rss->global.running = 0;
    return 0;
}
