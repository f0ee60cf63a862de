// The big-endian order in which netCDF-3 files hold every number: the one
// reader and writer of big-endian values and the one byte swap, for the
// header parser, the header writer and the data path alike.
#ifndef LUFRAC_GRIDLIB_NC3TYPES_H
#define LUFRAC_GRIDLIB_NC3TYPES_H

#include <cstddef>
#include <cstdint>
#include <string>


namespace gridlib {

using u64 = unsigned long long;

// Bytes of a memory page of the machines the library is built for, and the
// boundary on which a new file's data begins, so that the system's copies
// between the page cache and a page-aligned buffer start on a cache line.
constexpr unsigned kPage = 4096;

// N rounded up to the four-byte boundary on which netCDF-3 aligns every
// name, value list and record variable.
constexpr u64 pad4(u64 n) { return (n + 3) / 4 * 4; }

// The unsigned value of the BYTES (at most 8) big-endian bytes at P.
inline u64 load_be(const unsigned char* p, unsigned bytes) {
    u64 v = 0;
    for (unsigned i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

// Appends VALUE as BYTES big-endian bytes.
inline void append_be(std::string& out, u64 value, unsigned bytes) {
    char b[8];
    for (unsigned i = 0; i < bytes; ++i) b[i] = static_cast<char>(value >> (8 * (bytes - 1 - i)) & 0xFF);
    out.append(b, bytes);
}

// Stores VALUE as BYTES big-endian bytes at P.
inline void store_be(unsigned char* p, u64 value, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(value >> (8 * (bytes - 1 - i)));
}

// Copies N values of WIDTH (4 or 8) bytes from SRC to DST, which may be SRC,
// between the files' big-endian order and the machine's.  Either may lie at
// any address: a caller's buffer, or a value gathered behind another of
// another width.
void swap_copy(void* dst, const void* src, size_t n, size_t width);
inline void swap_in_place(void* p, size_t n, size_t width) { swap_copy(p, p, n, width); }

}  // namespace gridlib

#endif
