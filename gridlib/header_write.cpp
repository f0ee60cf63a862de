// Writing a header: a new file made from a description, in the layout that
// the convention's readers expect: dimensions TSTEP (unlimited), DATE-TIME,
// LAY, VAR, ROW, COL; the global attributes in the convention's order; TFLAG,
// then one variable per entry of the variable list.  64-bit offset format and
// no prefill, so that every data byte is written once.  The description is
// checked before the file is created, and a file that cannot be finished is
// removed again: a failed open leaves nothing behind, and an existing file of
// that name is never touched.
#include <unistd.h>

#include <cstring>
#include <set>

#include "internal.h"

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
    std::set<std::string> seen;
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

void put_int(int ncid, const char* name, int32_t value) {
    check_nc(nc_put_att_int(ncid, NC_GLOBAL, name, NC_INT, 1, &value), std::string("attribute ") + name);
}

void put_double(int ncid, const char* name, double value) {
    check_nc(nc_put_att_double(ncid, NC_GLOBAL, name, NC_DOUBLE, 1, &value),
             std::string("attribute ") + name);
}

void put_text(int ncid, int varid, const char* name, const std::string& text) {
    check_nc(nc_put_att_text(ncid, varid, name, text.size(), text.data()),
             std::string("attribute ") + name);
}

std::string padded(const std::string& s, size_t width) {
    std::string out = s.substr(0, width);
    out.resize(width, ' ');
    return out;
}

void define(int ncid, GridFile& f, const Description& d, const std::string& pgname,
            int32_t now_date, int32_t now_time) {
    const BDESC3_T& b = d.b;
    const CDESC3_T& c = d.c;
    check_nc(nc_set_fill(ncid, NC_NOFILL, nullptr), "setting no prefill");

    int dt, ddate, dlay, dvar, drow, dcol;
    check_nc(nc_def_dim(ncid, "TSTEP", NC_UNLIMITED, &dt), "dimension TSTEP");
    check_nc(nc_def_dim(ncid, "DATE-TIME", 2, &ddate), "dimension DATE-TIME");
    check_nc(nc_def_dim(ncid, "LAY", static_cast<size_t>(b.NLAYS3D), &dlay), "dimension LAY");
    check_nc(nc_def_dim(ncid, "VAR", static_cast<size_t>(b.NVARS3D > 0 ? b.NVARS3D : 1), &dvar),
             "dimension VAR");
    check_nc(nc_def_dim(ncid, "ROW", static_cast<size_t>(b.NROWS3D), &drow), "dimension ROW");
    check_nc(nc_def_dim(ncid, "COL", static_cast<size_t>(b.NCOLS3D), &dcol), "dimension COL");

    put_text(ncid, NC_GLOBAL, "EXEC_ID", std::string(c.EXECN3D, MXDLEN3));
    put_int(ncid, "FTYPE", b.FTYPE3D);
    put_int(ncid, "CDATE", now_date);
    put_int(ncid, "CTIME", now_time);
    put_int(ncid, "WDATE", now_date);
    put_int(ncid, "WTIME", now_time);
    put_int(ncid, "SDATE", b.SDATE3D);
    put_int(ncid, "STIME", b.STIME3D);
    put_int(ncid, "TSTEP", b.TSTEP3D);
    put_int(ncid, "NTHIK", b.NTHIK3D);
    put_int(ncid, "NCOLS", b.NCOLS3D);
    put_int(ncid, "NROWS", b.NROWS3D);
    put_int(ncid, "NLAYS", b.NLAYS3D);
    put_int(ncid, "NVARS", b.NVARS3D);
    put_int(ncid, "GDTYP", b.GDTYP3D);
    put_double(ncid, "P_ALP", b.P_ALP3D);
    put_double(ncid, "P_BET", b.P_BET3D);
    put_double(ncid, "P_GAM", b.P_GAM3D);
    put_double(ncid, "XCENT", b.XCENT3D);
    put_double(ncid, "YCENT", b.YCENT3D);
    put_double(ncid, "XORIG", b.XORIG3D);
    put_double(ncid, "YORIG", b.YORIG3D);
    put_double(ncid, "XCELL", b.XCELL3D);
    put_double(ncid, "YCELL", b.YCELL3D);
    put_int(ncid, "VGTYP", b.VGTYP3D);
    check_nc(nc_put_att_float(ncid, NC_GLOBAL, "VGTOP", NC_FLOAT, 1, &b.VGTOP3D), "attribute VGTOP");
    check_nc(nc_put_att_float(ncid, NC_GLOBAL, "VGLVLS", NC_FLOAT,
                              static_cast<size_t>(b.NLAYS3D) + 1, b.VGLVS3D),
             "attribute VGLVLS");
    put_text(ncid, NC_GLOBAL, "GDNAM", std::string(c.GDNAM3D, NAMLEN3));
    put_text(ncid, NC_GLOBAL, "UPNAM", padded(pgname, NAMLEN3));
    std::string list(&c.VNAME3D[0][0], static_cast<size_t>(b.NVARS3D) * NAMLEN3);
    put_text(ncid, NC_GLOBAL, "VAR-LIST", list.empty() ? std::string(NAMLEN3, ' ') : list);
    put_text(ncid, NC_GLOBAL, "FILEDESC", joined_lines(&c.FDESC3D[0][0], MXDLEN3, MXDESC3));
    put_text(ncid, NC_GLOBAL, "HISTORY", joined_lines(&c.UPDSC3D[0][0], MXDLEN3, MXDESC3));

    int tdims[3] = {dt, dvar, ddate};
    check_nc(nc_def_var(ncid, "TFLAG", NC_INT, 3, tdims, &f.tflag), "variable TFLAG");
    put_text(ncid, f.tflag, "units", "<YYYYDDD,HHMMSS>");
    put_text(ncid, f.tflag, "long_name", padded("TFLAG", NAMLEN3));
    put_text(ncid, f.tflag, "var_desc",
             padded("Timestep-valid flags:  (1) YYYYDDD or (2) HHMMSS", MXDLEN3));

    int vdims[4] = {dt, dlay, drow, dcol};
    for (int i = 0; i < b.NVARS3D; ++i) {
        std::string name = trimmed(c.VNAME3D[i], NAMLEN3);
        int varid;
        check_nc(nc_def_var(ncid, name.c_str(), nc_type_of(b.VTYPE3D[i]), 4, vdims, &varid),
                 "variable " + name);
        put_text(ncid, varid, "long_name", std::string(c.VNAME3D[i], NAMLEN3));
        put_text(ncid, varid, "units", std::string(c.UNITS3D[i], NAMLEN3));
        put_text(ncid, varid, "var_desc", std::string(c.VDESC3D[i], MXDLEN3));
    }
    check_nc(nc_enddef(ncid), "ending definitions");
}

}  // namespace

void create_file(GridFile& f, const Description& desc, const std::string& pgname) {
    check_description(desc);

    int32_t now_date, now_time;
    utc_now(now_date, now_time);

    // NC_NOCLOBBER creates with O_EXCL: an existing file, or a symbolic link
    // even when dangling, is refused without being opened or followed.
    int ncid;
    check_nc(nc_create(f.path.c_str(), NC_64BIT_OFFSET | NC_NOCLOBBER, &ncid), "creating the file");
    try {
        define(ncid, f, desc, pgname, now_date, now_time);
    } catch (...) {
        // Still in define mode, so nc_abort removes the new file.
        nc_abort(ncid);
        throw;
    }
    auto d = std::make_unique<Description>(desc);
    store_field(d->c.UPNAM3D, NAMLEN3, pgname);
    d->b.CDATE3D = d->b.WDATE3D = now_date;
    d->b.CTIME3D = d->b.WTIME3D = now_time;
    d->b.MXREC3D = 0;
    f.desc = std::move(d);
    f.writable = true;
    f.nrecs = 0;

    // netCDF has written the header; the data is ours (nc3data.cpp).
    f.ncid = ncid;
    try {
        take_over_data(f, read_nc3_layout(f.path), true);
    } catch (...) {
        if (f.ncid >= 0) nc_close(f.ncid);
        f.ncid = -1;
        unlink(f.path.c_str());
        throw;
    }
}

}  // namespace gridlib
