// Writing a header: a new file made from a description, in the layout that
// the convention's readers expect: dimensions TSTEP (unlimited), DATE-TIME,
// LAY, VAR, ROW, COL; the global attributes in the convention's order; TFLAG,
// then one variable per entry of the variable list.  No prefill, so that
// every data byte is written once.  The description is checked, and turned
// into the schema the storage writes, before the file is created: a failed
// open leaves nothing behind, and an existing file of that name is never
// touched.
#include <deque>

#include "convention.h"
#include "gridfile.h"

namespace gridlib {
namespace {

// Text of consecutive WIDTH-character lines up to the last non-blank one
// (at least one line).
std::string_view joined_lines(const char* lines, size_t width, size_t count) {
    size_t used = 1;
    for (size_t i = 0; i < count; ++i)
        if (!trimmed_view(lines + i * width, static_cast<int64_t>(width)).empty()) used = i + 1;
    return {lines, used * width};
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
    for (int i = 0; i < b.NVARS3D; ++i) {
        const std::string_view name = trimmed_view(d.c.VNAME3D[i], NAMLEN3);
        if (name.empty()) fail("variable " + std::to_string(i + 1) + " has a blank name");
        if (seen.add(name, i) >= 0) fail("variable list names " + std::string(name) + " twice");
        int32_t code = b.VTYPE3D[i];
        if (!offset64_type(code))
            fail("variable " + std::string(name) + " has type code " + std::to_string(code) +
                 ", which a 64-bit offset file cannot hold (" + variable_types(true) + ")");
    }
}

// The schema of a new file described by D, once D is checked.  Its
// attributes point into D (the stamps, set later, are read when written),
// or into KEPT: texts blank-padded to a width.
Schema schema_of(const Description& d, std::deque<std::string>& kept) {
    check_description(d);
    const BDESC3_T& b = d.b;
    const CDESC3_T& c = d.c;
    const auto keep = [&](std::string text, size_t width) -> const std::string& {
        text.resize(width, ' ');
        return kept.emplace_back(std::move(text));
    };
    Schema s;
    s.atts.reserve(std::size(kConventionAtts) + 3 * (static_cast<size_t>(b.NVARS3D) + 1));
    s.vars.reserve(static_cast<size_t>(b.NVARS3D) + 1);
    s.dim_ids.reserve(4 * (static_cast<size_t>(b.NVARS3D) + 1));
    int dt = s.dim("TSTEP", 0);
    int ddate = s.dim("DATE-TIME", 2);
    int dlay = s.dim("LAY", static_cast<uint64_t>(b.NLAYS3D));
    int dvar = s.dim("VAR", static_cast<uint64_t>(b.NVARS3D > 0 ? b.NVARS3D : 1));
    int drow = s.dim("ROW", static_cast<uint64_t>(b.NROWS3D));
    int dcol = s.dim("COL", static_cast<uint64_t>(b.NCOLS3D));

    for (const ConventionAtt& a : kConventionAtts) {
        switch (a.kind) {
            case AttKind::Int: s.att(a.name, kInt, &number_field<int32_t>(b, a), 1); break;
            case AttKind::Double: s.att(a.name, kDouble, &number_field<double>(b, a), 1); break;
            case AttKind::Float: s.att(a.name, kFloat, &number_field<float>(b, a), 1); break;
            case AttKind::Levels:
                s.att(a.name, kFloat, &number_field<float>(b, a), static_cast<size_t>(b.NLAYS3D) + 1);
                break;
            case AttKind::Text: s.text(a.name, {text_field(c, a), a.width}); break;
            case AttKind::NameList:
                if (b.NVARS3D > 0) s.text(a.name, {text_field(c, a), static_cast<size_t>(b.NVARS3D) * a.width});
                else s.text(a.name, keep("", a.width));
                break;
            case AttKind::Lines: s.text(a.name, joined_lines(text_field(c, a), a.width, MXDESC3)); break;
        }
    }

    s.var("TFLAG", kInt, {dt, dvar, ddate});
    s.text("units", "<YYYYDDD,HHMMSS>");
    s.text("long_name", keep("TFLAG", NAMLEN3));
    s.text("var_desc", keep("Timestep-valid flags:  (1) YYYYDDD or (2) HHMMSS", MXDLEN3));

    for (int i = 0; i < b.NVARS3D; ++i) {
        s.var(trimmed(c.VNAME3D[i], NAMLEN3), nc_type_of(b.VTYPE3D[i]), {dt, dlay, drow, dcol});
        s.text("long_name", {c.VNAME3D[i], NAMLEN3});
        s.text("units", {c.UNITS3D[i], kUnitsWidth});
        s.text("var_desc", {c.VDESC3D[i], kDescWidth});
    }
    return s;
}

}  // namespace

uint64_t new_file_size(const Description& d, int level, const std::string& lname) {
    // The header's length depends on neither the stamps nor the program's
    // name, which are fields of fixed width.
    std::deque<std::string> kept;
    const uint64_t bytes = created_size(schema_of(d, kept), level, lname);
    (void)record_index(d.b, d.b.SDATE3D, d.b.STIME3D, 0, true);
    return bytes;
}

void new_file_load(const Description& d, int level, unsigned& threads, uint64_t& bytes) {
    std::deque<std::string> kept;
    bytes = created_memory(schema_of(d, kept), level, threads);
}

void create_file(GridFile& f, std::unique_ptr<Description> d, const std::string& pgname, int level) {
    std::deque<std::string> kept;
    const Schema schema = schema_of(*d, kept);

    // The new file's description: the one given, stamped with the creation
    // time and the program's name (fields the schema points at), without
    // records yet.
    int32_t now_date, now_time;
    utc_now(now_date, now_time);
    store_field(d->c.UPNAM3D, NAMLEN3, pgname);
    d->b.CDATE3D = d->b.WDATE3D = now_date;
    d->b.CTIME3D = d->b.WTIME3D = now_time;
    d->b.MXREC3D = 0;

    // Everything that can fail is done before the file exists.  Variable I
    // of the list is netCDF variable I + 1, after TFLAG.
    f.tflag = 0;
    f.varids.clear();
    f.index.reset(static_cast<size_t>(d->b.NVARS3D));
    for (int i = 0; i < d->b.NVARS3D; ++i) {
        f.varids.push_back(i + 1);
        f.index.add(trimmed_view(d->c.VNAME3D[i], NAMLEN3), i);
    }

    f.out = create_storage(f.path, f.lname, schema, level);
    // Where the file's identity cannot be had, FILEID3 says so.
    if (!f.out->identify(f.dev, f.ino)) f.dev = f.ino = 0;
    f.desc = std::move(d);
    f.nrecs = 0;
}

}  // namespace gridlib
