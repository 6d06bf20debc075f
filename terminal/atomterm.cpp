#include "terminal/atomterm.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "proto/base/cachefile.h"
#include "proto/xspec/xanswer.h"
#include "proto/xspec/xbytes.h"
#include "terminal/lqterm.h"
#include "terminal/stats.h"
#include "terminal/storeterm.h"
#include "terminal/xside.h"

struct TermAtomData {
    int keeper = -1;       // our own connection to the X server, held for the link
    XAnswerAsked asked;    // names asked for: the last sessions' and this one's
    // What the batch found, to go to the relay: [0] atoms, [1] extensions, and colour names; the
    // records that say it, and how many have gone; whether the relay keeps the same batch.
    std::vector<std::pair<std::string, uint32_t>> batch[2];
    std::vector<std::pair<std::string, XAnswerNamed>> colors;
    XAnswerBatch records;
    size_t sent = 0;
    bool same = false;
    uint32_t colormap = 0;  // the default colormap, when its visual is TrueColor (else colours are not asked)
    bool holdSaid = false;  // the relay has been told that the X server is held
    uint16_t seq = 0;       // sequence number of the last request on our connection
    uint64_t batchNames = 0, batchUsec = 0, renumbered = 0;
};

namespace {

constexpr int kWaitMs = 5000;  // for the X server, on our own connection

TermAtomData* Data(TermData* t) {
    if (!t->atoms) t->atoms = new TermAtomData;
    return t->atoms;
}

std::string FilePath(const std::string& dir) { return dir + "/atom-names"; }

// Blocking reads and writes on the non-blocking connection, within kWaitMs each.
bool Wait(int fd, short events) {
    pollfd p{fd, events, 0};
    return poll(&p, 1, kWaitMs) == 1 && (p.revents & events);
}

bool WriteAll(int fd, const std::vector<uint8_t>& v) {
    for (size_t at = 0; at < v.size();) {
        const ssize_t k = send(fd, v.data() + at, v.size() - at, MSG_NOSIGNAL);
        if (k > 0) {
            at += static_cast<size_t>(k);
        } else if (k < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!Wait(fd, POLLOUT)) return false;
        } else {
            return false;
        }
    }
    return true;
}

bool ReadAll(int fd, uint8_t* p, size_t n) {
    for (size_t at = 0; at < n;) {
        const ssize_t k = read(fd, p + at, n - at);
        if (k > 0) {
            at += static_cast<size_t>(k);
        } else if (k < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!Wait(fd, POLLIN)) return false;
        } else {
            return false;
        }
    }
    return true;
}

void Put16(std::vector<uint8_t>* v, uint16_t x) {
    v->push_back(static_cast<uint8_t>(x >> 8));
    v->push_back(static_cast<uint8_t>(x));
}

void PutPadded(std::vector<uint8_t>* v, const std::string& s) {
    v->insert(v->end(), s.begin(), s.end());
    while (v->size() % 4) v->push_back(0);
}

// Our connection's set-up, most significant byte first, with our cookie when we have one; the
// default colormap when its visual is TrueColor, in *colormap.
int Connect(const std::string& display, uint32_t* colormap, std::string* why) {
    const int fd = TermXConnect(display);
    if (fd < 0) {
        *why = "cannot connect to " + display;
        return -1;
    }
    std::string name, data;
    TermCookie(display, &name, &data);
    std::vector<uint8_t> setup = {'B', 0};
    Put16(&setup, 11);
    Put16(&setup, 0);
    Put16(&setup, static_cast<uint16_t>(name.size()));
    Put16(&setup, static_cast<uint16_t>(data.size()));
    Put16(&setup, 0);
    PutPadded(&setup, name);
    PutPadded(&setup, data);
    uint8_t head[8];
    if (!WriteAll(fd, setup) || !ReadAll(fd, head, 8)) {
        *why = "no set-up reply";
        close(fd);
        return -1;
    }
    std::vector<uint8_t> reply(head, head + 8);
    reply.resize(8 + 4u * (head[6] << 8 | head[7]));
    if (!ReadAll(fd, reply.data() + 8, reply.size() - 8) || head[0] != 1) {
        *why = head[0] == 1 ? "no set-up reply" : "refused";
        close(fd);
        return -1;
    }
    *colormap = XAnswerTrueColormap(reply.data(), reply.size());
    return fd;
}

// Sends count requests (out) on our connection at once and reads until the X server has answered
// the last of them: take(i, message, its bytes past the first 32) for each reply or error, i the
// request's place in out. Every request sent here has a reply. False when the connection failed or
// the X server answered out of order.
constexpr size_t kReplyMost = 1u << 20;

template <class Take>
bool Exchange(TermAtomData* a, const std::vector<uint8_t>& out, size_t count, Take take) {
    if (count == 0) return true;
    if (!WriteAll(a->keeper, out)) return false;
    for (size_t answered = 0; answered < count;) {
        uint8_t m[32];
        if (!ReadAll(a->keeper, m, 32)) return false;
        size_t extra = 0;
        if (m[0] == X_REPLY || (m[0] & 0x7f) == 35) extra = size_t{4} * XspecLoad32(m + 4, false);
        if (extra > kReplyMost) return false;  // nothing asked here has a reply near that long
        std::vector<uint8_t> rest(extra);
        if (extra && !ReadAll(a->keeper, rest.data(), extra)) return false;
        if (m[0] > X_REPLY) continue;  // an event (MappingNotify reaches every client)
        const size_t i = static_cast<uint16_t>(XspecLoad16(m + 2, false) - a->seq - 1);
        if (i >= count || i + 1 < answered) return false;
        answered = i + 1;
        take(i, m, rest);
    }
    a->seq = static_cast<uint16_t>(a->seq + count);
    return true;
}

// An InternAtom or GetAtomName request on our connection.
void AtomRequest(std::vector<uint8_t>* out, uint8_t op, uint8_t flag, const std::string& name, uint32_t atom) {
    out->push_back(op);
    out->push_back(flag);
    if (op == X_GET_ATOM_NAME) {
        Put16(out, 2);
        Put16(out, static_cast<uint16_t>(atom >> 16));
        Put16(out, static_cast<uint16_t>(atom));
        return;
    }
    Put16(out, static_cast<uint16_t>((8 + name.size() + 3) / 4));
    Put16(out, static_cast<uint16_t>(name.size()));
    Put16(out, 0);
    PutPadded(out, name);
}

constexpr uint32_t kFirstAtom = 69;  // after the predefined ones
constexpr size_t kChunk = 128;       // requests sent at once when reading or restoring the table

// The X server's atoms from kFirstAtom on, in number order, up to the first it does not have (or
// one whose name is too long to keep): what Renumber gives a reset X server back.
bool ReadTable(TermAtomData* a, std::vector<std::string>* table) {
    table->clear();
    for (bool more = true; more && table->size() < XANSWER_TABLE_MAX;) {
        const size_t from = table->size();
        const size_t count = std::min(kChunk, XANSWER_TABLE_MAX - from);
        std::vector<uint8_t> out;
        for (size_t i = 0; i < count; i++) AtomRequest(&out, X_GET_ATOM_NAME, 0, "", static_cast<uint32_t>(kFirstAtom + from + i));
        std::vector<std::string> got(count);
        size_t have = count;
        const bool ok = Exchange(a, out, count, [&](size_t i, const uint8_t* m, const std::vector<uint8_t>& rest) {
            const size_t len = XspecLoad16(m + 8, false);
            if (m[0] != X_REPLY || len > rest.size() || len > XANSWER_NAME_MAX)
                have = std::min(have, i);
            else
                got[i].assign(reinterpret_cast<const char*>(rest.data()), len);
        });
        if (!ok) return false;
        table->insert(table->end(), got.begin(), got.begin() + static_cast<long>(have));
        more = have == count;
    }
    return true;
}

// Interns the last session's table in order on an X server that has none of it yet beyond what it
// makes itself, so that its atoms get the numbers they had; stops at the first that gets another
// number (an X server that did not reset, or another one). The atoms it makes ahead of the clients
// are only names those clients' session had.
bool Renumber(TermAtomData* a) {
    const std::vector<std::string>& table = a->asked.table;
    for (size_t from = 0; from < table.size();) {
        const size_t count = std::min(kChunk, table.size() - from);
        std::vector<uint8_t> out;
        for (size_t i = 0; i < count; i++) AtomRequest(&out, X_INTERN_ATOM, 0, table[from + i], 0);
        bool same = true;
        const bool ok = Exchange(a, out, count, [&](size_t i, const uint8_t* m, const std::vector<uint8_t>&) {
            if (m[0] != X_REPLY || XspecLoad32(m + 8, false) != kFirstAtom + from + i) same = false;
            else if (same) a->renumbered++;
        });
        if (!ok) return false;
        if (!same) break;
        from += count;
    }
    return true;
}

// Asks the X server, all at once, for what the names asked for stand for now, and notes what it
// said in the batch.
bool AskAll(TermAtomData* a) {
    struct Ask {
        const std::string* name;
        uint8_t op;
    };
    std::vector<Ask> asks;
    std::vector<uint8_t> out;
    auto request = [&](uint8_t op, uint8_t flag, const std::string& name) {
        const size_t at = out.size();
        const bool color = op == X_LOOKUP_COLOR;
        out.push_back(op);
        out.push_back(flag);
        Put16(&out, static_cast<uint16_t>(((color ? 12 : 8) + name.size() + 3) / 4));
        if (color) {
            Put16(&out, static_cast<uint16_t>(a->colormap >> 16));
            Put16(&out, static_cast<uint16_t>(a->colormap));
        }
        Put16(&out, static_cast<uint16_t>(name.size()));
        Put16(&out, 0);
        PutPadded(&out, name);
        // A hidden extension is asked for as the clients' requests are: absent.
        if (op == X_QUERY_EXTENSION) TermHideQueryExtension(&out[at], out.size() - at, false);
        asks.push_back({&name, op});
    };
    for (const auto& [name, create] : a->asked.atoms) request(X_INTERN_ATOM, create ? 0 : 1, name);
    for (const std::string& name : a->asked.extensions) request(X_QUERY_EXTENSION, 0, name);
    if (a->colormap)
        for (const std::string& name : a->asked.colors) request(X_LOOKUP_COLOR, 0, name);
    return Exchange(a, out, asks.size(), [&](size_t i, const uint8_t* m, const std::vector<uint8_t>&) {
        if (m[0] != X_REPLY) return;  // an error: nothing known of that name
        const Ask& k = asks[i];
        const uint32_t v = XspecLoad32(m + 8, false);
        if (k.op == X_LOOKUP_COLOR) {
            XAnswerNamed c;
            for (int i = 0; i < 3; i++) {
                c.exact[i] = XspecLoad16(m + 8 + 2 * i, false);
                c.visual[i] = XspecLoad16(m + 14 + 2 * i, false);
            }
            a->colors.emplace_back(*k.name, c);
        } else if (k.op == X_QUERY_EXTENSION) {
            a->batch[1].emplace_back(*k.name, v);
        } else if (v != 0) {
            a->batch[0].emplace_back(*k.name, v);
        }
    });
}

void Release(TermAtomData* a) {
    if (a->keeper >= 0) close(a->keeper);
    a->keeper = -1;
    for (auto& b : a->batch) b.clear();
    a->colors.clear();
    a->records.clear();
    a->sent = 0;
    a->same = false;
}

// The connection is read and what comes is dropped (events every client gets); false when it is lost.
bool Alive(TermAtomData* a) {
    uint8_t sink[4096];
    for (;;) {
        const ssize_t k = recv(a->keeper, sink, sizeof sink, MSG_DONTWAIT);
        if (k > 0) continue;
        return k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
}

// Before the offer: the X server is held (so that it cannot reset before the relay answers), its
// atoms are numbered as the last session left them, and the batch is asked for, so that the offer
// can name it.
void Offer(TermData* t, LinkExtParams* params) {
    if (t->opt.display.empty()) return;
    TermAtomData* a = Data(t);
    std::string why;
    a->keeper = Connect(t->opt.display, &a->colormap, &why);
    a->seq = 0;
    if (a->keeper < 0) {
        std::fprintf(stderr, "lqterm: cannot hold the X server (%s): the relay answers fewer requests\n", why.c_str());
        return;
    }
    const std::string dir = CacheDir("lqterm");
    if (!dir.empty() && access(FilePath(dir).c_str(), F_OK) == 0) {
        std::vector<uint8_t> bytes;
        if (CacheFileRead(FilePath(dir), 1 << 20, &bytes, &why) != 0 ||
            XAnswerAskedRead(&a->asked, bytes.data(), bytes.size(), &why) != 0)
            std::fprintf(stderr, "lqterm: %s - the names are asked for as clients need them\n", why.c_str());
    }
    const uint64_t start = TermNowUs();
    if (!Renumber(a) || !AskAll(a)) {
        std::fprintf(stderr, "lqterm: the X server did not answer the batch of names: the relay answers fewer requests\n");
        Release(a);
        return;
    }
    a->batchNames = a->batch[0].size() + a->batch[1].size() + a->colors.size();
    a->batchUsec = TermNowUs() - start;
    a->records = XAnswerBatchOf(a->batch[0], a->batch[1], a->colors);
    params->names = XAnswerBatchDigest(a->records);
}

// Agreed: the batch goes whole, or as its digest when the relay keeps the same.
void Agreed(TermData* t, uint32_t accepted, const LinkExtParams& peer, LinkExtParams*) {
    TermAtomData* a = t->atoms;
    if (!a) return;
    if (!(accepted & LINKEXT_ATOMS)) {
        Release(a);
        return;
    }
    a->same = peer.names != 0 && peer.names == XAnswerBatchDigest(a->records);
}

// The hold and the batch go as the link's queue allows; a lost hold is said at once.
void Pump(TermData* t) {
    TermAtomData* a = t->atoms;
    if (!a || a->keeper < 0) {
        if (a && a->holdSaid) {
            const uint8_t lost[2] = {XANSWER_HOLD, 0};
            TermStoreQueue(t, lost, 2);
            a->holdSaid = false;
        }
        return;
    }
    if (!Alive(a)) {
        std::fprintf(stderr, "lqterm: our own connection to the X server is lost: the relay answers fewer requests\n");
        Release(a);
        Pump(t);
        return;
    }
    if (!a->holdSaid) {
        const uint8_t held[2] = {XANSWER_HOLD, 1};
        TermStoreQueue(t, held, 2);
        a->holdSaid = true;
    }
    if (a->same && a->sent == 0) {
        uint8_t m[XANSWER_NAMES_SAME_LEN] = {XANSWER_NAMES_SAME};
        const uint64_t d = XAnswerBatchDigest(a->records);
        for (int i = 0; i < 8; i++) m[1 + i] = static_cast<uint8_t>(d >> (56 - 8 * i));
        TermStoreQueue(t, m, sizeof m);
        a->sent = a->records.size();
    }
    while (a->sent < a->records.size() && BufPoolCount(&t->bufData) > kPoolReserve && lstCount(&t->outList) < kMaxLinkQueue) {
        const std::vector<uint8_t>& r = a->records[a->sent++];
        TermStoreQueue(t, r.data(), r.size());
    }
}

// A new client's set-up reply must not reach the relay before it has heard that the hold is lost.
void ClientNew(TermData* t, TermClient*) { Pump(t); }

void Keep(TermData* t) {
    TermAtomData* a = t->atoms;
    const std::string dir = CacheDir("lqterm");
    if (!a || !(t->extAccepted & LINKEXT_ATOMS) || dir.empty()) return;
    // The X server is still held, so its table is the one the session's clients made. Without the
    // connection the last session's table stays.
    std::vector<std::string> table;
    if (a->keeper >= 0 && ReadTable(a, &table)) a->asked.table = std::move(table);
    if (a->asked.atoms.empty() && a->asked.extensions.empty() && a->asked.colors.empty() && a->asked.table.empty()) return;
    const std::vector<uint8_t> bytes = XAnswerAskedBytes(a->asked);
    std::string why;
    if (CacheFileReplace(dir, FilePath(dir), bytes.data(), bytes.size(), &why) != 0)
        std::fprintf(stderr, "lqterm: %s - the names asked for are not kept\n", why.c_str());
}

void Freed(TermData* t) {
    if (!t->atoms) return;
    Release(t->atoms);
    delete t->atoms;
    t->atoms = nullptr;
}

void Figures_(const TermData* t, Figures* f) {
    const TermAtomData* a = t->atoms;
    if (!a) return;
    FigClause(f, "names sent ahead %llu (asked in %llu us%s); atoms numbered as before %llu",
              static_cast<unsigned long long>(a->batchNames), static_cast<unsigned long long>(a->batchUsec),
              a->same ? ", crossed as the relay's own copy" : "", static_cast<unsigned long long>(a->renumbered));
    FigAdd(f, "namesAhead", a->batchNames);
    FigAdd(f, "namesKeptAtRelay", a->same);
    FigAdd(f, "atomsRenumbered", a->renumbered);
}

}  // namespace

void TermAtomsAsked(TermData* t, const uint8_t* r, size_t size, bool little) {
    if (t && t->atoms && (t->extAccepted & LINKEXT_ATOMS)) XAnswerAsk(&t->atoms->asked, r, size, little);
}

void TermAtomsReplied(TermData* t, const TermClient* c, const uint8_t* m, size_t avail, bool little) {
    if (!t || !t->atoms || !(t->extAccepted & LINKEXT_ATOMS) || m[0] != X_REPLY) return;
    if (c->opOfSeq[XspecLoad16(m + 2, little) & 0xff] != X_GET_ATOM_NAME) return;
    const size_t len = XspecLoad16(m + 8, little);
    const size_t size = XspecServerMessageSize(m, little);
    if (size > avail || size != 32 + ((len + 3) & ~size_t{3})) return;
    XAnswerAskAtom(&t->atoms->asked, std::string(reinterpret_cast<const char*>(m + 32), len), false);
}

bool TermAtomsHeld(const TermData* t) { return t->atoms && t->atoms->keeper >= 0; }

const ExtModule<TermData, TermClient> kTermAtomExt = {
    .name = "atoms and extensions answered at the relay",
    .bits = LINKEXT_ATOMS,
    .offer = Offer,
    .agreed = Agreed,
    .clientNew = ClientNew,
    .pump = Pump,
    .keep = Keep,
    .freed = Freed,
    .figures = Figures_,
};
