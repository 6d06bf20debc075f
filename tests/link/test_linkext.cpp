/*
 * Checks the link extension layer from four sides: offers written by LinkExtWrite and parsed back
 * by LinkExtRead, the closing of an offered bit mask over the bits each bit needs in
 * LinkExtWithNeeds, the phase stepping of the dead-client and shutdown dialogs in DlgReceive, and
 * how an ExtRegistry offers bits and passes a client's moments and messages to its modules. The
 * offer and dialog tests are tables of cases run in one loop, each failure labelled with its
 * case's description.
 */
#include "proto/link/linkext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/link/dialog.h"
#include "proto/link/extreg.h"
#include "proto/link/link.h"

namespace {

// The buffer starts at LINKEXT_MAX and is cut to the length LinkExtWrite returns. The extra bytes
// go after what was written, so a case can append parameter entries by hand.
std::vector<uint8_t> Offer(uint32_t bits, const LinkExtParams* params, std::vector<uint8_t> extra = {}) {
    std::vector<uint8_t> v(LINKEXT_MAX);
    v.resize(LinkExtWrite(v.data(), bits, params));
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
}

TEST(LinkExt, OffersCarryTheirParametersAndSkipWhatIsUnknown) {
    const LinkExtParams base{0x0123456789abcdefull, 0, 0};
    const LinkExtParams both{5, 0xfedcba9876543210ull, 0};
    const LinkExtParams all{6, 7, 0x1122334455667788ull, 0x99aabbccddeeff01ull, 0x0102030405060708ull};
    // A set-up base entry: id, length 8, then eight value bytes that the case using it expects to
    // read as 9, so the most significant byte comes first.
    const std::vector<uint8_t> otherBase = {LINKEXT_P_SETUP_BASE, 8, 0, 0, 0, 0, 0, 0, 0, 9};
    // Expected parameters default to zero, so every case also checks that LinkExtRead zeroes what
    // the offer lacks. The first case expects the 0x40000000 bit to be gone after reading, so bits
    // outside the known set are dropped.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t bits;
        uint64_t setupBase;
        uint64_t store = 0;
        uint64_t requests = 0;
        uint64_t history = 0;
        uint64_t names = 0;
    } cases[] = {
        {"bits only", Offer(LINKEXT_SETUPDIFF | 0x40000000u, nullptr), LINKEXT_SETUPDIFF, 0},
        {"a set-up base", Offer(LINKEXT_SETUPDIFF, &base), LINKEXT_SETUPDIFF, base.setupBase},
        {"an unknown parameter first", Offer(LINKEXT_VOUCH, nullptr, [&] {
             // Id 77 is not a known parameter. Its length byte 3 must let the reader step over its
             // three bytes and still find the set-up base that follows.
             std::vector<uint8_t> x = {77, 3, 1, 2, 3};
             x.insert(x.end(), otherBase.begin(), otherBase.end());
             return x;
         }()), LINKEXT_VOUCH, 9},
        {"a set-up base and a store", Offer(LINKEXT_STORE | LINKEXT_SETUPDIFF, &both), LINKEXT_STORE | LINKEXT_SETUPDIFF,
         both.setupBase, both.store},
        {"all five", Offer(LINKEXT_STORE | LINKEXT_STOREREQ | LINKEXT_PRIMED, &all),
         LINKEXT_STORE | LINKEXT_STOREREQ | LINKEXT_PRIMED, all.setupBase, all.store, all.requests, all.history, all.names},
        {"a base of the wrong size", Offer(0, nullptr, {LINKEXT_P_SETUP_BASE, 4, 1, 2, 3, 4}), 0, 0},
        {"a list cut short", Offer(0, nullptr, {LINKEXT_P_SETUP_BASE, 8, 1, 2, 3}), 0, 0},
        {"a lone id byte", Offer(0, nullptr, {LINKEXT_P_SETUP_BASE}), 0, 0},
    };
    for (const auto& c : cases) {
        uint32_t bits = ~0u;
        // Every output starts as all ones, so a field the reader failed to write cannot pass for
        // an expected zero.
        LinkExtParams got{~0ull, ~0ull, ~0ull, ~0ull, ~0ull};
        // The last three cases hold a malformed parameter list, and the read must still succeed
        // with only the bits set.
        ASSERT_EQ(LinkExtRead(c.bytes.data(), c.bytes.size(), &bits, &got), 0) << c.what;
        EXPECT_EQ(bits, c.bits) << c.what;
        EXPECT_EQ(got.setupBase, c.setupBase) << c.what;
        EXPECT_EQ(got.store, c.store) << c.what;
        EXPECT_EQ(got.requests, c.requests) << c.what;
        EXPECT_EQ(got.history, c.history) << c.what;
        EXPECT_EQ(got.names, c.names) << c.what;
    }
    const auto good = Offer(LINKEXT_VOUCH, &base);
    uint32_t bits = 0;
    // One byte short of the fixed part is refused. This call leaves out the parameters argument.
    EXPECT_EQ(LinkExtRead(good.data(), LINKEXT_LEN - 1, &bits), -1) << "too short";
    // Reading from one byte in puts some other byte where the tag is checked, and the read is
    // refused.
    EXPECT_EQ(LinkExtRead(good.data() + 1, good.size() - 1, &bits), -1) << "another tag";
}

}  // namespace

// A bit is accepted only with every bit it needs, and a bit dropped takes those that need it along.
TEST(LinkExt, ABitGoesOnlyWithWhatItNeeds) {
    const uint32_t all = LINKEXT_KNOWN;
    struct {
        // Needs chain: dropping SETUPDIFF also drops ANSWER, and with it ANSWERQUIET and ATOMS.
        // The last case offers two bits without any of their needs and gets nothing.
        uint32_t offered, accepted;
    } const cases[] = {
        {all, all},
        {all & ~LINKEXT_SETUPDIFF, all & ~(LINKEXT_SETUPDIFF | LINKEXT_ANSWER | LINKEXT_ANSWERQUIET | LINKEXT_ATOMS)},
        {all & ~LINKEXT_ANSWER, all & ~(LINKEXT_ANSWER | LINKEXT_ANSWERQUIET | LINKEXT_ATOMS)},
        {all & ~LINKEXT_STORE, all & ~(LINKEXT_STORE | LINKEXT_STOREREQ | LINKEXT_PRIMED)},
        {all & ~LINKEXT_ZCODER, all & ~(LINKEXT_ZCODER | LINKEXT_PRIMED | LINKEXT_LONG)},
        {all & ~LINKEXT_RECOVER, all & ~(LINKEXT_RECOVER | LINKEXT_LONG)},
        {all & ~LINKEXT_CRC32, all & ~(LINKEXT_CRC32 | LINKEXT_LONG)},
        {LINKEXT_PRIMED | LINKEXT_ANSWERQUIET, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(LinkExtWithNeeds(c.offered), c.accepted) << std::hex << c.offered;
}

// Both ends step the dead-client and shutdown exchanges by DlgReceive: each phase gets the next as
// its answer, in the same buffer, and the final one none.
TEST(Dialog, EachPhaseIsAnsweredWithTheNextAndTheLastWithNothing) {
    BufData pool{};
    ASSERT_EQ(BufInit(&pool), 0);
    struct Case {
        const char* what;
        uint8_t type;
        std::vector<uint8_t> in;
        DlgAct act;
        int id;
        std::vector<uint8_t> answer;  // empty: none
    } cases[] = {
        {"dead request", MSG_DEADCLIENT, {7, DLG_REQUEST}, DlgAct::Wind, 7, {7, DLG_ACK}},
        {"dead ack", MSG_DEADCLIENT, {7, DLG_ACK}, DlgAct::Close, 7, {7, DLG_FINAL}},
        {"dead final", MSG_DEADCLIENT, {7, DLG_FINAL}, DlgAct::Over, 7, {}},
        {"dead, cut short", MSG_DEADCLIENT, {7}, DlgAct::Ignore, -1, {}},
        {"shutdown request", MSG_SHUTDOWN, {DLG_REQUEST}, DlgAct::Wind, -1, {DLG_ACK}},
        {"shutdown, empty, is a request", MSG_SHUTDOWN, {}, DlgAct::Wind, -1, {DLG_ACK}},
        {"shutdown ack", MSG_SHUTDOWN, {DLG_ACK}, DlgAct::Close, -1, {DLG_FINAL}},
        {"shutdown final", MSG_SHUTDOWN, {DLG_FINAL}, DlgAct::Over, -1, {}},
        {"shutdown, unknown phase, ends it", MSG_SHUTDOWN, {9}, DlgAct::Over, -1, {}},
    };
    for (const Case& c : cases) {
        Buf* b = BufGet(&pool);
        ASSERT_NE(b, nullptr);
        // The client id is set after the buffer is built, so the check below shows that an answer
        // resets it to 0.
        DlgMake(b, c.type, c.in.data(), static_cast<int>(c.in.size()));
        b->clientId = 3;
        // When there is an answer, it is written over the received message in the same buffer b.
        const DlgTurn turn = DlgReceive(b);
        EXPECT_EQ(turn.act, c.act) << c.what;
        EXPECT_EQ(turn.id, c.id) << c.what;
        // The dead-client cut short gives id -1 and is ignored. For shutdown, an empty message
        // counts as a request and an unknown phase ends the dialog.
        EXPECT_EQ(turn.answer, !c.answer.empty()) << c.what;
        if (turn.answer) {
            EXPECT_EQ(std::vector<uint8_t>(b->start, b->end), c.answer) << c.what;
            EXPECT_EQ(b->type, c.type) << c.what;
            EXPECT_EQ(b->clientId, 0) << c.what;
        }
        BufFree(&pool, b);
    }
    BufDestroy(&pool);
}

// The registry: bits are offered only for modules that want them, the moments of a client or of
// the line reach only modules whose bits were agreed, keeping reaches every module, and the first
// module that takes a message ends its round.
namespace {
struct End {
    uint32_t accepted = 0;
    // Read by kModV's wanted, so that module's bit is offered only while this is set.
    bool vouching = false;
    std::vector<std::string> log;
};
struct Client {};
constexpr uint32_t kA = LINKEXT_SETUPDIFF, kB = LINKEXT_STORE;
const ExtModule<End, Client> kModA = {
    .name = "a",
    .bits = kA,
    .clientNew = [](End* e, Client*) { e->log.push_back("a new"); },
    .seen = [](End* e, Buf*) { e->log.push_back("a seen"); return ExtSeen::Taken; },
    .keep = [](End* e) { e->log.push_back("a keep"); },
};
const ExtModule<End, Client> kModB = {
    .name = "b",
    .bits = kB,
    .clientNew = [](End* e, Client*) { e->log.push_back("b new"); },
    .seen = [](End* e, Buf*) { e->log.push_back("b seen"); return ExtSeen::Pass; },
    .keep = [](End* e) { e->log.push_back("b keep"); },
};
const ExtModule<End, Client> kModV = {.name = "v", .bits = LINKEXT_VOUCH, .wanted = [](const End* e) { return e->vouching; }};
// The order here is the order of every round: the log shows "b keep" before "a keep", and b is
// asked about a message before a.
const ExtModule<End, Client>* const kMods[] = {&kModB, &kModA, &kModV};
const ExtRegistry<End, Client> kReg{kMods, [](const End* e) { return e->accepted; }};
}  // namespace

TEST(ExtRegistry, MomentsReachTheModulesTheirBitsAgreedOn) {
    End e;
    // The link's own bits are always offered. Modules without a wanted hook always add theirs.
    EXPECT_EQ(ExtBits(kReg, &e), LINKEXT_LINK_BITS | kA | kB);
    e.vouching = true;
    EXPECT_EQ(ExtBits(kReg, &e), LINKEXT_LINK_BITS | kA | kB | LINKEXT_VOUCH);
    Client c;
    Buf b{};
    e.accepted = kA;
    // With only kA agreed, the new client and the message reach only a, while keeping reaches both
    // modules in table order.
    ExtClientNew(kReg, &e, &c);
    EXPECT_EQ(ExtSee(kReg, &e, &b), ExtSeen::Taken);
    ExtKeep(kReg, &e);
    EXPECT_EQ(e.log, (std::vector<std::string>{"a new", "a seen", "b keep", "a keep"}));
    e.log.clear();
    e.accepted = kA | kB;
    // With both agreed, b passes and a takes the message, which logs "b seen", "a seen". With only
    // b agreed, nobody takes it and the round returns Pass.
    EXPECT_EQ(ExtSee(kReg, &e, &b), ExtSeen::Taken);
    e.accepted = kB;
    EXPECT_EQ(ExtSee(kReg, &e, &b), ExtSeen::Pass);
    EXPECT_EQ(e.log, (std::vector<std::string>{"b seen", "a seen", "b seen"}));
}
