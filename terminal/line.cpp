// lqterm's line: the serial device, or the pseudo-terminal whose far side is the command's
// controlling terminal; the link's reads and writes on it, directly or through the line simulator.
#include "terminal/line.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "proto/link/simline.h"
#include "terminal/lqterm.h"
#include "terminal/reattach.h"

namespace {

// Only an exact match counts: 14400, for example, is in no row and gives B0, which TermOpenSerial
// reports as an unsupported speed.
speed_t SpeedCode(int bps) {
    static const struct { int bps; speed_t code; } kSpeeds[] = {
        {50, B50}, {75, B75}, {110, B110}, {134, B134}, {150, B150}, {200, B200}, {300, B300},
        {600, B600}, {1200, B1200}, {1800, B1800}, {2400, B2400}, {4800, B4800}, {9600, B9600},
        {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400}};
    for (auto& s : kSpeeds)
        if (s.bps == bps) return s.code;
    return B0;
}

// The link's read on the real line: read's result is returned as it is (-1 with EAGAIN when
// nothing waits, the descriptor being non-blocking), and only bytes actually read are counted and
// shown to TermReattachSeen.
int IoRead(void* ctx, uint8_t* p, int n) {
    TermData* t = static_cast<TermData*>(ctx);
    int k = static_cast<int>(read(t->lineFd, p, static_cast<size_t>(n)));
    if (k > 0) t->stats.lineBytesIn += static_cast<uint64_t>(k);
    if (k > 0) TermReattachSeen(t, p, static_cast<size_t>(k));
    return k;
}
int IoWrite(void* ctx, const uint8_t* p, int n) {
    TermData* t = static_cast<TermData*>(ctx);
    int k = static_cast<int>(write(t->lineFd, p, static_cast<size_t>(n)));
    if (k > 0) t->stats.lineBytesOut += static_cast<uint64_t>(k);
    return k;
}
// Bytes readable now according to FIONREAD, or -1 when the ioctl fails.
int IoPending(void* ctx) {
    int n = 0;
    if (ioctl(static_cast<TermData*>(ctx)->lineFd, FIONREAD, &n) < 0) return -1;
    return n;
}

}  // namespace

// Adds O_NONBLOCK and keeps every other status flag.
void TermSetNonBlock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

int TermOpenSerial(TermData* t, bool flush) {
    speed_t sp = SpeedCode(t->opt.speed);
    if (sp == B0) {
        std::fprintf(stderr, "lqterm: unsupported speed %d\n", t->opt.speed);
        return -1;
    }
    // O_NONBLOCK keeps the open from waiting on the modem lines; O_NOCTTY keeps the device from
    // becoming lqterm's controlling terminal.
    int fd = open(t->opt.line.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        perror(("lqterm: " + t->opt.line).c_str());
        return -1;
    }
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        perror("lqterm: not a terminal line");
        close(fd);
        return -1;
    }
    cfmakeraw(&tio);  // raw 8-bit: no parity, no translation, no flow control
    // CLOCAL ignores the modem control lines and CREAD turns the receiver on; clearing CRTSCTS and
    // CSTOPB leaves no hardware flow control and one stop bit.
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~(CRTSCTS | CSTOPB);
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    // In blocking mode a read would return as soon as one byte is there, with no inter-byte timer.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, sp);
    cfsetospeed(&tio, sp);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        perror("lqterm: line settings");
        close(fd);
        return -1;
    }
    // Throws away both what was received and what was still waiting to be sent.
    if (flush) tcflush(fd, TCIOFLUSH);
    return fd;
}

// The command runs in a session of its own whose controlling terminal is the pseudo-terminal's
// slave, so the relay's "/dev/tty" is our line.
int TermStartCommand(TermData* t) {
    // grantpt and unlockpt must both succeed before the slave can be opened.
    int m = posix_openpt(O_RDWR | O_NOCTTY);
    if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) {
        perror("lqterm: pseudo-terminal");
        return -1;
    }
    const char* slave = ptsname(m);
    termios tio{};
    // The pair is made raw on the master's side so that the link's bytes pass without translation.
    tcgetattr(m, &tio);
    cfmakeraw(&tio);
    tcsetattr(m, TCSANOW, &tio);
    std::string slaveName = slave ? slave : "";
    // We hold the slave open too until the command has gone: a master whose slave is not open
    // reads as hung up, which it is not while the command starts.
    t->slaveFd = open(slaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    pid_t pid = fork();
    if (pid < 0) {
        perror("lqterm: fork");
        close(m);
        return -1;
    }
    if (pid == 0) {
        // setsid leaves the child with no controlling terminal; opening the slave and TIOCSCTTY
        // then make the slave that terminal.
        setsid();
        int s = open(slaveName.c_str(), O_RDWR);
        if (s < 0) _exit(127);
        ioctl(s, TIOCSCTTY, 0);
        tcgetattr(s, &tio);
        cfmakeraw(&tio);
        tcsetattr(s, TCSANOW, &tio);
        // Standard input and output become the line; standard error stays lqterm's, so the
        // command's messages do not mix with link bytes.
        dup2(s, 0);
        dup2(s, 1);
        if (s > 2) close(s);
        close(m);
        // A signal set to be ignored stays ignored across exec, so the default is put back for the
        // command.
        signal(SIGPIPE, SIG_DFL);
        // exec wants the argument vector ended by a null pointer, which the options' list is not.
        std::vector<char*> argv = t->opt.command;
        argv.push_back(nullptr);
        // execvp returns only when the command could not be run; 127 is the exit status the child
        // then ends with.
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "lqterm: cannot run %s: %s\n", t->opt.command[0], std::strerror(errno));
        _exit(127);
    }
    // The parent keeps the pid for TermReapChild and hands back the master as the line.
    t->child = pid;
    return m;
}

void TermReapChild(TermData* t) {
    // WNOHANG: this never waits; a reaped child is not asked for again.
    if (t->child <= 0 || t->childDone) return;
    int st = 0;
    if (waitpid(t->child, &st, WNOHANG) == t->child) {
        t->childDone = true;
        t->childStatus = st;
        if (t->slaveFd >= 0) close(t->slaveFd);  // the line hangs up once the command's heirs let go
        t->slaveFd = -1;
    }
}

void TermAttachLine(TermData* t) {
    // A bad outage is only reported: the simulation goes on without it.
    if (t->opt.simulate) {
        SimLineInit(&t->sim, &t->opt.sim, Clock{});
        for (const std::string& o : t->opt.outages)
            if (SimLineParseOutage(&t->sim, o.c_str()) != 0) std::fprintf(stderr, "lqterm: bad outage \"%s\"\n", o.c_str());
    }
    t->link.io = TermLineIo(t);
}

LinkIo TermLineIo(TermData* t) {
    TermSetNonBlock(t->lineFd);
    if (t->opt.simulate) {
        t->link.ttyFd = -1;
        t->fromFd.clear();  // bytes of the line before, in either direction
        t->toFd.clear();
        return SimLineIo(&t->sim, 1);
    }
    t->link.ttyFd = t->lineFd;
    return LinkIo{IoRead, IoWrite, IoPending, t};
}

// With a simulated line, the descriptor's bytes pass through the simulator: end 0 is the relay's
// side, end 1 our link's.
bool TermPumpSim(TermData* t, bool readable) {
    LinkIo far = SimLineIo(&t->sim, 0);
    bool eof = false;
    // fromFd never passes 4096 bytes: with 1000 waiting, at most 3096 are read; EAGAIN and EINTR
    // are not taken as the line's end.
    if (readable && t->fromFd.size() < 4096) {
        uint8_t tmp[4096];
        ssize_t n = read(t->lineFd, tmp, sizeof tmp - t->fromFd.size());
        if (n > 0) {
            t->fromFd.insert(t->fromFd.end(), tmp, tmp + n);
            t->stats.lineBytesIn += static_cast<uint64_t>(n);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            eof = true;
        }
    }
    if (!t->fromFd.empty()) {
        // The simulator may take only part; what it leaves stays at the front of fromFd for the
        // next call.
        int k = far.write(far.ctx, t->fromFd.data(), static_cast<int>(t->fromFd.size()));
        if (k > 0) t->fromFd.erase(t->fromFd.begin(), t->fromFd.begin() + k);
    }
    uint8_t tmp[4096];
    int k;
    while ((k = far.read(far.ctx, tmp, sizeof tmp)) > 0) t->toFd.insert(t->toFd.end(), tmp, tmp + k);
    if (!t->toFd.empty()) {
        ssize_t n = write(t->lineFd, t->toFd.data(), t->toFd.size());
        if (n > 0) {
            t->toFd.erase(t->toFd.begin(), t->toFd.begin() + n);
            t->stats.lineBytesOut += static_cast<uint64_t>(n);
        }
    }
    // False only after end of file or a read error other than EAGAIN or EINTR; a failed write just
    // leaves its bytes in toFd.
    return !eof;
}

bool TermLineIdle(TermData* t) {
    // Simulated, the line is idle only once toFd is empty, SimLineNextWake reports nothing for end
    // 0, and the link has nothing waiting.
    if (t->opt.simulate) {
        uint64_t when;
        return t->toFd.empty() && !SimLineNextWake(&t->sim, 0, &when) && LinkOutputWaiting(&t->link) == 0;
    }
    return LinkOutputWaiting(&t->link) == 0;
}

// The 200 ms select timeout lets the loop notice that the command has ended even while the line is
// silent.
int TermRunEcho(TermData* t, int sigFd) {
    TermSetNonBlock(t->lineFd);
    std::vector<uint8_t> out;
    for (;;) {
        TermReapChild(t);
        fd_set rd, wr;
        FD_ZERO(&rd);
        FD_ZERO(&wr);
        FD_SET(t->lineFd, &rd);
        FD_SET(sigFd, &rd);
        if (!out.empty()) FD_SET(t->lineFd, &wr);
        timeval tv{0, 200000};
        if (select(std::max(t->lineFd, sigFd) + 1, &rd, &wr, nullptr, &tv) < 0 && errno != EINTR) break;
        // The pipe carries signal numbers; any other signal's byte is read and dropped.
        if (FD_ISSET(sigFd, &rd)) {
            uint8_t s[16];
            ssize_t n = read(sigFd, s, sizeof s);
            for (ssize_t i = 0; i < n; i++)
                if (s[i] == SIGINT || s[i] == SIGTERM) return 0;
        }
        if (FD_ISSET(t->lineFd, &rd)) {
            uint8_t buf[4096];
            ssize_t n = read(t->lineFd, buf, sizeof buf);
            // End of file or a hard read error ends the echo; EAGAIN after select is only passed
            // over.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
            if (n > 0) {
                t->stats.lineBytesIn += static_cast<uint64_t>(n);
                TermEchoFeed(&t->opt.echoCfg, buf, static_cast<size_t>(n), &out);
            }
        }
        // The line is watched for writing only while out holds bytes; a short write leaves the
        // rest for the next pass.
        if (!out.empty()) {
            ssize_t n = write(t->lineFd, out.data(), out.size());
            if (n > 0) {
                out.erase(out.begin(), out.begin() + n);
                t->stats.lineBytesOut += static_cast<uint64_t>(n);
            }
        }
        // Checked after a full pass, so the pass in which TermReapChild finds the command gone
        // still reads and echoes what is there.
        if (t->childDone) break;
    }
    return 0;
}

