// SPDX-License-Identifier: LGPL-2.1-or-later
// SM3 digests: equal to the crypto library's SM3 of the same bytes, the
// empty message included, and exactly 32 bytes written.
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include <vorlix/gm.h>

#include "fuzz/support/fuzz.hpp"

using namespace vorlix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    // A copy of exactly the input's size, so that a read past it is caught;
    // an empty message still has a valid pointer.
    std::vector<unsigned char> message(data, data + size);
    const unsigned char empty = 0;
    const unsigned char *bytes = size ? message.data() : &empty;

    fuzz::guarded_area<32> digest;
    FUZZ_REQUIRE(sm3_hash(bytes, size, reinterpret_cast<unsigned char *>(digest.area)) == 0);
    FUZZ_REQUIRE(digest.guards_intact());

    unsigned char reference[EVP_MAX_MD_SIZE];
    unsigned int reference_len = 0;
    FUZZ_REQUIRE(EVP_Digest(bytes, size, reference, &reference_len, EVP_sm3(), nullptr) == 1);
    FUZZ_REQUIRE(reference_len == 32);
    FUZZ_REQUIRE(std::memcmp(digest.area, reference, 32) == 0);

    FUZZ_REQUIRE(sm3_hash(nullptr, size, reinterpret_cast<unsigned char *>(digest.area)) == -1);
    FUZZ_REQUIRE(sm3_hash(bytes, size, nullptr) == -1);
    return 0;
}
