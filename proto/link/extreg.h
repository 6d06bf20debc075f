// The one seam through which the negotiated extensions (proto/link/linkext.h) join a session, the
// same at both ends. Each extension is one module: a table of the moments of a session it acts at,
// registered once in its end's list (relay/core/ext.cpp, terminal/ext.cpp). The end calls the
// registry at each moment, never a module; the registry calls the modules in the list's order (an
// extension that builds on another comes after it), each moment of a client or of the line only
// for a module whose bits were agreed.
#pragma once
#include <sys/select.h>

#include <cstdint>
#include <span>

#include "proto/base/buf.h"
#include "proto/base/figures.h"
#include "proto/link/linkext.h"

// What a module did with a message the link delivered.
enum class ExtSeen : uint8_t {
    Pass,    // looked at it, or not: the end handles it as ever
    Taken,   // it was the module's (it owns the buffer now)
    Failed,  // it cannot be taken safely: the link must end (the module freed it and said why)
};

template <class End, class Client>
struct ExtModule {
    const char* name = "";
    uint32_t bits = 0;  // the LINKEXT_... bits it serves: offered (terminal) or accepted (relay) while registered
    // Every hook may be null.
    bool (*wanted)(const End*) = nullptr;  // its bits may be offered or accepted now (null: always)
    // Before the offer (terminal): loads what an earlier session kept and names it in the parameters.
    void (*offer)(End*, LinkExtParams* params) = nullptr;
    // The agreement, called whatever was accepted: the relay answers the offered parameters in
    // answer, the terminal reads the relay's answer in peer (answer is null there).
    void (*agreed)(End*, uint32_t accepted, const LinkExtParams& peer, LinkExtParams* answer) = nullptr;
    void (*clientNew)(End*, Client*) = nullptr;
    void (*clientGone)(End*, Client*) = nullptr;
    // Every message the link delivers, before the end's own handling.
    ExtSeen (*seen)(End*, Buf* msg) = nullptr;
    // After each pass over the line: sends what it owes the peer, as the link's queue allows.
    void (*pump)(End*) = nullptr;
    // The session's shutdown message has crossed: nothing after it changes what is kept on disk.
    void (*frozen)(End*) = nullptr;
    // The session ends: what it keeps is written to disk (and old files tidied).
    void (*keep)(End*) = nullptr;
    // Releases its state (the end's record is going).
    void (*freed)(End*) = nullptr;
    // Its figures, into the session's record.
    void (*figures)(const End*, Figures*) = nullptr;
    // The line hung up or ended: true when the module keeps the session for another line.
    bool (*lineGone)(End*) = nullptr;
    // Descriptors of its own: the main loop watches them for reading and serves them when ready.
    void (*watch)(End*, fd_set* rd, int* maxFd) = nullptr;
    void (*serve)(End*, const fd_set* rd) = nullptr;
};

template <class End, class Client>
struct ExtRegistry {
    std::span<const ExtModule<End, Client>* const> modules;
    uint32_t (*accepted)(const End*);  // the bits agreed so far
};

// The bits this end offers or accepts: the link's own and those of every module that wants them now.
template <class End, class Client>
uint32_t ExtBits(const ExtRegistry<End, Client>& r, const End* e) {
    uint32_t bits = LINKEXT_LINK_BITS;
    for (const auto* m : r.modules)
        if (!m->wanted || m->wanted(e)) bits |= m->bits;
    return bits;
}

template <class End, class Client>
void ExtOffer(const ExtRegistry<End, Client>& r, End* e, LinkExtParams* params) {
    for (const auto* m : r.modules)
        if (m->offer && (!m->wanted || m->wanted(e))) m->offer(e, params);
}

template <class End, class Client>
void ExtAgreed(const ExtRegistry<End, Client>& r, End* e, uint32_t accepted, const LinkExtParams& peer,
               LinkExtParams* answer) {
    for (const auto* m : r.modules)
        if (m->agreed) m->agreed(e, accepted, peer, answer);
}

namespace ext_detail {
template <class End, class Client, class Hook, class... Args>
void Each(const ExtRegistry<End, Client>& r, End* e, Hook ExtModule<End, Client>::*hook, bool onlyAgreed,
          Args... args) {
    const uint32_t on = r.accepted(e);
    for (const auto* m : r.modules)
        if (m->*hook && (!onlyAgreed || (m->bits & on))) (m->*hook)(e, args...);
}
}  // namespace ext_detail

template <class End, class Client>
void ExtClientNew(const ExtRegistry<End, Client>& r, End* e, Client* c) {
    ext_detail::Each(r, e, &ExtModule<End, Client>::clientNew, true, c);
}
template <class End, class Client>
void ExtClientGone(const ExtRegistry<End, Client>& r, End* e, Client* c) {
    ext_detail::Each(r, e, &ExtModule<End, Client>::clientGone, true, c);
}
template <class End, class Client>
void ExtPump(const ExtRegistry<End, Client>& r, End* e) {
    ext_detail::Each(r, e, &ExtModule<End, Client>::pump, true);
}
template <class End, class Client>
void ExtFrozen(const ExtRegistry<End, Client>& r, End* e) {
    ext_detail::Each(r, e, &ExtModule<End, Client>::frozen, true);
}
// Keeping and freeing run whatever was agreed: a module may tidy files of an earlier version, or
// hold state from before the agreement.
template <class End, class Client>
void ExtKeep(const ExtRegistry<End, Client>& r, End* e) {
    ext_detail::Each(r, e, &ExtModule<End, Client>::keep, false);
}
template <class End, class Client>
void ExtFreed(const ExtRegistry<End, Client>& r, End* e) {
    ext_detail::Each(r, e, &ExtModule<End, Client>::freed, false);
}

template <class End, class Client>
void ExtWatch(const ExtRegistry<End, Client>& r, End* e, fd_set* rd, int* maxFd) {
    ext_detail::Each(r, e, &ExtModule<End, Client>::watch, true, rd, maxFd);
}
template <class End, class Client>
void ExtServe(const ExtRegistry<End, Client>& r, End* e, const fd_set* rd) {
    ext_detail::Each(r, e, &ExtModule<End, Client>::serve, true, rd);
}
// Whether an agreed module keeps the session for another line.
template <class End, class Client>
bool ExtLineGone(const ExtRegistry<End, Client>& r, End* e) {
    const uint32_t on = r.accepted(e);
    for (const auto* m : r.modules)
        if (m->lineGone && (m->bits & on) && m->lineGone(e)) return true;
    return false;
}

// The first module that does not pass the message decides what became of it.
template <class End, class Client>
ExtSeen ExtSee(const ExtRegistry<End, Client>& r, End* e, Buf* msg) {
    const uint32_t on = r.accepted(e);
    for (const auto* m : r.modules) {
        if (!m->seen || !(m->bits & on)) continue;
        const ExtSeen s = m->seen(e, msg);
        if (s != ExtSeen::Pass) return s;
    }
    return ExtSeen::Pass;
}

template <class End, class Client>
void ExtFigures(const ExtRegistry<End, Client>& r, const End* e, Figures* f) {
    for (const auto* m : r.modules)
        if (m->figures) m->figures(e, f);
}
