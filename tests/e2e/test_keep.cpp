// What outlives a session on disk, end to end: a session in which a user types, copies, draws and
// reads back pictures and sets properties leaves in the caches the X server's description alone -
// none of the words it typed, copied or saw, in any of the forms they crossed the line in - and
// with -nokeep it leaves nothing at all.
#include <algorithm>
#include <filesystem>

#include "tests/e2e/e2e.h"

namespace {

namespace fs = std::filesystem;

// One word per way content reaches the relay, so that a word found on disk names the way it leaked.
struct Mark {
    const char* how;
    const char* word;
};
const Mark kTyped = {"typed into a terminal (its keys, and the text the terminal draws)", "zqxtypedwordqzx"};
const Mark kCopied = {"copied from one client and pasted into another", "ZQXCOPIEDWORDQZX"};
const Mark kWindowImage = {"an image put into a window and read back", "ZQXWINDOWIMAGEQZX"};
const Mark kPixmapImage = {"an image put into a window-sized pixmap", "ZQXPIXMAPIMAGEQZX"};
const Mark kClientProperty = {"a client's property of its window, set and read back", "ZQXCLIENTPROPQZX"};
const Mark kRootProperty = {"a property of the root window, set and read back", "ZQXROOTPROPQZX"};
const Mark kMarks[] = {kTyped, kCopied, kWindowImage, kPixmapImage, kClientProperty, kRootProperty};

// The ways a word's bytes sit in a message: as 8-bit text, as 16-bit characters of either byte
// order, and as the pixels lqdraw spells it in (three bytes, then the depth's unused fourth).
struct Form {
    const char* name;
    std::string (*of)(const std::string&);
};
const Form kForms[] = {
    {"8-bit", [](const std::string& w) { return w; }},
    {"16-bit most significant first", [](const std::string& w) {
         std::string s;
         for (char c : w) s += std::string(1, '\0') + c;
         return s;
     }},
    {"16-bit least significant first", [](const std::string& w) {
         std::string s;
         for (char c : w) s += std::string(1, c) + '\0';
         return s;
     }},
    {"pixels", [](const std::string& w) {
         std::string s;
         for (size_t i = 0; i < w.size(); i++) {
             s += w[i];
             if (i % 3 == 2 && i + 1 < w.size()) s += '\0';
         }
         return s;
     }},
};

std::string Repeated(const char* word, size_t atLeast) {
    std::string s;
    while (s.size() < atLeast) s += word;
    return s;
}

std::string Hex(const std::string& bytes, size_t at, size_t around) {
    const size_t from = at > around / 2 ? at - around / 2 : 0, to = std::min(bytes.size(), from + around);
    std::string out;
    char b[4];
    for (size_t i = from; i < to; i++) {
        std::snprintf(b, sizeof b, "%02x ", static_cast<unsigned char>(bytes[i]));
        out += b;
    }
    return out;
}

class KeepEndToEnd : public E2E {
  protected:
    void SetUp() override {
        E2E::SetUp();
        unsetenv("XDG_CACHE_HOME");  // the caches live in the test's HOME
        unsetenv("LQ_NOKEEP");
    }
    uint64_t Stat(const std::string& json, const std::string& key) {
        const size_t p = json.find("\"" + key + "\": ");
        return p == std::string::npos ? ~0ull : std::strtoull(json.c_str() + p + key.size() + 4, nullptr, 10);
    }
    std::string Cache(const char* prog) { return home + "/.cache/" + prog; }
    std::vector<fs::path> CacheFiles() {
        std::vector<fs::path> files;
        for (const char* prog : {"lqhostd", "lqterm"})
            if (fs::exists(Cache(prog)))
                for (const auto& e : fs::recursive_directory_iterator(Cache(prog)))
                    if (e.is_regular_file()) files.push_back(e.path());
        return files;
    }

    // A user's session: words typed into a terminal that echoes them, a text copied and pasted, a
    // drawing client's pictures and properties, a property of the root window - the long ones long
    // enough to be what the stores hold. Each client writes what it got back under $HOME, where
    // the test sees that the words did cross the line.
    std::string Run(const std::vector<std::string>& lqtermArgs = {}) {
        for (const char* f : {"typed", "pasted", "marked", "rootprop"}) unlink((home + "/" + f).c_str());
        std::string typed = kTyped.word;
        for (int i = 0; i < 4; i++) typed += std::string(" ") + kTyped.word;
        Session("xterm -name lqkeep -geometry 80x4+0+0 -e sh -c 'tee \"$HOME/typed\"' &\n"
                "term=$!\n"
                "w=$(xdotool search --sync --onlyvisible --classname lqkeep | head -n 1)\n"
                "xdotool windowfocus --sync \"$w\"\n"
                "xdotool type --delay 10 '" + typed + "'\n"
                "xdotool key Return\n"
                "for i in $(seq 100); do grep -q " + kTyped.word + " \"$HOME/typed\" && break; sleep 0.1; done\n"
                "sleep 1\n"  // the terminal draws the line it echoes
                "kill $term\n"
                "printf %s '" + Repeated(kCopied.word, 320) + "' | xclip -loops 1 -selection clipboard -i\n"
                "xclip -selection clipboard -o > \"$HOME/pasted\"\n"
                "\"$LQDRAW\" marked \"$HOME/marked\" " + kWindowImage.word + " " + kPixmapImage.word + " " +
                kClientProperty.word + "\n"
                "xprop -root -f LQMARK 8s -set LQMARK '" + Repeated(kRootProperty.word, 320) + "'\n"
                "xprop -root LQMARK > \"$HOME/rootprop\"\n"
                "xlsfonts -ll -fn fixed > /dev/null; xmodmap -pk > /dev/null\n");
        const std::string stats = dir + "/stats.json";
        unlink(stats.c_str());
        std::vector<std::string> args = {"-stats", "-statsfile", stats};
        args.insert(args.end(), lqtermArgs.begin(), lqtermArgs.end());
        pid_t t = StartRelay(args);
        EXPECT_EQ(Wait(t, 120), 0) << TermLog();
        // The words crossed the line, both ways.
        EXPECT_NE(Read(home + "/typed").find(typed), std::string::npos) << Read(home + "/typed");
        EXPECT_EQ(Read(home + "/pasted"), Repeated(kCopied.word, 320));
        EXPECT_EQ(Read(home + "/marked"), "ok\n") << "the drawing client's pictures and properties came back whole";
        EXPECT_NE(Read(home + "/rootprop").find(Repeated(kRootProperty.word, 320)), std::string::npos) << Read(home + "/rootprop");
        return Read(stats);
    }
};

}  // namespace

TEST_F(KeepEndToEnd, NothingTypedCopiedOrSeenLandsOnDisk) {
    // Cold, the stores are saved fresh; warm, a loaded store is saved again with the new session's.
    for (const char* run : {"cold", "warm"}) {
        SCOPED_TRACE(run);
        const std::string s = Run();
        if (std::string(run) == "warm") {
            EXPECT_GT(Stat(s, "storeHits"), 0u) << "the session started warm: " << s;
        }
        const std::vector<fs::path> files = CacheFiles();
        for (const char* prog : {"lqhostd", "lqterm"})
            EXPECT_TRUE(std::any_of(files.begin(), files.end(),
                                    [&](const fs::path& f) { return f.parent_path().filename() == prog; }))
                << "the X server's description is still kept by " << prog;
        for (const fs::path& f : files) {
            const std::string bytes = Read(f.string());
            for (const Mark& m : kMarks)
                for (const Form& form : kForms) {
                    const size_t at = bytes.find(form.of(m.word));
                    EXPECT_EQ(at, std::string::npos) << f << " holds what was " << m.how << " (" << m.word << ", "
                                                     << form.name << ") at " << at << ": " << Hex(bytes, at, 64);
                }
        }
    }
}

TEST_F(KeepEndToEnd, KeepNothingWritesNoFile) {
    Run({"-nokeep"});
    EXPECT_TRUE(CacheFiles().empty()) << CacheFiles().size() << " files, the first " << CacheFiles().front();

    // What a session kept, each end forgets by itself.
    Run();
    for (const char* prog : {"lqterm", "lqhostd"}) {
        ASSERT_TRUE(fs::exists(Cache(prog)) && !fs::is_empty(Cache(prog))) << prog;
        EXPECT_EQ(Wait(Spawn({Bin(prog), "-forget"}, {}, dir + "/forget.out"), 20), 0) << prog << ": " << Read(dir + "/forget.out");
        EXPECT_TRUE(fs::is_empty(Cache(prog))) << prog << " forgot what it kept";
    }
}
