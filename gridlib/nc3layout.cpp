// The header of a netCDF-3 file.  The header of the classic, 64-bit offset
// and 64-bit data formats is documented and simple: dimensions, attributes
// and variables, each variable with the offset where its data begins.  The
// library reads these files itself, header and data: going through netCDF
// would load its whole dependency set (HDF5, curl, TLS: some forty shared
// libraries) on every run, which costs more than the header is worth, and its
// buffered data path reads and writes much of the data several times over.
// The same layout refuses a cut file, whose missing bytes netCDF would read
// as zeros.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "nc3data.h"

namespace gridlib {
namespace {

using u128 = unsigned __int128;

// Big-endian reader over the file, which refuses to run past its end.  The
// header is read into memory in large pieces as the parse needs it: a header
// is small, and one system call per field would cost more than the parse.
class HeaderCursor {
   public:
    HeaderCursor(int fd, u64 size) : fd_(fd), size_(size) {}

    u64 uint(int bytes) {
        const unsigned char* b = take(static_cast<u64>(bytes));
        u64 v = 0;
        for (int i = 0; i < bytes; ++i) v = v << 8 | b[i];
        return v;
    }
    std::string text(u64 n) {
        const unsigned char* b = take(n);
        return std::string(reinterpret_cast<const char*>(b), static_cast<size_t>(n));
    }
    void skip(u64 n) { take(n); }
    u64 position() const { return pos_; }
    u64 size() const { return size_; }
    [[noreturn]] void cut_short() const {
        fail("file holds " + std::to_string(size_) + " bytes, which end inside its header: it was cut short");
    }

   private:
    // The next N bytes, read from the file first when not yet in memory.
    const unsigned char* take(u64 n) {
        if (n > size_ - pos_) cut_short();
        if (pos_ + n > data_.size()) {
            u64 want = std::min<u64>(size_, std::max<u64>(pos_ + n, data_.size() * 2 + 65536));
            size_t have = data_.size();
            data_.resize(static_cast<size_t>(want));
            size_t got = pread_upto(fd_, data_.data() + have, data_.size() - have, have, "header cannot be read");
            if (have + got < data_.size())
                fail("header cannot be read: the file ends at " + std::to_string(have + got) + " bytes, not " +
                     std::to_string(size_) + " as it did when opened (it changed while being read)");
        }
        const unsigned char* p = data_.data() + pos_;
        pos_ += n;
        return p;
    }
    int fd_;
    u64 size_;
    u64 pos_ = 0;
    std::vector<unsigned char> data_;
};

u64 pad4(u64 n) { return (n + 3) / 4 * 4; }

struct Parser {
    int version;
    HeaderCursor& in;
    u64 count() { return in.uint(version == 5 ? 8 : 4); }
    std::string name() {
        u64 n = count();
        std::string s = in.text(n);
        in.skip(pad4(n) - n);
        return s;
    }
    std::vector<Nc3Attr> attributes() {
        std::vector<Nc3Attr> atts;
        u64 tag = in.uint(4), n = count();
        if (tag == 0 && n == 0) return atts;
        if (tag != 0x0C || n > in.size()) fail("header is damaged (attribute list)");
        for (u64 i = 0; i < n; ++i) {
            Nc3Attr a;
            a.name = name();
            u64 type = in.uint(4), len = count();
            u128 bytes = static_cast<u128>(len) * nc3_type_size(type);
            if (bytes > in.size()) in.cut_short();
            a.type = static_cast<nc_type>(type);
            a.count = len;
            a.values = in.text(static_cast<u64>(bytes));
            in.skip(pad4(static_cast<u64>(bytes)) - static_cast<u64>(bytes));
            atts.push_back(std::move(a));
        }
        return atts;
    }
};

// Capped multiplication: sizes beyond the file's own size only ever mean
// "longer than the file".
u64 times(u64 a, u64 b, u64 cap) {
    u128 p = static_cast<u128>(a) * b;
    return p > cap ? cap + 1 : static_cast<u64>(p);
}

}  // namespace

u64 nc3_type_size(u64 type) {
    switch (type) {
        case 1: case 2: case 7: return 1;             // byte, char, ubyte
        case 3: case 8: return 2;                     // short, ushort
        case 4: case 5: case 9: return 4;             // int, float, uint
        case 6: case 10: case 11: return 8;           // double, int64, uint64
        default: fail("header names an unknown type");
    }
}

int Nc3Layout::variable(const std::string& name) const {
    for (size_t i = 0; i < vars.size(); ++i)
        if (vars[i].name == name) return static_cast<int>(i);
    return -1;
}

const Nc3Var* Nc3Layout::find(const std::string& name) const {
    int i = variable(name);
    return i < 0 ? nullptr : &vars[static_cast<size_t>(i)];
}

const Nc3Attr* Nc3Layout::attribute(int var, const std::string& name) const {
    const std::vector<Nc3Attr>& list = var < 0 ? gatts : vars[static_cast<size_t>(var)].atts;
    for (const Nc3Attr& a : list)
        if (a.name == name) return &a;
    return nullptr;
}

int Nc3Layout::dimension(const std::string& name) const {
    for (size_t i = 0; i < dims.size(); ++i)
        if (dims[i].name == name) return static_cast<int>(i);
    return -1;
}

bool is_nc3(int fd) {
    // The format bytes are read whole or not at all: a read that falls short
    // of what the file holds would hand a netCDF-3 file to netCDF, or refuse
    // it, for no reason of its own.
    struct stat st;
    if (fstat(fd, &st) != 0) fail(std::string("header cannot be read: ") + std::strerror(errno));
    unsigned char magic[4] = {0, 0, 0, 0};
    size_t n = pread_upto(fd, magic, 4, 0, "header cannot be read");
    if (n < 4 && static_cast<u64>(st.st_size) > n)
        fail("header cannot be read: the file ends at " + std::to_string(n) + " bytes, not " +
             std::to_string(st.st_size) + " as it did when opened (it changed while being read)");
    return n == 4 && magic[0] == 'C' && magic[1] == 'D' && magic[2] == 'F' &&
           (magic[3] == 1 || magic[3] == 2 || magic[3] == 5);
}

Nc3Layout read_nc3_layout(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) fail(std::string("cannot be read: ") + std::strerror(errno));
    HeaderCursor in(fd, static_cast<u64>(st.st_size));
    const u64 cap = in.size();

    u64 magic = in.uint(4);
    if (magic >> 8 != 0x434446) fail("is not a netCDF-3 file");
    Nc3Layout lay;
    lay.version = static_cast<int>(magic & 0xFF);
    if (lay.version != 1 && lay.version != 2 && lay.version != 5) fail("has an unknown netCDF-3 version");
    lay.size = in.size();
    Parser h{lay.version, in};

    lay.numrecs = in.uint(lay.version == 5 ? 8 : 4);
    lay.streaming = lay.numrecs == (lay.version == 5 ? ~0ULL : 0xFFFFFFFFULL);

    u64 tag = in.uint(4), n = h.count();
    if (!(tag == 0 && n == 0)) {
        if (tag != 0x0A || n > cap) fail("header is damaged (dimension list)");
        for (u64 i = 0; i < n; ++i) {
            Nc3Dim d;
            d.name = h.name();
            d.length = h.count();
            lay.dims.push_back(std::move(d));
        }
    }
    lay.gatts = h.attributes();

    tag = in.uint(4);
    n = h.count();
    if (!(tag == 0 && n == 0)) {
        if (tag != 0x0B || n > cap) fail("header is damaged (variable list)");
        for (u64 i = 0; i < n; ++i) {
            Nc3Var v;
            v.name = h.name();
            u64 ndims = h.count();
            if (ndims > cap) fail("header is damaged (variable list)");
            std::vector<u64> shape;
            for (u64 d = 0; d < ndims; ++d) {
                u64 id = h.count();
                if (id >= lay.dims.size()) fail("header is damaged (dimension id)");
                v.dims.push_back(static_cast<int>(id));
                shape.push_back(lay.dims[id].length);
            }
            v.atts = h.attributes();
            u64 type = in.uint(4);
            u64 width = nc3_type_size(type);
            v.type = static_cast<nc_type>(type);
            h.count();  // vsize, which the header caps for large variables
            v.begin = in.uint(lay.version == 1 ? 4 : 8);
            v.record = !shape.empty() && shape[0] == 0;
            // Bytes of one step along the first dimension, and in all.
            u64 inner = width;
            for (size_t d = 1; d < shape.size(); ++d) inner = times(inner, shape[d], cap);
            v.step = inner;
            v.bytes = v.record ? inner : times(inner, shape.empty() ? 1 : shape[0], cap);
            lay.vars.push_back(v);
        }
    }
    lay.header_end = in.position();

    int nrecvars = 0;
    for (const Nc3Var& v : lay.vars)
        if (v.record) {
            lay.recsize += pad4(v.bytes > cap ? cap : v.bytes);
            ++nrecvars;
        }
    // A lone record variable is not padded.
    if (nrecvars == 1)
        for (const Nc3Var& v : lay.vars)
            if (v.record) lay.recsize = v.bytes;
    for (Nc3Var& v : lay.vars)
        if (v.record) v.step = lay.recsize;
    lay.records = lay.numrecs;
    if (lay.streaming) {
        // A file written as a stream leaves the count open: it holds the
        // whole records that fit.
        u64 first = ~0ULL;
        for (const Nc3Var& v : lay.vars)
            if (v.record) first = std::min(first, v.begin);
        lay.records = lay.recsize == 0 || first > lay.size ? 0 : (lay.size - first) / lay.recsize;
    }
    return lay;
}

u64 Nc3Layout::needed(u64 records) const {
    u128 need = header_end;
    for (const Nc3Var& v : vars) {
        u128 end = v.begin;
        if (!v.record)
            end += v.bytes;
        else if (records > 0)
            end += static_cast<u128>(records - 1) * recsize + v.bytes;
        if (end > need) need = end;
    }
    return need > ~0ULL ? ~0ULL : static_cast<u64>(need);
}

void check_nc3_length(const Nc3Layout& lay) {
    u64 need = lay.needed(lay.records);
    if (need > lay.size)
        fail("file holds " + std::to_string(lay.size) + " bytes but its header needs at least " +
             std::to_string(need) + ": it was cut short");
}

}  // namespace gridlib
