// Start-up, configuration and the relay's state.
//
// Everything one relay holds lives in one RssData record: RssInitData makes a fresh one (tests make
// one per case), RssFreeData releases it with the configuration strings it owns. Every function of
// the relay that reads or changes that state is handed the record as its first argument; nothing
// of one relay is reachable from anywhere else. What belongs to the process instead of to a relay
// (the pending signal, the saved line settings, ...) is listed in relay/core/process.h.
#pragma once
#include <cstdint>

#include "proto/base/buf.h"
#include "relay/core/disp.h"
#include "proto/base/lst.h"
#include "relay/core/setupreply.h"
#include "proto/link/link.h"
#include "proto/xspec/xspec.h"

constexpr int RSS_PATH_MAX = 128;

struct RssGlobalData {
    int ttyFd;
    struct {
        int sec;
        int usec;
    } selectTimeout;
    char* displayName;  // the display the clients are given (the link carries it in MSG_START)
    volatile uint8_t running;
    void* xspecCache;
    int focusClient;
};

struct RssDaemonData {
    int unixSock;
    int tcpSock;
    char* configFile;
    int listenPort;
    int display;
    char* defaultSession;
    char* sessionScriptName;
    int sessionPid;
    int loopback;
    Lst* ttyInList;
    Lst* ttyOutList;
    char* escapeChars;
    char* xTransportProtocols;
    char* tmpDir;
    uint8_t useLocal;
    uint8_t useTcpip;
    uint8_t displayHost;  // 1 = by host name, 2 = as "unix"
    char unixPath[RSS_PATH_MAX];
    char lockPath[RSS_PATH_MAX];  // "/tmp/.X<n>-lock" while we hold it, else empty
    char logPath[RSS_PATH_MAX];
    // Resource database and the argument vector it was built from.
    void* rssDb;
    int rssArgc;
    char** rssArgv;
    char defaultConfigPath[RSS_PATH_MAX + 64];
    // The host end's buffer pool, its end of the line, its X encoding context, and the storage
    // of the link lists. The link holds the line's configuration (escape characters, flags,
    // timeout, our version: loaded into rssLink.config from the resources) and the terminal's
    // announced version (rssLink.peer: 0 until its MSG_XREADY arrives).
    BufData bufData;
    LinkEnd rssLink;
    XspecEnv rssXspecEnv;
    XspecMsgCache rssXspecCache;
    Lst ttyInQueue;
    Lst ttyOutQueue;
    // Files opened for the terminal: records of the current form, the one file of the old form.
    Lst RssFileList;
    int HostFd;
    // Who may use the display, and what the terminal agreed to beyond the base protocol.
    int checkAuthorization;  // clients must bring the display's cookie (resource, default on)
    int tcpAllInterfaces;    // TCP listens on every interface, not only the loopback address
    int extensions;          // extensions offered by the terminal may be accepted (-noext: off)
    int keepOnDisk;          // caches are read and written between sessions (-nokeep: off)
    int forget;              // -forget: remove the cache's files and end, no session
    uint32_t extAccepted;    // LINKEXT_... bits agreed with the terminal
    uint8_t cookie[16];      // the display's MIT-MAGIC-COOKIE-1 (relay/core/auth.h)
    uint8_t cookieMade;      // cookie holds one (until then every set-up is refused)
    uint8_t cookieAdded;     // authFile holds entries for it
    int cookieDisplay;
    char authFile[2 * RSS_PATH_MAX + 64];
    // Set-up differences (relay/core/setupreply.h): the base, the replies on their way by link
    // client id, and what the differences saved.
    uint8_t* setupBase;
    uint32_t setupBaseLen;
    RssSetupAcc setupAcc[64];
    uint32_t setupRebuilt;
    uint64_t setupBytesSaved;
    // The message store (relay/core/storerelay.h); null until a terminal offers it.
    struct RssStore* store;
    // Answers made at the relay (relay/core/answerrelay.h); null until a client needs them.
    struct RssAnswerData* answers;
    // Requests answered here wait for the line while more of them follow (GetTime of the first
    // one held; 0: none held): nothing waits for them, and together they cross in one packet.
    uint32_t answerHoldSince;
    // Lines that may take the session up (relay/core/attach.h); null unless the hold was agreed.
    struct RssAttachData* attach;
};

struct RssData {
    RssGlobalData global;
    RssDaemonData daemon;
    RssDispData disp;
};

// Makes a fresh, zeroed record (sockets -1, empty descriptor tables, the link at its defaults).
// Null when out of memory (said on standard error).
RssData* RssInitData();
// Frees a record made by RssInitData and the configuration strings it holds (null: nothing).
void RssFreeData(RssData* rss);

enum { RSS_RES_STRING = 0, RSS_RES_INT = 1, RSS_RES_BOOL = 2 };

// Build the resource database from the command line and the resource file. 0, or -1 after the
// message and the usage text for an unrecognised argument (or after "out of memory").
int InitResources(RssData* rss, int argc, char** argv);
int ReinitResources(RssData* rss);
void LoadRssResources(RssData* rss);
void GetRssResource(RssData* rss, const char* name, const char* cls, int type, void* dst, const char* dflt);
// Prints the usage text on standard error.
void Usage();
void RssPanic(const char* msg);
// Ends the relay with the given status (0 for an orderly end, 1 for a start that failed). Returns
// only to a nested call made while the ending is under way.
void CleanupAndExit(RssData* rss, int status);
// Reads xTransportProtocols. 0, or -1 after the message for an unknown word or an empty list.
int ParseXports(RssData* rss);
// Reads escapeChars into the link's configuration, saying what it refuses on standard error.
void ParseEscChars(RssData* rss);
// One escape character (LinkEscValue); says so on standard error when the word is of neither form.
int base_atoi(const char* word, uint8_t* dst);
int GetTtyPort(RssData* rss);
int InitProtocol(RssData* rss);
// Everything of InitProtocol after the line is open: configures the host end of the link on fd
// and queues the start message. 0 or -1.
int RssStartLink(RssData* rss, int fd);
// Stores a transport call's result as the loop's interval; ends the loop when the link gave up.
void RssTransResult(RssData* rss, uint32_t interval);
uint8_t RssGetOurEndianness();
// True when the terminal's announced version is lower than version.level (0.0 until it is known).
bool RssEarlierVersion(RssData* rss, int version, int level);

// The whole relay: what lqhostd's main runs.
int RssMain(int argc, char** argv);
