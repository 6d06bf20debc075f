// lqterm's -fetch: one file of the host copied here over the link's file messages.
#include "terminal/fetch.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "terminal/dialog.h"
#include "terminal/lqterm.h"

namespace {

void FetchEnd(TermData* t, bool ok) {
    if (t->fetchOut && std::fclose(t->fetchOut) != 0) ok = false;
    t->fetchOut = nullptr;
    t->fetchState = ok ? 3 : -1;
    if (!ok) t->exitCode = 1;
    std::fprintf(stderr, "lqterm: fetch %s: %s (%llu bytes)\n", t->opt.fetchRemote.c_str(),
                 ok ? "done" : "failed", static_cast<unsigned long long>(t->fetchBytes));
    TermStartShutdown(t);
}

bool FetchWrite(TermData* t, const uint8_t* p, size_t n) {
    if (!t->fetchOut) t->fetchOut = std::fopen(t->opt.fetchLocal.c_str(), "wb");
    if (!t->fetchOut || std::fwrite(p, 1, n, t->fetchOut) != n) {
        perror(("lqterm: " + t->opt.fetchLocal).c_str());
        return false;
    }
    t->fetchBytes += n;
    return true;
}

}  // namespace

void TermFetchBegin(TermData* t) {
    // File 1, open ('O') in the current form; then the path with its terminating 0, which fits a
    // buffer: the command line takes none longer than 200 bytes.
    std::string m;
    if (t->opt.level >= 1) m = {'\1', 'O'};
    m.append(t->opt.fetchRemote.c_str(), t->opt.fetchRemote.size() + 1);
    Buf* b = XspecNewBuf(&t->bufData, MSG_FILEOPEN, 0, m.data(), m.size());
    if (!b) return;
    lstAdd(&t->outList, b);
    t->fetchState = 1;
}

void TermFetchMessage(TermData* t, Buf* b) {
    const size_t n = b->Len();
    const uint8_t* p = b->start;
    if (t->fetchState != 1 && t->fetchState != 2) {
        BufFree(&t->bufData, b);
        return;
    }
    if (t->opt.level >= 1) {  // id, kind, data
        if (n < 2 || p[0] != 1) {
            BufFree(&t->bufData, b);
            return;
        }
        if (b->type == MSG_FILECLOSE) {
            BufFree(&t->bufData, b);
            FetchEnd(t, t->fetchState == 2);
            return;
        }
        if (p[1] == 'N' || (p[1] != 'F' && p[1] != 'D') || !FetchWrite(t, p + 2, n - 2)) {
            if (p[1] == 'N') std::fprintf(stderr, "lqterm: the host cannot open %s\n", t->opt.fetchRemote.c_str());
            TermDialogSend(t, b, MSG_FILECLOSE, {1, 'C'});
            FetchEnd(t, false);
            return;
        }
        t->fetchState = 2;
        TermDialogSend(t, b, MSG_FILEDATA, {1, 'D'});
        return;
    }
    // The older single-file form: the first answer carries the open status.
    if (b->type == MSG_FILECLOSE) {
        BufFree(&t->bufData, b);
        FetchEnd(t, t->fetchState == 2);
        return;
    }
    size_t skip = 0;
    if (t->fetchState == 1) {
        uint32_t status = 0;
        if (n >= 4) status = XspecLoad32(p, t->littleEndian);
        if (n < 4 || status != 0) {
            std::fprintf(stderr, "lqterm: the host cannot open %s: %s\n", t->opt.fetchRemote.c_str(),
                         std::strerror(static_cast<int>(status)));
            BufFree(&t->bufData, b);
            t->fetchState = 2;  // what follows is the empty close
            FetchEnd(t, false);
            return;
        }
        skip = 4;
        t->fetchState = 2;
    }
    if (!FetchWrite(t, p + skip, n - skip)) {
        TermDialogSend(t, b, MSG_FILECLOSE, {});
        FetchEnd(t, false);
        return;
    }
    TermDialogSend(t, b, MSG_FILEDATA, {'D'});
}
