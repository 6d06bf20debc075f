// What an X client writes to the relay is outside bytes: set-up headers with any lengths, requests
// with any length fields, streams cut anywhere. The input is the client's byte stream; the
// terminal's two-message connection reply is injected once the set-up bytes are taken, and the line
// is a sink.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "relay/core/conn.h"
#include "relay/core/disp.h"
#include "relay/core/req.h"
#include "relay/core/rss.h"

namespace {

// Line sink: a read always reports EAGAIN, so nothing ever arrives from the terminal. A write
// accepts every byte, and nothing is ever pending.
int SinkRead(void*, uint8_t*, int) {
    errno = EAGAIN;
    return -1;
}
int SinkWrite(void*, const uint8_t*, int n) { return n; }
int SinkPending(void*) { return 0; }

// Wraps bytes in a MSG_CONNECT buffer for client c, as if the terminal had sent them. If the pool
// has no buffer, the reply is dropped.
void Reply(RssData* rss, ClientRec* c, const uint8_t* bytes, size_t n) {
    Buf* b = BufGet(&rss->daemon.bufData);
    if (!b) return;
    b->type = MSG_CONNECT;
    b->clientId = static_cast<uint8_t>(c->clientId);
    std::memcpy(b->end, bytes, n);
    b->end += n;
    ProcessConnectionRepl(rss, b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 60000) return 0;
    RssData* rss = RssInitData();
    if (!rss) std::abort();
    RssInitDispData(rss);
    RssDaemonData* d = &rss->daemon;
    if (BufInit(&d->bufData) != 0) std::abort();
    if (RssStartLink(rss, -1) != 0) std::abort();
    // The link is started first and then its I/O is swapped for the sink.
    d->rssLink.io = LinkIo{SinkRead, SinkWrite, SinkPending, nullptr};
    rss->global.running = 1;

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
    for (int fd : sv) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    ClientRec* c = CreateClientRec(rss);
    int id = TransAllocateClientID(&d->rssLink, sv[0]);
    if (!c || id == 0 || !BufMakeClientBufs(&d->bufData, id)) std::abort();
    c->clientId = id;
    c->sock = sv[0];
    rss->disp.socketTbl[sv[0]] = c;
    rss->disp.clientTbl[id] = c;
    RssCountFd(rss, sv[0]);
    FD_SET(sv[0], &rss->disp.readMask);
    // Intake begins by waiting for the 12-byte set-up header.
    c->needed = 12;

    size_t sent = 0;
    bool replied = false;
    // Each round writes what the socket will take, runs intake, injects the reply once, writes
    // replies and empties the client side. The loop is capped at 400 rounds.
    for (int round = 0; round < 400; round++) {
        if (sent < size) {
            ssize_t n = write(sv[1], data + sent, size - sent);
            if (n > 0) sent += static_cast<size_t>(n);
        }
        if (rss->disp.socketTbl[sv[0]] != c || c->dead) break;
        ProcessRequest(rss, sv[0]);
        // Replies once the set-up header has been seen and every set-up byte has been taken.
        if (!replied && c->inSetup && c->needed == 0 && c->setupHdrSeen) {
            static const uint8_t first[8] = {1, 0, 0, 11, 0, 0, 0, 1};
            static const uint8_t second[4] = {0, 0, 0, 0};
            Reply(rss, c, first, sizeof first);
            Reply(rss, c, second, sizeof second);
            replied = true;
        }
        WriteReplies(rss, sv[0]);
        char sink[4096];
        while (read(sv[1], sink, sizeof sink) > 0) {
        }
        // Ends early after all input is sent, at least 9 rounds have passed and no requests are
        // queued.
        if (sent == size && round > 8 && lstCount(c->reqList) == 0) break;
    }
    ShutdownDispatch(rss);
    close(sv[1]);
    RssFreeData(rss);
    return 0;
}
