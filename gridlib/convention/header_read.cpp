// Reading a header: the convention's global attributes and the listed
// variables of an open file, checked against each other before any of it is
// believed.  Other writers' files differ in small ways that the format
// allows (dimension order, a fixed TSTEP, extra attributes and variables,
// short or NUL-ended text, no FILEDESC or HISTORY); those are read, and
// nothing reaches the record until the whole header has passed.  Only what
// the convention reads is read, and no text longer than it allows
// (description lines past the 60 of 80 are cut, not refused): a header
// cannot make the library read or keep more than that.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <type_traits>

#include "convention.h"
#include "gridfile.h"

namespace gridlib {
namespace {

const std::string kUnits = "units", kVarDesc = "var_desc";

class HeaderReader {
   public:
    explicit HeaderReader(const Reader& s) : s_(s) {}

    // The value count of global attribute NAME, whose type is one of TYPES
    // (of KIND); throws when it is missing or of another type.
    uint64_t count_of(const char* name, std::initializer_list<int> types, const char* kind) const {
        int t;
        uint64_t n;
        if (!s_.att(kGlobal, name, t, n)) fail(std::string("global attribute ") + name + " is missing");
        if (std::find(types.begin(), types.end(), t) == types.end())
            fail(std::string("global attribute ") + name + " is " + type_name(t) + ", not " + kind);
        return n;
    }
    uint64_t real_count(const char* name) const { return count_of(name, {kDouble, kFloat}, "real"); }

    // Its one value, read as a double, which holds any of those types'.
    int32_t integer(const char* name) const {
        one(name, count_of(name, {kInt, kShort, kByte}, "int"));
        double v = 0;
        s_.att_doubles(kGlobal, name, 1, &v);
        return static_cast<int32_t>(v);
    }
    // Its one value as T: as float, a float is read bit for bit.
    template <typename T>
    T real(const char* name) const {
        one(name, real_count(name));
        T v = 0;
        if constexpr (std::is_same_v<T, float>) s_.att_floats(kGlobal, name, 1, &v);
        else s_.att_doubles(kGlobal, name, 1, &v);
        return v;
    }

    // Text attribute NAME of VARID (of variable OF), ended at its first NUL;
    // "" when a variable's is absent (the file's are required).  Longer than
    // LIMIT characters is refused unread (one more is let through when it is
    // the NUL that some writers end text with).  WHY says what the limit is.
    // The text stays until the next call: one buffer serves every attribute.
    const std::string& text(int varid, const std::string& name, size_t limit, const std::string& of = "",
                            const std::string& why = "") const {
        int t;
        uint64_t n;
        text_.clear();
        if (!s_.att(varid, name, t, n)) {
            if (varid == kGlobal) fail(where(varid, name, of) + " is missing");
            return text_;
        }
        if (t == kChar && n > limit + 1) too_long(where(varid, name, of), n, limit, why);
        const std::string& s = read_text(varid, name, of, t, n, n);
        if (s.size() > limit) too_long(where(varid, name, of), s.size(), limit, why);
        return s;
    }

    // Description lines NAME (FILEDESC, HISTORY), ended at its first NUL:
    // the first ROOM characters at most.  A longer text is cut there, read no
    // further than one character past it: a tool that puts each of its
    // command lines before the history, newest first, makes such a text, and
    // what it cuts are the oldest lines.  LEFT_OUT gets the number of the
    // attribute's characters cut, 0 when none.
    const std::string& lines(const char* name, size_t room, uint64_t& left_out) const {
        int t;
        uint64_t n;
        text_.clear();
        left_out = 0;
        if (!s_.att(kGlobal, name, t, n)) return text_;
        std::string& s = read_text(kGlobal, name, "", t, n, room + 1);
        if (s.size() <= room) return s;
        left_out = (t == kChar ? n : s.size()) - room;
        s.resize(room);
        return s;
    }

    // Dimension NAME's id and length; throws when it is missing.
    int dimension(const char* name, uint64_t& len) const {
        int id;
        if (!s_.dim(name, id, len)) fail(std::string("dimension ") + name + " is missing");
        return id;
    }
    // Dimension NAME's id; throws unless its length is VALUE, that of
    // global attribute ATT.
    int dimension(const char* name, const char* att, int32_t value) const {
        uint64_t len;
        const int id = dimension(name, len);
        if (static_cast<int64_t>(len) != value)
            fail(std::string(att) + " is " + std::to_string(value) + " but dimension " + name + " has length " +
                 std::to_string(len));
        return id;
    }

   private:
    // Which attribute a diagnostic is about: of the file, or of variable OF.
    static std::string where(int varid, const std::string& name, const std::string& of) {
        return varid == kGlobal ? "global attribute " + name : "attribute " + name + " of variable " + of;
    }
    // Text attribute NAME of VARID (of variable OF), of type T and N values,
    // into text_ up to its first NUL: at most UPTO characters of a char one.
    std::string& read_text(int varid, const std::string& name, const std::string& of, int t, uint64_t n,
                           uint64_t upto) const {
        if (t == kChar) {
            if (n > 0) s_.att_text(varid, name, std::min(n, upto), text_);
        } else if (t == kString && n >= 1) {
            s_.att_text(varid, name, n, text_);
        } else {
            fail(where(varid, name, of) + " is " + type_name(t) + ", not text");
        }
        size_t nul = text_.find('\0');
        if (nul != std::string::npos) text_.resize(nul);
        return text_;
    }
    static void one(const char* name, uint64_t n) {
        if (n != 1) fail(std::string("global attribute ") + name + " has " + std::to_string(n) + " values, not 1");
    }
    [[noreturn]] static void too_long(const std::string& where, uint64_t n, size_t limit, const std::string& why) {
        fail(where + " holds " + std::to_string(n) + " characters; the convention allows at most " +
             std::to_string(limit) + why);
    }
    const Reader& s_;
    mutable std::string text_;
};

// What a list of names of WIDTH characters each, CHARS long, amounts to:
// "VAR-LIST holds 70 characters: 4.4 names of 16 (...)".  A list written
// with one blank between names is the common mistake this shows.
std::string name_fields(const char* att, size_t chars, size_t width) {
    char count[32];
    if (chars % width == 0)
        std::snprintf(count, sizeof count, "%zu", chars / width);
    else
        std::snprintf(count, sizeof count, "%.1f", static_cast<double>(chars) / static_cast<double>(width));
    return std::string(att) + " holds " + std::to_string(chars) + " characters: " + count + " names of " +
           std::to_string(width) + " (each name is a field of " + std::to_string(width) +
           " characters, padded with blanks)";
}

}  // namespace

void check_variable_count(const BDESC3_T& b) {
    if (b.NVARS3D < 0 || b.NVARS3D > MXVARS3)
        fail("NVARS is " + std::to_string(b.NVARS3D) + "; a file holds 0 to " + std::to_string(MXVARS3) +
             " variables");
}

void check_time_step(const BDESC3_T& b) {
    if (b.TSTEP3D < 0) fail("negative time step " + std::to_string(b.TSTEP3D) + " is not supported");
}

void read_header(GridFile& f) {
    const Reader& src = *f.in;
    HeaderReader h(src);
    auto d = std::make_unique<Description>();
    BDESC3_T& b = d->b;
    CDESC3_T& c = d->c;
    std::memset(&c, ' ', sizeof c);

    // Numbers first: the counts bound what the text may hold.
    for (const ConventionAtt& a : kConventionAtts) {
        if (a.kind == AttKind::Int) number_field<int32_t>(b, a) = h.integer(a.name);
        if (a.kind == AttKind::Double) number_field<double>(b, a) = h.real<double>(a.name);
        if (a.kind == AttKind::Float) number_field<float>(b, a) = h.real<float>(a.name);
    }
    check_variable_count(b);
    // Refused here, where the value is read, rather than when a file made
    // from this description would take it: the diagnostic names this file.
    check_time_step(b);
    if (b.NLAYS3D < 0 || b.NLAYS3D > MXLAYS3)
        fail("NLAYS is " + std::to_string(b.NLAYS3D) + "; a file holds 0 to " + std::to_string(MXLAYS3) +
             " layers");
    const size_t nvars = static_cast<size_t>(b.NVARS3D);

    std::vector<std::string> names;
    for (const ConventionAtt& a : kConventionAtts) {
        if (a.kind == AttKind::Levels) {
            const uint64_t n = h.real_count(a.name);
            if (n < static_cast<uint64_t>(b.NLAYS3D) + 1)
                fail(std::string(a.name) + " has " + std::to_string(n) + " values but NLAYS " +
                     std::to_string(b.NLAYS3D) + " needs " + std::to_string(b.NLAYS3D + 1));
            if (n > static_cast<uint64_t>(MXLAYS3) + 1)
                fail(std::string(a.name) + " has " + std::to_string(n) + " values; the convention allows at most " +
                     std::to_string(MXLAYS3 + 1));
            src.att_floats(kGlobal, a.name, n, &number_field<float>(b, a));
        } else if (a.kind == AttKind::Text) {
            store_field(text_field(c, a), a.width, h.text(kGlobal, a.name, a.width));
        } else if (a.kind == AttKind::Lines) {
            uint64_t& left_out = f.left_out[text_field(c, a) == c.FDESC3D[0] ? 0 : 1];
            // Into consecutive lines of the field's width, MXDESC3 at most.
            const std::string& text = h.lines(a.name, a.width * MXDESC3, left_out);
            for (size_t at = 0; at < text.size(); at += a.width)
                store_field(text_field(c, a) + at, a.width, text.substr(at, a.width));
        } else if (a.kind == AttKind::NameList) {
            // NVARS names, each in a 16-character slot.
            const std::string list = h.text(kGlobal, a.name, a.width * MXVARS3, "",
                                            " (" + std::to_string(MXVARS3) + " names of " + std::to_string(a.width) + ")");
            for (size_t at = 0; at < list.size(); at += a.width)
                names.push_back(trimmed(list.data() + at, static_cast<int64_t>(std::min(a.width, list.size() - at))));
            const size_t named = names.size() - std::count(names.begin(), names.end(), std::string());
            if (named != nvars)
                fail("NVARS is " + std::to_string(nvars) + " but VAR-LIST holds " + std::to_string(named) +
                     " names; " + name_fields(a.name, list.size(), a.width));
            for (size_t v = 0; v < nvars; ++v)
                if (names[v].empty()) fail("VAR-LIST has a blank name among its first NVARS");
        }
    }

    f.varids.assign(nvars, -1);
    f.index.reset(nvars);
    std::vector<int> dims;  // reused: one allocation, not one a variable
    for (size_t i = 0; i < nvars; ++i) {
        const std::string& name = names[i];
        store_field(c.VNAME3D[i], NAMLEN3, name);
        if (f.index.add(trimmed_view(c.VNAME3D[i], NAMLEN3), static_cast<int>(i)) >= 0)
            fail("VAR-LIST names " + name + " twice");
        int varid;
        if (!src.var(name, varid)) fail("variable " + name + " of VAR-LIST is not in the file");
        int t;
        src.var_shape(varid, t, dims);
        const int32_t code = nc_type_of(t);
        if (code == 0)
            fail("variable " + name + " is " + type_name(t) +
                 ", which gridded files do not carry (" + variable_types(false) + ")");
        f.varids[i] = varid;
        store_field(c.UNITS3D[i], NAMLEN3, h.text(varid, kUnits, kUnitsWidth, name));
        store_field(c.VDESC3D[i], MXDLEN3, h.text(varid, kVarDesc, kDescWidth, name));
        b.VTYPE3D[i] = code;
    }

    int tstep_dim;
    uint64_t nrecs = 0;
    if (!src.dim("TSTEP", tstep_dim, nrecs)) nrecs = 0;
    if (nrecs > static_cast<uint64_t>(INT32_MAX)) fail("dimension TSTEP is too long");
    b.MXREC3D = static_cast<int32_t>(nrecs);
    f.nrecs = static_cast<size_t>(nrecs);

    f.tflag = -1;
    if (b.FTYPE3D == GRDDED3) {
        uint64_t len;
        int dt = h.dimension("TSTEP", len);
        int ddate = h.dimension("DATE-TIME", len);
        if (len != 2) fail("dimension DATE-TIME has length " + std::to_string(len) + ", not 2");
        int dvar = h.dimension("VAR", "NVARS", b.NVARS3D > 0 ? b.NVARS3D : 1);
        int dlay = h.dimension("LAY", "NLAYS", b.NLAYS3D);
        int drow = h.dimension("ROW", "NROWS", b.NROWS3D);
        int dcol = h.dimension("COL", "NCOLS", b.NCOLS3D);

        if (!src.var("TFLAG", f.tflag)) fail("variable TFLAG is missing");
        int t;
        src.var_shape(f.tflag, t, dims);
        if (t != kInt || dims != std::vector<int>{dt, dvar, ddate})
            fail("variable TFLAG is not int (TSTEP, VAR, DATE-TIME)");
        const std::vector<int> grid{dt, dlay, drow, dcol};
        for (size_t i = 0; i < nvars; ++i) {
            src.var_shape(f.varids[i], t, dims);
            if (dims != grid) fail("variable " + names[i] + " is not shaped (TSTEP, LAY, ROW, COL)");
        }
    }
    f.desc = std::move(d);
}

}  // namespace gridlib
