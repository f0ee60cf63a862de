// The external types and the byte swap (see nc3types.h).
#include "nc3types.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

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

namespace {

// A plain loop over whole words, which the compiler turns into vector
// shuffles: this runs over every byte the tool moves.  Each word is loaded
// and stored through memcpy, which compiles to the same instructions and
// holds at any alignment.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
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

#if defined(__x86_64__) && defined(__GNUC__)
// 32 bytes at a time, each stored whole past the caches (AVX2).  DST is
// aligned to a multiple of WIDTH: the values before its first 32-byte
// boundary and after its last are swapped one by one.
__attribute__((target("avx2"))) void swap_streaming_avx2(unsigned char* dst, const unsigned char* src, size_t n,
                                                         size_t width) {
    const __m256i order = width == 4 ? _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1,
                                                        0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12)
                                     : _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5,
                                                        4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    const size_t head = std::min(n, (32 - reinterpret_cast<uintptr_t>(dst) % 32) % 32 / width);
    swap_copy(dst, src, head, width);
    size_t i = head * width;
    const size_t end = head * width + (n - head) * width / 32 * 32;
    for (; i < end; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_shuffle_epi8(v, order));
    }
    _mm_sfence();
    swap_copy(dst + i, src + i, n - i / width, width);
}
#endif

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

void swap_copy_streaming(void* dst, const void* src, size_t n, size_t width) {
#if defined(__x86_64__) && defined(__GNUC__)
    if ((width == 4 || width == 8) && reinterpret_cast<uintptr_t>(dst) % width == 0 &&
        __builtin_cpu_supports("avx2"))
        return swap_streaming_avx2(static_cast<unsigned char*>(dst), static_cast<const unsigned char*>(src), n,
                                   width);
#endif
    swap_copy(dst, src, n, width);
}

}  // namespace gridlib
