// The relay between real X clients and a real X server, with lqterm as the terminal.
#include "proto/link/linkext.h"
#include "tests/e2e/e2e.h"

namespace {

// xdpyinfo's text without what differs by design: the display name, the maximum request size
// (no extended-length requests across the line) and the extensions hidden from clients.
std::string Comparable(const std::string& text) {
    std::istringstream in(text);
    std::string line, out;
    bool hiddenSection = false;
    while (std::getline(in, line)) {
        if (line.rfind("MIT-SHM version", 0) == 0) hiddenSection = true;
        if (line.empty()) hiddenSection = false;
        if (hiddenSection) continue;
        if (line.rfind("name of display:", 0) == 0 || line.rfind("maximum request size:", 0) == 0 ||
            line.rfind("number of extensions:", 0) == 0 || line.find("BIG-REQUESTS") != std::string::npos ||
            line.find("MIT-SHM") != std::string::npos)
            continue;
        out += line + "\n";
    }
    return out;
}

}  // namespace

TEST_F(E2E, XdpyinfoMatchesTheServer) {
    Session("xdpyinfo -ext all > $HOME/relay.txt 2>/dev/null; echo $? > $HOME/rc");
    pid_t t = StartRelay();
    ASSERT_EQ(Wait(t, 50), 0) << TermLog();
    const std::string relay = Read(home + "/relay.txt");
    EXPECT_EQ(Read(home + "/rc"), "0\n");
    const std::string direct = Sh("xdpyinfo -ext all 2>/dev/null");
    ASSERT_NE(direct.find("MIT-SHM"), std::string::npos);
    EXPECT_NE(relay.find("maximum request size:  262140 bytes"), std::string::npos);
    EXPECT_EQ(relay.find("BIG-REQUESTS"), std::string::npos);
    EXPECT_EQ(relay.find("MIT-SHM version"), std::string::npos);
    EXPECT_GT(relay.size(), 10000u);
    const std::string a = Comparable(relay), b = Comparable(direct);
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) at++;
    EXPECT_TRUE(a == b) << "first difference near: " << a.substr(at > 80 ? at - 80 : 0, 160) << "\n---\n"
                        << b.substr(at > 80 ? at - 80 : 0, 160);
}

// The drawing client directly on the server, then through the relay (over the given line): both
// windows must hold the same pixels.
class Pixels : public E2E {
  protected:
    std::string DrawRelayed(const std::vector<std::string>& lqtermArgs, double seconds) {
        // Another run's files in the same home would be taken for this one's.
        unlink((home + "/wid").c_str());
        unlink((home + "/done").c_str());
        Session("\"$LQDRAW\" draw $HOME/wid $HOME/done");
        pid_t t = StartRelay(lqtermArgs);
        EXPECT_TRUE(WaitUntil([&] { return Exists(home + "/wid"); }, seconds)) << TermLog();
        std::string pnm = Exists(home + "/wid") ? Dump(Read(home + "/wid")) : "";
        Write(home + "/done", "");
        EXPECT_EQ(Wait(t, seconds), 0) << TermLog();
        return pnm;
    }
};

TEST_F(Pixels, DrawingThroughTheRelayIsPixelExact) {
    const std::string direct = DrawDirect();
    ASSERT_GT(direct.size(), 200u * 150u * 3u);
    EXPECT_TRUE(direct == DrawRelayed({}, 40));
}

// With the faster loss recovery agreed and without it (the base protocol's requests and timers).
TEST_F(Pixels, NoisySlowLineIsPixelExactWithAndWithoutRecovery) {
    const std::string direct = DrawDirect();
    ASSERT_GT(direct.size(), 200u * 150u * 3u);
    // In the suite's run with -noext for every lqterm, nothing is agreed in either case.
    const char* more = std::getenv("LQ_E2E_LQTERM_ARGS");
    const bool noext = more && std::string(more).find("-noext") != std::string::npos;
    // From a warm cache the session carries so little that its damage may all fall before the link
    // has agreed on recovery: this test always starts cold.
    coldCache = true;
    for (bool wanted : {true, false}) {
        const bool recover = wanted && !noext;
        SCOPED_TRACE(wanted ? "recovery agreed" : "-norecover");
        const std::string stats = dir + (wanted ? "/stats-rec.json" : "/stats-base.json");
        std::vector<std::string> args = {"-rate", "9600", "-errors", "0.001:5", "-stats", "-statsfile", stats};
        if (!wanted) args.push_back("-norecover");
        EXPECT_TRUE(direct == DrawRelayed(args, 240));
        const std::string json = Read(stats);
        auto field = [&](const std::string& name) {
            size_t p = json.find("\"" + name + "\": ");
            return p == std::string::npos ? -1L : std::atol(json.c_str() + p + name.size() + 4);
        };
        // Frames were damaged and losses repaired. The terminal sends little: its own packets may
        // all get through, so what it reports of the repairs is what it noticed as a receiver.
        EXPECT_GT(field("badFrames"), 0) << json;
        EXPECT_NE(json.find("\"recSeconds\": "), std::string::npos) << json;
        EXPECT_EQ((field("extensions") & LINKEXT_RECOVER) != 0, recover) << json;
        if (recover) {
            EXPECT_GT(field("recStates"), 0) << json;
        } else {
            EXPECT_EQ(field("recStates") + field("recProbes"), 0) << json;
            EXPECT_EQ(field("recRequested") + field("recProbed") + field("recTimed"), 0) << json;
        }
    }
}

// Real clients: xterm showing a file and echoing typed keys, and xlogo. Each runs directly, then
// through the relay; the relayed windows must come to hold exactly the direct ones' pixels.
TEST_F(E2E, XtermAndXlogoArePixelExact) {
    Write(home + "/text.txt", "Serial lines carry X.\nline two\n\tand a tab\n");
    const std::string xterm =
        "xterm -geometry 40x8+0+0 -fn fixed +sb -e sh -c 'echo $WINDOWID > $HOME/wid.$0; cat $HOME/text.txt; cat'";
    const std::string xlogo = "xlogo -geometry 100x100+300+0 & echo $! > $HOME/xlogo.pid; wait";
    std::string want[2];  // the direct run's xterm and xlogo
    auto shot = [&](int k, const std::string& wid) {
        if (want[k].empty()) return Settled(wid);
        std::string got;
        WaitUntil([&] { return (got = Dump(wid)) == want[k]; }, 20);
        return got;
    };
    for (bool relayed : {false, true}) {
        SCOPED_TRACE(relayed ? "relayed" : "direct");
        const std::string tag = relayed ? "relay" : "direct";
        pid_t t = -1;
        unlink((home + "/xlogo.pid").c_str());
        if (relayed) {
            Session(xterm + " " + tag + "; " + xlogo);  // xlogo once xterm has gone
            t = StartRelay();
        } else {
            Spawn({"sh", "-c", xterm + " " + tag + " & " + xlogo}, {{"DISPLAY", XDisplay()}});
        }
        const std::string wid = home + "/wid." + tag;
        ASSERT_TRUE(WaitUntil([&] { return Read(wid).size() > 1; }, 30)) << TermLog();
        Settled(Read(wid));
        Sh("xdotool mousemove 20 20 && xdotool type --delay 30 'typed keys' && xdotool key Return");
        const std::string term = shot(0, Read(wid));
        if (relayed) Sh("xdotool key ctrl+d");
        std::string lw;
        WaitUntil([&] { return !(lw = Sh("xdotool search --onlyvisible --name xlogo 2>/dev/null | head -1")).empty(); }, 20);
        const std::string logo = shot(1, lw);
        if (!relayed) Sh("xdotool key ctrl+d");
        ASSERT_TRUE(WaitUntil([&] { return Exists(home + "/xlogo.pid"); }, 20));
        Sh("kill $(cat $HOME/xlogo.pid)");
        if (relayed) {
            EXPECT_EQ(Wait(t, 30), 0) << TermLog();
            EXPECT_TRUE(term == want[0]) << "xterm dumps differ";
            EXPECT_TRUE(logo == want[1]) << "xlogo dumps differ";
        } else {
            ASSERT_FALSE(term.empty());
            ASSERT_FALSE(logo.empty());
            want[0] = term;
            want[1] = logo;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }
}

TEST_F(E2E, SessionEndEndsTheRelay) {
    Session("xdpyinfo > /dev/null");
    pid_t t = StartRelay();
    EXPECT_EQ(Wait(t, 30), 0) << TermLog();
}

// SIGTERM to the relay, or to lqterm, ends the session by the shutdown handshake; lqterm also when
// the signal comes before the relay has started the protocol (here a line with 3 s of latency).
TEST_F(E2E, SignalEndsTheSession) {
    const struct {
        bool toRelay;
        std::vector<std::string> line;
    } cases[] = {{true, {}}, {false, {}}, {false, {"-latency", "3000"}}};
    for (const auto& [toRelay, line] : cases) {
        SCOPED_TRACE(std::string(toRelay ? "relay" : "lqterm") + (line.empty() ? "" : ", early"));
        unlink((home + "/session.pid").c_str());
        Session("echo $PPID > $HOME/relay.pid; echo $$ > $HOME/session.pid; exec sleep 300");
        pid_t t = StartRelay(line);
        ASSERT_TRUE(WaitUntil([&] { return Read(home + "/session.pid").size() > 1; }, 20)) << TermLog();
        const pid_t session = std::atoi(Read(home + "/session.pid").c_str());
        const pid_t relay = std::atoi(Read(home + "/relay.pid").c_str());
        if (toRelay)
            Sh("pkill -TERM -P " + std::to_string(t) + " -x lqhostd");
        else
            kill(t, SIGTERM);
        EXPECT_EQ(Wait(t, 30), 0) << TermLog();
        EXPECT_TRUE(WaitUntil([&] { return kill(session, 0) != 0; }, 20));
        // The relay itself too: a line that goes once the session winds down is not waited for.
        EXPECT_TRUE(WaitUntil([&] { return kill(relay, 0) != 0; }, 20));
    }
}

TEST_F(E2E, ClientKilledMidRequestIsCleanedUpOnBothSides) {
    Session("\"$LQDRAW\" partial $HOME/partial & while [ ! -f $HOME/go ]; do sleep 0.1; done; "
            "xdpyinfo > $HOME/after.txt 2>&1");
    pid_t t = StartRelay();
    ASSERT_TRUE(WaitUntil([&] { return Read(home + "/partial").size() > 3; }, 30)) << TermLog();
    std::istringstream in(Read(home + "/partial"));
    std::string wid;
    int pid = 0;
    in >> wid >> pid;
    ASSERT_NE(Sh("xwininfo -id " + wid + " 2>/dev/null"), "");
    kill(pid, SIGKILL);
    // The terminal closed the client's X connection, so the server destroyed its window.
    EXPECT_TRUE(WaitUntil([&] { return Sh("xwininfo -id " + wid + " 2>/dev/null").empty(); }, 20));
    Write(home + "/go", "");
    EXPECT_EQ(Wait(t, 30), 0) << TermLog();
    EXPECT_NE(Read(home + "/after.txt").find("number of screens"), std::string::npos);
}

TEST_F(E2E, FiftyTwoClientsWorkAndTheNextIsRefused) {
    Session("\"$LQDRAW\" many 53 > $HOME/many.txt 2>$HOME/many.err; echo \"status $?\" >> $HOME/many.err");
    pid_t t = StartRelay();
    EXPECT_EQ(Wait(t, 50), 0) << TermLog();
    EXPECT_EQ(Read(home + "/many.txt"), "opened 52 answered 52\n") << Read(home + "/many.err") << TermLog();
}

// -fetch in the current form and, as an older terminal (level 0), in the single-file form.
TEST_F(E2E, FetchBringsAFileBackByteForByte) {
    std::string data(100 * 1024, '\0');
    uint32_t x = 12345;
    for (char& c : data) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    Write(dir + "/src.bin", data);
    Session("exec sleep 120");
    for (const char* level : {"3", "0"}) {
        SCOPED_TRACE(level);
        const std::string out = dir + "/got" + level;
        pid_t t = StartRelay({"-level", level, "-fetch", dir + "/src.bin", out});
        EXPECT_EQ(Wait(t, 60), 0) << TermLog();
        EXPECT_TRUE(Read(out) == data);
    }
    pid_t t = StartRelay({"-fetch", dir + "/missing", dir + "/never"});
    EXPECT_EQ(Wait(t, 60), 1) << TermLog();
    EXPECT_FALSE(Exists(dir + "/never"));
}

TEST_F(E2E, LoopbackTestAgainstALineThatLosesOneByte) {
    pid_t t = Spawn({Bin("lqterm"), "-echo", "-swallow", "0x11", "--", Bin("lqhostd"), "-loopback"}, {},
                    dir + "/lqterm.out", dir + "/lqterm.err");
    EXPECT_EQ(Wait(t, 120), 0) << TermLog();
    const std::string result = Read(dir + "/lqx_log.result");
    EXPECT_NE(result.find("*escapeChars:\t\t0x11 0x13 0x1b 0x93 \n"), std::string::npos) << result;
    EXPECT_EQ(result.find("could not be escaped"), std::string::npos) << result;
}
