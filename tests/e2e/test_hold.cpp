// A line that goes silent past the relay's time-out: with the hold agreed the session waits for it,
// and a drawing made across the silence is exact once the line is back; without extensions the
// relay ends at the time-out, as ever.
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
};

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
    const std::string relay = RelayLogs();
    EXPECT_NE(relay.find("serial connection timeout"), std::string::npos) << relay;
    EXPECT_EQ(relay.find("held"), std::string::npos) << relay;
    EXPECT_EQ(Sh("pgrep -f '^sleep 60$' | wc -l"), "0\n");
}

}  // namespace
