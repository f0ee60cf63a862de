// The netCDF-3 codec: the classic, 64-bit offset and 64-bit data formats,
// whose header is documented, small and frozen.  A header is read in two
// steps (parse, lay out), each refusing the damage it is the first to see;
// a third writes the header of a new file.  The library reads and
// writes these files itself; see storage_nc3.cpp for why.
#ifndef LUFRAC_GRIDLIB_NC3FORMAT_H
#define LUFRAC_GRIDLIB_NC3FORMAT_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sys/failure.h"
#include "store/nameindex.h"
#include "store/storage.h"

namespace gridlib {

using u64 = unsigned long long;

// Bytes of a memory page of the machines the library is built for, and the
// boundary on which a new file's data begins, so that the system's copies
// between the page cache and a page-aligned buffer start on a cache line.
constexpr unsigned kPage = 4096;

// N rounded up to the four-byte boundary on which netCDF-3 aligns every
// name, value list and record variable.
constexpr u64 pad4(u64 n) { return (n + 3) / 4 * 4; }

// The big-endian order in which netCDF-3 files hold every number: the one
// reader and writer of big-endian values and the one byte swap
// (nc3types.cpp), for the header parser, the header writer and the data
// path alike.  The unsigned value of the BYTES (at most 8) big-endian bytes
// at P.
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

// An attribute: its values stay in the file, at OFFSET, until asked for, so
// that a header's attributes cost no memory but their names.
struct Nc3Attr {
    std::string name;
    int type = 0;
    u64 count = 0;   // values
    u64 offset = 0;  // of the first value's byte in the file
};

// A dimension, as a schema has it.
using Nc3Dim = Schema::Dim;

// A variable as a schema has it, its dimension ids and attributes in the
// layout's shared lists (dim_ids and atts: a header of thousands of
// variables costs no allocation for each), and, once laid out, where its
// data lies.
struct Nc3Var : Schema::Var {
    u64 begin = 0;          // offset of its first byte, as the header says
    // Layout:
    bool record = false;    // shaped along the unlimited dimension
    u64 bytes = 0;          // of one record (record variables) or of all
    u64 step = 0;           // bytes from one record to the next (record variables)
};

// A whole header and the layout of the data it describes.
struct Nc3Layout {
    int version = 0;         // 1 classic, 2 64-bit offset, 5 64-bit data
    std::vector<Nc3Dim> dims;
    std::vector<Nc3Var> vars;
    std::vector<int> dim_ids;    // of every variable, one after the other
    std::vector<Nc3Attr> atts;   // the file's own (the first NGATTS), then every variable's
    uint32_t ngatts = 0;
    u64 header_end = 0;      // bytes of the header
    u64 size = 0;            // bytes of the file when read
    // Layout:
    u64 recsize = 0;         // bytes of one record of all record variables
    u64 records = 0;         // records the file holds: as the header states, or what a stream holds
    NameIndex var_index;     // of the variables' names (in vars, which stay as they are)

    // Attribute NAME of variable VAR (-1: global), or null.
    const Nc3Attr* attribute(int var, const std::string& name) const;
    // The dimension ids of V.
    std::span<const int> dims_of(const Nc3Var& v) const { return {dim_ids.data() + v.first_dim, v.ndims}; }
    // Least file size that holds RECORDS records.
    u64 needed(u64 records) const;
    // Width of the record count after the magic number, and of counts.
    unsigned count_width() const { return version == 5 ? 8 : 4; }
};

// Bounds on what a header may list, far above anything the gridded
// convention needs (6 dimensions, some 35 global attributes, 2048 variables
// and TFLAG, a few attributes each) and equal to netCDF's own long-standing
// limits (NC_MAX_DIMS, NC_MAX_VARS, NC_MAX_ATTRS, NC_MAX_VAR_DIMS,
// NC_MAX_NAME), which writers of these formats have kept to.  Entries over
// all lists are bounded too, so that a header cannot claim its way to
// gigabytes of memory: 131072 entries and 16 MiB of names and fields (values
// of attributes excluded, which are never read unless asked for) keep the
// parse under 64 MiB.
constexpr u64 kMaxDims = 1024;
constexpr u64 kMaxVars = 8192;
constexpr u64 kMaxAtts = 8192;
constexpr u64 kMaxVarDims = 1024;
constexpr u64 kMaxName = 256;
constexpr u64 kMaxEntries = 131072;
constexpr u64 kMaxStructureBytes = u64{16} << 20;

// The four-byte tags of the header's lists.
constexpr u64 kDimensionTag = 0x0A, kVariableTag = 0x0B, kAttributeTag = 0x0C;

// Refuses a header as damaged, saying WHAT is wrong.
[[noreturn]] inline void damaged(const std::string& what) { fail("header is damaged: " + what); }

// Parses the header of the file open on FD, of LAYOUT.size bytes, into
// LAYOUT (the grammar only); false when the file does not begin as a
// netCDF-3 file.  An error or a
// file that shrinks throws.
bool parse_nc3(int fd, Nc3Layout& layout);

// Works out where each variable's data lies and the record size; refuses a
// header whose data cannot be laid out (dimensions out of the format's range
// or two unlimited ones, the unlimited dimension other than first, two
// variables of one name, sizes beyond any file), then one whose stated
// places netCDF would refuse: offsets out of the format's range, data that
// begins inside the header or overlaps other data, record data before the
// end of the rest or past its record.
void lay_out_nc3(Nc3Layout& layout);

// The header of a new file in the 64-bit offset format that defines SCHEMA,
// padded with zeros to where its data begins, and in LAYOUT the layout it
// begins; refuses a name that netCDF would refuse and sizes no file can have.
std::string nc3_header(const Schema& schema, Nc3Layout& layout);

}  // namespace gridlib

#endif
