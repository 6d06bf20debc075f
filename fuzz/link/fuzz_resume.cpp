// The handshake of a new line read out of arbitrary line bytes: the scanner keeps a bounded tail
// whatever comes, every word it reports stands whole at the end of what it read, and a proof it
// reads is checked without harm.
#include <cstdlib>
#include <cstring>

#include "proto/link/resume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ResumeScanner s;
    const uint8_t nonce[RESUME_NONCE] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (size_t i = 0; i < size; i++) {
        const ResumeSeen seen = ResumeScan(&s, data[i]);
        if (s.n > sizeof s.tail) std::abort();
        if (seen == RESUME_SEEN_PROOF) (void)ResumeProofValid(0x5eed, nonce, s.mac);
        if (seen == RESUME_SEEN_CHALLENGE) {
            // The challenge it read back is the one that would be written for its nonce.
            const std::string again = ResumeChallenge(s.nonce);
            if (i + 1 < again.size() || std::memcmp(data + i + 1 - again.size(), again.data(), again.size()) != 0)
                std::abort();
        }
    }
    return 0;
}
