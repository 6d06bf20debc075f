// Who may use the relay's display: the cookie check at set-up, the authority file, the address TCP
// listens on, and the extension offer that tells the terminal the relay vouches for its clients.
#include <X11/Xauth.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <functional>

#include "proto/link/linkext.h"
#include "tests/core/relayharness.h"

namespace {

// Runs cmd through the shell and returns all it writes to standard output, read in chunks of up to
// 4096 bytes until fread returns 0; the tests compare this with what xauth list prints.
std::string Shell(const std::string& cmd) {
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Two lowercase hex digits per byte, in order, so {0x0a, 0xff} gives "0aff"; xauth list prints a
// cookie in this form, so ours() can match it.
std::string Hex(const uint8_t* p, size_t n) {
    std::string s;
    char two[3];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(two, sizeof two, "%02x", p[i]);
        s += two;
    }
    return s;
}

// The buffer is zeroed and gethostname is given one byte less than its size, so the name stays
// terminated even if it is cut.
std::string HostName() {
    char host[257] = {};
    gethostname(host, sizeof host - 1);
    return host;
}

// Appends text to v and zero-pads the result to a multiple of 4; a 12-byte header plus the 18-byte
// name "MIT-MAGIC-COOKIE-1" is 30 bytes, padded to 32, which is where the authorization data then
// starts.
std::vector<uint8_t> Padded(std::vector<uint8_t> v, const std::string& text) {
    v.insert(v.end(), text.begin(), text.end());
    while (v.size() % 4) v.push_back(0);
    return v;
}

}  // namespace

class Auth : public Relay {
  protected:
    // Each test here runs against a relay that checks the cookie, unless a case sets checkAuth
    // again, as ExtensionOfferAndAnswer does.
    void SetUp() override { checkAuth = true; }

    // Everything a client receives until the relay closes its connection (empty if it never does).
    std::vector<uint8_t> UntilClosed(int s) {
        std::vector<uint8_t> r;
        // A read of 0 is end of file and ends the pump; a negative read, meaning nothing has
        // arrived yet on the non-blocking socket, lets the pump go on.
        bool closed = PumpUntil([&] {
            uint8_t buf[4096];
            ssize_t n = read(s, buf, sizeof buf);
            if (n > 0) r.insert(r.end(), buf, buf + n);
            return n == 0;
        });
        EXPECT_TRUE(closed);
        return r;
    }

    // The reason of a Failed set-up reply, checked for its form in the client's byte order.
    static std::string Reason(const std::vector<uint8_t>& r, uint8_t order) {
        // Byte 0 of a set-up reply is 0 only for Failed; a reply shorter than the 8-byte fixed
        // part, or of another kind, gives a marker that can never equal an expected reason.
        if (r.size() < 8 || r[0] != 0) return "(not a Failed reply)";
        // 'B' means most significant byte first, so bytes {0x00, 0x0b} at the offset read as 11;
        // any other order byte is taken as least significant first.
        auto get16 = [&](int off) { return order == 'B' ? r[off] << 8 | r[off + 1] : r[off + 1] << 8 | r[off]; };
        // Offset 2 holds the protocol major version, which must be 11.
        EXPECT_EQ(get16(2), 11);
        // Offset 6 gives the rest of the reply in 4-byte units, so a 30-byte reason padded to 32
        // means 8 + 4 * 8 = 40 bytes in all.
        EXPECT_EQ(r.size(), 8u + 4u * get16(6));
        // Byte 1 is the reason's length; it is clamped to the bytes received, so a short reply is
        // never read past its end.
        return std::string(r.begin() + 8, r.begin() + 8 + std::min<size_t>(r[1], r.size() - 8));
    }
};

TEST_F(Auth, SetUpsWithoutTheCookieAreRefusedAndNothingOfThemCrossesTheLine) {
    Start();
    // The three reasons differ by what the client offered: nothing, the cookie's protocol with the
    // wrong data, or another protocol.
    const std::string none = "Authorization required, but no authorization protocol specified";
    const std::string invalid = "Invalid MIT-MAGIC-COOKIE-1 key";
    const std::string other = "Authorization protocol not supported: this display takes MIT-MAGIC-COOKIE-1";
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        uint8_t order;
        std::string reason;
    } cases[] = {
        {"no authorization", SetupHeader(0, 0), 'B', none},
        {"no authorization, least significant byte first", SetupHeader(0, 0, 'l'), 'l', none},
        {"a wrong cookie of the right size", SetupWithCookie('B', true), 'B', invalid},
        {"a wrong cookie, least significant byte first", SetupWithCookie('l', true), 'l', invalid},
        {"the cookie cut to 8 bytes",
         [this] {
             // The header declares an 18-byte name and 8 bytes of data, and only the first half of
             // the real cookie follows; this must be refused as invalid rather than waited on.
             auto v = Padded(SetupHeader(18, 8), "MIT-MAGIC-COOKIE-1");
             v.insert(v.end(), rss->daemon.cookie, rss->daemon.cookie + 8);
             return v;
         }(),
         'B', invalid},
        {"the name alone", Padded(SetupHeader(18, 0), "MIT-MAGIC-COOKIE-1"), 'B', invalid},
        {"another protocol",
         [] {
             // XDM-AUTHORIZATION-1 is 19 bytes and is padded to 20; 8 bytes of value 7 follow it.
             auto v = Padded(SetupHeader(19, 8), "XDM-AUTHORIZATION-1");
             v.resize(v.size() + 8, 7);
             return v;
         }(),
         'B', other},
        {"long authorization, all of it sent",
         [] {
             // Both lengths are multiples of 4, so the 2000 bytes of 'x' are exactly the name and
             // the data with no padding.
             auto v = SetupHeader(1000, 1000);
             v.resize(v.size() + 2000, 'x');
             return v;
         }(),
         'B', other},
    };
    for (const auto& c : cases) {
        int s = Connect();
        Send(s, c.bytes);
        EXPECT_EQ(Reason(UntilClosed(s), c.order), c.reason) << c.what;
        // A few more turns, so that anything the relay forwarded by mistake has reached got before
        // the check.
        Pump(5);
        EXPECT_TRUE(got.empty()) << c.what << ": " << got.size() << " messages reached the terminal";
        // Cleared so that one case's stray messages are not counted again in the next.
        got.clear();
        // The relay must keep no record of a refused client.
        EXPECT_EQ(lstCount(&rss->disp.clientRecList), 0) << c.what;
    }
    EXPECT_EQ(rss->global.running, 1);
    int id = 0;
    Accepted(&id);  // and a client with the cookie is served as before
}

TEST_F(Auth, TheCookieGetsTheClientThroughWithoutItsAuthorization) {
    Start();
    for (uint8_t order : {'B', 'l'}) {
        int s = Connect();
        std::vector<uint8_t> setup = SetupWithCookie(order);
        // in three pieces: inside the header, inside the name, the rest
        Send(s, {setup.begin(), setup.begin() + 5});
        Pump(3);
        Send(s, {setup.begin() + 5, setup.begin() + 20});
        Pump(3);
        // The relay must wait for the whole cookie before it tells the terminal about the client.
        EXPECT_TRUE(Take(MSG_CONNECT).empty()) << "nothing before the cookie has been seen";
        Send(s, {setup.begin() + 20, setup.end()});
        std::vector<TermMsg> sent;
        PumpUntil([&] {
            for (auto& m : Take(MSG_CONNECT)) sent.push_back(m);
            return !sent.empty();
        });
        // More turns to catch a second connect message for the same client, which the size check
        // would then reject.
        Pump(5);
        for (auto& m : Take(MSG_CONNECT)) sent.push_back(m);
        ASSERT_EQ(sent.size(), 1u);
        // The terminal gets only the 12-byte header, with bytes 6 to 9 (the name and data lengths)
        // set to 0, so it sees a set-up without authorization and none of the cookie.
        std::vector<uint8_t> want(setup.begin(), setup.begin() + 12);
        for (int i = 6; i < 10; i++) want[i] = 0;
        EXPECT_EQ(sent[0].bytes, want);
    }
}

TEST_F(Auth, AClientThatLeavesDuringItsSetUpIsForgottenHere) {
    Start();
    int s = Connect();
    std::vector<uint8_t> setup = SetupWithCookie();
    // The 30 bytes are the header and the name but not the cookie, so the set-up is still pending
    // when the client leaves.
    Send(s, {setup.begin(), setup.begin() + 30});
    Pump(5);
    // The unfinished set-up already has a client record, and it must go when the socket closes.
    ASSERT_EQ(lstCount(&rss->disp.clientRecList), 1);
    close(s);
    // The socket is already closed, so it is dropped from the harness's list.
    clients.clear();
    EXPECT_TRUE(PumpUntil([&] { return lstCount(&rss->disp.clientRecList) == 0; }));
    Pump(5);
    EXPECT_TRUE(got.empty());
}

TEST_F(Auth, TheUnixSocketIsCheckedToo) {
    Start({"-xtports", "local"});  // the first free display
    auto dial = [&] {
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // Copies at most sizeof sun_path - 1 bytes, so the zeroed struct keeps the path
        // terminated.
        std::memcpy(a.sun_path, rss->daemon.unixPath, strnlen(rss->daemon.unixPath, sizeof a.sun_path - 1));
        EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // Non-blocking, so the reads in UntilClosed return at once when nothing has arrived.
        fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
        clients.push_back(s);
        return s;
    };
    int bad = dial();
    Send(bad, SetupHeader(0, 0));
    EXPECT_EQ(Reason(UntilClosed(bad), 'B'), "Authorization required, but no authorization protocol specified");
    EXPECT_TRUE(Take(MSG_CONNECT).empty());
    int good = dial();
    Send(good, SetupWithCookie());
    // The client with the cookie on the same socket path produces exactly one connect message.
    EXPECT_TRUE(PumpUntil([&] { return Take(MSG_CONNECT).size() == 1; }));
}

// The entries for the display are added beside the user's others and removed at the end, leaving
// the others as they were; a file that cannot be changed safely stops the start with a reason.
TEST_F(Auth, TheAuthorityFile) {
    Start();
    const std::string file = home + "/.Xauthority";
    const std::string n = std::to_string(rss->daemon.display);
    // The line xauth list prints for the relay's entry: host/unix:display, two spaces, the
    // protocol, two spaces, and the 16-byte cookie as 32 hex digits.
    auto ours = [&] { return HostName() + "/unix:" + n + "  MIT-MAGIC-COOKIE-1  " + Hex(rss->daemon.cookie, 16); };
    EXPECT_NE(Shell("xauth -f " + file + " list").find(ours()), std::string::npos);

    RssAuthRemove(rss);
    // The relay's entry was the only one, so removing it leaves nothing listed.
    EXPECT_EQ(Shell("xauth -f " + file + " list"), "");
    // What must remain once the relay's entries are removed: an entry for another host and one for
    // this host's next display, in the form xauth list prints them.
    const std::string others = "otherhost/unix:3  MIT-MAGIC-COOKIE-1  00112233445566778899aabbccddeeff\n" +
                               HostName() + "/unix:" + std::to_string(rss->daemon.display + 1) +
                               "  MIT-MAGIC-COOKIE-1  ffeeddccbbaa99887766554433221100\n";
    std::system(("xauth -q -f " + file + " add otherhost/unix:3 . 00112233445566778899aabbccddeeff && xauth -q -f " +
                 file + " add " + HostName() + "/unix:" + std::to_string(rss->daemon.display + 1) +
                 " . ffeeddccbbaa99887766554433221100")
                    .c_str());
    // A stale entry for the display itself, as a relay that was killed leaves it, is replaced.
    std::system(("xauth -q -f " + file + " add " + HostName() + "/unix:" + n + " . 0123456789abcdef0123456789abcdef").c_str());
    // Init must add the relay's entry beside the others and replace the stale cookie for the same
    // display.
    ASSERT_EQ(RssAuthInit(rss, rss->daemon.display), 0);
    std::string list = Shell("xauth -f " + file + " list");
    EXPECT_NE(list.find(ours()), std::string::npos) << list;
    EXPECT_EQ(list.find("0123456789abcdef0123"), std::string::npos) << list;
    EXPECT_NE(list.find("otherhost/unix:3"), std::string::npos) << list;
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The file must stay readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    RssAuthRemove(rss);
    // Both sides are sorted, so the order of entries in the file does not affect the check.
    EXPECT_EQ(Shell("xauth -f " + file + " list | sort"), Shell("printf '" + others + "' | sort"));

    const struct {
        const char* what;
        std::function<std::string()> prepare;  // sets XAUTHORITY up; returns what to undo
        std::string message;
    } failures[] = {
        {"locked by another program",
         [&] {
             // Takes the file's lock with one retry and a one-second timeout, and returns the file
             // name so the lock is released after the check.
             EXPECT_EQ(XauLockAuth(file.c_str(), 1, 1, 0), LOCK_SUCCESS);
             return file;
         },
         "it is locked"},
        {"in a directory that does not exist",
         [&] {
             // No lock file can be created in a directory that does not exist.
             setenv("XAUTHORITY", (home + "/missing/auth").c_str(), 1);
             return std::string();
         },
         "cannot lock it"},
        {"damaged",
         [&] {
             // A 9-byte file that the relay must report as damaged.
             WriteFile(home + "/damaged", std::string("\x01\x00\x00\x05host", 9));
             setenv("XAUTHORITY", (home + "/damaged").c_str(), 1);
             return std::string();
         },
         "it is damaged"},
    };
    for (const auto& f : failures) {
        std::string undo = f.prepare();
        testing::internal::CaptureStderr();
        // Each failure makes Init return -1 and give its reason on standard error.
        EXPECT_EQ(RssAuthInit(rss, rss->daemon.display), -1) << f.what;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("can't add the display's cookie to "), std::string::npos) << err;
        EXPECT_NE(err.find(f.message), std::string::npos) << f.what << ": " << err;
        // Only the lock case returns a name; the others return an empty string, and nothing is
        // unlocked.
        if (!undo.empty()) XauUnlockAuth(undo.c_str());
        // Points XAUTHORITY back at the fixture's file for the next case.
        setenv("XAUTHORITY", file.c_str(), 1);
    }
    struct stat damaged;
    EXPECT_EQ(stat((home + "/damaged").c_str(), &damaged), 0);
    EXPECT_EQ(damaged.st_size, 9) << "a damaged file is left as it was";
}

TEST_F(Auth, TcpListensOnTheLoopbackAddressUnlessAskedOtherwise) {
    // mkstemp only reserves a unique name; the file is closed here and rewritten with the setting
    // for each run.
    char tmpl[] = "/tmp/lqauthrcXXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_NE(fd, -1);
    close(fd);
    const std::string rc = tmpl;
    for (bool all : {false, true}) {
        WriteFile(rc, std::string("HostServer.tcpAllInterfaces: ") + (all ? "on" : "off") + "\n");
        Start({"-config", rc});
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ASSERT_EQ(getsockname(rss->daemon.tcpSock, reinterpret_cast<sockaddr*>(&a), &len), 0);
        EXPECT_EQ(a.sin_addr.s_addr, htonl(all ? INADDR_ANY : INADDR_LOOPBACK));
        const std::string n = std::to_string(rss->daemon.display);
        // DISPLAY names localhost when only loopback is listened on, and the host's name when
        // other machines may connect.
        EXPECT_EQ(std::string(getenv("DISPLAY")), (all ? HostName() : std::string("localhost")) + ":" + n + ".0");
        int id = 0;
        Accepted(&id);
        // Stopped so that the next Start begins with the other setting.
        StopRelay();
    }
    unlink(rc.c_str());
}

// The terminal's offer is answered before any client, with vouching only while the relay checks;
// a terminal that offers nothing, or a relay told -noext, leaves the line as the base protocol has it.
TEST_F(Auth, ExtensionOfferAndAnswer) {
    std::vector<uint8_t> offer(LINKEXT_LEN);
    // The offer carries the vouch bit and the top bit; a checking relay answers with the vouch bit
    // alone, so the top bit is dropped.
    LinkExtWrite(offer.data(), LINKEXT_VOUCH | 0x80000000u);
    std::vector<uint8_t> foreign = offer;
    // With its first byte changed, the offer carries another tag.
    foreign[0] = 'X';
    const struct {
        const char* what;
        bool check;
        std::vector<std::string> args;
        std::vector<uint8_t> extra;
        int answer;  // bits answered, -1 for no answer
    } cases[] = {
        {"checking relay", true, {}, offer, static_cast<int>(LINKEXT_VOUCH)},
        {"relay that does not check", false, {}, offer, 0},
        {"-noext", true, {"-noext"}, offer, -1},
        {"no offer", true, {}, {}, -1},
        {"another tag", true, {}, foreign, -1},
        {"an offer cut short", true, {}, {offer.begin(), offer.begin() + 6}, -1},
    };
    for (const auto& c : cases) {
        // Each case starts its own relay with its own check setting, and puts its offer bytes in
        // readyExtra; they are empty when there is no offer.
        checkAuth = c.check;
        readyExtra = c.extra;
        Start(c.args);
        // Ten turns give the relay time to answer while no client has connected.
        Pump(10);
        std::vector<TermMsg> answers = Take(MSG_EXTENSIONS);
        if (c.answer < 0) {
            EXPECT_TRUE(answers.empty()) << c.what;
        } else {
            ASSERT_EQ(answers.size(), 1u) << c.what;
            // Set to a value no case expects, so a read that leaves it untouched fails the check.
            uint32_t bits = 99;
            EXPECT_EQ(LinkExtRead(answers[0].bytes.data(), answers[0].bytes.size(), &bits), 0) << c.what;
            EXPECT_EQ(bits, static_cast<uint32_t>(c.answer)) << c.what;
            // The relay's record of what it accepted must agree with what it answered.
            EXPECT_EQ(rss->daemon.extAccepted, static_cast<uint32_t>(c.answer)) << c.what;
        }
        EXPECT_TRUE(got.empty()) << c.what << ": nothing else is sent";
        StopRelay();
    }
}
