// Writing a header: a new file made from a description, in the layout that
// the convention's readers expect: dimensions TSTEP (unlimited), DATE-TIME,
// LAY, VAR, ROW, COL; the global attributes in the convention's order; TFLAG,
// then one variable per entry of the variable list.  64-bit offset format and
// no prefill, so that every data byte is written once.  The description is
// checked before the file is created, and a file that cannot be finished is
// removed again: a failed open leaves nothing behind, and an existing file of
// that name is never touched (platform.cpp makes the file).  The header is
// written by the library itself (see storage_nc3.cpp for why), in the format
// netCDF reads.
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>

#include "convention.h"
#include "gridfile.h"
#include "nc3/nc3format.h"
#include "platform.h"

namespace gridlib {
namespace {

// Text of consecutive WIDTH-character lines up to the last non-blank one
// (at least one line).
std::string joined_lines(const char* lines, size_t width, size_t count) {
    size_t used = 1;
    for (size_t i = 0; i < count; ++i)
        if (!trimmed(lines + i * width, static_cast<int64_t>(width)).empty()) used = i + 1;
    return std::string(lines, used * width);
}

void check_description(const Description& d) {
    const BDESC3_T& b = d.b;
    if (b.FTYPE3D != GRDDED3)
        fail("file type " + std::to_string(b.FTYPE3D) + ": only gridded files (FTYPE 1) are created");
    check_variable_count(b);
    if (b.NLAYS3D < 1 || b.NLAYS3D > MXLAYS3)
        fail("NLAYS is " + std::to_string(b.NLAYS3D) + "; a gridded file has 1 to " +
             std::to_string(MXLAYS3) + " layers");
    if (b.NCOLS3D < 1 || b.NROWS3D < 1)
        fail("grid of " + std::to_string(b.NCOLS3D) + " x " + std::to_string(b.NROWS3D) +
             " cells: a gridded file has at least one column and one row");
    check_time_step(b);
    NameIndex seen;
    seen.reset(static_cast<size_t>(b.NVARS3D));
    const auto name_of = [&](int j) { return trimmed_view(d.c.VNAME3D[j], NAMLEN3); };
    for (int i = 0; i < b.NVARS3D; ++i) {
        const std::string_view name = name_of(i);
        if (name.empty()) fail("variable " + std::to_string(i + 1) + " has a blank name");
        if (seen.add(i, name_of) >= 0) fail("variable list names " + std::string(name) + " twice");
        int32_t code = b.VTYPE3D[i];
        if (!offset64_type(code))
            fail("variable " + std::string(name) + " has type code " + std::to_string(code) +
                 ", which a 64-bit offset file cannot hold (" + variable_types(true) + ")");
    }
}

// A netCDF-3 header in the 64-bit offset format, written straight into its
// bytes as it is described: the dimensions, the global attributes and the
// variables, in that order, every variable along the unlimited dimension
// (all of ours are).  Counts that are known only at the end of a list, and
// the variables' offsets, which depend on the header's length, are written
// as zeros and filled in when the header is finished.  Nothing is kept per
// attribute, so that a header of thousands of variables costs its own bytes
// and the layout, not copies of them.  The layout of the data is worked out
// from these definitions by the same rules that lay out a file that is read.
class HeaderBuilder {
   public:
    HeaderBuilder() {
        h_.assign("CDF\x02", 4);
        append_be(h_, 0, 4);  // no records yet
    }
    // Room for N variables of three attributes each and their list, so that
    // adding them moves nothing.
    void reserve(size_t n) {
        h_.reserve(static_cast<size_t>((272 * n + 16384 + kPage - 1) / kPage * kPage));
        layout_.vars.reserve(n);
        layout_.dim_ids.reserve(4 * n);
        begin_at_.reserve(n);
    }

    int dim(const std::string& name, u64 length) {
        check_name("dimension", name);
        enter(Section::Dims);
        this->name(name.data(), name.size());
        append_be(h_, length, 4);
        layout_.dims.push_back({name, length});
        count_one(list_);
        return static_cast<int>(layout_.dims.size() - 1);
    }
    void ints(const char* name, const int32_t* v, size_t n) {
        begin_att(name, kInt, n);
        for (size_t i = 0; i < n; ++i) append_be(h_, static_cast<uint32_t>(v[i]), 4);
        end_att(4 * n);
    }
    void doubles(const char* name, double x) {
        begin_att(name, kDouble, 1);
        append_be(h_, std::bit_cast<uint64_t>(x), 8);
        end_att(8);
    }
    void floats(const char* name, const float* v, size_t n) {
        begin_att(name, kFloat, n);
        for (size_t i = 0; i < n; ++i) append_be(h_, std::bit_cast<uint32_t>(v[i]), 4);
        end_att(4 * n);
    }
    void text(const char* name, const char* value, size_t n) {
        begin_att(name, kChar, n);
        h_.append(value, n);
        end_att(n);
    }
    void text(const char* name, const std::string& value) { text(name, value.data(), value.size()); }
    // A variable along the dimensions DIMS, the first the unlimited one; the
    // attributes added next are its own.
    void var(std::string name, int type, std::initializer_list<int> dims) {
        check_name("variable", name);
        enter(Section::Vars);
        end_var();
        this->name(name.data(), name.size());
        append_be(h_, dims.size(), 4);
        for (int d : dims) append_be(h_, static_cast<u64>(d), 4);
        Nc3Var v;
        v.name = std::move(name);
        v.type = type;
        v.first_dim = static_cast<uint32_t>(layout_.dim_ids.size());
        v.ndims = static_cast<uint32_t>(dims.size());
        layout_.dim_ids.insert(layout_.dim_ids.end(), dims);
        layout_.vars.push_back(std::move(v));
        count_one(vars_);
        open_list(list_, 0x0C);  // its attributes
        in_var_ = true;
    }

    // The header's bytes, padded with zeros to where the records start, and
    // the layout of the file they begin.
    std::string finish(Nc3Layout& layout) {
        enter(Section::Done);
        // The records start on a page boundary (see kPage).
        const u64 data_start = (h_.size() + kPage - 1) / kPage * kPage;
        u64 offset = data_start;
        for (size_t i = 0; i < layout_.vars.size(); ++i) {
            Nc3Var& v = layout_.vars[i];
            const u64 size = record_bytes(v);
            // A size that does not fit the field is stated as its largest value,
            // which the format allows for the last variable only.
            if (size > kMaxVsize && i + 1 != layout_.vars.size())
                fail("variable " + v.name + " holds " + std::to_string(size) +
                     " bytes per time step; a 64-bit offset file allows more than 4 GiB only in its last variable");
            unsigned char* at = reinterpret_cast<unsigned char*>(h_.data()) + begin_at_[i];
            store_be(at - 4, std::min<u64>(size, 0xFFFFFFFFULL), 4);
            store_be(at, offset, 8);
            v.begin = offset;
            offset += pad4(size);
            if (offset > kMaxRecordBytes) fail("the variables together are too large for a file");
        }
        layout_.version = 2;
        layout_.header_end = data_start;
        layout_.size = data_start;
        lay_out_nc3(layout_);
        validate_nc3(layout_);
        layout = std::move(layout_);
        h_.resize(static_cast<size_t>(data_start), '\0');
        return std::move(h_);
    }

   private:
    static constexpr u64 kMaxVsize = 0xFFFFFFFFULL - 3;
    static constexpr u64 kMaxRecordBytes = u64{1} << 60;
    // The header's three lists, in the order the format has them.
    enum class Section { Start, Dims, Globals, Vars, Done };

    // netCDF's rule for names: a letter, digit, '_' or byte of a UTF-8
    // character first, then no control character and no '/', no trailing
    // blank.  A file with another name would be refused by netCDF readers.
    static void check_name(const char* what, const std::string& name) {
        const auto first = static_cast<unsigned char>(name.empty() ? '\0' : name[0]);
        bool ok = first != '\0' && (std::isalnum(first) || first == '_' || first >= 0x80) &&
                  name.back() != ' ';
        for (unsigned char ch : name) ok = ok && ch >= 0x20 && ch != 0x7F && ch != '/';
        if (!ok)
            fail(std::string(what) + " " + name +
                 ": not a valid netCDF name (a letter, digit, '_' or UTF-8 character first; no '/' or control character)");
    }

    // A list in the header: where its tag and count lie, and its entries so
    // far.
    struct List {
        size_t at = 0;
        u64 tag = 0;
        u64 count = 0;
    };

    // Moves on to section TO: the lists before it are closed, those skipped
    // written as absent, and TO's list opened.
    void enter(Section to) {
        if (to < section_) fail("the header's parts were given out of order");
        while (section_ != to) {
            if (section_ == Section::Vars) end_var();
            section_ = static_cast<Section>(static_cast<int>(section_) + 1);
            if (section_ == Section::Dims) open_list(list_, 0x0A);
            if (section_ == Section::Globals) open_list(list_, 0x0C);
            if (section_ == Section::Vars) open_list(vars_, 0x0B);
        }
    }
    // A list's tag and count, the count to be filled in by count_one().  An
    // empty list is written as absent (two zeros), which it stays unless an
    // entry follows.
    void open_list(List& l, u64 tag) {
        l = {h_.size(), tag, 0};
        append_be(h_, 0, 4);
        append_be(h_, 0, 4);
    }
    void count_one(List& l) {
        unsigned char* at = reinterpret_cast<unsigned char*>(h_.data()) + l.at;
        store_be(at, l.tag, 4);
        store_be(at + 4, ++l.count, 4);
    }
    // A variable's attribute list closes with its type, size and offset;
    // the last two are filled in by finish().
    void end_var() {
        if (!in_var_) return;
        in_var_ = false;
        append_be(h_, static_cast<u64>(layout_.vars.back().type), 4);
        append_be(h_, 0, 4);
        begin_at_.push_back(h_.size());
        append_be(h_, 0, 8);
    }

    // An attribute of the last variable (or of the file, before any): its
    // name, type and count; the caller appends its values, then end_att()
    // pads them.
    void begin_att(const char* name, int type, size_t count) {
        if (section_ < Section::Globals) enter(Section::Globals);
        count_one(list_);
        this->name(name, std::strlen(name));
        append_be(h_, static_cast<u64>(type), 4);
        append_be(h_, count, 4);
    }
    void end_att(size_t value_bytes) { h_.append(pad4(value_bytes) - value_bytes, '\0'); }

    void name(const char* s, size_t n) {
        append_be(h_, n, 4);
        h_.append(s, n);
        h_.append(pad4(n) - n, '\0');
    }

    // Bytes of one time step of V; a size that no file offset can reach is
    // refused rather than wrapped around.
    u64 record_bytes(const Nc3Var& v) const {
        unsigned __int128 n = type_width(static_cast<u64>(v.type));
        const std::span<const int> dims = layout_.dims_of(v);
        for (size_t d = 1; d < dims.size(); ++d) {
            n *= layout_.dims[static_cast<size_t>(dims[d])].length;
            if (n > kMaxRecordBytes) fail("variable " + v.name + " is too large for a file");
        }
        return static_cast<u64>(n);
    }

    std::string h_;          // the header so far
    Nc3Layout layout_;       // what it defines
    std::vector<size_t> begin_at_;  // where each variable's offset lies in h_
    Section section_ = Section::Start;
    bool in_var_ = false;    // attributes go to the last variable
    List list_;              // of the dimensions, the global attributes or the last variable's
    List vars_;              // of the variables
};

std::string padded(const std::string& s, size_t width) {
    std::string out = s.substr(0, width);
    out.resize(width, ' ');
    return out;
}

// The header of a new file described by D (its stamps and program name
// already in place), and the layout it begins.
std::string header_of(const Description& d, Nc3Layout& layout) {
    const BDESC3_T& b = d.b;
    const CDESC3_T& c = d.c;
    HeaderBuilder h;
    h.reserve(static_cast<size_t>(b.NVARS3D) + 1);
    int dt = h.dim("TSTEP", 0);
    int ddate = h.dim("DATE-TIME", 2);
    int dlay = h.dim("LAY", static_cast<u64>(b.NLAYS3D));
    int dvar = h.dim("VAR", static_cast<u64>(b.NVARS3D > 0 ? b.NVARS3D : 1));
    int drow = h.dim("ROW", static_cast<u64>(b.NROWS3D));
    int dcol = h.dim("COL", static_cast<u64>(b.NCOLS3D));

    for (size_t i = 0; i < kConventionAttCount; ++i) {
        const ConventionAtt& a = kConventionAtts[i];
        switch (a.kind) {
            case AttKind::Int: h.ints(a.name, &number_field<int32_t>(b, a), 1); break;
            case AttKind::Double: h.doubles(a.name, number_field<double>(b, a)); break;
            case AttKind::Float: h.floats(a.name, &number_field<float>(b, a), 1); break;
            case AttKind::Levels:
                h.floats(a.name, &number_field<float>(b, a), static_cast<size_t>(b.NLAYS3D) + 1);
                break;
            case AttKind::Text: h.text(a.name, text_field(c, a), a.width); break;
            case AttKind::NameList: {
                std::string list(text_field(c, a), static_cast<size_t>(b.NVARS3D) * a.width);
                h.text(a.name, list.empty() ? std::string(a.width, ' ') : list);
                break;
            }
            case AttKind::Lines: h.text(a.name, joined_lines(text_field(c, a), a.width, MXDESC3)); break;
        }
    }

    h.var("TFLAG", kInt, {dt, dvar, ddate});
    h.text("units", "<YYYYDDD,HHMMSS>");
    h.text("long_name", padded("TFLAG", NAMLEN3));
    h.text("var_desc", padded("Timestep-valid flags:  (1) YYYYDDD or (2) HHMMSS", MXDLEN3));

    for (int i = 0; i < b.NVARS3D; ++i) {
        h.var(trimmed(c.VNAME3D[i], NAMLEN3), nc_type_of(b.VTYPE3D[i]), {dt, dlay, drow, dcol});
        h.text("long_name", c.VNAME3D[i], NAMLEN3);
        h.text("units", c.UNITS3D[i], kUnitsWidth);
        h.text("var_desc", c.VDESC3D[i], kDescWidth);
    }
    return h.finish(layout);
}

}  // namespace

void create_file(GridFile& f, std::unique_ptr<Description> d, const std::string& pgname) {
    check_description(*d);

    // The new file's description: the one given, stamped with the creation
    // time and the program's name, without records yet.
    int32_t now_date, now_time;
    utc_now(now_date, now_time);
    store_field(d->c.UPNAM3D, NAMLEN3, pgname);
    d->b.CDATE3D = d->b.WDATE3D = now_date;
    d->b.CTIME3D = d->b.WTIME3D = now_time;
    d->b.MXREC3D = 0;
    Nc3Layout layout;
    const std::string header = header_of(*d, layout);

    // Everything that can fail is done before the file exists.  Variable I
    // of the list is netCDF variable I + 1, after TFLAG.
    f.tflag = 0;
    f.varids.clear();
    f.index.reset(static_cast<size_t>(d->b.NVARS3D));
    for (int i = 0; i < d->b.NVARS3D; ++i) {
        f.varids.push_back(i + 1);
        f.index.add(i, [&](int j) { return trimmed_view(d->c.VNAME3D[j], NAMLEN3); });
    }

    // An existing file, or a symbolic link even when dangling, is refused
    // without being opened or followed.
    const int fd = create_whole(f.path, header);
    try {
        f.store = nc3_storage(fd, std::move(layout), true);
    } catch (...) {
        // A file that cannot be finished is not left behind.
        close(fd);
        unlink(f.path.c_str());
        throw;
    }
    f.desc = std::move(d);
    f.writable = true;
    f.nrecs = 0;
}

}  // namespace gridlib
