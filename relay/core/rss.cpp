/*
 * Builds and frees the relay's state record, turns the command line and a resource file into an
 * Xrm database, copies typed values out of it into the record, parses the escape-character and
 * transport lists, and opens the terminal as the line. The calls run in order: RssInitData, then
 * InitResources to build the database, then LoadRssResources to fill the members from it, and only
 * then ParseXports and ParseEscChars, which read strings that loading set. The database stays in
 * rssDb between these calls. RssFreeData destroys it along with the strings the record owns.
 */
#include "relay/core/rss.h"

#include <X11/Xlib.h>
#include <X11/Xmu/CharSet.h>
#include <X11/Xresource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "relay/core/disp.h"
#include "relay/core/ext.h"
#include "relay/core/log.h"
#include "relay/core/tty.h"

// calloc zeroes the whole record, so every pointer starts null and every count zero. Only fields
// whose empty value is not zero are set here: descriptors become -1, because 0 is a valid
// descriptor, and the select timeout becomes 100000 microseconds (0.1 s). The lists are
// initialised in place, and the xspec environment keeps pointers into this same record.
RssData* RssInitData() {
    RssData* rss = static_cast<RssData*>(std::calloc(1, sizeof(RssData)));
    if (!rss) {
        std::fprintf(stderr, "out of memory!\n");
        return nullptr;
    }
    RssInitDispData(rss);
    rss->global.ttyFd = -1;
    rss->global.selectTimeout.usec = 100000;
    RssDaemonData* d = &rss->daemon;
    // The link's configuration is where the resources are loaded; RssStartLink starts it.
    LinkSetDefaults(&d->rssLink, LINK_HOST, &d->bufData, Clock{});
    d->unixSock = -1;
    d->tcpSock = -1;
    d->HostFd = -1;
    d->ttyInList = lstInit(&d->ttyInQueue);
    d->ttyOutList = lstInit(&d->ttyOutQueue);
    lstInit(&d->RssFileList);
    lstInit(&d->bufData.bufPool);
    lstInit(&d->bufData.bufClientBufs);
    XspecEnv* env = &d->rssXspecEnv;
    env->pBufData = &d->bufData;
    env->xspecCache = &d->rssXspecCache;
    env->clock = nullptr;
    // Matches RssGetOurEndianness, so the encoder and the relay agree on byte order.
    env->hostByteOrder = 'B';
    // The environment reads the peer's version and level through pointers, so it sees them once
    // the link records them, without being told.
    env->pRemoteVersion = &d->rssLink.peer.version;
    env->pRemoteLevel = &d->rssLink.peer.level;
    env->pFocusClient = &rss->global.focusClient;
    env->storeCtx = rss;  // the store's delivery hook finds its relay here
    rss->global.xspecCache = &d->rssXspecCache;
    return rss;
}

// Each string was made by GetRssResource with strdup, or was never set and is still null from
// calloc. The buffer lists go back to the pool before the pool itself is destroyed, and the record
// is freed last because every step above reads from it.
void RssFreeData(RssData* rss) {
    if (!rss) return;
    RssDaemonData* d = &rss->daemon;
    // free does nothing on null, so resources that were never loaded need no check.
    for (char* s : {d->configFile, d->defaultSession, d->sessionScriptName, d->escapeChars,
                    d->xTransportProtocols, d->tmpDir})
        std::free(s);
    if (d->rssDb) XrmDestroyDatabase(static_cast<XrmDatabase>(d->rssDb));
    LinkDestroy(&d->rssLink);
    BufListFree(&d->bufData, d->ttyInList);
    BufListFree(&d->bufData, d->ttyOutList);
    if (d->bufData.permanent[0]) BufDestroy(&d->bufData);
    ExtFreed(RssExtensions(), rss);
    std::free(rss->global.displayName);
    std::free(rss);
}

void RssPanic(const char* msg) { std::fprintf(stderr, "LQx panic: %s\n", msg); }

uint8_t RssGetOurEndianness() { return 'B'; }

bool RssEarlierVersion(RssData* rss, int version, int level) {
    const LinkVersion* peer = &rss->daemon.rssLink.peer;
    return EarlierVersion(peer->version, peer->level, version, level);
}

// ---- resources ----

namespace {

// One resource: its Xrm name and class, each later prefixed with "HostServer.", the type that
// decides how the text is converted, the member it fills, and the text used when the database has
// no value.
struct RssResource {
    const char* name;
    const char* cls;
    int type;
    int kind;  // which member: index into RssResourceMember
    const char* dflt;
};

enum {
    R_FLAGS, R_TIMEOUT, R_LOOPBACK, R_ESCAPE, R_XPORTS, R_CONFIG, R_TMPDIR, R_PORT, R_DISPLAY, R_SESSION, R_SCRIPT,
    R_CHECKAUTH, R_TCPALL, R_EXTENSIONS, R_KEEP, R_HOLD
};

// Only the configFile row has a null default. LoadRssResources replaces that null with
// defaultConfigPath. Every bool row's default is exactly "on" or "off".
const RssResource RssResources[16] = {
    {"flags", "Flags", RSS_RES_INT, R_FLAGS, "0"},
    {"timeout", "Timeout", RSS_RES_INT, R_TIMEOUT, "30"},
    {"loopback", "Loopback", RSS_RES_INT, R_LOOPBACK, "0"},
    {"escapeChars", "EscapeChars", RSS_RES_STRING, R_ESCAPE, LINK_DEFAULT_ESCAPES},
    {"xTransportProtocols", "XTransportProtocols", RSS_RES_STRING, R_XPORTS, "tcpip local"},
    {"configFile", "ConfigFile", RSS_RES_STRING, R_CONFIG, nullptr},  // default: ~/.lqhostdrc
    {"tmpDir", "TmpDir", RSS_RES_STRING, R_TMPDIR, "/tmp"},
    {"listenPort", "ListenPort", RSS_RES_INT, R_PORT, "6000"},
    {"display", "Display", RSS_RES_INT, R_DISPLAY, "1"},
    {"defaultSession", "DefaultSession", RSS_RES_STRING, R_SESSION, "xterm -geometry +1+1 -n login"},
    {"sessionScriptName", "SessionScriptName", RSS_RES_STRING, R_SCRIPT, ".xsession"},
    {"checkAuthorization", "CheckAuthorization", RSS_RES_BOOL, R_CHECKAUTH, "on"},
    {"tcpAllInterfaces", "TcpAllInterfaces", RSS_RES_BOOL, R_TCPALL, "off"},
    {"extensions", "Extensions", RSS_RES_BOOL, R_EXTENSIONS, "on"},
    {"keepOnDisk", "KeepOnDisk", RSS_RES_BOOL, R_KEEP, "on"},
    {"holdTime", "HoldTime", RSS_RES_INT, R_HOLD, "300"},
};

// The member's C type must match the row's type: int for RSS_RES_INT and RSS_RES_BOOL, char* for
// RSS_RES_STRING, because callers cast the returned pointer by that type. R_SCRIPT has no case of
// its own and reaches sessionScriptName through default.
void* RssResourceMember(RssData* rss, int kind) {
    RssDaemonData* d = &rss->daemon;
    switch (kind) {
    case R_FLAGS: return &d->rssLink.config.flags;
    case R_TIMEOUT: return &d->rssLink.config.timeout;
    case R_LOOPBACK: return &d->loopback;
    case R_ESCAPE: return &d->escapeChars;
    case R_XPORTS: return &d->xTransportProtocols;
    case R_CONFIG: return &d->configFile;
    case R_TMPDIR: return &d->tmpDir;
    case R_PORT: return &d->listenPort;
    case R_DISPLAY: return &d->display;
    case R_SESSION: return &d->defaultSession;
    case R_CHECKAUTH: return &d->checkAuthorization;
    case R_TCPALL: return &d->tcpAllInterfaces;
    case R_EXTENSIONS: return &d->extensions;
    case R_KEEP: return &d->keepOnDisk;
    case R_HOLD: return &d->rssLink.config.holdSeconds;
    default: return &d->sessionScriptName;
    }
}

// XrmOptionDescRec declares its fields as char*, so literals need their const cast away.
char* S(const char* s) { return const_cast<char*>(s); }

const char kEscFormMsg[] = "syntax error: expecting \"\\ddd\" (octal) or \"0xdd\" (hex) format\n";

// First pass: only "-config" and "-forget" are taken; the other rows step over the second pass's
// options (with their argument) so that such an argument is never mistaken for either. "-forget"
// is an act of this command line, not a resource: a resource file cannot make every start forget.
XrmOptionDescRec configTable[11] = {
    {S("-config"), S(".configFile"), XrmoptionSepArg, nullptr},
    {S("-forget"), S(".forget"), XrmoptionNoArg, S("on")},
    {S("-loopback"), nullptr, XrmoptionSkipNArgs, nullptr},
    {S("-flags"), nullptr, XrmoptionSkipArg, nullptr},
    {S("-timeout"), nullptr, XrmoptionSkipArg, nullptr},
    {S("-hold"), nullptr, XrmoptionSkipArg, nullptr},
    {S("-udpport"), nullptr, XrmoptionSkipArg, nullptr},
    {S("-echars"), nullptr, XrmoptionSkipArg, nullptr},
    {S("-xtports"), nullptr, XrmoptionSkipArg, nullptr},
    {S("-session"), nullptr, XrmoptionSkipArg, nullptr},
    {S(":"), nullptr, XrmoptionSkipNArgs, nullptr},
};

// The second pass runs on the resource file's database when the file opened, so these command-line
// values override the file's. ":" is sticky, so ":2" stores "2" as the display.
XrmOptionDescRec optionTable[11] = {
    {S("-flags"), S(".flags"), XrmoptionSepArg, nullptr},
    {S("-timeout"), S(".timeout"), XrmoptionSepArg, nullptr},
    {S("-hold"), S(".holdTime"), XrmoptionSepArg, nullptr},
    {S("-loopback"), S(".loopback"), XrmoptionNoArg, S("1")},
    {S("-udpport"), S(".listenPort"), XrmoptionSepArg, nullptr},
    {S("-echars"), S(".escapeChars"), XrmoptionSepArg, nullptr},
    {S("-xtports"), S(".xTransportProtocols"), XrmoptionSepArg, nullptr},
    {S("-session"), S(".sessionScriptName"), XrmoptionSepArg, nullptr},
    {S(":"), S(".display"), XrmoptionStickyArg, nullptr},
    {S("-noext"), S(".extensions"), XrmoptionNoArg, S("off")},
    {S("-nokeep"), S(".keepOnDisk"), XrmoptionNoArg, S("off")},
};

// Trims in place, for example "on \t" becomes "on". An empty string stays empty.
void RssTrimRight(char* s) {
    size_t n = std::strlen(s);
    while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t')) s[--n] = '\0';
}

}  // namespace

int InitResources(RssData* rss, int argc, char** argv) {
    XrmInitialize();
    rss->daemon.rssArgc = argc;
    rss->daemon.rssArgv = argv;  // the caller's vector; ReinitResources works on a copy
    return ReinitResources(rss);
}

// XrmParseCommand removes the options it takes and lowers argc. Working on a calloc'd copy, with
// one extra null slot ending it, leaves rssArgv whole, so this function can run again.
int ReinitResources(RssData* rss) {
    RssDaemonData* d = &rss->daemon;
    const char* home = std::getenv("HOME");
    if (home)
        std::snprintf(d->defaultConfigPath, sizeof d->defaultConfigPath, "%s/.lqhostdrc", home);
    else
        d->defaultConfigPath[0] = '\0';

    int argc = d->rssArgc;
    char** argv = static_cast<char**>(std::calloc(static_cast<size_t>(argc) + 1, sizeof(char*)));
    if (!argv) {
        RssPanic("out of memory!");
        return -1;
    }
    for (int i = 0; i < argc; i++) argv[i] = d->rssArgv[i];

    // The database of an earlier run is destroyed before a new one is built from scratch.
    if (d->rssDb) XrmDestroyDatabase(static_cast<XrmDatabase>(d->rssDb));
    XrmDatabase db = XrmGetStringDatabase("");

    XrmParseCommand(&db, configTable, 11, "HostServer", &argc, argv);
    char* rtype = nullptr;
    XrmValue given;
    // Records whether -config was given, so a missing default file passes silently while a file
    // named on the command line that cannot be opened is reported.
    const bool configGiven = XrmGetResource(db, "HostServer.configFile", "HostServer.ConfigFile", &rtype, &given);
    // GetRssResource reads from rssDb, so the first-pass database must be stored there before
    // configFile and forget are fetched.
    d->rssDb = db;
    // GetRssResource leaves a string that is already set, so a later ReinitResources keeps the
    // file name found the first time.
    GetRssResource(rss, "HostServer.configFile", "HostServer.ConfigFile", RSS_RES_STRING, &d->configFile,
                   d->defaultConfigPath);
    // A bool value that is neither on nor off leaves the member unchanged, so this reset makes
    // such a value count as off.
    d->forget = 0;
    GetRssResource(rss, "HostServer.forget", "HostServer.Forget", RSS_RES_BOOL, &d->forget, "off");

    // When the file opens, the first-pass database is dropped: it held only -config and -forget,
    // which have already been read. The file's database then becomes the base for the second pass.
    XrmDatabase fileDb = d->configFile ? XrmGetFileDatabase(d->configFile) : nullptr;
    if (fileDb) {
        XrmDestroyDatabase(db);
        db = fileDb;
    } else if (configGiven) {
        std::fprintf(stderr, "Can't open configuration file %s\n", d->configFile ? d->configFile : "");
    }

    XrmParseCommand(&db, optionTable, 11, "HostServer", &argc, argv);
    d->rssDb = db;
    // argv[0] is the program name, so anything left after it was not recognised. For example,
    // "lqhostd -timeout 5 -bogus" leaves argc at 2 with "-bogus" in argv[1].
    if (argc > 1) {
        std::fprintf(stderr, "unrecognized command line parameter:");
        for (int i = 1; i < argc; i++) std::fprintf(stderr, " \"%s\"", argv[i]);
        std::fprintf(stderr, "\n");
        std::free(argv);
        Usage();
        return -1;
    }
    std::free(argv);
    return 0;
}

// Must run after InitResources has set rssDb. configFile is already non-null by then, so its row
// keeps the name ReinitResources chose.
void LoadRssResources(RssData* rss) {
    for (const RssResource& r : RssResources) {
        char name[64], cls[64];
        std::snprintf(name, sizeof name, "HostServer.%s", r.name);
        std::snprintf(cls, sizeof cls, "HostServer.%s", r.cls);
        void* dst = RssResourceMember(rss, r.kind);
        // A value that is neither on nor off leaves a switch as it is: at its default, so that a
        // typing error cannot turn a check off.
        if (r.type == RSS_RES_BOOL) *static_cast<int*>(dst) = std::strcmp(r.dflt, "on") == 0;
        GetRssResource(rss, name, cls, r.type, dst, r.dflt ? r.dflt : rss->daemon.defaultConfigPath);
    }
}

// A value in the database wins over dflt. With no database or no value, dflt is used, and a null
// dflt becomes "". Strings are duplicated, trimmed and owned by the record. A string target that
// is already non-null is left alone, so to reload it a caller must free it and set it to null
// first.
void GetRssResource(RssData* rss, const char* name, const char* cls, int type, void* dst, const char* dflt) {
    if (type == RSS_RES_STRING && *static_cast<char**>(dst)) return;  // already set: keep it
    const char* value = dflt ? dflt : "";
    char* rtype = nullptr;
    XrmValue v;
    if (rss->daemon.rssDb &&
        XrmGetResource(static_cast<XrmDatabase>(rss->daemon.rssDb), name, cls, &rtype, &v) && v.addr)
        value = v.addr;

    if (type == RSS_RES_STRING) {
        char* copy = strdup(value);
        if (!copy) {
            std::fprintf(stderr, "out of memory!\n");
            return;
        }
        RssTrimRight(copy);
        *static_cast<char**>(dst) = copy;
        return;
    }
    char text[50];
    StringNCopy(text, value, sizeof text);
    // atoi reads leading digits only: "30s" gives 30, and a word with no digits gives 0.
    if (type == RSS_RES_INT) {
        *static_cast<int*>(dst) = std::atoi(text);
        return;
    }
    char lower[50];
    // Lowercased first, so "ON" and "Yes" are accepted.
    XmuCopyISOLatin1Lowered(lower, text);
    RssTrimRight(lower);
    // A value of neither set, such as "enabled", writes nothing, so the member keeps what it held
    // before.
    if (!std::strcmp(lower, "true") || !std::strcmp(lower, "on") || !std::strcmp(lower, "yes"))
        *static_cast<int*>(dst) = 1;
    else if (!std::strcmp(lower, "false") || !std::strcmp(lower, "off") || !std::strcmp(lower, "no"))
        *static_cast<int*>(dst) = 0;
}

void Usage() {
    static const char* const text[] = {
        "\nUsage: lqhostd [-options...]\n\n",
        "Where options include:\n",
        " -config <filename>     sets configuration file name\n",
        " -loopback              perform serial line test\n",
        " -echars \"0xdd ...\"     set characters to be escaped\n",
        " -session <filename>    sets session script name\n",
        " -timeout <seconds>     sets protocol timeout value\n",
        " -hold <seconds>        keeps the session that long for a silent line to come back\n",
        " -nokeep                keeps nothing on disk between sessions\n",
        " -forget                removes what earlier sessions kept, then ends\n",
        " :n                     sets display number\n",
        "\n",
    };
    for (const char* line : text) std::fputs(line, stderr);
    std::fflush(stderr);
}

// ---- words and character values ----

int base_atoi(const char* word, uint8_t* dst) {
    // Any result of LinkEscValue other than 0 becomes -1. The format message is printed only for
    // LINK_ESC_FORM.
    int r = LinkEscValue(word, dst);
    if (r == LINK_ESC_FORM) std::fputs(kEscFormMsg, stderr);
    return r == 0 ? 0 : -1;
}

void ParseEscChars(RssData* rss) {
    LinkConfig* cfg = &rss->daemon.rssLink.config;
    // The count is reset so that each call replaces the escape list instead of adding to it.
    cfg->escCount = 0;
    // The parser works on a copy, so the resource string stays as it was loaded.
    char* copy = strdup(rss->daemon.escapeChars ? rss->daemon.escapeChars : "");
    if (!copy) {
        std::fprintf(stderr, "out of memory!\n");
        return;
    }
    char* cursor = copy;
    char* word;
    for (int r; (r = LinkParseEscWords(cfg, &cursor, &word)) != LINK_ESC_END;) {
        if (r == LINK_ESC_FULL) {
            std::fprintf(stderr, "too many escape characters (max=%d)\n", MAX_ESC_CHARS);
            break;
        }
        // A refused word is left out; the rest of the list still counts.
        if (r == LINK_ESC_FORM) std::fputs(kEscFormMsg, stderr);
        std::fprintf(stderr, "cannot parse escape character %s\n", word);
    }
    std::free(copy);
}

int ParseXports(RssData* rss) {
    RssDaemonData* d = &rss->daemon;
    // All three flags are cleared first, so only words in the list count. When both words appear,
    // the later one sets displayHost: "local tcpip" gives 1, "tcpip local" gives 2.
    d->useLocal = d->useTcpip = d->displayHost = 0;
    char* copy = strdup(d->xTransportProtocols ? d->xTransportProtocols : "");
    if (!copy) {
        std::fprintf(stderr, "out of memory!\n");
        return -1;
    }
    char* cursor = copy;
    int words = 0;
    while (char* word = NextWord(&cursor)) {
        words++;
        if (!std::strcmp(word, "local")) {
            d->useLocal = 1;
            d->displayHost = 2;
        } else if (!std::strcmp(word, "tcpip")) {
            d->useTcpip = 1;
            d->displayHost = 1;
        } else {
            // The flags set by earlier words stay set when this returns -1.
            std::fprintf(stderr, "Invalid transport protocol \"%s\"\n", word);
            std::free(copy);
            return -1;
        }
    }
    std::free(copy);
    // A list that holds no words, such as an empty or all-blank string, is refused as well.
    if (words == 0) {
        std::fprintf(stderr, "please specify at least one of the following\n");
        std::fprintf(stderr, "transport protocols: \"local tcpip or decnet\"\n");
        return -1;
    }
    return 0;
}

// ---- the line ----

int GetTtyPort(RssData* rss) {
    // O_CLOEXEC closes this descriptor in any program exec'd later, so such a program does not
    // hold the line.
    int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd == -1) {
        perror("tty open");
        RssPanic("can't open tty port");
        return -1;
    }
    rss->global.ttyFd = fd;
    RssCountFd(rss, fd);
    TtySave(fd);
    TtyConfigForRss(fd);
    // Putting the descriptor in the read mask makes the dispatch loop watch the line for input.
    FD_SET(fd, &rss->disp.readMask);
    return fd;
}
