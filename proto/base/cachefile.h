// Cache files: what both ends keep on disk from one session to the next (set-up replies, stores,
// colour tables). Each is a whole file of one program's cache directory,
// written whole or not at all, read whole up to a size it can never honestly reach, and mostly
// sealed by a hash of its bytes. None of them is needed: a file that is missing, damaged or too
// large is refused with a why to be said in the log, and the session starts without it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Where a program's cache lives: $XDG_CACHE_HOME/<prog>, else $HOME/.cache/<prog>; empty when
// neither is set. Only for forgetting (CacheForget); what is read or written asks CacheDir.
std::string CacheHome(const char* prog);

// The cache directory a program reads and writes: CacheHome, or empty - no cache, nothing read or
// written, the warm start lasting only the session - when the environment's LQ_NOKEEP is set to
// anything but "" or "0". The environment is the one switch both ends share (lqterm -nokeep and the
// relay it starts, lqhostd -nokeep or keepOnDisk: off set it before any cache is touched), so this
// is the one place it is read.
std::string CacheDir(const char* prog);
// Why CacheDir is empty, for the log: "nothing is kept on disk (LQ_NOKEEP)" or "no cache directory
// ($XDG_CACHE_HOME or $HOME)".
const char* CacheNoneWhy();

// Removes from dir every file whose name starts with one of prefixes (names without a '.', as
// CacheFileReplace writes them) and the temporary files CacheFileReplace left of such names
// ("<name>.tmp<pid>"); other names, and directories, are left alone. A missing dir has nothing to
// forget. 0 with *count the files removed, or -1 with why set for the first failure (the directory
// cannot be read, or a file cannot be removed: the others are removed all the same, and counted).
int CacheForget(const std::string& dir, const std::vector<std::string>& prefixes, size_t* count, std::string* why);
// A program's -forget: forgets its files of these prefixes in CacheHome(prog), whatever LQ_NOKEEP
// says (forgetting is keeping nothing too), and says so in one line on standard output ("PROG:
// forgot N files in DIR", or that nothing was kept), a failure on standard error. The exit status:
// 0, or 1 when a file stays.
int CacheForgetAll(const char* prog, const std::vector<std::string>& prefixes);

// Writes the len bytes at p to path whole or not at all (a temporary file of the owner's alone,
// renamed into place), making dir and its parents first (the owner's alone too). 0, or -1 with
// why set.
int CacheFileReplace(const std::string& dir, const std::string& path, const uint8_t* p, size_t len,
                     std::string* why);

// Reads the whole file at path into out. A file longer than cap bytes is refused unread beyond
// them. 0, or -1 with why set ("cannot read <path>: <error>", "<path>: damaged (too large)") and
// out empty.
int CacheFileRead(const std::string& path, size_t cap, std::vector<uint8_t>* out, std::string* why);

// Keeps the keep newest (by modification time) files of dir whose names start with prefix and
// deletes the others; other names, and temporary files of CacheFileReplace, are left alone.
void CachePrune(const std::string& dir, const std::string& prefix, size_t keep);

// Deletes the files of dir whose names start with prefix (temporary files aside) and whose first
// bytes (up to 16 of them) drop says are to go: files of an earlier format, say.
void CacheRemoveIf(const std::string& dir, const std::string& prefix, bool (*drop)(const uint8_t* p, size_t n));

// The seal of a file: the hash (proto/base/fnv.h) of all its bytes before it, 8 bytes most
// significant first, at its end. CacheSeal appends it to f. CacheUnseal checks the n bytes at p:
// true with *body the length of the bytes sealed (n - 8), or false when they are shorter than a
// seal or it does not match.
void CacheSeal(std::vector<uint8_t>* f);
bool CacheUnseal(const uint8_t* p, size_t n, size_t* body);
