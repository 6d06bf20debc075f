// A line that goes silent past the relay's time-out: with the hold agreed the session waits for it,
// and a drawing made across the silence is exact once the line is back; without extensions the
// relay ends at the time-out, as ever.
#include <sys/ioctl.h>
#include <sys/un.h>

#include "tests/e2e/e2e.h"

namespace {

class HoldEndToEnd : public E2E {
  protected:
    // The relay's log goes to the test directory.
    std::string RelayLogs() {
        std::string all;
        std::istringstream files(Sh("ls " + dir + "/lqx_log.* 2>/dev/null"));
        for (std::string f; std::getline(files, f);) all += Read(f);
        return all;
    }

    // lqterm with the relay behind a shell, as a login runs it: the command lqterm started can end
    // while the relay goes on, as when ssh is killed. The relay's files go to the test directory.
    int display = -1;
    pid_t StartBehindAShell(const std::vector<std::string>& lqtermArgs, const std::string& relayArgs) {
        Write(home + "/.lqhostdrc", "HostServer.tmpDir: " + dir + "\n");
        if (display < 0) display = RelayDisplay(xdisp + 1);
        std::vector<std::string> argv = {Bin("lqterm"), "-display", XDisplay()};
        argv.insert(argv.end(), lqtermArgs.begin(), lqtermArgs.end());
        argv.insert(argv.end(), {"--", "sh", "-c", Bin("lqhostd") + " " + relayArgs + " :" + std::to_string(display)});
        return Spawn(argv, {{"LQDRAW", LQ_DRAW_PATH}}, dir + "/lqterm.out", dir + "/lqterm.err");
    }
    std::string AttachSocket() {
        return dir + "/.lqhostd-" + std::to_string(getuid()) + "/attach-" + std::to_string(display);
    }
    bool RelayLogHas(const std::string& text, int seconds) {
        return WaitUntil([&] { return RelayLogs().find(text) != std::string::npos; }, seconds);
    }
    // A session that waits for a new line: the sleep of its script, and its terminal gone.
    pid_t WaitingSession(const std::string& relayArgs) {
        Session("echo $$ > $HOME/session.pid; exec sleep 300");
        pid_t t = StartBehindAShell({}, relayArgs);
        EXPECT_TRUE(WaitUntil([&] { return Read(home + "/session.pid").size() > 1; }, 30)) << TermLog();
        EXPECT_TRUE(RelayLogHas("a new line may take this session up", 20)) << RelayLogs();
        kill(t, SIGKILL);
        Wait(t, 10);
        EXPECT_TRUE(RelayLogHas("the line has hung up: the clients wait", 20)) << RelayLogs();
        return std::atoi(Read(home + "/session.pid").c_str());
    }
};

// The terminal gone for good: the relay keeps its session for the time-out and the hold, then ends
// it as at any time-out, and its socket for new lines goes with it.
TEST_F(HoldEndToEnd, TheHoldRunningOutEndsTheSessionAsATimeOut) {
    const pid_t session = WaitingSession("-timeout 10 -hold 3");
    ASSERT_TRUE(Exists(AttachSocket()));
    EXPECT_EQ(kill(session, 0), 0) << "the session ended with the line";
    EXPECT_TRUE(RelayLogHas("over 13 seconds without successful communication", 40)) << RelayLogs();
    EXPECT_TRUE(WaitUntil([&] { return kill(session, 0) != 0; }, 20));
    EXPECT_TRUE(WaitUntil([&] { return !Exists(AttachSocket()); }, 20));
}

// A new line whose terminal does not know the session's secret: the relay started on it is refused
// and says so on its line; the waiting relay and its session are unharmed.
TEST_F(HoldEndToEnd, ALineWithoutTheSecretIsRefused) {
    const pid_t session = WaitingSession("-timeout 10 -hold 120");
    int m = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_TRUE(m >= 0 && grantpt(m) == 0 && unlockpt(m) == 0);
    const std::string slave = ptsname(m);
    pid_t r = fork();
    if (r == 0) {
        setsid();
        int s = open(slave.c_str(), O_RDWR);
        ioctl(s, TIOCSCTTY, 0);
        dup2(s, 0);
        dup2(s, 1);
        dup2(s, 2);
        setenv("HOME", home.c_str(), 1);
        Exec({Bin("lqhostd"), ":" + std::to_string(display)});
    }
    procs.push_back(r);
    std::string line;
    auto readUntil = [&](const std::string& text) {
        return WaitUntil([&] {
            char buf[512];
            for (ssize_t n; (n = read(m, buf, sizeof buf)) > 0;) line.append(buf, static_cast<size_t>(n));
            return line.find(text) != std::string::npos;
        }, 20);
    };
    fcntl(m, F_SETFL, O_NONBLOCK);
    ASSERT_TRUE(readUntil("\033Plqresume ")) << line;
    const std::string proof = "\033Plqproof " + std::string(64, '0') + " 00000000\033\\";
    ASSERT_EQ(write(m, proof.data(), proof.size()), static_cast<ssize_t>(proof.size()));
    EXPECT_TRUE(readUntil("does not know this session's secret")) << line;
    EXPECT_NE(line.find("\033Plqrefused\033\\"), std::string::npos) << line;
    EXPECT_EQ(Wait(r, 10), 1);
    close(m);
    EXPECT_TRUE(RelayLogHas("a new line was refused: the terminal on the new line does not know", 10)) << RelayLogs();
    EXPECT_EQ(kill(session, 0), 0) << "the waiting session was harmed";
    EXPECT_TRUE(Exists(AttachSocket()));
}

// Another user who reaches the socket (its folder opened up by mistake) is refused before any line
// is passed, and told why; the waiting session is unharmed. Needs root, to be another user.
TEST_F(HoldEndToEnd, AnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const pid_t session = WaitingSession("-timeout 10 -hold 120");
    const std::string socketPath = AttachSocket();
    for (const std::string& d : {dir, socketPath.substr(0, socketPath.rfind('/'))}) chmod(d.c_str(), 0711);
    chmod(socketPath.c_str(), 0777);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t p = fork();
    if (p == 0) {
        close(fds[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", socketPath.c_str());
        if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) _exit(3);
        char buf[256];
        ssize_t n = read(s, buf, sizeof buf);
        if (n > 0 && write(fds[1], buf, static_cast<size_t>(n)) != n) _exit(4);
        _exit(0);
    }
    close(fds[1]);
    EXPECT_EQ(Wait(p, 20), 0);
    char buf[256] = {};
    const ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "refused: the display belongs to another user\n");
    EXPECT_TRUE(RelayLogHas("a new line was refused: it came from another user", 10)) << RelayLogs();
    EXPECT_EQ(kill(session, 0), 0) << "the waiting session was harmed";
}

// A new lqterm, which does not know the secret, started for a display whose relay waits: it is
// told so at once, and the waiting session is unharmed.
TEST_F(HoldEndToEnd, ANewTerminalIsToldTheDisplayWaitsForAnother) {
    const pid_t session = WaitingSession("-timeout 10 -hold 120");
    pid_t t = StartBehindAShell({}, "");
    EXPECT_EQ(Wait(t, 20), 1) << TermLog();
    EXPECT_NE(TermLog().find("holds a session of another terminal"), std::string::npos) << TermLog();
    EXPECT_TRUE(RelayLogHas("a new line was refused", 30)) << RelayLogs();
    EXPECT_EQ(kill(session, 0), 0) << "the waiting session was harmed";
    EXPECT_TRUE(Exists(AttachSocket()));
}

// The relay itself gone (killed): lqterm runs the command again, finds no relay that holds the
// session, says so and ends, instead of trying until the hold has passed.
TEST_F(HoldEndToEnd, TheRelayGoneTheTerminalSaysSoAndEnds) {
    Session("echo $PPID > $HOME/relay.pid; exec sleep 300");
    pid_t t = StartBehindAShell({}, "-timeout 10");
    ASSERT_TRUE(RelayLogHas("a new line may take this session up", 30)) << RelayLogs() << TermLog();
    ASSERT_TRUE(WaitUntil([&] { return Read(home + "/relay.pid").size() > 1; }, 30));
    kill(std::atoi(Read(home + "/relay.pid").c_str()), SIGKILL);
    EXPECT_EQ(Wait(t, 60), 1) << TermLog();
    const std::string log = TermLog();
    EXPECT_NE(log.find("lqterm: the line has gone"), std::string::npos) << log;
    EXPECT_NE(log.find("the one that held ours has ended"), std::string::npos) << log;
}

// The command that carries the line killed in the middle of a drawing, twice: lqterm runs it again,
// the relay it starts hands the new line to the one that waits, and the drawing is exact.
TEST_F(HoldEndToEnd, TheCommandKilledTwiceTheSessionGoesOn) {
    const std::string direct = DrawDirect();
    ASSERT_FALSE(direct.empty());
    Session("\"$LQDRAW\" draw $HOME/wid $HOME/done; echo \"draw $?\" >> $HOME/status");
    pid_t t = StartBehindAShell({"-rate", "38400", "-stats"}, "-timeout 10");
    ASSERT_TRUE(RelayLogHas("a new line may take this session up", 30)) << RelayLogs() << TermLog();
    for (int i = 1; i <= 2; i++) {
        usleep(200000);
        Sh("pkill -KILL -P " + std::to_string(t) + " -x sh");
        ASSERT_TRUE(WaitUntil([&] {
            const std::string log = TermLog();
            int n = 0;
            for (size_t at = 0; (at = log.find("goes on over a new line", at)) != std::string::npos; at++) n++;
            return n == i;
        }, 30)) << TermLog() << RelayLogs();
    }
    ASSERT_TRUE(WaitUntil([&] { return Exists(home + "/wid"); }, 60)) << TermLog() << RelayLogs();
    EXPECT_TRUE(Settled(Read(home + "/wid")) == direct) << "the window differs from the direct run";
    Write(home + "/done", "");
    EXPECT_EQ(Wait(t, 60), 0) << TermLog();
    EXPECT_EQ(Read(home + "/status"), "draw 0\n");
    EXPECT_NE(TermLog().find("line lost 2 times"), std::string::npos) << TermLog();
}

TEST_F(HoldEndToEnd, ADrawingAcrossASilencePastTheTimeOutIsExact) {
    const std::string direct = DrawDirect();
    ASSERT_FALSE(direct.empty());
    Write(home + "/.lqhostdrc", "HostServer.tmpDir: " + dir + "\n");
    // The line goes silent a second in, while the drawing client starts, for longer than the
    // relay's 10 s time-out; the client's requests wait behind it.
    Session("\"$LQDRAW\" draw $HOME/wid $HOME/done; echo \"draw $?\" >> $HOME/status\n"
            "xdpyinfo > $HOME/xdpy 2>&1; echo \"xdpyinfo $?\" >> $HOME/status");
    pid_t t = StartRelay({"-rate", "38400", "-outage", "1:14", "-stats"}, {"-timeout", "10"});
    ASSERT_TRUE(WaitUntil([&] { return Exists(home + "/wid"); }, 90)) << TermLog() << RelayLogs();
    EXPECT_TRUE(Settled(Read(home + "/wid")) == direct) << "the window differs from the direct run";
    Write(home + "/done", "");
    EXPECT_EQ(Wait(t, 90), 0) << TermLog();
    EXPECT_EQ(Read(home + "/status"), "draw 0\nxdpyinfo 0\n");
    const std::string relay = RelayLogs(), term = TermLog();
    for (const std::string* log : {&relay, &term}) {
        EXPECT_NE(log->find("the session is held for 300 seconds more"), std::string::npos) << *log;
        EXPECT_NE(log->find("the line is back after 1"), std::string::npos) << *log;
        EXPECT_EQ(log->find("serial connection timeout"), std::string::npos) << *log;
    }
    EXPECT_NE(term.find("line silent past the time-out 1 time"), std::string::npos) << term;
}

TEST_F(HoldEndToEnd, WithoutExtensionsTheTimeOutEndsTheSession) {
    Write(home + "/.lqhostdrc", "HostServer.tmpDir: " + dir + "\n");
    Session("sleep 60");
    pid_t t = StartRelay({"-noext", "-rate", "38400", "-outage", "2:30"}, {"-timeout", "10"});
    EXPECT_NE(Wait(t, 60), -1) << "lqterm still running\n" << TermLog();
    // Both ends time out about together; whichever is first ends the session, and the other then
    // sees the line hang up. The relay's log may still be being written as lqterm ends.
    EXPECT_TRUE(WaitUntil([&] { return (RelayLogs() + TermLog()).find("serial connection timeout") != std::string::npos; }, 10))
        << RelayLogs() << TermLog();
    const std::string relay = RelayLogs();
    EXPECT_EQ(relay.find("held"), std::string::npos) << relay;
    EXPECT_EQ(Sh("pgrep -f '^sleep 60$' | wc -l"), "0\n");
}

}  // namespace
