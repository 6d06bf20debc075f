/*
 * Tests how the relay loads its resources: built-in defaults, a resource file under $HOME,
 * command-line overrides, boolean words, and the parsers for escape characters, transport words
 * and version comparison. The Resources fixture gives each test its own temporary HOME, so
 * ~/.lqhostdrc is read from there. Its Load step builds an argv with the program name first, then
 * calls InitResources before LoadRssResources. The Usage tests run the built programs through a
 * shell and check their output and exit status. The Words fixture only creates a record, and its
 * tests set string resources directly before each parser runs.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "relay/core/rss.h"

namespace {

// mkdtemp replaces the XXXXXX in place and returns the same buffer, which is copied into the
// returned string before the local array goes away.
std::string TempDir() {
    char tmpl[] = "/tmp/lqrssXXXXXX";
    return mkdtemp(tmpl);
}

class Resources : public ::testing::Test {
  protected:
    RssData* rss = nullptr;
    // Member initializers run before SetUp, so the directory already exists when HOME is pointed
    // at it.
    std::string home = TempDir();
    void SetUp() override {
        // The third argument 1 overwrites any inherited HOME; the default configFile is built from
        // HOME (home + "/.lqhostdrc" in the defaults test).
        setenv("HOME", home.c_str(), 1);
        rss = RssInitData();
    }
    void TearDown() override {
        RssFreeData(rss);
        // Removes the temporary home recursively, together with any rc files a test wrote there.
        std::system(("rm -rf " + home).c_str());
    }
    // A fresh record in place of the one used so far.
    void Fresh() {
        // Used inside case loops, so each case starts from defaults instead of values left by the
        // previous case.
        RssFreeData(rss);
        rss = RssInitData();
    }
    void Load(std::vector<std::string> args) {
        // args is taken by value, so putting the program name at argv[0] leaves the caller's
        // vector unchanged.
        args.insert(args.begin(), "lqhostd");
        // store owns the strings and ptrs points into their buffers, so store must not change
        // again while ptrs is in use.
        store = args;
        ptrs.clear();
        for (auto& a : store) ptrs.push_back(a.data());
        // argv gets its usual terminating null, but argc passed below is store.size(), which does
        // not count it.
        ptrs.push_back(nullptr);
        InitResources(rss, static_cast<int>(store.size()), ptrs.data());
        LoadRssResources(rss);
    }
    // The temporary stream truncates the file and is closed at the end of the statement, so the
    // file is complete before Load reads it.
    void WriteRc(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    std::vector<std::string> store;
    std::vector<char*> ptrs;
};

TEST_F(Resources, DefaultsWithoutFileOrArguments) {
    testing::internal::CaptureStderr();
    Load({});
    // An absent ~/.lqhostdrc must not produce any complaint.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    RssDaemonData* d = &rss->daemon;
    EXPECT_EQ(d->rssLink.config.flags, 0);
    EXPECT_EQ(d->rssLink.config.timeout, 30);
    EXPECT_EQ(d->loopback, 0);
    EXPECT_STREQ(d->escapeChars, "0x0a 0x0d 0x11 0x13 0x1d 0x7f 0x93 0x9d 0xff");
    EXPECT_STREQ(d->xTransportProtocols, "tcpip local");
    EXPECT_EQ(std::string(d->configFile), home + "/.lqhostdrc");
    EXPECT_STREQ(d->tmpDir, "/tmp");
    EXPECT_EQ(d->listenPort, 6000);
    EXPECT_EQ(d->display, 1);
    EXPECT_STREQ(d->defaultSession, "xterm -geometry +1+1 -n login");
    EXPECT_STREQ(d->sessionScriptName, ".xsession");
    EXPECT_EQ(d->checkAuthorization, 1);
    EXPECT_EQ(d->tcpAllInterfaces, 0);
    EXPECT_EQ(d->extensions, 1);
    EXPECT_EQ(d->keepOnDisk, 1);
    EXPECT_EQ(d->forget, 0);
}

// The switches that guard the display keep their defaults unless a value says plainly otherwise.
TEST_F(Resources, SecuritySwitches) {
    // "of" and "sure" are not boolean words, so checkAuthorization stays 1 and tcpAllInterfaces
    // stays 0, while "off" and "Yes" take effect.
    const struct {
        const char* rc;
        std::vector<std::string> args;
        int check, all, ext;
    } cases[] = {
        {"HostServer.checkAuthorization: off\nHostServer.tcpAllInterfaces: Yes\n", {}, 0, 1, 1},
        {"HostServer.checkAuthorization: of\nHostServer.tcpAllInterfaces: sure\n", {}, 1, 0, 1},
        {"HostServer.extensions: off\n", {}, 1, 0, 0},
        {nullptr, {"-noext"}, 1, 0, 0},
    };
    for (const auto& c : cases) {
        // Removing the file first means a case with a null rc sees no file at all; std::remove on
        // a missing file just returns an error.
        std::remove((home + "/.lqhostdrc").c_str());
        if (c.rc) WriteRc(home + "/.lqhostdrc", c.rc);
        Fresh();
        Load(c.args);
        // Each case with a null rc has arguments, so args[0] always exists as a label.
        const std::string what = c.rc ? c.rc : c.args[0];
        EXPECT_EQ(rss->daemon.checkAuthorization, c.check) << what;
        EXPECT_EQ(rss->daemon.tcpAllInterfaces, c.all) << what;
        EXPECT_EQ(rss->daemon.extensions, c.ext) << what;
    }
}

// Keeping nothing is a resource; forgetting is an act of one command line, which no file can make
// every start do.
TEST_F(Resources, KeepingAndForgetting) {
    // "never" is not a boolean word, so keepOnDisk stays 1. "*keepOnDisk" shows that a wildcard
    // entry matches. In "-session -forget", the word -forget becomes the session name. In "-config
    // -forget", it is consumed as a file name, so forget stays 0.
    const struct {
        const char* rc;
        std::vector<std::string> args;
        int keep, forget;
        const char* session;
    } cases[] = {
        {"HostServer.keepOnDisk: off\n", {}, 0, 0, ".xsession"},
        {"*keepOnDisk: No\n", {}, 0, 0, ".xsession"},
        {"HostServer.keepOnDisk: never\n", {}, 1, 0, ".xsession"},
        {nullptr, {"-nokeep"}, 0, 0, ".xsession"},
        {"HostServer.keepOnDisk: on\n", {"-nokeep", "-forget"}, 0, 1, ".xsession"},
        {"HostServer.forget: on\n*Forget: on\n", {}, 1, 0, ".xsession"},
        {nullptr, {"-session", "-forget"}, 1, 0, "-forget"},
        {nullptr, {"-config", "-forget"}, 1, 0, ".xsession"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.rc ? c.rc : "") + (c.args.empty() ? "" : c.args.back()));
        std::remove((home + "/.lqhostdrc").c_str());
        if (c.rc) WriteRc(home + "/.lqhostdrc", c.rc);
        Fresh();
        testing::internal::CaptureStderr();
        Load(c.args);
        // The output is discarded here because cases like "-config -forget" may complain about the
        // file they cannot open.
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(rss->daemon.keepOnDisk, c.keep);
        EXPECT_EQ(rss->daemon.forget, c.forget);
        EXPECT_STREQ(rss->daemon.sessionScriptName, c.session);
    }
}

struct PrecedenceCase {
    const char* rc;  // contents of ~/.lqhostdrc, or null for none
    std::vector<std::string> args;
    int timeout, listenPort, display, loopback;
    const char* session;
    // Defaults to 300, so only cases that name holdTime need to give a value.
    int hold = 300;
};

TEST_F(Resources, FileThenCommandLine) {
    // ":5" beats "*display: 4" from the file, and the trailing blanks after ".xinitrc" do not end
    // up in sessionScriptName.
    const PrecedenceCase cases[] = {
        {nullptr, {"-udpport", "7000", ":2"}, 30, 7000, 2, 0, ".xsession"},
        {"HostServer.timeout: 60\n", {}, 60, 6000, 1, 0, ".xsession"},
        {"HostServer.timeout: 60\n", {"-timeout", "90"}, 90, 6000, 1, 0, ".xsession"},
        {"HostServer.holdTime: 60\n", {}, 30, 6000, 1, 0, ".xsession", 60},
        {"HostServer.holdTime: 60\n", {"-hold", "0"}, 30, 6000, 1, 0, ".xsession", 0},
        {"*sessionScriptName: .xinitrc   \n*display: 4\n", {":5", "-loopback"}, 30, 6000, 5, 1, ".xinitrc"},
        // An argument of another option is never taken for "-config".
        {nullptr, {"-session", "-config", "-flags", "3"}, 30, 6000, 1, 0, "-config"},
        // Xrm accepts an unambiguous abbreviation.
        {nullptr, {"-udp", "6100"}, 30, 6100, 1, 0, ".xsession"},
    };
    for (const auto& c : cases) {
        // Cases without arguments all have rc text, so c.rc is never null on that branch.
        SCOPED_TRACE(c.args.empty() ? std::string(c.rc) : c.args[0]);
        std::remove((home + "/.lqhostdrc").c_str());
        if (c.rc) WriteRc(home + "/.lqhostdrc", c.rc);
        Fresh();
        testing::internal::CaptureStderr();
        Load(c.args);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(rss->daemon.rssLink.config.timeout, c.timeout);
        EXPECT_EQ(rss->daemon.rssLink.config.holdSeconds, c.hold);
        EXPECT_EQ(rss->daemon.listenPort, c.listenPort);
        EXPECT_EQ(rss->daemon.display, c.display);
        EXPECT_EQ(rss->daemon.loopback, c.loopback);
        EXPECT_STREQ(rss->daemon.sessionScriptName, c.session);
    }
}

// -config replaces ~/.lqhostdrc: display comes out as 8, not 7, and -flags 6 on the command line
// beats flags 5 from the named file.
TEST_F(Resources, ConfigOptionNamesTheFile) {
    WriteRc(home + "/.lqhostdrc", "HostServer.display: 7\n");
    WriteRc(home + "/other", "HostServer.display: 8\nHostServer.flags: 5\n");
    testing::internal::CaptureStderr();
    Load({"-config", home + "/other", "-flags", "6"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(rss->daemon.display, 8);
    EXPECT_EQ(rss->daemon.rssLink.config.flags, 6);
    EXPECT_EQ(std::string(rss->daemon.configFile), home + "/other");
}

TEST_F(Resources, UnreadableConfigFileIsReportedAndIgnored) {
    WriteRc(home + "/.lqhostdrc", "HostServer.display: 7\n");
    testing::internal::CaptureStderr();
    Load({"-config", home + "/missing", ":3"});
    // The open failure is reported once on stderr, and the command-line ":3" still applies
    // afterwards.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Can't open configuration file " + home + "/missing\n");
    EXPECT_EQ(rss->daemon.display, 3);
    EXPECT_EQ(rss->daemon.rssLink.config.timeout, 30);
}

TEST_F(Resources, BooleanValues) {
    // "On" followed by blanks and a tab still counts as true, while "maybe" is not a boolean word.
    WriteRc(home + "/.lqhostdrc", "HostServer.a: On \t\nHostServer.b: FALSE\nHostServer.c: maybe\n");
    Load({});
    const struct {
        const char* name;
        int start, want;
    } cases[] = {{"HostServer.a", 0, 1}, {"HostServer.b", 1, 0}, {"HostServer.c", 7, 7}, {"HostServer.d", 7, 1}};
    for (const auto& c : cases) {
        int v = c.start;
        GetRssResource(rss, c.name, c.name, RSS_RES_BOOL, &v, "yes");
        EXPECT_EQ(v, c.want) << c.name;
    }
}

// Where the programs are: LQ_BIN_DIR, or bin/ next to the tests' own directory.
std::string BinDir() {
    // An LQ_BIN_DIR setting wins over the executable's location.
    if (const char* b = std::getenv("LQ_BIN_DIR")) return b;
    char exe[4096];
    // readlink does not null-terminate, so n is used as the length. On failure n is negative and
    // the path is empty, giving "/../bin".
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string p(exe, n > 0 ? static_cast<size_t>(n) : 0);
    return p.substr(0, p.rfind('/')) + "/../bin";
}

// Reads the command's stdout until EOF. pclose returns a wait status, which the tests decode with
// WIFEXITED and WEXITSTATUS.
std::string RunShell(const std::string& cmd, int* status) {
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *status = pclose(p);
    return out;
}

TEST(Usage, UnrecognisedArgumentPrintsUsageAndExitsOne) {
    std::string bin = BinDir();
    int status = 0;
    // The order of the redirections matters: stderr is sent to the pipe first, and then stdout
    // goes to /dev/null, so only the error text is captured.
    std::string out = RunShell(bin + "/lqhostd -nosuch ':2' 2>&1 >/dev/null", &status);
    EXPECT_EQ(out,
              "unrecognized command line parameter: \"-nosuch\"\n"
              "\nUsage: lqhostd [-options...]\n\n"
              "Where options include:\n"
              " -config <filename>     sets configuration file name\n"
              " -loopback              perform serial line test\n"
              " -echars \"0xdd ...\"     set characters to be escaped\n"
              " -session <filename>    sets session script name\n"
              " -timeout <seconds>     sets protocol timeout value\n"
              " -hold <seconds>        keeps the session that long for a silent line to come back\n"
              " -nokeep                keeps nothing on disk between sessions\n"
              " -forget                removes what earlier sessions kept, then ends\n"
              " :n                     sets display number\n"
              "\n");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(Usage, UnreachableTmpDirEndsStartUp) {
    std::string bin = BinDir();
    int status = 0;
    // The shell saves the program's status in s before removing the temporary rc file, and exits
    // with s, so pclose reports the program's own status.
    std::string out = RunShell("printf 'HostServer.tmpDir: /nonexistent/dir\\n' >/tmp/lqrss_tmpdir.rc; " +
                              bin + "/lqhostd -config /tmp/lqrss_tmpdir.rc 2>&1; s=$?; rm -f /tmp/lqrss_tmpdir.rc; exit $s",
                          &status);
    EXPECT_EQ(out, "can't access temp directory /nonexistent/dir\n");
    EXPECT_EQ(WEXITSTATUS(status), 255);
}

TEST(Usage, BadTransportWordEndsStartUp) {
    int status = 0;
    // A nonexistent HOME keeps any user rc file from affecting the transport setting.
    std::string out = RunShell("HOME=/nonexistent " + BinDir() + "/lqhostd -xtports decnet 2>&1", &status);
    EXPECT_EQ(out, "Invalid transport protocol \"decnet\"\n");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

// -forget removes what each program keeps, whatever LQ_NOKEEP says, and starts nothing (no
// display, no line); other files of the directory stay.
TEST(Usage, ForgetRemovesWhatEachProgramKeptAndEnds) {
    // kept lists the names the program must delete and other lists those it must leave. For
    // example, colors-4 is deleted by lqhostd but left by lqterm, and a .tmp suffix after a kept
    // name still counts as kept.
    const std::string cache = TempDir();
    const struct {
        const char* prog;
        std::vector<const char*> kept, other;
    } cases[] = {
        {"lqhostd",
         {"setup-0123456789abcdef", "store-1", "requests-2", "history-3", "colors-4", "store-5.tmp99"},
         {"setup-reply.bak", "notes", "colors"}},
        {"lqterm", {"setup-reply", "store-1", "requests-2", "history-3", "setup-reply.tmp7"}, {"colors-4", "notes"}},
    };
    for (const auto& c : cases) {
        const std::string dir = cache + "/" + c.prog;
        std::system(("mkdir -p " + dir).c_str());
        for (const auto* list : {&c.kept, &c.other})
            for (const char* n : *list) std::ofstream(dir + "/" + n) << "x";
        // An empty DISPLAY and LQ_NOKEEP=1 show that -forget acts anyway. XDG_CACHE_HOME makes the
        // program's directory cache/prog.
        const std::string run = "DISPLAY= LQ_NOKEEP=1 XDG_CACHE_HOME=" + cache + " " + BinDir() + "/" + c.prog +
                                " -forget 2>&1";
        int status = 0;
        EXPECT_EQ(RunShell(run, &status),
                  std::string(c.prog) + ": forgot " + std::to_string(c.kept.size()) + " files in " + dir + "\n");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.prog;
        std::vector<std::string> left(c.other.begin(), c.other.end());
        std::sort(left.begin(), left.end());
        std::string want;
        for (const auto& n : left) want += n + "\n";
        // LC_ALL=C makes ls sort bytewise, the same order std::sort gives for std::string.
        EXPECT_EQ(RunShell("LC_ALL=C ls " + dir, &status), want) << c.prog;
        // A second run finds nothing left to remove and says so, still exiting 0.
        EXPECT_EQ(RunShell(run, &status), std::string(c.prog) + ": nothing kept in " + dir + "\n");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.prog;
    }
    std::system(("rm -rf " + cache).c_str());
}

class Words : public ::testing::Test {
  protected:
    RssData* rss = nullptr;
    // Nothing is loaded, so the string resources hold whatever RssInitData set until a test
    // replaces them.
    void SetUp() override { rss = RssInitData(); }
    void TearDown() override { RssFreeData(rss); }
};

TEST_F(Words, NextWordQuotesAndBlanks) {
    // Leading blanks are skipped, and single quotes group "ls -l" into one word without the
    // quotes.
    char text[] = "  xterm 'ls -l' sh";
    char* cursor = text;
    std::vector<std::string> words;
    while (char* w = NextWord(&cursor)) words.push_back(w);
    EXPECT_EQ(words, (std::vector<std::string>{"xterm", "ls -l", "sh"}));
    // After the last word the cursor rests on the terminator, so further calls return null.
    EXPECT_EQ(*cursor, '\0');
    EXPECT_EQ(NextWord(&cursor), nullptr);

    char open[] = "\"a b\tc";  // an unclosed quote runs to the end
    cursor = open;
    EXPECT_STREQ(NextWord(&cursor), "a b\tc");
    EXPECT_EQ(NextWord(&cursor), nullptr);

    // A string of only blanks and tabs yields no word at all.
    char empty[] = " \t ";
    cursor = empty;
    EXPECT_EQ(NextWord(&cursor), nullptr);
}

TEST_F(Words, BaseAtoiForms) {
    const std::string syntax = "syntax error: expecting \"\\ddd\" (octal) or \"0xdd\" (hex) format\n";
    const struct {
        const char* word;
        int rc;
        uint8_t value;
        bool syntaxMsg;
    } cases[] = {
        {"0x1d", 0, 0x1d, false}, {"0XfF", 0, 0xff, false}, {"0x1ff", -1, 0, false},
        {"\\777", 0, 0xff, false}, {"\\023", 0, 0x13, false}, {"\\8", -1, 0, false},
        {"17", -1, 0, true},       {"0x", 0, 0, false},       {"0x1 ", 0, 1, false},
        {"0x1 2", -1, 0, false},   {"0xg", -1, 0, false},     {"\xb0x11", 0, 0x11, false},
    };
    for (const auto& c : cases) {
        uint8_t v = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(base_atoi(c.word, &v), c.rc) << c.word;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.syntaxMsg ? syntax : "") << c.word;
        // The value is checked only on success, since a failing call may leave v untouched.
        if (c.rc == 0) {
            EXPECT_EQ(v, c.value) << c.word;
        }
    }
}

TEST_F(Words, EscapeListParsing) {
    const std::string syntax = "syntax error: expecting \"\\ddd\" (octal) or \"0xdd\" (hex) format\n";
    std::string many;
    // 78 entries against a limit of 76, so exactly 76 ones are kept and one message is printed.
    for (int i = 0; i < 78; i++) many += "0x01 ";
    const struct {
        std::string text;
        std::vector<uint8_t> chars;
        std::string messages;
    } cases[] = {
        {"0x11 \\023 abc 0x1d", {0x11, 0x13, 0x1d}, syntax + "cannot parse escape character abc\n"},
        {"0x0a 0x0d 0x11 0x13 0x1d 0x7f 0x93 0x9d 0xff", {0x0a, 0x0d, 0x11, 0x13, 0x1d, 0x7f, 0x93, 0x9d, 0xff}, ""},
        {"0x123 0x12", {0x12}, "cannot parse escape character 0x123\n"},
        {"", {}, ""},
        {many, std::vector<uint8_t>(76, 1), "too many escape characters (max=76)\n"},
    };
    for (const auto& c : cases) {
        free(rss->daemon.escapeChars);
        // strdup gives the record its own heap copy, which the free above and RssFreeData release
        // later.
        rss->daemon.escapeChars = strdup(c.text.c_str());
        testing::internal::CaptureStderr();
        ParseEscChars(rss);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.messages) << c.text;
        const LinkConfig& cfg = rss->daemon.rssLink.config;
        EXPECT_EQ(std::vector<uint8_t>(cfg.escChars, cfg.escChars + cfg.escCount), c.chars)
            << c.text;
        EXPECT_STREQ(rss->daemon.escapeChars, c.text.c_str());  // the resource itself is untouched
    }
}

TEST_F(Words, TransportWords) {
    const struct {
        const char* text;
        int local, tcpip, host;
    } cases[] = {{"tcpip local", 1, 1, 2}, {"local tcpip", 1, 1, 1}, {"  tcpip", 0, 1, 1}, {"local", 1, 0, 2}};
    for (const auto& c : cases) {
        free(rss->daemon.xTransportProtocols);
        rss->daemon.xTransportProtocols = strdup(c.text);
        EXPECT_EQ(ParseXports(rss), 0) << c.text;
        EXPECT_EQ(rss->daemon.useLocal, c.local) << c.text;
        EXPECT_EQ(rss->daemon.useTcpip, c.tcpip) << c.text;
        EXPECT_EQ(rss->daemon.displayHost, c.host) << c.text;
    }
    // Refusals are the caller's to act on (the relay ends with status 1: Usage.BadTransportWordEndsStartUp).
    const struct {
        const char* text;
        const char* says;
    } bad[] = {{"tcpip decnet", "Invalid transport protocol \"decnet\"\n"},
               {" ", "please specify at least one of the following\ntransport protocols: \"local tcpip or decnet\"\n"}};
    for (const auto& b : bad) {
        free(rss->daemon.xTransportProtocols);
        rss->daemon.xTransportProtocols = strdup(b.text);
        testing::internal::CaptureStderr();
        EXPECT_EQ(ParseXports(rss), -1) << b.text;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), b.says);
    }
}

TEST_F(Words, VersionComparison) {
    EXPECT_TRUE(RssEarlierVersion(rss, 1, 1));  // nothing heard from the terminal yet
    // 0x101 and 0x102 keep only their low bytes, giving peer version 1 and level 2.
    LinkNoteRemoteVersion(&rss->daemon.rssLink, 'B', 0x101, 0x102);  // only the low 8 bits count
    EXPECT_EQ(rss->daemon.rssLink.peer.version, 1);
    EXPECT_EQ(rss->daemon.rssLink.peer.level, 2);
    // With the peer at 1.2, the call is true only for a later pair such as 1.3 or 2.0; an equal
    // pair 1.2 or an earlier one such as 0.9 gives false.
    EXPECT_FALSE(RssEarlierVersion(rss, 1, 1));
    EXPECT_FALSE(RssEarlierVersion(rss, 1, 2));
    EXPECT_TRUE(RssEarlierVersion(rss, 1, 3));
    EXPECT_TRUE(RssEarlierVersion(rss, 2, 0));
    EXPECT_FALSE(RssEarlierVersion(rss, 0, 9));
    EXPECT_EQ(RssGetOurEndianness(), 'B');
}

}  // namespace
