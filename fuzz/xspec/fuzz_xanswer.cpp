// Arbitrary bytes as a colour table file, a file of names asked for, a record of the terminal's,
// and as a client's requests interleaved with its X server's messages through an answer stream: a
// file is refused with a reason or taken so that writing it again reads back the same; a record is
// refused or learnt from; the stream never overreads, and hands on no more than it was given plus
// the answers it made.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "proto/xspec/xanswer.h"

namespace {

bool Count(void* ctx, const uint8_t*, size_t n) {
    *static_cast<size_t*>(ctx) += n;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    XAnswerTable t;
    std::string why;
    if (XAnswerFileRead(&t, 7, data, size, &why) == 0) {
        const std::vector<uint8_t> again = XAnswerFileBytes(t);
        XAnswerTable back;
        if (XAnswerFileRead(&back, 7, again.data(), again.size(), &why) != 0 || back.colors != t.colors) std::abort();
    } else if (why.empty() || !t.colors.empty()) {
        std::abort();
    }

    XAnswerAsked asked;
    if (XAnswerAskedRead(&asked, data, size, &why) == 0) {
        const std::vector<uint8_t> again = XAnswerAskedBytes(asked);
        XAnswerAsked back;
        if (XAnswerAskedRead(&back, again.data(), again.size(), &why) != 0 || back.atoms != asked.atoms ||
            back.extensions != asked.extensions || back.table != asked.table)
            std::abort();
    } else if (!asked.atoms.empty() || !asked.extensions.empty() || !asked.table.empty()) {
        std::abort();
    }
    // The relay's kept batch of names: read back as written, and every record one a table takes.
    XAnswerBatch batch;
    if (XAnswerBatchRead(&batch, data, size, &why) == 0) {
        const std::vector<uint8_t> again = XAnswerBatchBytes(batch);
        XAnswerBatch back;
        if (XAnswerBatchRead(&back, again.data(), again.size(), &why) != 0 || back != batch) std::abort();
        XAnswerTable learnt;
        learnt.held = true;
        for (const std::vector<uint8_t>& r : batch)
            if (XAnswerRecord(&learnt, r.data(), r.size()) != 0) std::abort();
    } else if (!batch.empty()) {
        std::abort();
    }
    t.held = true;
    if (XAnswerRecord(&t, data, size) != 0 && (!t.atoms.empty() || !t.extensions.empty())) std::abort();

    // Script: a byte picks a step. Even: a request of the next (byte % 24) bytes, at least 4;
    // odd: the next (byte >> 1) bytes are the X server's.
    t.colors.clear();
    t.formulaAgree = 0;
    t.colors[0xffffull << 32] = XAnswerColor{{0xffff, 0, 0}, 0xff0000};
    t.colors[0] = XAnswerColor{{0, 0, 0}, 0};
    // A visual of the input's own (any masks, any bits per primary): a computed answer is made or
    // refused, never out of the masks' bits; and a table whose computation is proven, so that the
    // stream below computes answers too.
    if (size >= 14) {
        uint32_t masks[3];
        for (int c = 0; c < 3; c++)
            masks[c] = static_cast<uint32_t>(data[1 + 4 * c]) << 24 | data[2 + 4 * c] << 16 | data[3 + 4 * c] << 8 | data[4 + 4 * c];
        XAnswerSetVisual(&t, masks, data[13]);
        XAnswerColor c{};
        if (XAnswerCompute(t, static_cast<uint64_t>(data[5]) << 40 | static_cast<uint64_t>(data[9]) << 20 | data[2], &c) &&
            (c.pixel & ~(masks[0] | masks[1] | masks[2])) != 0)
            std::abort();
    }
    if (size > 0 && (data[0] & 4)) {
        const uint32_t masks[3] = {0xff0000, 0xff00, 0xff};
        XAnswerSetVisual(&t, masks, 8);
        t.formulaAgree = XANSWER_PROOF;
    }
    XAnswerStream s;
    s.little = size > 0 && (data[0] & 1);
    s.quiet = size > 0 && (data[0] & 2);
    s.colormap = 0x20;
    s.names = size > 0 && (data[0] & 8);
    t.held = size > 0 && (data[0] & 16);
    t.atoms["WM_NAME_OF_MINE"] = 300;
    t.atomNames[300] = "WM_NAME_OF_MINE";
    t.extensions["RENDER"] = 0x018b008e;
    size_t in = 0, out = 0;
    for (size_t at = 1; at < size;) {
        const uint8_t step = data[at++];
        size_t n = step & 1 ? step >> 1 : std::max<size_t>(4, step % 24);
        n = std::min(n, size - at);
        if (step & 1) {
            XAnswerServer(&s, &t, data + at, n, Count, &out);
            in += n;
        } else if (n >= 4) {
            std::vector<uint8_t> req(data + at, data + at + n);  // a quiet stream marks it in place
            XAnswerRequest(&s, &t, req.data(), req.size());
            XAnswerFlush(&s, Count, &out);
        }
        at += n;
    }
    if (out > in + (32 + XANSWER_NAME_MAX + 4) * t.answered) std::abort();
    // The input as the terminal's account of kept replies.
    uint8_t id;
    uint32_t count;
    uint64_t hash;
    if (XAnswerKeptRead(data, size, &id, &count, &hash) == 0) XAnswerKept(&s, &t, count, hash);
    return 0;
}
