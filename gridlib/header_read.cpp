// Reading a header: the global attributes and the listed variables of an open
// file, checked against each other before any of it is believed.  Other
// writers' files differ in small ways that the format allows (dimension order,
// a fixed TSTEP, extra attributes and variables, short or NUL-ended text,
// no FILEDESC or HISTORY); those are read.  Contradictions are refused, each
// with the check that failed, and nothing reaches the record until the whole
// header has passed.
#include <algorithm>
#include <bit>
#include <cstring>
#include <set>

#include "internal.h"

namespace gridlib {
namespace {

// Names a netCDF type for the refusal messages below. User-defined netCDF-4 types, such as
// compounds, have no case of their own and come out as "non-atomic".
const char* type_name(nc_type t) {
    switch (t) {
        case NC_BYTE: return "byte";
        case NC_CHAR: return "char";
        case NC_SHORT: return "short";
        case NC_INT: return "int";
        case NC_FLOAT: return "float";
        case NC_DOUBLE: return "double";
        case NC_UBYTE: return "ubyte";
        case NC_USHORT: return "ushort";
        case NC_UINT: return "uint";
        case NC_INT64: return "int64";
        case NC_UINT64: return "uint64";
        case NC_STRING: return "string";
        default: return "non-atomic";
    }
}

// What a header holds, asked the way netCDF asks: attributes of the file
// (varid NC_GLOBAL) or of a variable, dimensions and variables by name.  Two
// sources answer: the library's own netCDF-3 header, and netCDF itself for
// netCDF-4 files.
class HeaderSource {
   public:
    // Virtual because read_header destroys whichever source it made through a pointer to this
    // base.
    virtual ~HeaderSource() = default;
    // Type and value count of attribute NAME; false when it is absent.
    virtual bool att(int varid, const char* name, nc_type& type, size_t& len) const = 0;
    // Its values: integer types as int, real types as double, text as is,
    // and the first of a netCDF-4 string attribute.
    virtual void ints(int varid, const char* name, size_t len, int* out) const = 0;
    // For this and the other value getters, the caller first asks att() whether the attribute
    // exists, what type it has and how many values it holds; OUT must have room for all of them.
    virtual void doubles(int varid, const char* name, size_t len, double* out) const = 0;
    virtual std::string chars(int varid, const char* name, size_t len) const = 0;
    virtual std::string first_string(int varid, const char* name, size_t len) const = 0;
    // Id and length of dimension NAME; false when it is absent.
    virtual bool dim(const char* name, int& id, size_t& len) const = 0;
    // Id of variable NAME; false when it is absent.
    virtual bool var(const std::string& name, int& varid) const = 0;
    // DIMS receives dimension ids, slowest-varying first, so shapes can be compared by id and
    // order as well as by length.
    virtual void var_shape(int varid, nc_type& type, std::vector<int>& dims) const = 0;
};

// Answers from an open netCDF id. Each lookup turns just the one status that means "no such name"
// into false; every other status goes to check_nc, so an unreadable file is not mistaken for one
// that lacks an item.
class NetcdfSource final : public HeaderSource {
   public:
    explicit NetcdfSource(int ncid) : ncid_(ncid) {}
    bool att(int varid, const char* name, nc_type& type, size_t& len) const override {
        int st = nc_inq_att(ncid_, varid, name, &type, &len);
        if (st == NC_ENOTATT) return false;
        check_nc(st, std::string("attribute ") + name);
        return true;
    }
    // netCDF converts short and byte values to int itself. It writes every value the attribute
    // has, whatever length the caller had in mind, so the count must be checked before this call.
    void ints(int varid, const char* name, size_t, int* out) const override {
        check_nc(nc_get_att_int(ncid_, varid, name, out), std::string("attribute ") + name);
    }
    void doubles(int varid, const char* name, size_t, double* out) const override {
        check_nc(nc_get_att_double(ncid_, varid, name, out), std::string("attribute ") + name);
    }
    std::string chars(int varid, const char* name, size_t len) const override {
        // nc_get_att_text writes exactly the attribute's characters and adds no NUL, so the string
        // is sized to LEN beforehand.
        std::string s(len, '\0');
        check_nc(nc_get_att_text(ncid_, varid, name, s.data()), std::string("attribute ") + name);
        return s;
    }
    std::string first_string(int varid, const char* name, size_t len) const override {
        // netCDF fills one pointer for each string in the attribute, so the array needs LEN
        // entries even though just the first is used. LEN must be at least 1, which text() checks.
        std::vector<char*> strings(len, nullptr);
        check_nc(nc_get_att_string(ncid_, varid, name, strings.data()), std::string("attribute ") + name);
        // An entry may be a null pointer, which is read as empty text. The copy is made before the
        // strings are freed, since netCDF allocated them.
        std::string s = strings[0] ? strings[0] : "";
        nc_free_string(len, strings.data());
        return s;
    }
    bool dim(const char* name, int& id, size_t& len) const override {
        int st = nc_inq_dimid(ncid_, name, &id);
        if (st == NC_EBADDIM) return false;
        check_nc(st, std::string("dimension ") + name);
        check_nc(nc_inq_dimlen(ncid_, id, &len), std::string("dimension ") + name);
        return true;
    }
    bool var(const std::string& name, int& varid) const override {
        int st = nc_inq_varid(ncid_, name.c_str(), &varid);
        if (st == NC_ENOTVAR) return false;
        check_nc(st, "variable " + name);
        return true;
    }
    void var_shape(int varid, nc_type& type, std::vector<int>& dims) const override {
        int ndims;
        check_nc(nc_inq_varndims(ncid_, varid, &ndims), "variable shape");
        // The rank is asked for first because nc_inq_var writes one id per dimension and has no
        // way of knowing how much room DIMS has.
        dims.assign(static_cast<size_t>(ndims), -1);
        check_nc(nc_inq_var(ncid_, varid, nullptr, &type, nullptr, dims.data(), nullptr), "variable shape");
    }

   private:
    int ncid_;
};

// Answers from the already parsed netCDF-3 header, with no netCDF call. It keeps a reference, so
// the layout must outlive it. The value getters dereference the attribute lookup unchecked: call
// them only after att() has returned true for the same name.
class Nc3Source final : public HeaderSource {
   public:
    explicit Nc3Source(const Nc3Layout& lay) : lay_(lay) {}
    bool att(int varid, const char* name, nc_type& type, size_t& len) const override {
        const Nc3Attr* a = lay_.attribute(varid, name);
        if (a == nullptr) return false;
        type = a->type;
        len = static_cast<size_t>(a->count);
        return true;
    }
    void ints(int varid, const char* name, size_t len, int* out) const override {
        const Nc3Attr& a = *lay_.attribute(varid, name);
        // Bytes per value, worked out from the stored size: 6 bytes holding 3 values give a width
        // of 2. The inner test avoids dividing by zero for an attribute without values.
        const size_t width = a.values.size() / (a.count ? a.count : 1);
        for (size_t i = 0; i < len; ++i) {
            uint32_t u = big_endian(a, i, width);
            // Sign-extend the narrower integer types.
            const unsigned shift = static_cast<unsigned>(32 - 8 * width);
            // The value is moved to the top of the 32 bits and shifted back arithmetically. The
            // 2-byte value FF FE is read as 65534; shifted left by 16 and back it becomes -2. A
            // 4-byte value has shift 0 and passes unchanged.
            out[i] = static_cast<int32_t>(u << shift) >> shift;
        }
    }
    void doubles(int varid, const char* name, size_t len, double* out) const override {
        const Nc3Attr& a = *lay_.attribute(varid, name);
        for (size_t i = 0; i < len; ++i) {
            if (a.type == NC_DOUBLE) {
                // big_endian yields at most 32 bits, so a double is joined from two words, high
                // word first: value 1 uses words 2 and 3, bytes 8 to 15. The widening cast must
                // come before the shift, or the high word would be lost.
                uint64_t u = static_cast<uint64_t>(big_endian(a, 2 * i, 4)) << 32 | big_endian(a, 2 * i + 1, 4);
                out[i] = std::bit_cast<double>(u);
            } else {
                // Any type but double is taken as a 4-byte float, so callers must have ruled out
                // the others, as reals() does.
                out[i] = std::bit_cast<float>(big_endian(a, i, 4));
            }
        }
    }
    std::string chars(int varid, const char* name, size_t) const override {
        return lay_.attribute(varid, name)->values;
    }
    std::string first_string(int, const char* name, size_t) const override {
        fail(std::string("attribute ") + name + " is a string, which netCDF-3 files do not hold");
    }
    bool dim(const char* name, int& id, size_t& len) const override {
        id = lay_.dimension(name);
        if (id < 0) return false;
        const Nc3Dim& d = lay_.dims[static_cast<size_t>(id)];
        // In a netCDF-3 header the record dimension is stored with length 0; its real length is
        // the file's record count.
        len = static_cast<size_t>(d.length == 0 ? lay_.records : d.length);
        return true;
    }
    bool var(const std::string& name, int& varid) const override {
        varid = lay_.variable(name);
        return varid >= 0;
    }
    void var_shape(int varid, nc_type& type, std::vector<int>& dims) const override {
        const Nc3Var& v = lay_.vars[static_cast<size_t>(varid)];
        type = v.type;
        dims = v.dims;
    }

   private:
    // Value I of WIDTH bytes (4 at most) of A, read big-endian.
    static uint32_t big_endian(const Nc3Attr& a, size_t i, size_t width) {
        uint32_t u = 0;
        // The cast to unsigned char matters where char is signed: a byte of 80 hex or more would
        // otherwise widen to a negative number and set all the higher bits of the result.
        for (size_t k = 0; k < width; ++k) u = u << 8 | static_cast<unsigned char>(a.values[i * width + k]);
        return u;
    }
    const Nc3Layout& lay_;
};

// The header's attributes and dimensions, checked as they are read.
class HeaderReader {
   public:
    // Holds a reference to the source, which must live as long as the reader does.
    explicit HeaderReader(const HeaderSource& src) : src_(src) {}

    // Fetches one whole number in three steps: presence, type, count. The value is read last
    // because the source writes to a single int and relies on these checks.
    int32_t integer(const char* name) const {
        nc_type t;
        size_t len;
        if (!src_.att(NC_GLOBAL, name, t, len)) fail(std::string("global attribute ") + name + " is missing");
        // Just the signed types of 4 bytes or fewer pass, so each value fits an int, and the sign
        // extension in Nc3Source never meets a width above 4.
        if (t != NC_INT && t != NC_SHORT && t != NC_BYTE)
            fail(std::string("global attribute ") + name + " is " + type_name(t) + ", not int");
        if (len != 1)
            fail(std::string("global attribute ") + name + " has " + std::to_string(len) +
                 " values, not 1");
        int v = 0;
        src_.ints(NC_GLOBAL, name, 1, &v);
        return v;
    }

    // All values of a float or double attribute, widened to double. An attribute with no values
    // gives an empty vector, leaving the caller to judge the count.
    std::vector<double> reals(const char* name) const {
        nc_type t;
        size_t len;
        if (!src_.att(NC_GLOBAL, name, t, len)) fail(std::string("global attribute ") + name + " is missing");
        if (t != NC_DOUBLE && t != NC_FLOAT)
            fail(std::string("global attribute ") + name + " is " + type_name(t) + ", not real");
        std::vector<double> v(len);
        if (len > 0) src_.doubles(NC_GLOBAL, name, len, v.data());
        return v;
    }

    double real(const char* name) const {
        std::vector<double> v = reals(name);
        if (v.size() != 1)
            fail(std::string("global attribute ") + name + " has " + std::to_string(v.size()) +
                 " values, not 1");
        return v[0];
    }

    // Text attribute, ended at its first NUL; "" when absent and optional.
    std::string text(const char* name, bool required, int varid = NC_GLOBAL) const {
        // The same routine serves file and variable attributes; the message says which kind
        // failed.
        std::string where = varid == NC_GLOBAL ? "global attribute " : "variable attribute ";
        nc_type t;
        size_t len;
        if (!src_.att(varid, name, t, len)) {
            if (required) fail(where + name + " is missing");
            return {};
        }
        if (t == NC_CHAR) {
            // A zero-length attribute counts as present and empty, so it satisfies REQUIRED.
            std::string s = len > 0 ? src_.chars(varid, name, len) : std::string();
            size_t nul = s.find('\0');
            if (nul != std::string::npos) s.resize(nul);
            return s;
        }
        // The netCDF-4 string type is accepted as well as characters, but just its first string is
        // used. One holding no strings falls through to the failure below.
        if (t == NC_STRING && len >= 1) return src_.first_string(varid, name, len);
        fail(where + name + " is " + type_name(t) + ", not text");
    }

    // Dimension NAME's id and length; throws when it is missing.
    int dimension(const char* name, size_t& len) const {
        int id;
        if (!src_.dim(name, id, len)) fail(std::string("dimension ") + name + " is missing");
        return id;
    }

   private:
    const HeaderSource& src_;
};

// Copies TEXT into consecutive lines of WIDTH characters, at most MAXLINES.
void store_lines(char* lines, size_t width, size_t maxlines, const std::string& text) {
    // With WIDTH 80, a text of 200 characters fills two lines and puts 40 characters and 40 blanks
    // in the third. Text beyond MAXLINES lines is dropped, and lines after the end of the text are
    // left untouched, so the caller must have blanked them.
    for (size_t i = 0; i < maxlines && i * width < text.size(); ++i)
        store_field(lines + i * width, width, text.substr(i * width, width));
}

// Compares in 64 bits, so a negative attribute value can never match a length. For gridded files
// this is what refuses a negative NROWS or NCOLS.
void expect_length(const char* att, int32_t value, const char* dim, size_t len) {
    if (static_cast<int64_t>(len) != value)
        fail(std::string(att) + " is " + std::to_string(value) + " but dimension " + dim +
             " has length " + std::to_string(len));
}

}  // namespace

// Fills a private description from F's header and hands it to F at the very end. The number of
// records, variable ids and TFLAG id are set in F along the way, so after a failure F must be
// discarded, as OPEN3 does by listing a file only once it has opened.
void read_header(GridFile& f) {
    std::unique_ptr<HeaderSource> source;
    // A parsed layout means a netCDF-3 file; without one the questions go to netCDF through ncid.
    // Everything below is the same for both.
    if (f.layout)
        source = std::make_unique<Nc3Source>(*f.layout);
    else
        source = std::make_unique<NetcdfSource>(f.ncid);
    const HeaderSource& src = *source;
    HeaderReader h(src);
    auto d = std::make_unique<Description>();
    BDESC3_T& b = d->b;
    CDESC3_T& c = d->c;
    // Blanks every character field first, because the code below fills just the lines and variable
    // slots that the file uses.
    std::memset(&c, ' ', sizeof c);

    b.FTYPE3D = h.integer("FTYPE");
    b.CDATE3D = h.integer("CDATE");
    b.CTIME3D = h.integer("CTIME");
    b.WDATE3D = h.integer("WDATE");
    b.WTIME3D = h.integer("WTIME");
    b.SDATE3D = h.integer("SDATE");
    b.STIME3D = h.integer("STIME");
    b.TSTEP3D = h.integer("TSTEP");
    b.NTHIK3D = h.integer("NTHIK");
    b.NCOLS3D = h.integer("NCOLS");
    b.NROWS3D = h.integer("NROWS");
    b.NLAYS3D = h.integer("NLAYS");
    b.NVARS3D = h.integer("NVARS");
    b.GDTYP3D = h.integer("GDTYP");
    b.P_ALP3D = h.real("P_ALP");
    b.P_BET3D = h.real("P_BET");
    b.P_GAM3D = h.real("P_GAM");
    b.XCENT3D = h.real("XCENT");
    b.YCENT3D = h.real("YCENT");
    b.XORIG3D = h.real("XORIG");
    b.YORIG3D = h.real("YORIG");
    b.XCELL3D = h.real("XCELL");
    b.YCELL3D = h.real("YCELL");
    b.VGTYP3D = h.integer("VGTYP");
    b.VGTOP3D = static_cast<float>(h.real("VGTOP"));

    // Must come before NVARS is turned into an unsigned count and used to index the record's
    // per-variable arrays, which hold MXVARS3 entries.
    if (b.NVARS3D < 0 || b.NVARS3D > MXVARS3)
        fail("NVARS is " + std::to_string(b.NVARS3D) + "; a file holds 0 to " +
             std::to_string(MXVARS3) + " variables");
    if (b.NLAYS3D < 0 || b.NLAYS3D > MXLAYS3)
        fail("NLAYS is " + std::to_string(b.NLAYS3D) + "; a file holds 0 to " +
             std::to_string(MXLAYS3) + " layers");
    std::vector<double> levels = h.reals("VGLVLS");
    // Layers are bounded by levels, one more than there are layers: NLAYS 3 needs at least 4
    // values. Extra values are accepted.
    if (levels.size() < static_cast<size_t>(b.NLAYS3D) + 1)
        fail("VGLVLS has " + std::to_string(levels.size()) + " values but NLAYS " +
             std::to_string(b.NLAYS3D) + " needs " + std::to_string(b.NLAYS3D + 1));
    // Copies the extra levels too, but stops after MXLAYS3 + 1 of them, however many the file has.
    for (size_t i = 0; i < levels.size() && i <= static_cast<size_t>(MXLAYS3); ++i)
        b.VGLVS3D[i] = static_cast<float>(levels[i]);

    store_field(c.GDNAM3D, NAMLEN3, h.text("GDNAM", true));
    store_field(c.UPNAM3D, NAMLEN3, h.text("UPNAM", true));
    store_field(c.EXECN3D, MXDLEN3, h.text("EXEC_ID", true));
    store_lines(&c.FDESC3D[0][0], MXDLEN3, MXDESC3, h.text("FILEDESC", false));
    store_lines(&c.UPDSC3D[0][0], MXDLEN3, MXDESC3, h.text("HISTORY", false));

    // VAR-LIST: NVARS names, each in a 16-character slot.
    std::string list = h.text("VAR-LIST", true);
    // The list is cut into slots of NAMLEN3 characters, and the last may be short because writers
    // may drop trailing blanks: 35 characters give slots of 16, 16 and 3.
    const size_t nvars = static_cast<size_t>(b.NVARS3D);
    std::vector<std::string> names;
    for (size_t at = 0; at < list.size(); at += NAMLEN3)
        names.push_back(trimmed(list.data() + at,
                                static_cast<int64_t>(std::min<size_t>(NAMLEN3, list.size() - at))));
    size_t named = 0;
    // Blank slots are not counted, so a list padded with blanks beyond its last name still agrees
    // with NVARS.
    for (const std::string& name : names) named += name.empty() ? 0 : 1;
    if (named != nvars)
        fail("NVARS is " + std::to_string(nvars) + " but VAR-LIST holds " +
             std::to_string(named) + " names");
    // The count alone would let a gap through: with NVARS 2, the slots "A", blank, "B" hold two
    // names, but the second slot is blank. Since at least NVARS slots are known to exist by now,
    // indexing names up to NVARS is in range.
    for (size_t i = 0; i < nvars; ++i)
        if (names[i].empty()) fail("VAR-LIST has a blank name among its first NVARS");

    std::set<std::string> seen;
    f.varids.assign(nvars, -1);
    for (size_t i = 0; i < nvars; ++i) {
        const std::string& name = names[i];
        // A repeated name would give two entries of the record the same variable in the file.
        if (!seen.insert(name).second) fail("VAR-LIST names " + name + " twice");
        int varid;
        if (!src.var(name, varid)) fail("variable " + name + " of VAR-LIST is not in the file");
        nc_type t;
        std::vector<int> dims;
        src.var_shape(varid, t, dims);
        int32_t code = code_of(t);
        if (code == 0)
            fail("variable " + name + " is " + type_name(t) +
                 ", which gridded files do not carry (int, float, double or int64)");
        f.varids[i] = varid;
        store_field(c.VNAME3D[i], NAMLEN3, name);
        // Units and description are optional: a missing one leaves the field blank, and one too
        // long for its field is cut.
        store_field(c.UNITS3D[i], NAMLEN3, h.text("units", false, varid));
        store_field(c.VDESC3D[i], MXDLEN3, h.text("var_desc", false, varid));
        b.VTYPE3D[i] = code;
    }

    int tstep_dim;
    size_t nrecs = 0;
    // A file without TSTEP is taken to hold no records here; a gridded one is still refused below,
    // where the dimension is required.
    if (!src.dim("TSTEP", tstep_dim, nrecs)) nrecs = 0;
    // Checked before the count is narrowed to the record's 32-bit field.
    if (nrecs > static_cast<size_t>(INT32_MAX)) fail("dimension TSTEP is too long");
    b.MXREC3D = static_cast<int32_t>(nrecs);
    f.nrecs = nrecs;

    // Other file types skip the shape checks: they can be opened and described, but read_data and
    // write_data refuse them.
    if (b.FTYPE3D == GRDDED3) {
        size_t len;
        int dt = h.dimension("TSTEP", len);
        int ddate = h.dimension("DATE-TIME", len);
        // Each TFLAG entry is a date and a time, and read_flag reads exactly two ints for it.
        if (len != 2) fail("dimension DATE-TIME has length " + std::to_string(len) + ", not 2");
        int dvar = h.dimension("VAR", len);
        // A file with no variables still has a VAR dimension of length 1, the same rule write_data
        // follows when it adds records.
        expect_length("NVARS", b.NVARS3D > 0 ? b.NVARS3D : 1, "VAR", len);
        int dlay = h.dimension("LAY", len);
        expect_length("NLAYS", b.NLAYS3D, "LAY", len);
        int drow = h.dimension("ROW", len);
        expect_length("NROWS", b.NROWS3D, "ROW", len);
        int dcol = h.dimension("COL", len);
        expect_length("NCOLS", b.NCOLS3D, "COL", len);

        if (!src.var("TFLAG", f.tflag)) fail("variable TFLAG is missing");
        nc_type t;
        std::vector<int> dims;
        src.var_shape(f.tflag, t, dims);
        // Compares dimension ids, so the file may define its dimensions in any order, but TFLAG
        // itself must use them in this one, which read_flag's start and count assume.
        if (t != NC_INT || dims != std::vector<int>{dt, dvar, ddate})
            fail("variable TFLAG is not int (TSTEP, VAR, DATE-TIME)");
        const std::vector<int> grid{dt, dlay, drow, dcol};
        for (size_t i = 0; i < nvars; ++i) {
            src.var_shape(f.varids[i], t, dims);
            // read_data finds a layer by its offset in layers of NROWS times NCOLS values, which
            // holds just for this order of dimensions.
            if (dims != grid) fail("variable " + names[i] + " is not shaped (TSTEP, LAY, ROW, COL)");
        }
    }
    // Last on purpose: F has no description until every check above has passed.
    f.desc = std::move(d);
}

}  // namespace gridlib
