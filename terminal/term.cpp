// lqterm's main loop: the link's passes over the line and the X connections, the signals, the
// session's end, and the command line's entry.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "proto/base/cachefile.h"
#include "proto/link/simline.h"
#include "terminal/dialog.h"
#include "terminal/dispatch.h"
#include "terminal/ext.h"
#include "terminal/line.h"
#include "terminal/lqterm.h"
#include "terminal/reattach.h"
#include "terminal/stats.h"
#include "terminal/xside.h"

TermData* pTermData = nullptr;

namespace {

int sigPipe[2] = {-1, -1};  // the signal handlers' only way into the main loop

void OnSignal(int sig) {
    const int saved = errno;
    const uint8_t c = static_cast<uint8_t>(sig);
    if (write(sigPipe[1], &c, 1) < 0) {
    }
    errno = saved;
}

uint32_t LinkPass(TermData* t) {
    TransRead(&t->link, &t->inList);
    TermDispatch(t);
    // Each pass starts with the next client, so that one busy client cannot keep the link's queue
    // full for itself.
    const int n = static_cast<int>(std::size(t->clients));
    for (int k = 0; k < n; k++) {
        TermClient* c = t->clients[(t->codeFrom + k) % n];
        if (c && c->xfd >= 0 && !c->xin.empty()) TermCodeServerBytes(t, c);
    }
    t->codeFrom = (t->codeFrom + 1) % n;
    ExtPump(TermExtensions(), t);
    return TransWrite(&t->link, &t->outList);
}

int RunLink(TermData* t) {
    if (BufInit(&t->bufData) != 0) {
        std::fprintf(stderr, "lqterm: out of memory\n");
        return 1;
    }
    lstInit(&t->inList);
    lstInit(&t->outList);
    LinkSetDefaults(&t->link, LINK_TERMINAL, &t->bufData, Clock{});
    // A message the coder cannot shrink (already dense data) is normal traffic, sent as it is: it is
    // counted for the statistics, not reported on the user's terminal each time.
    t->link.lzw.panic = [](const char*) { pTermData->stats.uncompressed++; };
    t->link.config.ourByteOrder = t->littleEndian ? 'l' : 'B';
    t->link.config.ourLevel = static_cast<uint8_t>(t->opt.level);
    t->link.config.timeout = 0;  // the host's timeout applies once its start message has come
    t->link.config.holdSeconds = t->opt.hold;
    if (!t->opt.noext && t->opt.level >= 3) ExtOffer(TermExtensions(), t, &t->setupOffer);
    TermAttachLine(t);
    t->xspecEnv.pBufData = &t->bufData;
    t->xspecEnv.xspecCache = &t->xspecCache;
    t->xspecEnv.clock = &t->link.clock;
    t->xspecEnv.hostByteOrder = t->link.config.ourByteOrder;
    t->xspecEnv.pRemoteVersion = &t->effVersion;
    t->xspecEnv.pRemoteLevel = &t->effLevel;
    if (TransInit(&t->link) != 0 || TransStart(&t->link) != 0) {
        std::fprintf(stderr, "lqterm: cannot start the link\n");
        return 1;
    }
    uint64_t nextPass = TermNowUs();
    uint64_t stopBy = 0;  // after a signal or the end: the latest time to leave
    bool shutdownWanted = false;  // a signal came before the relay's start: shut down once it comes
    uint64_t doneAt = 0;
    bool lineEof = false;
    while (!lineEof) {
        TermReapChild(t);
        const uint64_t now = TermNowUs();
        // A pseudo-terminal loses what its far side has not read when we close it, so with a
        // command we stay until it has gone.
        if (t->done && (t->child > 0 ? t->childDone : TermLineIdle(t))) break;
        if (stopBy && now >= stopBy) break;
        if (!t->link.running) {
            std::fprintf(stderr, "lqterm: the line has been silent too long\n");
            t->exitCode = 1;
            break;
        }
        if (t->ended) break;
        // The line hung up or its command ended: a session agreed to outlive it waits for another.
        const bool away = (t->link.lineDown || t->childDone) && ExtLineGone(TermExtensions(), t);
        if (t->link.lineDown && !away) break;
        if (LinkCodingFailed(&t->link)) {  // reported by the link; nothing coded can be trusted now
            t->exitCode = 1;
            break;
        }
        if (t->childDone && !away && !t->ready) break;
        if (t->childDone && !away && !stopBy) stopBy = now + 2000000;  // the relay has gone: finish up
        fd_set rd, wr;
        FD_ZERO(&rd);
        FD_ZERO(&wr);
        int maxFd = std::max(away ? -1 : t->lineFd, sigPipe[0]);
        FD_SET(sigPipe[0], &rd);
        if (!away) {
            if (!t->opt.simulate || t->fromFd.size() < 4096) FD_SET(t->lineFd, &rd);
            if (t->opt.simulate ? !t->toFd.empty() : LinkOutputWaiting(&t->link) > 0) FD_SET(t->lineFd, &wr);
        }
        ExtWatch(TermExtensions(), t, &rd, &maxFd);
        for (TermClient* c : t->clients) {
            if (!c || c->xfd < 0) continue;
            if (TermXWantsRead(t, c)) FD_SET(c->xfd, &rd);
            if (c->parsed) FD_SET(c->xfd, &wr);
            maxFd = std::max(maxFd, c->xfd);
        }
        uint64_t wake = nextPass;
        if (t->opt.simulate) {
            uint64_t when;
            const uint64_t simNow = SimLineNow(&t->sim);
            for (int e = 0; e < 2; e++)
                if (SimLineNextWake(&t->sim, e, &when)) wake = std::min(wake, now + (when > simNow ? when - simNow : 0));
            if (!t->fromFd.empty()) wake = std::min(wake, now + 2000);
        }
        if (t->done) wake = std::min(wake, now + 10000);
        if (away) wake = std::min(wake, now + 200000);  // the next try at a new line
        const uint64_t wait = wake > now ? wake - now : 0;
        timeval tv{static_cast<time_t>(wait / 1000000), static_cast<suseconds_t>(wait % 1000000)};
        if (select(maxFd + 1, &rd, &wr, nullptr, &tv) < 0 && errno != EINTR) {
            perror("lqterm: select");
            break;
        }
        if (FD_ISSET(sigPipe[0], &rd)) {
            uint8_t s[16];
            ssize_t n = read(sigPipe[0], s, sizeof s);
            for (ssize_t i = 0; i < n; i++) {
                if (s[i] == SIGUSR1) TermReport(t);
                if (s[i] == SIGINT || s[i] == SIGTERM) {
                    if (t->shutdownPhase == -1 && !shutdownWanted && !t->done) {
                        // Before the relay has started the protocol there is no one to tell yet;
                        // its start comes soon, and the session must still be ended in order.
                        shutdownWanted = true;
                        stopBy = TermNowUs() + 10000000;
                    } else {
                        stopBy = TermNowUs();  // a second signal, or nothing to wind down
                    }
                }
            }
        }
        ExtServe(TermExtensions(), t, &rd);
        if (t->opt.simulate && t->lineFd >= 0 && !TermLineAway(t) && !TermPumpSim(t, FD_ISSET(t->lineFd, &rd)) &&
            !ExtLineGone(TermExtensions(), t))
            lineEof = true;
        for (TermClient* c : t->clients) {
            if (c && c->xfd >= 0 && FD_ISSET(c->xfd, &wr)) TermXWrite(t, c);
            if (c && c->xfd >= 0 && FD_ISSET(c->xfd, &rd)) TermXRead(t, c);
        }
        uint32_t interval = LinkPass(t);
        if (shutdownWanted && t->ready && t->shutdownPhase == -1 && !t->done) {
            TermStartShutdown(t);
            interval = std::min(interval, TransWrite(&t->link, &t->outList));
        }
        if (t->opt.simulate && t->lineFd >= 0 && !TermLineAway(t)) TermPumpSim(t, false);
        for (TermClient* c : t->clients)
            if (c && c->xfd >= 0 && c->parsed) TermXWrite(t, c);
        nextPass = TermNowUs() + interval;
        nextPass = std::min(nextPass, TermStatusTick(t, TermNowUs()));
        if (t->done && !doneAt) {  // the relay ends its side now; a loaded host may take a while
            doneAt = TermNowUs();
            stopBy = doneAt + 15000000;
        }
    }
    TermCloseAllClients(t);
    ExtKeep(TermExtensions(), t);
    return t->exitCode;
}

// Every file lqterm keeps in its cache directory starts with one of these.
const std::vector<std::string> kCacheFiles = {"setup-reply", "store-", "requests-", "history-", "atom-names"};

// -forget: removes what earlier sessions kept. The status is 1 when a file stays.
int TermForget() { return CacheForgetAll("lqterm", kCacheFiles); }

}  // namespace

int TermMain(int argc, char** argv) {
    TermData* t = new TermData;
    pTermData = t;
    const uint16_t one = 1;
    t->littleEndian = *reinterpret_cast<const uint8_t*>(&one) == 1;
    t->stats.startUsec = TermNowUs();
    if (TermParseArgs(&t->opt, argc, argv) != 0) return 2;
    // Before anything reads or writes a cache: the environment is the switch CacheDir reads, and the
    // relay command started below inherits it.
    if (t->opt.nokeep) setenv("LQ_NOKEEP", "1", 1);
    if (t->opt.forget) return TermForget();
    if (t->opt.display.empty()) {
        const char* d = std::getenv("DISPLAY");
        t->opt.display = d ? d : "";
    }
    if (t->opt.display.empty() && !t->opt.echo && t->opt.fetchRemote.empty()) {
        std::fprintf(stderr, "lqterm: no X server: give -display or set DISPLAY\n");
        return 2;
    }
    if (pipe(sigPipe) != 0) return 1;
    TermSetNonBlock(sigPipe[0]);
    TermSetNonBlock(sigPipe[1]);
    fcntl(sigPipe[0], F_SETFD, FD_CLOEXEC);
    fcntl(sigPipe[1], F_SETFD, FD_CLOEXEC);
    struct sigaction sa{};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGCHLD}) sigaction(s, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    t->lineFd = t->opt.line.empty() ? TermStartCommand(t) : TermOpenSerial(t);
    if (t->lineFd < 0) return 1;
    fcntl(t->lineFd, F_SETFD, FD_CLOEXEC);
    int rc = t->opt.echo ? TermRunEcho(t, sigPipe[0]) : RunLink(t);
    TermStatusWipe(t);
    if (t->fetchState == 1 || t->fetchState == 2) {
        std::fprintf(stderr, "lqterm: fetch %s: the session ended first\n", t->opt.fetchRemote.c_str());
        rc = 1;
    }
    if (t->opt.stats)
        TermReport(t);
    else
        TermWriteStatsFile(t);  // the record alone was asked for
    close(t->lineFd);  // the relay's line hangs up
    if (t->child > 0) {
        for (int i = 0; i < 50 && !t->childDone; i++) {
            TermReapChild(t);
            if (!t->childDone) usleep(100000);
        }
        if (!t->childDone) {
            kill(-t->child, SIGTERM);
            kill(t->child, SIGTERM);
            for (int i = 0; i < 20 && !t->childDone; i++) {
                TermReapChild(t);
                if (!t->childDone) usleep(100000);
            }
            if (!t->childDone) {
                kill(-t->child, SIGKILL);
                waitpid(t->child, nullptr, 0);
            }
        }
        if (rc == 0 && t->childDone && WIFEXITED(t->childStatus)) rc = WEXITSTATUS(t->childStatus);
    }
    return rc;
}
