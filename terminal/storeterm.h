// lqterm's side of the message store (LINKEXT_STORE, proto/xspec/xstore.h) and of the request store
// (LINKEXT_STOREREQ): a reference from the relay is resolved in its place in the client's requests;
// one the store here does not hold is asked for again, and the client's later requests wait for
// its bytes (a client whose bytes cannot be had is closed). The store holds what
// the relay holds: every long reply that went to it whole, added as its last byte goes on the
// link. A reply the store holds goes as a reference instead. The store is kept on disk
// (CacheDir("lqterm")/store-<host and display>) and offered by digest at the start of the
// link; the relay's answer says whether it holds the same one. A reference the relay cannot
// resolve is asked for again, and answered with the bytes (or as lost) here.
#pragma once
#include <cstddef>
#include <cstdint>

#include "proto/base/buf.h"
#include "proto/link/extreg.h"

struct TermData;
struct TermClient;

// The module. Each of its moments is also below, for tests.
extern const ExtModule<TermData, TermClient> kTermStoreExt;

// Queues for the relay a record of the n bytes at p in a message of the store's type (MSG_XSTORE),
// which the answers' records share.
void TermStoreQueue(TermData* t, const uint8_t* p, size_t n);

// At the offer: the stores of an earlier session, when the cache holds sound ones (else said in the
// log), offered by their digests.
void TermStoreLoad(TermData* t, LinkExtParams* offer);
// The relay's answer: references only when it accepted them, from the offered store only when it
// holds it too (else both start empty); the same for the request store, whose references the
// request decoder then hands to this module.
void TermStoreAgreed(TermData* t, uint32_t accepted, const LinkExtParams& answer);
// True when the whole server message at m (size bytes) is one the store takes now.
bool TermStoreTakes(const TermData* t, const uint8_t* m, uint32_t size);
// Such a message, with nothing of its client's output still before the encoder: true when it went
// as a reference (the caller drops it); false when it is to go whole, and is then kept to be added
// once its last byte is on the link (TermStoreCrossed).
bool TermStoreSend(TermData* t, TermClient* c, const uint8_t* m, uint32_t size);
// The client's message to be added has been handed to the encoder whole.
void TermStoreFed(TermClient* c);
// After the client's coded output went to the link's queue: adds the message kept, once all of it
// has gone.
void TermStoreCrossed(TermData* t, TermClient* c);
// True while a kept message has not all gone: the client's later output waits.
bool TermStoreHolding(const TermClient* c);
// A MSG_XSTORE from the relay (the handler owns b).
void TermStoreMessage(TermData* t, Buf* b);
// Sends what the answers to the relay's misses still owe, as the link's queue takes it.
void TermStorePump(TermData* t);
// Our shutdown message is on its way: the store stays as it is from here, as the relay's does.
void TermStoreFreeze(TermData* t);
// At the end: writes the stores and the link coder's history to disk.
void TermStoreSave(TermData* t);
