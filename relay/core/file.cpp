/*
 * Serves the terminal's read requests for host files over the link. In the current form a FILEOPEN
 * holds an id, 'O' and a path; the FILEDATA reply holds the id, 'F' or 'N' and a first piece.
 * Read-ahead pieces follow at once, made by feeding ProcessFileData new 'D' requests. Open files
 * are FileRec entries on RssFileList, found by id. Terminals earlier than 1.1 use the single
 * HostFd with a four-byte status instead. Each message handed in is either queued for the line or
 * returned to the pool.
 */
#include "relay/core/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "relay/core/rss.h"

namespace {

BufData* Pool(RssData* rss) { return &rss->daemon.bufData; }

// Queues b on the line's output list and asks the transport to write that list at once, passing
// the result to RssTransResult.
void RssSend(RssData* rss, Buf* b) {
    lstAdd(rss->daemon.ttyOutList, b);
    RssTransResult(rss, TransWrite(&rss->daemon.rssLink, rss->daemon.ttyOutList));
}

// Copies the zero-terminated path that starts at from into path, never reading past the message.
void RssTakePath(const Buf* msg, const uint8_t* from, char* path, size_t size) {
    size_t i = 0;
    // Stops at the message end, at a zero byte or after size - 1 characters, so with size
    // BUF_DATA_SIZE + 1 the path holds at most BUF_DATA_SIZE characters.
    for (; from + i < msg->end && i + 1 < size && from[i]; i++) path[i] = static_cast<char>(from[i]);
    path[i] = '\0';
}

ssize_t RssReadPiece(int fd, uint8_t* dst, int n) {
    ssize_t k = read(fd, dst, static_cast<size_t>(n));
    return k;
}

// Rewrites b as a two-byte FILECLOSE (id, 'C') at the front of its data area, dropping any earlier
// content.
void RssMakeClose(Buf* b, uint8_t id) {
    b->type = MSG_FILECLOSE;
    b->clientId = 0;
    b->start = b->data;
    b->end = b->start;
    *b->end++ = id;
    *b->end++ = 'C';
}

}  // namespace

int RssOpenHostFile(const char* path) {
    // O_NONBLOCK keeps the open itself from waiting (on a FIFO, say); it is cleared below so that
    // later reads wait for data.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd == -1) return -1;
    struct stat st {};
    if (fstat(fd, &st) == -1 || !S_ISREG(st.st_mode)) {
        int e = S_ISDIR(st.st_mode) ? EISDIR : ENODEV;
        close(fd);
        errno = e;
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Ids are not checked for duplicates; rssGetFileRec returns the first match in list order.
FileRec* rssAddFileRec(RssData* rss, uint8_t fileId, int fd) {
    FileRec* r = static_cast<FileRec*>(std::calloc(1, sizeof(FileRec)));
    if (!r) return nullptr;
    r->fileId = fileId;
    r->fd = fd;
    lstInsert(&rss->daemon.RssFileList, nullptr, r);
    return r;
}

FileRec* rssGetFileRec(RssData* rss, uint8_t fileId) {
    for (FileRec* r = lstFirstT<FileRec>(&rss->daemon.RssFileList); r; r = r->next)
        if (r->fileId == fileId) return r;
    return nullptr;
}

void rssCloseFileRec(RssData* rss, FileRec* rec) {
    Lst* list = &rss->daemon.RssFileList;
    if (!rec || lstFind(list, rec) < 0) return;
    lstDelete(list, rec);
    bool shared = false;
    // Records may share a descriptor, which is closed only when no remaining record refers to it.
    for (FileRec* r = lstFirstT<FileRec>(list); r; r = r->next) shared = shared || r->fd == rec->fd;
    if (!shared) close(rec->fd);
    std::free(rec);
}

void rssCloseAllFileRecs(RssData* rss) {
    while (FileRec* r = lstFirstT<FileRec>(&rss->daemon.RssFileList)) rssCloseFileRec(rss, r);
}

int rssCountFileRecs(RssData* rss) { return lstCount(&rss->daemon.RssFileList); }

void ProcessFileOpen(RssData* rss, Buf* msg) {
    if (RssEarlierVersion(rss, 1, 1)) {
        oldProcessFileOpen(rss, msg);
        return;
    }
    if (msg->Len() < 2 || msg->start[0] == 0 || msg->start[1] != 'O') {
        std::fprintf(stderr, "Error during FILEOPEN request!!\n");
        BufFree(Pool(rss), msg);
        return;
    }
    uint8_t id = msg->start[0];
    char path[BUF_DATA_SIZE + 1];
    RssTakePath(msg, msg->start + 2, path, sizeof path);

    // The reply is built at the front of the data area, which has room for id, status and piece.
    msg->start = msg->data;
    msg->start[0] = id;
    msg->end = msg->start + 2;
    ssize_t got = 0;
    int fd = RssOpenHostFile(path);
    // If no record can be allocated, the open fails too and the descriptor is closed.
    if (fd != -1 && rssAddFileRec(rss, id, fd)) {
        msg->start[1] = 'F';
        got = RssReadPiece(fd, msg->end, RSS_FILE_PIECE);
        // A read failure is sent as an empty first piece, which also skips the read-ahead below.
        if (got < 0) got = 0;
        msg->end += got;
    } else {
        if (fd != -1) close(fd);
        msg->start[1] = 'N';
    }
    msg->type = MSG_FILEDATA;
    uint8_t clientId = msg->clientId;
    RssSend(rss, msg);
    if (got <= 0) return;
    // Up to RSS_FILE_READ_AHEAD more pieces go out now, each from a fresh buffer built as a 'D'
    // request. The loop stops when the pool is empty or ProcessFileData returns -1. For a 300-byte
    // file the open reply carries 126 bytes and the read-ahead carries 126 and then 48.
    for (int i = 0; i < RSS_FILE_READ_AHEAD; i++) {
        Buf* b = BufGet(Pool(rss));
        if (!b) break;
        b->type = MSG_FILEDATA;
        b->clientId = clientId;
        *b->end++ = id;
        *b->end++ = 'D';
        if (ProcessFileData(rss, b) < 0) break;
    }
}

// Returns the bytes sent for a 'D' piece, 0 at end of file or when another op is echoed, and -1
// for a short message, an unknown id, a close or a failed read.
int ProcessFileData(RssData* rss, Buf* msg) {
    if (RssEarlierVersion(rss, 1, 1)) {
        oldProcessFileData(rss, msg);
        return 0;
    }
    if (msg->Len() < 2) {
        BufFree(Pool(rss), msg);
        return -1;
    }
    uint8_t id = msg->start[0];
    uint8_t op = msg->start[1];
    FileRec* r = rssGetFileRec(rss, id);
    if (!r) {
        // An unknown id is answered with a close so the terminal drops it; a close for it is only
        // freed.
        if (op == 'C') {
            BufFree(Pool(rss), msg);
        } else {
            RssMakeClose(msg, id);
            RssSend(rss, msg);
        }
        return -1;
    }
    if (op == 'C') {
        rssCloseFileRec(rss, r);
        BufFree(Pool(rss), msg);
        return -1;
    }
    if (op != 'D') {
        RssSend(rss, msg);
        return 0;
    }
    msg->start = msg->data;
    msg->end = msg->start + 2;
    msg->start[0] = id;
    msg->start[1] = 'D';
    ssize_t got = RssReadPiece(r->fd, msg->end, RSS_FILE_PIECE);
    if (got > 0) {
        msg->end += got;
        msg->type = MSG_FILEDATA;
        RssSend(rss, msg);
        return static_cast<int>(got);
    }
    // End of file and a failed read both close the record and tell the terminal with id, 'C'.
    rssCloseFileRec(rss, r);
    RssMakeClose(msg, id);
    RssSend(rss, msg);
    return got == 0 ? 0 : -1;
}

void ProcessFileClose(RssData* rss, Buf* msg) {
    RssDaemonData* d = &rss->daemon;
    if (RssEarlierVersion(rss, 1, 1)) {
        if (d->HostFd != -1) close(d->HostFd);
        d->HostFd = -1;
    } else if (msg->Len() >= 2 && msg->start[1] == 'C') {
        if (FileRec* r = rssGetFileRec(rss, msg->start[0])) rssCloseFileRec(rss, r);
    }
    BufFree(Pool(rss), msg);
}

void oldProcessFileOpen(RssData* rss, Buf* msg) {
    RssDaemonData* d = &rss->daemon;
    char path[BUF_DATA_SIZE + 1];
    RssTakePath(msg, msg->start, path, sizeof path);
    if (d->HostFd != -1) close(d->HostFd);  // one file at a time: a new open replaces the old one
    d->HostFd = RssOpenHostFile(path);
    uint32_t status = d->HostFd == -1 ? static_cast<uint32_t>(errno) : 0;

    // The content keeps its place and length when the file cannot be opened; it needs at least
    // the four status bytes.
    if (msg->start + 4 > msg->Limit()) msg->start = msg->data;
    if (msg->Len() < 4) msg->end = msg->start + 4;
    uint8_t* s = msg->start;
    bool big = rss->daemon.rssLink.peer.byteOrder == 'B';
    // Four status bytes in the peer's byte order: status 2 is 00 00 00 02 for 'B' and 02 00 00 00
    // otherwise.
    for (int i = 0; i < 4; i++) s[big ? i : 3 - i] = static_cast<uint8_t>(status >> (8 * (3 - i)));
    msg->type = MSG_FILEDATA;
    if (d->HostFd != -1) {
        // If the status and a first piece would pass the buffer's limit, the status is moved to
        // the front of the data area.
        if (msg->start + 4 + RSS_OLD_FIRST_PIECE > msg->Limit()) {
            msg->start = msg->data;
            for (int i = 0; i < 4; i++) msg->start[i] = s[i];
        }
        msg->end = msg->start + 4;
        ssize_t got = RssReadPiece(d->HostFd, msg->end, RSS_OLD_FIRST_PIECE);
        if (got > 0) msg->end += got;
        RssSend(rss, msg);
        return;
    }
    // On failure the status message is followed by an empty FILECLOSE, if the pool has a buffer
    // for it.
    RssSend(rss, msg);
    if (Buf* b = BufGet(Pool(rss))) {
        b->type = MSG_FILECLOSE;
        b->clientId = 0;
        RssSend(rss, b);
    }
}

void oldProcessFileData(RssData* rss, Buf* msg) {
    RssDaemonData* d = &rss->daemon;
    // Each request gets the next RSS_OLD_PIECE bytes; end of file, a read failure or no open file
    // sends an empty FILECLOSE instead.
    msg->start = msg->end = msg->data;
    if (d->HostFd != -1) {
        ssize_t got = RssReadPiece(d->HostFd, msg->end, RSS_OLD_PIECE);
        if (got > 0) {
            msg->end += got;
            msg->type = MSG_FILEDATA;
            RssSend(rss, msg);
            return;
        }
        close(d->HostFd);
        d->HostFd = -1;
    }
    msg->type = MSG_FILECLOSE;
    msg->clientId = 0;
    RssSend(rss, msg);
}
