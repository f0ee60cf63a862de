// Parsing a netCDF-3 header: its grammar, read in windows of the file as the
// parse needs them.  Nothing is allocated from a count before the count is
// checked against the bounds of nc3format.h, and attribute values are
// stepped over, not read: a hostile header costs at most those bounds.
#include <algorithm>
#include <cstring>

#include "nc3format.h"
#include "sys/platform.h"

namespace gridlib {
namespace {

[[noreturn]] void changed(u64 end, u64 size) {
    fail("header cannot be read: the file ends at " + std::to_string(end) + " bytes, not " + std::to_string(size) +
         " as it did when opened (it changed while being read)");
}

// Big-endian reader over the file that refuses to run past its end, and the
// grammar's pieces over it, into LAY.  It holds one window of the file at a
// time; every field it reads is counted against the structure budget, while
// skipped bytes cost nothing.
class HeaderCursor {
   public:
    HeaderCursor(int fd, Nc3Layout& lay) : fd_(fd), size_(lay.size), lay_(lay) {}

    u64 uint(unsigned bytes) { return load_be(take(bytes), bytes); }
    // Steps over N bytes without reading them.
    void skip(u64 n) {
        if (n > size_ - pos_) cut_short();
        pos_ += n;
    }
    u64 position() const { return pos_; }
    u64 remaining() const { return size_ - pos_; }
    [[noreturn]] void cut_short() const {
        fail("file holds " + std::to_string(size_) + " bytes, which end inside its header: it was cut short");
    }
    // Counts one more list entry against the budget.
    void entry() {
        if (++entries_ > kMaxEntries)
            damaged("more than " + std::to_string(kMaxEntries) + " dimensions, attributes and variables in all");
    }

    u64 count() { return uint(lay_.count_width()); }

    // The count of a list tagged TAG, at most LIMIT.  A list of no entries
    // is absent, and netCDF takes it whatever its tag (its writer puts 0).
    u64 list(u64 tag, u64 limit, const char* what) {
        u64 t = uint(4), n = count();
        if (n == 0) return 0;
        if (t != tag) damaged(std::string("the ") + what + " list has tag " + std::to_string(t));
        if (n > limit)
            damaged(std::string("it lists ") + std::to_string(n) + " " + what + "s; at most " +
                    std::to_string(limit) + " are read");
        return n;
    }

    std::string name() {
        u64 n = count();
        if (n == 0) damaged("a name is empty");
        if (n > kMaxName)
            damaged("a name of " + std::to_string(n) + " bytes (at most " + std::to_string(kMaxName) + ")");
        std::string s(reinterpret_cast<const char*>(take(n)), static_cast<size_t>(n));
        skip(pad4(n) - n);
        return s;
    }

    // A type code; OF says, only when it is refused, whose type it is.
    template <typename Of>
    int type(Of of) {
        u64 code = uint(4);
        const TypeInfo* t = type_info(code);
        if (t == nullptr) damaged(of() + " has the unknown type " + std::to_string(code));
        if (t->data64_only && lay_.version != 5)
            damaged(of() + " has type " + std::to_string(code) + " (" + t->name +
                    "), which only 64-bit data files hold");
        return static_cast<int>(code);
    }

    // The attributes of variable VAR (null: of the file), added to the
    // layout's list; their count.
    uint32_t attributes(const std::string* var) {
        const u64 n = list(kAttributeTag, kMaxAtts, "attribute");
        for (u64 i = 0; i < n; ++i) {
            entry();
            Nc3Attr a;
            a.name = name();
            a.type = type([&] { return "attribute " + a.name + " of " + (var ? "variable " + *var : "the file"); });
            a.count = count();
            const unsigned __int128 bytes = static_cast<unsigned __int128>(a.count) * type_width(static_cast<u64>(a.type));
            if (bytes > remaining()) cut_short();
            a.offset = position();
            skip(pad4(static_cast<u64>(bytes)));
            lay_.atts.push_back(std::move(a));
        }
        return static_cast<uint32_t>(n);
    }

   private:
    static constexpr size_t kWindow = size_t{256} << 10;

    // The next N (at most a window's) bytes.
    const unsigned char* take(u64 n) {
        if (n > size_ - pos_) cut_short();
        structure_ += n;
        if (structure_ > kMaxStructureBytes)
            damaged("its names and fields exceed " + std::to_string(kMaxStructureBytes) + " bytes");
        if (pos_ < start_ || pos_ + n > start_ + window_.size()) {
            start_ = pos_;
            window_.resize(static_cast<size_t>(std::min<u64>(kWindow, size_ - pos_)));
            size_t got = pread_upto(fd_, window_.data(), window_.size(), start_, "header cannot be read");
            if (got < window_.size()) changed(start_ + got, size_);
        }
        const unsigned char* p = window_.data() + (pos_ - start_);
        pos_ += n;
        return p;
    }

    int fd_;
    u64 size_;
    Nc3Layout& lay_;
    u64 pos_ = 0;
    u64 start_ = 0;  // file offset of window_[0]
    std::vector<unsigned char> window_;
    u64 structure_ = 0;  // bytes of names and fields read
    u64 entries_ = 0;
};

}  // namespace

bool parse_nc3(int fd, Nc3Layout& lay) {
    // The format bytes are read whole or not at all: a read that falls short
    // of what the file holds would hand a netCDF-3 file to netCDF, or refuse
    // it, for no reason of its own.
    unsigned char magic[4] = {0, 0, 0, 0};
    const size_t n = pread_upto(fd, magic, 4, 0, "header cannot be read");
    if (n < 4 && lay.size > n) changed(n, lay.size);
    if (n < 4 || std::memcmp(magic, "CDF", 3) != 0 || (magic[3] != 1 && magic[3] != 2 && magic[3] != 5))
        return false;
    lay.version = magic[3];
    HeaderCursor in(fd, lay);
    if (in.uint(4) != load_be(magic, 4)) fail("is not a netCDF-3 file");  // it changed since

    lay.records = in.count();

    const u64 ndims = in.list(kDimensionTag, kMaxDims, "dimension");
    for (u64 i = 0; i < ndims; ++i) {
        in.entry();
        lay.dims.push_back({in.name(), in.count()});  // a braced list is read in order
    }
    lay.ngatts = in.attributes(nullptr);

    const u64 nvars = in.list(kVariableTag, kMaxVars, "variable");
    // Room for the variables the header lists, as far as the bytes left
    // could hold them (a variable takes at least 28).
    lay.vars.reserve(static_cast<size_t>(std::min<u64>(nvars, in.remaining() / 28)));
    for (u64 i = 0; i < nvars; ++i) {
        in.entry();
        Nc3Var v;
        v.name = in.name();
        const u64 rank = in.count();
        if (rank > kMaxVarDims)
            damaged("variable " + v.name + " has " + std::to_string(rank) + " dimensions; at most " +
                    std::to_string(kMaxVarDims) + " are read");
        v.first_dim = static_cast<uint32_t>(lay.dim_ids.size());
        v.ndims = static_cast<uint32_t>(rank);
        for (u64 d = 0; d < rank; ++d) {
            u64 id = in.count();
            if (id >= lay.dims.size())
                damaged("variable " + v.name + " names dimension " + std::to_string(id) + " of " +
                        std::to_string(lay.dims.size()));
            lay.dim_ids.push_back(static_cast<int>(id));
        }
        v.first_att = static_cast<uint32_t>(lay.atts.size());
        v.natts = in.attributes(&v.name);
        v.type = in.type([&] { return "variable " + v.name; });
        (void)in.count();  // vsize: capped for large variables, so worked out instead
        v.begin = in.uint(lay.version == 1 ? 4 : 8);
        lay.vars.push_back(std::move(v));
    }
    lay.header_end = in.position();
    return true;
}

}  // namespace gridlib
