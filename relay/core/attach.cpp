#include "relay/core/attach.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "proto/link/resume.h"
#include "relay/core/disp.h"
#include "relay/core/rss.h"
#include "relay/core/tty.h"

// What the relay holds for the lines that may take its session up.
struct RssAttachData {
    int listenFd = -1;
    char path[2 * RSS_PATH_MAX] = "";
    uint64_t secret = 0;
    // A line being handed over: the relay process that passed it (it waits on pendConn), the line,
    // and the challenge sent over it.
    int pendConn = -1;
    int pendLine = -1;
    uint32_t pendSince = 0;
    uint32_t challengedAt = 0;
    uint8_t nonce[RESUME_NONCE]{};
    ResumeScanner scan;
    int lineConn = -1;  // the process whose line is in use: it stays until we let the line go
    uint32_t goneAt = 0;  // when the line hung up; 0 while one is there
    uint64_t taken = 0, refused = 0;
};

namespace {

constexpr uint32_t kAnswerWithinUs = 20000000;  // for the proof, from the line's handing over
// The challenge again, for a terminal that comes to the line after it was first written (a device
// opened again later than the host's end came up).
constexpr uint32_t kChallengeEveryUs = 2000000;

uint32_t Now(RssData* rss) { return GetTime(&rss->daemon.rssLink.clock); }

void CloseFd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

std::string Folder(const char* tmpDir) {
    return std::string(tmpDir && *tmpDir ? tmpDir : "/tmp") + "/.lqhostd-" + std::to_string(getuid());
}

// The folder is ours alone, or we do not use it: another user's socket there could be handed a line.
bool FolderOurs(const std::string& dir, bool make) {
    if (make && mkdir(dir.c_str(), 0700) == -1 && errno != EEXIST) return false;
    struct stat st;
    return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

bool PeerIsUs(int s) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

void Say(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0 && errno != EINTR) return;
        if (n > 0) done += static_cast<size_t>(n);
    }
}

bool Listen(RssData* rss, RssAttachData* a) {
    RssDaemonData* d = &rss->daemon;
    const std::string dir = Folder(d->tmpDir);
    if (!FolderOurs(dir, true)) {
        std::fprintf(stderr, "no new line can take this session up: %s is not this user's alone\n", dir.c_str());
        return false;
    }
    RssAttachPath(d->tmpDir, d->display, a->path, sizeof a->path);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (std::strlen(a->path) >= sizeof sa.sun_path) return false;
    std::strcpy(sa.sun_path, a->path);
    // One left by a relay of this display that did not end in order: we hold the display now.
    unlink(a->path);
    a->listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (a->listenFd < 0 || bind(a->listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(a->listenFd, 2) != 0) {
        std::fprintf(stderr, "no new line can take this session up: %s: %s\n", a->path, std::strerror(errno));
        CloseFd(&a->listenFd);
        a->path[0] = '\0';
        return false;
    }
    return true;
}

void Agreed(RssData* rss, uint32_t accepted, const LinkExtParams&, LinkExtParams* answer) {
    RssDaemonData* d = &rss->daemon;
    if (!(accepted & LINKEXT_HOLD) || !answer || d->attach || d->rssLink.config.holdSeconds <= 0) return;
    RssAttachData* a = new RssAttachData;
    a->secret = ResumeNewSecret();
    if (a->secret == 0 || !Listen(rss, a)) {
        delete a;
        return;
    }
    answer->resume = a->secret;
    d->attach = a;
    std::fprintf(stderr, "a new line may take this session up through %s\n", a->path);
}

void DropPending(RssAttachData* a) {
    CloseFd(&a->pendLine);
    CloseFd(&a->pendConn);
    a->scan = ResumeScanner{};
}

void Refuse(RssData* rss, const char* why) {
    RssAttachData* a = rss->daemon.attach;
    if (a->pendLine >= 0) {
        Say(a->pendLine, RESUME_REFUSED);
        TtyRestore(a->pendLine);
    }
    Say(a->pendConn, std::string("refused: ") + why + "\n");
    DropPending(a);
    a->refused++;
    std::fprintf(stderr, "a new line was refused: %s\n", why);
}

// The terminal proved the secret: the link goes on over the new line.
void Take(RssData* rss) {
    RssGlobalData* g = &rss->global;
    RssDaemonData* d = &rss->daemon;
    RssAttachData* a = d->attach;
    LinkEnd* link = &d->rssLink;
    Say(a->pendLine, ResumeAccepted(LinkResumeHeld(link)));
    if (g->ttyFd != -1) {  // a line still open but given up by the terminal: left as it was found
        TtyRestore(g->ttyFd);
        DestroyFd(rss, g->ttyFd);
    }
    g->ttyFd = a->pendLine;
    RssCountFd(rss, g->ttyFd);
    FD_SET(g->ttyFd, &rss->disp.readMask);
    rss->disp.lineDown = 0;
    LinkUseFd(link, g->ttyFd);
    LinkResumeLine(link, link->io, g->ttyFd, &a->scan.held);
    CloseFd(&a->lineConn);
    a->lineConn = a->pendConn;
    a->pendConn = a->pendLine = -1;
    a->scan = ResumeScanner{};
    a->taken++;
    if (a->goneAt)
        std::fprintf(stderr, "the terminal took the session up on a new line %u seconds after the last one hung up\n",
                     (Now(rss) - a->goneAt) / 1000000u);
    else
        std::fprintf(stderr, "the terminal took the session up on a new line\n");
    a->goneAt = 0;
    RssTransResult(rss, TransWrite(link, d->ttyOutList));
}

void Accept(RssData* rss) {
    RssAttachData* a = rss->daemon.attach;
    int s = accept4(a->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) return;
    if (!PeerIsUs(s)) {
        Say(s, "refused: the display belongs to another user\n");
        close(s);
        a->refused++;
        std::fprintf(stderr, "a new line was refused: it came from another user\n");
        return;
    }
    if (a->pendConn >= 0) {
        Say(s, "refused: another line is taking the session up\n");
        close(s);
        a->refused++;
        return;
    }
    a->pendConn = s;
    a->pendSince = Now(rss);
}

// The line itself, passed with one byte.
void TakeLine(RssData* rss) {
    RssAttachData* a = rss->daemon.attach;
    uint8_t byte;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    ssize_t n = recvmsg(a->pendConn, &m, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    int fd = -1;
    for (cmsghdr* c = n > 0 ? CMSG_FIRSTHDR(&m) : nullptr; c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int)))
            std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    if (fd < 0 || !isatty(fd) || fd >= RSS_MAX_FDS) {
        if (fd >= 0) close(fd);
        DropPending(a);  // it went, or passed no line: nothing to answer
        return;
    }
    a->pendLine = fd;
    TtySave(fd);
    TtyConfigForRss(fd);
    if (!ResumeNewNonce(a->nonce)) {
        Refuse(rss, "no random bytes for a challenge");
        return;
    }
    Say(fd, ResumeChallenge(a->nonce));
    a->challengedAt = Now(rss);
}

void ReadProof(RssData* rss) {
    RssAttachData* a = rss->daemon.attach;
    // A byte at a time: what follows the proof is the link's.
    for (int i = 0; i < 4096 && a->pendLine >= 0; i++) {
        uint8_t c;
        ssize_t n = read(a->pendLine, &c, 1);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        // A raw line reads nothing when nothing waits; only a hang-up shows it has ended.
        pollfd p{a->pendLine, POLLIN, 0};
        if (n == 0 && !(poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)))) return;
        if (n <= 0) {
            Refuse(rss, "the new line hung up before the terminal answered");
            return;
        }
        if (ResumeScan(&a->scan, c) != RESUME_SEEN_PROOF) continue;
        if (ResumeProofValid(a->secret, a->nonce, a->scan.mac))
            Take(rss);
        else
            Refuse(rss, "the terminal on the new line does not know this session's secret");
        return;
    }
}

void Watch(RssData* rss, fd_set* rd, int* maxFd) {
    RssAttachData* a = rss->daemon.attach;
    if (!a) return;
    for (int fd : {a->listenFd, a->pendConn, a->pendLine}) {
        if (fd < 0) continue;
        FD_SET(fd, rd);
        if (fd > *maxFd) *maxFd = fd;
    }
}

void Serve(RssData* rss, const fd_set* rd) {
    RssAttachData* a = rss->daemon.attach;
    if (!a || rss->global.running != 1) return;
    // A session that winds down takes no new line: whoever comes is told so.
    if (rss->disp.dialogBegun && a->listenFd >= 0) {
        CloseFd(&a->listenFd);
        if (a->path[0]) unlink(a->path);
        a->path[0] = '\0';
        if (a->pendConn >= 0) Refuse(rss, "the session is ending");
    }
    if (a->pendConn >= 0 && Now(rss) - a->pendSince > kAnswerWithinUs) {
        Refuse(rss, a->pendLine >= 0 ? "the terminal did not answer on the new line" : "no line was passed");
        return;
    }
    if (a->pendLine >= 0 && Now(rss) - a->challengedAt > kChallengeEveryUs) {
        Say(a->pendLine, ResumeChallenge(a->nonce));
        a->challengedAt = Now(rss);
    }
    if (a->listenFd >= 0 && FD_ISSET(a->listenFd, rd)) Accept(rss);
    if (a->pendLine >= 0 && FD_ISSET(a->pendLine, rd)) {
        ReadProof(rss);
    } else if (a->pendConn >= 0 && FD_ISSET(a->pendConn, rd)) {
        if (a->pendLine < 0) {
            TakeLine(rss);
        } else {
            char c;  // the process that passed the line has gone: so has the line, for us
            if (recv(a->pendConn, &c, 1, MSG_DONTWAIT) == 0) DropPending(a);
        }
    }
}

bool LineGone(RssData* rss) {
    RssGlobalData* g = &rss->global;
    RssAttachData* a = rss->daemon.attach;
    if (!a || a->listenFd < 0 || g->running != 1 || rss->disp.dialogBegun) return false;
    if (g->ttyFd != -1) {
        TtyRestore(g->ttyFd);
        DestroyFd(rss, g->ttyFd);
        g->ttyFd = -1;
    }
    LinkLoseLine(&rss->daemon.rssLink);
    CloseFd(&a->lineConn);
    a->goneAt = Now(rss) | 1;
    const LinkConfig& c = rss->daemon.rssLink.config;
    std::fprintf(stderr, "the line has hung up: the clients wait for a new line, at most %d seconds of silence\n",
                 c.timeout + c.holdSeconds);
    return true;
}

// The session ends: no line can take it up any more.
void Close(RssData* rss) {
    RssAttachData* a = rss->daemon.attach;
    if (!a) return;
    CloseFd(&a->listenFd);
    if (a->path[0]) unlink(a->path);
    a->path[0] = '\0';
    DropPending(a);
    CloseFd(&a->lineConn);
}

void Freed(RssData* rss) {
    Close(rss);
    delete rss->daemon.attach;
    rss->daemon.attach = nullptr;
}

void Figures_(const RssData* rss, Figures* f) {
    const RssAttachData* a = rss->daemon.attach;
    if (!a || (a->taken == 0 && a->refused == 0)) return;
    FigClause(f, "new lines %llu taken, %llu refused", static_cast<unsigned long long>(a->taken),
              static_cast<unsigned long long>(a->refused));
    FigAdd(f, "linesTaken", a->taken);
    FigAdd(f, "linesRefused", a->refused);
}

}  // namespace

const ExtModule<RssData, ClientRec> kRssAttachExt = {
    .name = "session on a new line",
    .bits = LINKEXT_HOLD,
    .agreed = Agreed,
    .keep = Close,
    .freed = Freed,
    .figures = Figures_,
    .lineGone = LineGone,
    .watch = Watch,
    .serve = Serve,
};

void RssAttachPath(const char* tmpDir, int display, char* out, size_t n) {
    std::snprintf(out, n, "%s/attach-%d", Folder(tmpDir).c_str(), display);
}

int RssAttachHandOver(RssData* rss) {
    RssDaemonData* d = &rss->daemon;
    if (!FolderOurs(Folder(d->tmpDir), false)) return -1;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    RssAttachPath(d->tmpDir, d->display, sa.sun_path, sizeof sa.sun_path);
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || !PeerIsUs(s)) {
        close(s);
        return -1;  // nobody waits (a socket left behind by a relay that is gone refuses)
    }
    int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) {
        std::fprintf(stderr, "lqhostd: display :%d waits for a new line, but this one cannot be opened: %s\n",
                     d->display, std::strerror(errno));
        close(s);
        return 1;
    }
    uint8_t byte = 'L';
    iovec iov{&byte, 1};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))]{};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &tty, sizeof tty);
    const bool sent = sendmsg(s, &m, MSG_NOSIGNAL) == 1;
    close(tty);
    if (!sent) {
        close(s);
        return -1;
    }
    // The waiting relay says nothing unless it refuses; it closes when it lets the line go.
    std::string said;
    char buf[256];
    for (ssize_t n; (n = read(s, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (said.size() < 1024) said.append(buf, static_cast<size_t>(n));
    }
    close(s);
    if (said.rfind("refused: ", 0) == 0) {
        std::fprintf(stderr, "lqhostd: the relay of display :%d refused this line: %s", d->display, said.c_str() + 9);
        return 1;
    }
    return 0;
}
