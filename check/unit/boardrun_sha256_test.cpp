// The build identity's digest against the standard's own examples, and
// across the block boundaries where padding goes wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "sha256.h"

using boardrun::Sha256;

namespace {

// Hashes texts with known digests, cut into pieces of several sizes, and expects the same hex
// string whatever the cut. digest feeds one Sha256 through add and then asks for hex.
std::string digest(const std::string& text, size_t piece)
{
    Sha256 s;
    // An empty text never reaches add, so hex must also work on a fresh object. A piece of 0 would
    // loop for ever.
    for (size_t at = 0; at < text.size(); at += piece)
        s.add(text.data() + at, std::min(piece, text.size() - at));
    boardrun::Str h = s.hex();
    return std::string(h.c_str(), h.size());
}

TEST(BoardrunSha256, KnownDigests)
{
    struct Case {
        std::string text;
        const char* hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",  // 56 bytes: padding needs a block more
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases)
        for (size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{1000000}}) {
            // Leaves out a million calls of one byte each.
            if (piece == 1 && c.text.size() > 1000)
                continue;
            EXPECT_EQ(digest(c.text, piece), c.hex) << c.text.size() << " bytes in pieces of " << piece;
        }
}

} // namespace
