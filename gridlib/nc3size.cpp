// Truncated netCDF-3 files.  The netCDF library reads the bytes missing from
// a cut classic, 64-bit offset or 64-bit data file as zeros and says nothing,
// so a half-copied land-use file would read as fractions of zero.  The
// header of these formats states where every variable begins and how long it
// is; here it is read directly (the format is documented and simple) and the
// file refused when it is shorter than the header says it must be.
#include <cstdio>
#include <sys/stat.h>

#include "internal.h"

namespace gridlib {
namespace {

using u64 = unsigned long long;
using u128 = unsigned __int128;

// Big-endian reader over the file, which refuses to run past its end.
class HeaderCursor {
   public:
    HeaderCursor(std::FILE* fp, u64 size) : fp_(fp), size_(size) {}

    u64 uint(int bytes) {
        unsigned char b[8];
        take(b, static_cast<size_t>(bytes));
        u64 v = 0;
        for (int i = 0; i < bytes; ++i) v = v << 8 | b[i];
        return v;
    }
    void skip(u64 n) {
        if (n > size_ - pos_) cut_short();
        pos_ += n;
        if (std::fseek(fp_, static_cast<long>(pos_), SEEK_SET) != 0) fail("header cannot be read");
    }
    u64 position() const { return pos_; }
    u64 size() const { return size_; }

    [[noreturn]] void cut_short() const {
        fail("file holds " + std::to_string(size_) + " bytes, which end inside its header: it was cut short");
    }

   private:
    void take(unsigned char* b, size_t n) {
        if (n > size_ - pos_ || std::fread(b, 1, n, fp_) != n) cut_short();
        pos_ += n;
    }
    std::FILE* fp_;
    u64 size_;
    u64 pos_ = 0;
};

u64 type_size(u64 type) {
    switch (type) {
        case 1: case 2: case 7: return 1;             // byte, char, ubyte
        case 3: case 8: return 2;                     // short, ushort
        case 4: case 5: case 9: return 4;             // int, float, uint
        case 6: case 10: case 11: return 8;           // double, int64, uint64
        default: fail("header names an unknown type");
    }
}

u64 pad4(u64 n) { return (n + 3) / 4 * 4; }

struct Layout {
    int version;
    HeaderCursor& in;
    u64 count() { return in.uint(version == 5 ? 8 : 4); }
    void name() { in.skip(pad4(count())); }
    void attributes() {
        u64 tag = in.uint(4), n = count();
        if (tag == 0 && n == 0) return;
        if (tag != 0x0C) fail("header is damaged (attribute list)");
        for (u64 i = 0; i < n; ++i) {
            name();
            u64 type = in.uint(4), len = count();
            u128 bytes = static_cast<u128>(len) * type_size(type);
            if (bytes > in.size()) in.cut_short();
            in.skip(pad4(static_cast<u64>(bytes)));
        }
    }
};

}  // namespace

void check_nc3_length(const std::string& path) {
    std::FILE* fp = std::fopen(path.c_str(), "rb");
    if (fp == nullptr) fail("cannot be read");
    struct Closer {
        std::FILE* fp;
        ~Closer() { std::fclose(fp); }
    } closer{fp};
    struct stat st;
    if (fstat(fileno(fp), &st) != 0) fail("cannot be read");
    HeaderCursor in(fp, static_cast<u64>(st.st_size));

    u64 magic = in.uint(4);
    if (magic >> 8 != 0x434446) fail("is not a netCDF-3 file");
    int version = static_cast<int>(magic & 0xFF);
    if (version != 1 && version != 2 && version != 5) fail("has an unknown netCDF-3 version");
    Layout h{version, in};

    u64 numrecs = in.uint(version == 5 ? 8 : 4);
    bool streaming = numrecs == (version == 5 ? ~0ULL : 0xFFFFFFFFULL);

    std::vector<u64> dims;
    u64 tag = in.uint(4), n = h.count();
    if (!(tag == 0 && n == 0)) {
        if (tag != 0x0A || n > in.size()) fail("header is damaged (dimension list)");
        for (u64 i = 0; i < n; ++i) {
            h.name();
            dims.push_back(h.count());
        }
    }
    h.attributes();

    struct Var {
        bool record;
        u128 bytes;  // whole variable, or one record of it
        u64 begin;
    };
    std::vector<Var> vars;
    tag = in.uint(4);
    n = h.count();
    if (!(tag == 0 && n == 0)) {
        if (tag != 0x0B || n > in.size()) fail("header is damaged (variable list)");
        for (u64 i = 0; i < n; ++i) {
            h.name();
            u64 ndims = h.count();
            if (ndims > in.size()) fail("header is damaged (variable list)");
            Var v{false, 1, 0};
            for (u64 d = 0; d < ndims; ++d) {
                u64 id = h.count();
                if (id >= dims.size()) fail("header is damaged (dimension id)");
                if (d == 0 && dims[id] == 0)
                    v.record = true;
                else if (v.bytes <= in.size())
                    v.bytes *= dims[id];
            }
            h.attributes();
            v.bytes *= type_size(in.uint(4));
            h.count();  // vsize, which the header caps for large variables
            v.begin = in.uint(version == 1 ? 4 : 8);
            vars.push_back(v);
        }
    }

    u128 recsize = 0;
    int nrecvars = 0;
    for (const Var& v : vars)
        if (v.record) {
            recsize += pad4(static_cast<u64>(v.bytes > in.size() ? in.size() : v.bytes));
            ++nrecvars;
        }
    if (nrecvars == 1)
        for (const Var& v : vars)
            if (v.record) recsize = v.bytes;

    u128 needed = in.position();
    for (const Var& v : vars) {
        u128 end = v.begin;
        if (!v.record)
            end += v.bytes;
        else if (!streaming && numrecs > 0)
            end += (numrecs - 1) * recsize + v.bytes;
        if (end > needed) needed = end;
    }
    if (needed > in.size())
        fail("file holds " + std::to_string(in.size()) + " bytes but its header needs at least " +
             std::to_string(static_cast<u64>(needed > ~0ULL ? ~0ULL : needed)) +
             ": it was cut short");
}

}  // namespace gridlib
