// SHA-256, for the identity of the boardtest build a run used: the same
// bytes give the same name on every station, whatever the file is called.
#ifndef BOARDRUN_SHA256_H
#define BOARDRUN_SHA256_H

#include <cstddef>
#include <cstdint>

#include "text.h"

namespace boardrun {

class Sha256 {
public:
    Sha256();
    void add(const void* bytes, size_t n);
    // The digest as 64 lower-case hex digits; the object is spent after it.
    Str hex();

private:
    void block(const unsigned char* p);
    uint32_t h_[8];
    unsigned char buf_[64];
    size_t used_ = 0;
    uint64_t total_ = 0;
};

// "sha256:" and the digest of a file's bytes; false if it cannot be read.
bool sha256_file(const Str& path, Str& name);

} // namespace boardrun

#endif
