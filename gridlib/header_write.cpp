// Writing a header: a new file made from a description, in the layout that
// the convention's readers expect: dimensions TSTEP (unlimited), DATE-TIME,
// LAY, VAR, ROW, COL; the global attributes in the convention's order; TFLAG,
// then one variable per entry of the variable list.  64-bit offset format and
// no prefill, so that every data byte is written once.  The description is
// checked before the file is created, and a file that cannot be finished is
// removed again: a failed open leaves nothing behind, and an existing file of
// that name is never touched.  The header is written by the library itself
// (see storage_nc3.cpp for why), in the format netCDF reads.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "convention.h"
#include "fileio.h"
#include "gridfile.h"
#include "nc3format.h"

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
    if (b.NVARS3D < 0 || b.NVARS3D > MXVARS3)
        fail("NVARS is " + std::to_string(b.NVARS3D) + "; a file holds 0 to " +
             std::to_string(MXVARS3) + " variables");
    if (b.NLAYS3D < 1 || b.NLAYS3D > MXLAYS3)
        fail("NLAYS is " + std::to_string(b.NLAYS3D) + "; a gridded file has 1 to " +
             std::to_string(MXLAYS3) + " layers");
    if (b.NCOLS3D < 1 || b.NROWS3D < 1)
        fail("grid of " + std::to_string(b.NCOLS3D) + " x " + std::to_string(b.NROWS3D) +
             " cells: a gridded file has at least one column and one row");
    if (b.TSTEP3D < 0) fail("negative time step " + std::to_string(b.TSTEP3D) + " is not supported");
    std::unordered_set<std::string> seen;
    for (int i = 0; i < b.NVARS3D; ++i) {
        std::string name = trimmed(d.c.VNAME3D[i], NAMLEN3);
        if (name.empty()) fail("variable " + std::to_string(i + 1) + " has a blank name");
        if (!seen.insert(name).second) fail("variable list names " + name + " twice");
        int32_t code = b.VTYPE3D[i];
        if (code != M3INT && code != M3REAL && code != M3DBLE)
            fail("variable " + name + " has type code " + std::to_string(code) +
                 ", which a 64-bit offset file cannot hold (4, 5 or 6)");
    }
}

// A netCDF-3 header in the 64-bit offset format, built in memory: the
// dimensions, the global attributes and the variables in the order they are
// added, every variable along the unlimited dimension (all of ours are).
// The layout of the data is worked out from these definitions by the same
// rules that lay out a file that is read.
class HeaderBuilder {
   public:
    int dim(const std::string& name, u64 length) {
        check_name("dimension", name);
        dims_.push_back({name, length});
        return static_cast<int>(dims_.size() - 1);
    }
    void ints(const char* name, const int32_t* v, size_t n) {
        const size_t at = begin_att(name, kInt, n);
        for (size_t i = 0; i < n; ++i) append_be(arena_, static_cast<uint32_t>(v[i]), 4);
        end_att(at);
    }
    void doubles(const char* name, double x) {
        const size_t at = begin_att(name, kDouble, 1);
        append_be(arena_, std::bit_cast<uint64_t>(x), 8);
        end_att(at);
    }
    void floats(const char* name, const float* v, size_t n) {
        const size_t at = begin_att(name, kFloat, n);
        for (size_t i = 0; i < n; ++i) append_be(arena_, std::bit_cast<uint32_t>(v[i]), 4);
        end_att(at);
    }
    void text(const char* name, const char* value, size_t n) {
        const size_t at = begin_att(name, kChar, n);
        arena_.append(value, n);
        end_att(at);
    }
    void text(const char* name, const std::string& value) { text(name, value.data(), value.size()); }
    // A variable along the dimensions DIMS, the first the unlimited one; the
    // attributes added next are its own.
    void var(std::string name, int type, std::vector<int> dims) {
        check_name("variable", name);
        vars_.push_back({std::move(name), type, std::move(dims), atts_.size(), atts_.size()});
    }
    // Room for N variables of three attributes each, so that adding them
    // moves nothing.
    void reserve(size_t n) {
        vars_.reserve(n);
        atts_.reserve(3 * n + 64);
        arena_.reserve(160 * n + 4096);
    }

    // The header's bytes, padded with zeros to where the records start, and
    // the layout of the file they begin.
    std::string bytes(Nc3Layout& layout) const {
        // Every field of the header has a fixed size once the attributes are
        // known, so its length, and with it each variable's offset, follows.
        // The records start on a page boundary: the system copies data into
        // the page cache at several times the speed when the place it writes
        // to starts on a cache line.
        const u64 data_start = (header_length() + kPage - 1) / kPage * kPage;
        layout = Nc3Layout{};
        layout.version = 2;
        for (const Dim& d : dims_) layout.dims.push_back({d.name, d.length});
        u64 offset = data_start;
        std::string h("CDF\x02", 4);
        h.reserve(static_cast<size_t>(data_start));
        layout.vars.reserve(vars_.size());
        append_be(h, 0, 4);  // no records yet
        list(h, 0x0A, dims_.size());
        for (const Dim& d : dims_) {
            name(h, d.name.data(), d.name.size());
            append_be(h, d.length, 4);
        }
        attributes(h, 0, globals());
        list(h, 0x0B, vars_.size());
        for (size_t i = 0; i < vars_.size(); ++i) {
            const Var& v = vars_[i];
            name(h, v.name.data(), v.name.size());
            append_be(h, v.dims.size(), 4);
            for (int d : v.dims) append_be(h, static_cast<u64>(d), 4);
            attributes(h, v.first_att, v.end_att);
            append_be(h, static_cast<u64>(v.type), 4);
            const u64 size = record_bytes(v);
            // A size that does not fit the field is stated as its largest value,
            // which the format allows for the last variable only.
            if (size > kMaxVsize && i + 1 != vars_.size())
                fail("variable " + v.name + " holds " + std::to_string(size) +
                     " bytes per time step; a 64-bit offset file allows more than 4 GiB only in its last variable");
            append_be(h, std::min<u64>(size, 0xFFFFFFFFULL), 4);
            append_be(h, offset, 8);
            Nc3Var lv;
            lv.name = v.name;
            lv.type = v.type;
            lv.dims = v.dims;
            lv.begin = offset;
            layout.vars.push_back(std::move(lv));
            offset += pad4(size);
            if (offset > kMaxRecordBytes) fail("the variables together are too large for a file");
        }
        layout.header_end = data_start;
        layout.size = data_start;
        lay_out_nc3(layout);
        validate_nc3(layout);
        h.resize(static_cast<size_t>(data_start), '\0');
        return h;
    }

   private:
    static constexpr int kChar = 2, kInt = 4, kFloat = 5, kDouble = 6;
    static constexpr u64 kMaxVsize = 0xFFFFFFFFULL - 3;
    static constexpr u64 kPage = 4096;
    static constexpr u64 kMaxRecordBytes = u64{1} << 60;
    struct Dim {
        std::string name;
        u64 length;
    };
    // An attribute: its name and its values as the file holds them lie in
    // the arena, one after the other, so that thousands of attributes cost
    // no allocation each.
    struct Att {
        size_t name_at, name_len;
        int type;
        u64 count;
        size_t values_at, values_len;
    };
    struct Var {
        std::string name;
        int type;
        std::vector<int> dims;
        size_t first_att, end_att;  // its attributes in atts_
    };

    static u64 pad4(u64 n) { return (n + 3) / 4 * 4; }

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

    // Starts an attribute of the last variable (or of the file, before any):
    // its name goes to the arena, then the caller appends its values.
    size_t begin_att(const char* name, int type, size_t count) {
        const size_t n = std::strlen(name);
        atts_.push_back({arena_.size(), n, type, static_cast<u64>(count), 0, 0});
        arena_.append(name, n);
        atts_.back().values_at = arena_.size();
        if (!vars_.empty()) vars_.back().end_att = atts_.size();
        return atts_.size() - 1;
    }
    void end_att(size_t i) { atts_[i].values_len = arena_.size() - atts_[i].values_at; }
    // The file's own attributes: those added before the first variable.
    size_t globals() const { return vars_.empty() ? atts_.size() : vars_.front().first_att; }

    // Bytes of one time step of V; a size that no file offset can reach is
    // refused rather than wrapped around.
    u64 record_bytes(const Var& v) const {
        unsigned __int128 n = type_width(static_cast<u64>(v.type));
        for (size_t d = 1; d < v.dims.size(); ++d) {
            n *= dims_[static_cast<size_t>(v.dims[d])].length;
            if (n > kMaxRecordBytes) fail("variable " + v.name + " is too large for a file");
        }
        return static_cast<u64>(n);
    }

    static u64 name_length(size_t n) { return 4 + pad4(n); }
    u64 atts_length(size_t first, size_t end) const {
        u64 n = 8;
        for (size_t i = first; i < end; ++i) n += name_length(atts_[i].name_len) + 8 + pad4(atts_[i].values_len);
        return n;
    }
    u64 header_length() const {
        u64 n = 4 + 4 + 8;
        for (const Dim& d : dims_) n += name_length(d.name.size()) + 4;
        n += atts_length(0, globals()) + 8;
        for (const Var& v : vars_)
            n += name_length(v.name.size()) + 4 + 4 * v.dims.size() + atts_length(v.first_att, v.end_att) + 4 + 4 + 8;
        return n;
    }

    static void name(std::string& out, const char* s, size_t n) {
        append_be(out, n, 4);
        out.append(s, n);
        out.append(pad4(n) - n, '\0');
    }
    static void list(std::string& out, u64 tag, size_t n) {
        append_be(out, n == 0 ? 0 : tag, 4);
        append_be(out, n, 4);
    }
    void attributes(std::string& out, size_t first, size_t end) const {
        list(out, 0x0C, end - first);
        for (size_t i = first; i < end; ++i) {
            const Att& a = atts_[i];
            name(out, arena_.data() + a.name_at, a.name_len);
            append_be(out, static_cast<u64>(a.type), 4);
            append_be(out, a.count, 4);
            out.append(arena_, a.values_at, a.values_len);
            out.append(pad4(a.values_len) - a.values_len, '\0');
        }
    }

    std::vector<Dim> dims_;
    std::vector<Att> atts_;
    std::vector<Var> vars_;
    std::string arena_;  // names and values of all attributes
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

    h.var("TFLAG", 4, {dt, dvar, ddate});
    h.text("units", "<YYYYDDD,HHMMSS>");
    h.text("long_name", padded("TFLAG", NAMLEN3));
    h.text("var_desc", padded("Timestep-valid flags:  (1) YYYYDDD or (2) HHMMSS", MXDLEN3));

    for (int i = 0; i < b.NVARS3D; ++i) {
        h.var(trimmed(c.VNAME3D[i], NAMLEN3), nc_type_of(b.VTYPE3D[i]), {dt, dlay, drow, dcol});
        h.text("long_name", c.VNAME3D[i], NAMLEN3);
        h.text("units", c.UNITS3D[i], kUnitsWidth);
        h.text("var_desc", c.VDESC3D[i], kDescWidth);
    }
    return h.bytes(layout);
}

// Why a new file cannot take PATH, which exists: what is there.
std::string taken_cause(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return "creating the file: a directory of that name exists";
        if (S_ISLNK(st.st_mode)) {
            struct stat target;
            return stat(path.c_str(), &target) == 0
                       ? "creating the file: a symbolic link of that name exists (it is never followed)"
                       : "creating the file: a dangling symbolic link of that name exists (it is never followed)";
        }
    }
    return std::string("creating the file: ") + std::strerror(EEXIST);
}

[[noreturn]] void fail_creating(const std::string& path, int err) {
    if (err == EEXIST) fail(taken_cause(path));
    fail(std::string("creating the file: ") + std::strerror(err));
}

// Makes PATH a new file holding HEADER, so that it appears under its name
// only once the header is whole: a kill at any moment leaves either no file
// or one that netCDF opens.  The file is made unnamed in PATH's directory
// and then linked, which never replaces anything; where the file system
// cannot make unnamed files, it is made under a name that says what it is
// (PATH.lufrac-merge-incomplete.XXXXXX, which only a kill can leave behind)
// and linked in the same way.  Returns the open descriptor.
int create_whole(const std::string& path, const std::string& header) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0) {
        try {
            pwrite_full(fd, header.data(), header.size(), 0, "writing the header");
        } catch (...) {
            close(fd);
            throw;
        }
        const std::string proc = "/proc/self/fd/" + std::to_string(fd);
        if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return fd;
        const int err = errno;
        close(fd);
        // Without /proc the unnamed file cannot be linked: use a named one.
        if (err != ENOENT || access("/proc/self/fd", F_OK) == 0) fail_creating(path, err);
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        fail_creating(path, errno);
    }

    std::string temp = path + ".lufrac-merge-incomplete.XXXXXX";
    fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) fail_creating(path, errno);
    // mkostemp makes the file for its owner alone; a new file gets what an
    // ordinary create would give it.
    const mode_t mask = umask(0);
    umask(mask);
    try {
        if (fchmod(fd, 0666 & ~mask) != 0) fail(std::string("creating the file: ") + std::strerror(errno));
        pwrite_full(fd, header.data(), header.size(), 0, "writing the header");
        if (link(temp.c_str(), path.c_str()) != 0) {
            // Some file systems have no hard links; a rename that refuses to
            // replace does the same there.
            const int err = errno;
            if ((err != EPERM && err != EOPNOTSUPP) ||
                renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0)
                fail_creating(path, err == EPERM || err == EOPNOTSUPP ? errno : err);
        }
    } catch (...) {
        close(fd);
        unlink(temp.c_str());
        throw;
    }
    unlink(temp.c_str());
    return fd;
}

}  // namespace

void create_file(GridFile& f, const Description& desc, const std::string& pgname) {
    check_description(desc);

    // The new file's description: the one given, stamped with the creation
    // time and the program's name, without records yet.
    auto d = std::make_unique<Description>(desc);
    int32_t now_date, now_time;
    utc_now(now_date, now_time);
    store_field(d->c.UPNAM3D, NAMLEN3, pgname);
    d->b.CDATE3D = d->b.WDATE3D = now_date;
    d->b.CTIME3D = d->b.WTIME3D = now_time;
    d->b.MXREC3D = 0;
    Nc3Layout layout;
    const std::string header = header_of(*d, layout);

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
    // Variable I of the list is netCDF variable I + 1, after TFLAG.
    f.tflag = 0;
    f.varids.clear();
    f.index.clear();
    for (int i = 0; i < d->b.NVARS3D; ++i) {
        f.varids.push_back(i + 1);
        f.index[trimmed(d->c.VNAME3D[i], NAMLEN3)] = i;
    }
    f.desc = std::move(d);
    f.writable = true;
    f.nrecs = 0;
}

}  // namespace gridlib
