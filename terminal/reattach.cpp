#include "terminal/reattach.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "proto/link/resume.h"
#include "terminal/line.h"
#include "terminal/lqterm.h"
#include "terminal/stats.h"

struct TermReattach {
    uint64_t secret = 0;
    enum { kUp, kWaiting, kProving } phase = kUp;
    uint64_t lostAt = 0;   // TermNowUs when the line went
    uint64_t nextTry = 0;  // when the command runs again
    int tries = 0;         // since the line went
    ResumeScanner scan;
    bool proved = false;   // the proof has gone out on this line
    uint64_t drops = 0, awayUs = 0, resentAtReturn = 0;
};

namespace {

constexpr uint64_t kMostBetweenTries = 30000000;

// The record once the relay gave its secret (before that, the scan of the line before the start
// may have made one without a secret).
TermReattach* R(const TermData* t) { return t->reattach && t->reattach->secret ? t->reattach : nullptr; }

TermReattach* Made(TermData* t) {
    if (!t->reattach) t->reattach = new TermReattach;
    return t->reattach;
}

void Agreed(TermData* t, uint32_t accepted, const LinkExtParams& peer, LinkExtParams*) {
    if (!(accepted & LINKEXT_HOLD) || peer.resume == 0 || t->opt.hold <= 0 || R(t)) return;
    TermReattach* r = Made(t);
    r->secret = peer.resume;
    r->scan = ResumeScanner{};
}

// Between lines the session stays as it is: the X connections, the link and what it has not had
// acknowledged. The silence timers run on, and end the session when the hold has passed.
bool LineGone(TermData* t) {
    TermReattach* r = R(t);
    if (!r) return false;
    if (r->phase != TermReattach::kUp) return true;
    if (!t->ready || t->done || t->shutdownPhase != -1) return false;
    LinkLoseLine(&t->link);
    if (t->child > 0 && !t->childDone) kill(-t->child, SIGHUP);  // a command stuck on a dead line
    if (t->lineFd >= 0) close(t->lineFd);
    t->lineFd = -1;
    r->phase = TermReattach::kWaiting;
    r->lostAt = TermNowUs();
    r->nextTry = r->lostAt;
    r->tries = 0;
    r->drops++;
    std::fprintf(stderr, "lqterm: the line has gone: the session waits for a new one\n");
    return true;
}

void Retry(TermData* t, TermReattach* r, const char* why) {
    if (t->lineFd >= 0) close(t->lineFd);
    t->lineFd = -1;
    if (t->child > 0 && !t->childDone) kill(-t->child, SIGHUP);
    r->phase = TermReattach::kWaiting;
    const uint64_t wait = std::min<uint64_t>(kMostBetweenTries, 1000000ull << std::min(r->tries, 5));
    r->nextTry = TermNowUs() + wait;
    std::fprintf(stderr, "lqterm: %s: trying again in %llu seconds\n", why, static_cast<unsigned long long>(wait / 1000000));
}

// The last line of text the new line carried (a command that failed says why there), or "".
std::string LastWords(const ResumeScanner& s) {
    std::string text(reinterpret_cast<const char*>(s.tail), s.n), line;
    for (size_t end = text.size(); end > 0 && line.empty();) {
        size_t start = text.find_last_of("\r\n", end - 1);
        start = start == std::string::npos ? 0 : start + 1;
        for (size_t i = start; i < end; i++)
            if (text[i] >= 0x20 && text[i] < 0x7f) line += text[i];
        end = start > 0 ? start - 1 : 0;
    }
    return line;
}

// The new line ended before the relay took it: tried again later, with what it said.
void Ended(TermData* t, TermReattach* r, const char* what) {
    const std::string said = LastWords(r->scan);
    Retry(t, r, said.empty() ? what : (std::string(what) + " (it said: " + said + ")").c_str());
}

void GiveUp(TermData* t, TermReattach* r, const char* why) {
    std::fprintf(stderr, "lqterm: %s\n", why);
    if (t->lineFd >= 0) close(t->lineFd);
    t->lineFd = -1;
    r->phase = TermReattach::kUp;
    t->exitCode = 1;
    t->ended = true;
}

// peer: what the relay said it holds, or null (a serial line opened again says nothing).
void Back(TermData* t, TermReattach* r, const ResumeHeld* peer) {
    const uint64_t resentBefore = t->link.stats.resends + t->link.stats.recRequested;
    LinkResumeLine(&t->link, TermLineIo(t), t->opt.simulate ? -1 : t->lineFd, peer);
    const uint64_t resent = t->link.stats.resends + t->link.stats.recRequested - resentBefore;
    r->resentAtReturn += resent;
    const uint64_t away = TermNowUs() - r->lostAt;
    r->awayUs += away;
    r->phase = TermReattach::kUp;
    std::fprintf(stderr, "lqterm: the session goes on over a new line after %.1f seconds (%llu packets sent again)\n",
                 static_cast<double>(away) / 1e6, static_cast<unsigned long long>(resent));
}

void TryLine(TermData* t, TermReattach* r) {
    r->tries++;
    r->scan = ResumeScanner{};
    r->proved = false;
    if (!t->opt.line.empty()) {
        // A device opened again: the link goes on over it at once, for a relay whose end of the
        // line stayed where it was; one started on the host's end later (a login after the modem
        // answered again) challenges us on it, and is answered as the link reads it
        // (TermReattachSeen).
        t->lineFd = TermOpenSerial(t, false);
        if (t->lineFd < 0) {
            Retry(t, r, "the line cannot be opened");
            return;
        }
        Back(t, r, nullptr);
        return;
    }
    // The last command, told to hang up when its line went, is gone before the next starts: its
    // exit is collected and its hold on the old pseudo-terminal let go.
    if (t->child > 0 && !t->childDone) {
        TermReapChild(t);
        if (!t->childDone) {
            kill(-t->child, SIGKILL);
            kill(t->child, SIGKILL);
            waitpid(t->child, nullptr, 0);
        }
    }
    if (t->slaveFd >= 0) close(t->slaveFd);
    t->slaveFd = -1;
    t->childDone = false;
    t->child = -1;
    t->lineFd = TermStartCommand(t);
    if (t->lineFd < 0) {
        Retry(t, r, "the command cannot be started");
        return;
    }
    TermSetNonBlock(t->lineFd);
    r->phase = TermReattach::kProving;
}

void Prove(TermData* t, TermReattach* r) {
    // A byte at a time: what follows the relay's word is the link's.
    for (int i = 0; i < 4096; i++) {
        uint8_t c;
        ssize_t n = read(t->lineFd, &c, 1);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n <= 0) {
            Ended(t, r, "the new line ended before the relay took it");
            return;
        }
        switch (ResumeScan(&r->scan, c)) {
        case RESUME_SEEN_CHALLENGE: {
            const std::string proof = ResumeProof(r->secret, r->scan.nonce, LinkResumeHeld(&t->link));
            if (write(t->lineFd, proof.data(), proof.size()) != static_cast<ssize_t>(proof.size())) {
                Retry(t, r, "the new line did not take the answer");
                return;
            }
            r->proved = true;
            break;
        }
        case RESUME_SEEN_ACCEPTED:
            if (r->proved) {
                Back(t, r, &r->scan.held);
                return;
            }
            break;
        case RESUME_SEEN_REFUSED:
            GiveUp(t, r, "the relay refused the new line");
            return;
        case RESUME_SEEN_FRESH:
            GiveUp(t, r, "the relay on the new line starts a session of its own: the one that held ours has ended");
            return;
        default: break;
        }
    }
}

void Watch(TermData* t, fd_set* rd, int* maxFd) {
    TermReattach* r = R(t);
    if (!r || r->phase != TermReattach::kProving || t->lineFd < 0) return;
    FD_SET(t->lineFd, rd);
    *maxFd = std::max(*maxFd, t->lineFd);
}

void Serve(TermData* t, const fd_set* rd) {
    TermReattach* r = R(t);
    if (!r || r->phase == TermReattach::kUp) return;
    TermReapChild(t);
    if (r->phase == TermReattach::kWaiting && TermNowUs() >= r->nextTry) TryLine(t, r);
    if (r->phase != TermReattach::kProving) return;
    if (FD_ISSET(t->lineFd, rd)) Prove(t, r);
    if (r->phase == TermReattach::kProving && t->childDone) Ended(t, r, "the command ended before the relay took the line");
}

void Freed(TermData* t) {
    delete t->reattach;
    t->reattach = nullptr;
}

void Figures_(const TermData* t, Figures* f) {
    const TermReattach* r = R(t);
    if (!r || r->drops == 0) return;
    FigClause(f, "line lost %llu time%s, away %.1f s, %llu packets sent again on return",
              static_cast<unsigned long long>(r->drops), r->drops == 1 ? "" : "s", static_cast<double>(r->awayUs) / 1e6,
              static_cast<unsigned long long>(r->resentAtReturn));
    FigAdd(f, "lineDrops", r->drops);
    FigAddReal(f, "lineAwaySeconds", static_cast<double>(r->awayUs) / 1e6, 3);
    FigAdd(f, "resentOnReturn", r->resentAtReturn);
}

}  // namespace

const ExtModule<TermData, TermClient> kTermReattachExt = {
    .name = "session on a new line",
    .bits = LINKEXT_HOLD,
    .agreed = Agreed,
    .freed = Freed,
    .figures = Figures_,
    .lineGone = LineGone,
    .watch = Watch,
    .serve = Serve,
};

bool TermLineAway(const TermData* t) { return R(t) && R(t)->phase != TermReattach::kUp; }

TermLineLoss TermLineLossNow(const TermData* t, uint64_t nowUs) {
    TermLineLoss l;
    if (const TermReattach* r = R(t)) {
        l.drops = r->drops;
        l.away = r->phase != TermReattach::kUp;
        if (l.away && nowUs > r->lostAt) l.awayUs = nowUs - r->lostAt;
    }
    return l;
}

void TermReattachSeen(TermData* t, const uint8_t* p, size_t n) {
    if (!t->ready) {
        TermReattach* r = Made(t);
        for (size_t i = 0; i < n && !t->ended; i++) {
            if (ResumeScan(&r->scan, p[i]) != RESUME_SEEN_CHALLENGE) continue;
            std::fprintf(stderr, "lqterm: the relay of this display holds a session of another terminal (one that may "
                                 "have lost its line), which this one cannot take up: start the relay for another "
                                 "display, or end that session\n");
            t->exitCode = 1;
            t->ended = true;
        }
        return;
    }
    // A device the link runs on again: a relay started on the host's end challenges us in the
    // middle of whatever the link reads.
    TermReattach* r = R(t);
    if (!r || t->opt.line.empty()) return;
    for (size_t i = 0; i < n; i++) {
        const ResumeSeen seen = ResumeScan(&r->scan, p[i]);
        if (seen == RESUME_SEEN_CHALLENGE) {
            const std::string proof = ResumeProof(r->secret, r->scan.nonce, LinkResumeHeld(&t->link));
            if (write(t->lineFd, proof.data(), proof.size()) == static_cast<ssize_t>(proof.size())) r->proved = true;
        } else if (seen == RESUME_SEEN_ACCEPTED && r->proved) {
            r->proved = false;
            LinkTakePeerHeld(&t->link, r->scan.held);
            std::fprintf(stderr, "lqterm: the relay started on the line took the session up\n");
        } else if (seen == RESUME_SEEN_REFUSED && r->proved) {
            r->proved = false;
            std::fprintf(stderr, "lqterm: the relay started on the line refused it\n");
        }
    }
}
