// The external types and the byte swap (see nc3types.h).
#include "nc3types.h"

#include <bit>
#include <cstring>

#include "platform_config.h"

namespace gridlib {
namespace {

constexpr TypeInfo kTypes[] = {
    {1, "byte", 1, false},   {2, "char", 1, false},    {3, "short", 2, false},
    {4, "int", 4, false},    {5, "float", 4, false},   {6, "double", 8, false},
    {7, "ubyte", 1, true},   {8, "ushort", 2, true},   {9, "uint", 4, true},
    {10, "int64", 8, true},  {11, "uint64", 8, true},
};

}  // namespace

const TypeInfo* type_info(u64 code) {
    return code >= 1 && code <= 11 ? &kTypes[code - 1] : nullptr;
}

const char* type_name(int code) {
    if (const TypeInfo* t = type_info(static_cast<u64>(code))) return t->name;
    return code == 12 ? "string" : "non-atomic";
}

// A plain loop over whole words, which the compiler turns into vector
// shuffles: this runs over every byte the tool moves.  Where the build found
// function clones (cmake/platform.cmake), it is also compiled for AVX2, the
// processor's best chosen when the program loads.
#if HAVE_TARGET_CLONES
#define LUFRAC_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define LUFRAC_VECTOR_CLONES
#endif

template <typename T>
LUFRAC_VECTOR_CLONES void swap_words(T* dst, const T* src, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if constexpr (sizeof(T) == 4) dst[i] = __builtin_bswap32(src[i]);
        else dst[i] = __builtin_bswap64(src[i]);
    }
}

void swap_copy(void* dst, const void* src, size_t n, size_t width) {
    if constexpr (std::endian::native == std::endian::big) {
        if (dst != src) std::memcpy(dst, src, n * width);
        return;
    }
    if (width == 4) swap_words(static_cast<uint32_t*>(dst), static_cast<const uint32_t*>(src), n);
    else if (width == 8) swap_words(static_cast<uint64_t*>(dst), static_cast<const uint64_t*>(src), n);
}

}  // namespace gridlib
