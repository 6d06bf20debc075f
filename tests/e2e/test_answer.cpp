// Answers made at the relay end to end: a client that asks for one colour after another gets the
// colours the X server itself gives, whether the relay passed each request on, answered it from
// what it learnt earlier in the session, or from what an earlier session left on disk; and without
// extensions, or with that table damaged, exactly the same. Atoms and extensions likewise, across a
// reset of the X server.
#include <filesystem>
#include <fstream>
#include <cctype>
#include <sstream>

#include "proto/xspec/xanswer.h"
#include "tests/e2e/e2e.h"

namespace {

class AnswerEndToEnd : public E2E {
  protected:
    void SetUp() override {
        E2E::SetUp();
        unsetenv("XDG_CACHE_HOME");  // the caches live in the test's HOME
        Write(home + "/.lqhostdrc", "*tmpDir: " + dir + "\n");
    }
    // A session of two clients asking for the same 64 colours; returns the relay's log.
    std::string Run(const std::string& tag, const std::vector<std::string>& extra = {}) {
        Session("$LQDRAW colors $HOME/" + tag + "1; $LQDRAW colors $HOME/" + tag + "2");
        return RelayLog(extra);
    }
    // Runs the session written and returns the relay's log (taken away for the next session).
    std::string RelayLog(const std::vector<std::string>& extra) {
        namespace fs = std::filesystem;
        pid_t t = StartRelay(extra);
        EXPECT_EQ(Wait(t, 90), 0) << TermLog();
        std::string log;
        for (auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().rfind("lqx_log.", 0) == 0 && e.path().filename() != "lqx_log.result") {
                log += Read(e.path());
                fs::remove(e.path());
            }
        return log;
    }
    static int Computed(const std::string& log) {
        const size_t n = log.find(" computed)");
        const size_t p = n == std::string::npos ? n : log.rfind(" learnt, ", n);
        return p == std::string::npos ? -1 : std::atoi(log.c_str() + p + 9);
    }
    static int Answered(const std::string& log) {
        const size_t n = log.find(" AllocColor answered");
        const size_t p = n == std::string::npos ? n : log.rfind("answers at the relay: ", n);
        return p == std::string::npos ? -1 : std::atoi(log.c_str() + p + 22);
    }
    std::string Direct() {
        Sh(std::string(LQ_DRAW_PATH) + " colors " + dir + "/direct");
        return Read(dir + "/direct");
    }
    std::string Colors() { return home + "/.cache/lqhostd"; }
};

}  // namespace

TEST_F(AnswerEndToEnd, ColoursAnsweredAtTheRelayAreTheXServersOwn) {
    namespace fs = std::filesystem;
    const std::string truth = Direct();
    ASSERT_NE(truth.find(" -> "), std::string::npos) << truth;

    // Cold: the first client's first colours are learnt, and once they have shown that this X
    // server gives what the visual's masks give, the rest are computed; the second client's are
    // answered (but for its first, which follows requests without replies). Every one is the X
    // server's own.
    std::string log = Run("a");
    EXPECT_GE(Answered(log), 63 + 64 - static_cast<int>(XANSWER_PROOF) - 1) << log;
    EXPECT_GE(Computed(log), 64 - static_cast<int>(XANSWER_PROOF) - 1) << log;
    EXPECT_NE(log.find(" 0 wrong"), std::string::npos) << log;
    EXPECT_EQ(Read(home + "/a1"), truth);
    EXPECT_EQ(Read(home + "/a2"), truth);

    // Warm: the table on disk answers the first client too.
    log = Run("b");
    EXPECT_NE(log.find("64 colours of this X server are known"), std::string::npos) << log;
    EXPECT_GE(Answered(log), 126) << log;
    EXPECT_EQ(Read(home + "/b1"), truth);
    EXPECT_EQ(Read(home + "/b2"), truth);

    // Without extensions nothing is answered here.
    log = Run("c", {"-noext"});
    EXPECT_EQ(Answered(log), -1) << log;
    EXPECT_EQ(Read(home + "/c1"), truth);

    // A damaged table is ignored whole, and learnt again.
    for (auto& e : fs::directory_iterator(Colors()))
        if (e.path().filename().string().rfind("colors-", 0) == 0) {
            std::fstream f(e.path(), std::ios::binary | std::ios::in | std::ios::out);
            f.seekp(40);
            f.put('\x5a');
        }
    log = Run("d");
    EXPECT_NE(log.find("damaged - starting with none"), std::string::npos) << log;
    EXPECT_GE(Answered(log), 63) << log;
    EXPECT_EQ(Read(home + "/d1"), truth);
    EXPECT_EQ(Read(home + "/d2"), truth);
}

namespace {

// An X server that resets as its last client leaves: its atoms are gone between two sessions, so
// that the second one's batch interns them anew.
class AtomsEndToEnd : public AnswerEndToEnd {
  protected:
    AtomsEndToEnd() { xResets = true; }
    // Two clients through the relay and one on the X server itself, in one session; the relay's log.
    std::string Run(const std::string& tag, const std::vector<std::string>& extra = {}) {
        const std::string direct = "DISPLAY=" + XDisplay() + " $LQDRAW atoms $HOME/" + tag + "d";
        Session("$LQDRAW atoms $HOME/" + tag + "1; $LQDRAW atoms $HOME/" + tag + "2; " + direct);
        return RelayLog(extra);
    }
    // What a client said, but for the extensions lqterm hides from the relay's clients.
    std::string Shown(const std::string& path) {
        std::string kept, line;
        std::istringstream in(Read(path));
        while (std::getline(in, line))
            if (line.find("BIG-REQUESTS") == std::string::npos && line.find("MIT-SHM") == std::string::npos)
                kept += line + "\n";
        return kept;
    }
    // How many requests of a kind the relay answered, from its figures.
    static int Count(const std::string& log, const std::string& kind) {
        const size_t line = log.find("answers at the relay: ");
        for (size_t at = log.find(" " + kind, line); line != std::string::npos && at != std::string::npos;
             at = log.find(" " + kind, at + 1)) {
            const char next = at + 1 + kind.size() < log.size() ? log[at + 1 + kind.size()] : '\0';
            size_t from = at;
            while (from > 0 && std::isdigit(static_cast<unsigned char>(log[from - 1]))) from--;
            if ((next == ',' || next == ';') && from < at) return std::atoi(log.c_str() + from);
        }
        return -1;
    }
};

}  // namespace

// Atoms and extensions answered at the relay are what the X server itself says: in the session
// that learns them, in the next one (after the X server reset, from the batch lqterm sends at link
// start), and without extensions.
TEST_F(AtomsEndToEnd, AtomsAndExtensionsAnsweredAtTheRelayAreTheXServersOwn) {
    for (const char* tag : {"a", "b", "c"}) {
        SCOPED_TRACE(tag);
        const std::vector<std::string> extra = *tag == 'c' ? std::vector<std::string>{"-noext"} : std::vector<std::string>{};
        const std::string log = Run(tag, extra);
        const std::string truth = Shown(home + "/" + tag + "d");
        ASSERT_NE(truth.find("_LQ_TEST_ONE -> "), std::string::npos) << truth;
        EXPECT_EQ(Shown(home + "/" + tag + "1"), truth);
        EXPECT_EQ(Shown(home + "/" + tag + "2"), truth);
        EXPECT_EQ(Read(home + "/" + tag + "1"), Read(home + "/" + tag + "2"));
        EXPECT_NE(Read(home + "/" + tag + "1").find("extension BIG-REQUESTS -> 0"), std::string::npos);
        if (*tag == 'c') {
            EXPECT_EQ(log.find("answers at the relay"), std::string::npos) << log;
            continue;
        }
        EXPECT_NE(log.find("the terminal holds its X server"), std::string::npos) << log;
        EXPECT_NE(log.find(" 0 wrong"), std::string::npos) << log;
        if (*tag == 'b') {
            // The X server reset, and lqterm numbered its atoms as the first session left them
            // before any client came: the client on the X server itself sees the same numbers. The
            // batch of names is then the one the relay kept, and crosses as its digest.
            EXPECT_EQ(truth, Shown(home + "/ad"));
            EXPECT_NE(log.find("the terminal's names are those kept here"), std::string::npos) << log;
        }
        // The second client's names and extensions are known; in the second session the first's too.
        // (Xlib asks each connection's names once: three GetAtomName a client.)
        EXPECT_GE(Count(log, "InternAtom"), *tag == 'a' ? 2 : 4) << log;
        EXPECT_EQ(Count(log, "GetAtomName"), 6) << log;
        EXPECT_GE(Count(log, "QueryExtension"), *tag == 'a' ? 7 : 12) << log;
        // Named colours: the second look-up of a name in each client, and the other client's.
        EXPECT_GE(Count(log, "LookupColor") + Count(log, "AllocNamedColor"), *tag == 'a' ? 4 : 8) << log;
    }
}
