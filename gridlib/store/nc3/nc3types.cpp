// The byte swap (see nc3format.h).
#include "nc3format.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "platform_config.h"

namespace gridlib {
namespace {

// A plain loop over whole words, which the compiler turns into vector
// shuffles: this runs over every byte the tool moves.  Each word is loaded
// and stored through memcpy, which compiles to the same instructions and
// holds at any alignment.  Where the build found function clones
// (cmake/platform.cmake), it is also compiled for AVX2, the processor's
// best chosen when the program loads.
#if HAVE_TARGET_CLONES
#define LUFRAC_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define LUFRAC_VECTOR_CLONES
#endif

template <typename T>
LUFRAC_VECTOR_CLONES void swap_words(unsigned char* dst, const unsigned char* src, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        T v;
        std::memcpy(&v, src + i * sizeof(T), sizeof(T));
        if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
        else v = __builtin_bswap64(v);
        std::memcpy(dst + i * sizeof(T), &v, sizeof(T));
    }
}

}  // namespace

void swap_copy(void* dst, const void* src, size_t n, size_t width) {
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    if constexpr (std::endian::native == std::endian::big) {
        if (d != s) std::memmove(d, s, n * width);
        return;
    }
    if (width == 4) swap_words<uint32_t>(d, s, n);
    else if (width == 8) swap_words<uint64_t>(d, s, n);
}

}  // namespace gridlib
