// Arbitrary bytes as a message store file, as a request store file and as a reference: refused
// with a reason, or taken exactly (a file taken writes back to the same bytes, every entry under its
// own key; a reference taken writes back to the same bytes); no overread.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "proto/xspec/xstore.h"

namespace {

void File(XStore* s, const uint8_t* data, size_t size) {
    std::string why;
    if (XStoreDecode(s, data, size, &why) == 0) {
        const std::vector<uint8_t> again = XStoreEncode(s);
        if (again.size() != size || std::memcmp(again.data(), data, size) != 0) std::abort();
        for (const XStoreEntry& e : s->entries)
            if (!(XStoreKeyIn(s, e.bytes.data(), e.bytes.size()) == e.key) || s->bytes > s->cap) std::abort();
    } else if (why.empty() || !s->entries.empty()) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    XStore replies, requests;
    XStoreMakeRequestStore(&requests);
    File(&replies, data, size);
    File(&requests, data, size);
    XStoreRef r;
    if (XStoreRefRead(data, size, &r) == 0) {
        uint8_t out[XSTORE_REQ_REF_LEN];
        const size_t n = XStoreRefWrite(r, out);
        if (n != size || std::memcmp(out, data, n) != 0) std::abort();
    }
    return 0;
}
