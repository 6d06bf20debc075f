/*
 * Keeps files in a per-program cache directory taken from $XDG_CACHE_HOME or $HOME. A file is
 * written whole to a temporary name and renamed over the target, and read back only if it is a
 * plain file no larger than a cap. Cache file names contain no '.', which lets the pruning,
 * removal and forgetting functions tell them from CacheFileReplace's temporaries. CacheSeal
 * appends an 8-byte big-endian FNV hash of the content, and CacheUnseal checks that hash and gives
 * the body length.
 */
#include "proto/base/cachefile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "proto/base/fnv.h"

namespace {

constexpr size_t kSeal = 8;

// Creates every prefix that ends just before a '/', then the whole path, with mode 0700;
// directories that already exist are accepted. For "/a/b" it makes "/a" and then "/a/b", and
// starting at 1 skips the empty prefix before a leading '/'.
bool MakeDirs(const std::string& dir) {
    for (size_t i = 1; i <= dir.size(); i++) {
        if (i < dir.size() && dir[i] != '/') continue;
        const std::string part = dir.substr(0, i);
        if (mkdir(part.c_str(), 0700) == -1 && errno != EEXIST) return false;
    }
    return true;
}

std::string CannotRead(const std::string& path, const char* what) { return "cannot read " + path + ": " + what; }

}  // namespace

std::string CacheHome(const char* prog) {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    // An unset or empty variable is passed over; an empty result means there is no cache
    // directory.
    if (xdg && *xdg) return std::string(xdg) + "/" + prog;
    const char* home = std::getenv("HOME");
    if (home && *home) return std::string(home) + "/.cache/" + prog;
    return "";
}

static bool KeepNothing() {
    // Any non-empty value other than "0" turns keeping off.
    const char* nokeep = std::getenv("LQ_NOKEEP");
    return nokeep && *nokeep && std::strcmp(nokeep, "0") != 0;
}

std::string CacheDir(const char* prog) { return KeepNothing() ? "" : CacheHome(prog); }

const char* CacheNoneWhy() {
    return KeepNothing() ? "nothing is kept on disk (LQ_NOKEEP)" : "no cache directory ($XDG_CACHE_HOME or $HOME)";
}

int CacheFileReplace(const std::string& dir, const std::string& path, const uint8_t* p, size_t len,
                     std::string* why) {
    if (!MakeDirs(dir)) {
        *why = "cannot make " + dir + ": " + std::strerror(errno);
        return -1;
    }
    // The temporary name has a '.', which no cache file's name has: CachePrune passes it by.
    const std::string tmp = path + ".tmp" + std::to_string(getpid());
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd == -1) {
        *why = "cannot write " + tmp + ": " + std::strerror(errno);
        return -1;
    }
    bool ok = true;
    int err = 0;
    // A short write continues from where it stopped and EINTR retries, while a write that returns
    // 0 is reported as EIO so the loop cannot spin.
    for (size_t at = 0; ok && at < len;) {
        const ssize_t n = write(fd, p + at, len - at);
        if (n > 0) {
            at += static_cast<size_t>(n);
        } else if (n == -1 && errno == EINTR) {
            continue;
        } else {
            ok = false;
            err = n == 0 ? EIO : errno;
        }
    }
    // A failure at close still fails the write, but the first error is the one reported.
    if (close(fd) == -1 && ok) {
        ok = false;
        err = errno;
    }
    // The rename replaces path in one step, so a reader sees either the old file or the new one
    // whole.
    if (ok && rename(tmp.c_str(), path.c_str()) == -1) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        *why = "cannot write " + path + ": " + std::strerror(err);
        return -1;
    }
    return 0;
}

int CacheFileRead(const std::string& path, size_t cap, std::vector<uint8_t>* out, std::string* why) {
    // Cleared first and again on every failure, so out is empty unless 0 is returned.
    out->clear();
    // Not blocked by a pipe put in a file's place; anything but a plain file is refused below.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) {
        *why = CannotRead(path, std::strerror(errno));
        return -1;
    }
    struct stat st;
    const char* error = nullptr;
    bool large = false;
    // A file whose recorded size already exceeds cap is refused without reading any of it.
    if (fstat(fd, &st) == -1)
        error = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        error = "not a plain file";
    else
        large = static_cast<uintmax_t>(st.st_size) > cap;
    try {
        uint8_t chunk[65536];
        while (!error && !large) {
            const ssize_t k = read(fd, chunk, sizeof chunk);
            if (k == 0) break;
            if (k == -1 && errno == EINTR) continue;
            if (k == -1)
                error = std::strerror(errno);
            else if (static_cast<size_t>(k) > cap - out->size())  // grown since it was looked at
                large = true;
            else
                out->insert(out->end(), chunk, chunk + k);
        }
    } catch (const std::bad_alloc&) {
        error = "out of memory";
    }
    close(fd);
    if (!error && !large) return 0;
    out->clear();
    *why = error ? CannotRead(path, error) : path + ": damaged (too large)";
    return -1;
}

// Keeps the keep newest files (by modification time) whose names start with prefix and have no
// '.', and unlinks the rest. With keep 3 and five such files, the two oldest go. A file whose stat
// fails is neither counted nor removed, and "." and ".." are passed by for their dots.
void CachePrune(const std::string& dir, const std::string& prefix, size_t keep) {
    DIR* dp = opendir(dir.c_str());
    if (!dp) return;
    std::vector<std::pair<time_t, std::string>> files;
    while (const dirent* e = readdir(dp)) {
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0 || std::strchr(e->d_name, '.')) continue;
        std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (stat(path.c_str(), &st) == 0) files.emplace_back(st.st_mtime, std::move(path));
    }
    closedir(dp);
    if (files.size() <= keep) return;
    // std::sort is not stable, so among equal times which file survives is not fixed.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (size_t i = keep; i < files.size(); i++) unlink(files[i].second.c_str());
}

int CacheForget(const std::string& dir, const std::vector<std::string>& prefixes, size_t* count, std::string* why) {
    *count = 0;
    // An empty directory name or a missing directory means nothing is kept, which is not an error.
    if (dir.empty()) return 0;
    DIR* dp = opendir(dir.c_str());
    if (!dp) {
        if (errno == ENOENT) return 0;
        *why = "cannot read " + dir + ": " + std::strerror(errno);
        return -1;
    }
    std::vector<std::string> names;
    while (const dirent* e = readdir(dp)) {
        const std::string name = e->d_name;
        // An empty prefix never matches, so it cannot select every file.
        const bool ours = std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) {
            return !p.empty() && name.compare(0, p.size(), p) == 0;
        });
        if (!ours) continue;
        // A cache file's name has no '.'; CacheFileReplace's temporary one adds ".tmp<pid>".
        const size_t dot = name.find('.');
        // A name with a '.' is taken only when that first dot starts ".tmp" followed by one or
        // more digits, so "x.tmp123" goes while "x.tmp", "x.tmpa" and "x.bak" stay.
        if (dot != std::string::npos &&
            (name.compare(dot, 4, ".tmp") != 0 || dot + 4 == name.size() ||
             name.find_first_not_of("0123456789", dot + 4) != std::string::npos))
            continue;
        names.push_back(name);
    }
    closedir(dp);
    // Sorting fixes the order of removal, and so which failure is reported.
    std::sort(names.begin(), names.end());
    int r = 0;
    for (const std::string& name : names) {
        const std::string path = dir + "/" + name;
        struct stat st;
        // lstat does not follow links, so a symlink is removed itself; directories are passed by,
        // and after any other lstat failure the unlink is still tried.
        if (lstat(path.c_str(), &st) == -1) {
            if (errno == ENOENT) continue;  // gone meanwhile: forgotten all the same
        } else if (S_ISDIR(st.st_mode)) {
            continue;
        }
        if (unlink(path.c_str()) == 0) {
            ++*count;
        } else if (errno != ENOENT && r == 0) {  // the others still go; the first failure is said
            *why = "cannot remove " + path + ": " + std::strerror(errno);
            r = -1;
        }
    }
    return r;
}

void CacheSeal(std::vector<uint8_t>* f) {
    const uint64_t h = Fnv(f->data(), f->size());
    // The hash goes in most significant byte first, the order CacheUnseal reads it back in.
    for (int s = 56; s >= 0; s -= 8) f->push_back(static_cast<uint8_t>(h >> s));
}

bool CacheUnseal(const uint8_t* p, size_t n, size_t* body) {
    if (n < kSeal) return false;
    uint64_t h = 0;
    // On a mismatch or fewer than 8 bytes, body is left untouched.
    for (size_t i = n - kSeal; i < n; i++) h = h << 8 | p[i];
    if (h != Fnv(p, n - kSeal)) return false;
    *body = n - kSeal;
    return true;
}

// Reads at most the first 16 bytes of each file whose name starts with prefix and has no '.', and
// lets drop decide on them; a shorter file gives drop its actual count, possibly 0. O_NOFOLLOW
// makes a symlink fail to open, so it is skipped.
void CacheRemoveIf(const std::string& dir, const std::string& prefix, bool (*drop)(const uint8_t* p, size_t n)) {
    DIR* dp = opendir(dir.c_str());
    if (!dp) return;
    std::vector<std::string> gone;
    while (const dirent* e = readdir(dp)) {
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0 || std::strchr(e->d_name, '.')) continue;
        std::string path = dir + "/" + e->d_name;
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        uint8_t head[16];
        const ssize_t n = read(fd, head, sizeof head);
        close(fd);
        if (n >= 0 && drop(head, static_cast<size_t>(n))) gone.push_back(std::move(path));
    }
    closedir(dp);
    // Removals wait until the listing is closed, so the directory is not changed while it is being
    // read.
    for (const std::string& path : gone) unlink(path.c_str());
}

int CacheForgetAll(const char* prog, const std::vector<std::string>& prefixes) {
    // Uses CacheHome rather than CacheDir, so files are forgotten even while LQ_NOKEEP is set.
    const std::string dir = CacheHome(prog);
    if (dir.empty()) {
        std::printf("%s: no cache directory (neither $XDG_CACHE_HOME nor $HOME is set): nothing kept\n", prog);
        return 0;
    }
    size_t n = 0;
    std::string why;
    const int r = CacheForget(dir, prefixes, &n, &why);
    // When some files went and another failed, both the count and the error are printed; the exit
    // status is 1 for any failure.
    if (n > 0)
        std::printf("%s: forgot %zu file%s in %s\n", prog, n, n == 1 ? "" : "s", dir.c_str());
    else if (r == 0)
        std::printf("%s: nothing kept in %s\n", prog, dir.c_str());
    if (r == -1) std::fprintf(stderr, "%s: %s\n", prog, why.c_str());
    return r == 0 ? 0 : 1;
}
