// The publisher key of the fuzz runs: made from a fixed seed, trusted only in the runs' own
// stand-in system folder, so that signed seeds reach the install and registration steps.
#pragma once
#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>

namespace zvfuzz {

struct FuzzKeys {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk;
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk;
};

inline const FuzzKeys& Keys() {
    static const FuzzKeys keys = [] {
        if (sodium_init() < 0) std::abort();
        FuzzKeys k;
        unsigned char seed[crypto_sign_SEEDBYTES];
        for (size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<unsigned char>(0x5A ^ (i * 7));
        crypto_sign_seed_keypair(k.pk.data(), k.sk.data(), seed);
        return k;
    }();
    return keys;
}

// The trusted keys file's one line.
inline std::string TrustedKeysLine() {
    static const char hex[] = "0123456789abcdef";
    std::string line;
    for (unsigned char b : Keys().pk) {
        line.push_back(hex[b >> 4]);
        line.push_back(hex[b & 15]);
    }
    return line + " fuzz publisher\n";
}

}  // namespace zvfuzz
