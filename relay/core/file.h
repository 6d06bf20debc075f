// Read-only access to host files for the terminal, in the current form (file ids, several files)
// and the old single-file form of terminals earlier than 1.1.
#pragma once
#include <cstdint>

#include "proto/base/buf.h"

struct RssData;

constexpr int RSS_FILE_PIECE = 126;      // data bytes per piece, current form
constexpr int RSS_FILE_READ_AHEAD = 5;   // pieces sent at once after the first
constexpr int RSS_OLD_FIRST_PIECE = 124;
constexpr int RSS_OLD_PIECE = 128;

struct FileRec {
    FileRec* next;
    FileRec* prev;
    uint8_t fileId;
    int fd;
};

void ProcessFileOpen(RssData* rss, Buf* msg);
int ProcessFileData(RssData* rss, Buf* msg);
void ProcessFileClose(RssData* rss, Buf* msg);
void oldProcessFileOpen(RssData* rss, Buf* msg);
void oldProcessFileData(RssData* rss, Buf* msg);
FileRec* rssAddFileRec(RssData* rss, uint8_t fileId, int fd);
FileRec* rssGetFileRec(RssData* rss, uint8_t fileId);
void rssCloseFileRec(RssData* rss, FileRec* rec);
void rssCloseAllFileRecs(RssData* rss);
int rssCountFileRecs(RssData* rss);
// Opens a host file for the terminal: read-only, and only a plain file (a directory or a device
// would hang or fail the transfer). The descriptor, or -1 with errno set.
int RssOpenHostFile(const char* path);
