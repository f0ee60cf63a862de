// Data: one variable at one date and time, read into or written from the
// caller's buffer in the variable's own type, in one netCDF call each.  TFLAG
// says which variables a record holds: a read of data never written fails
// rather than returning fill values, and a write sets the entry only after
// the data is stored.
#include "internal.h"

namespace gridlib {
namespace {

// netCDF's int fill value, which marks a TFLAG entry as not written.
constexpr int kNotWritten = NC_FILL_INT;

void require_gridded(const GridFile& f) {
    if (f.desc->b.FTYPE3D != GRDDED3)
        fail("file type " + std::to_string(f.desc->b.FTYPE3D) +
             " holds no gridded data; only gridded files (FTYPE 1) are read and written");
}

std::string var_name(const GridFile& f, int v) {
    return trimmed(f.desc->c.VNAME3D[v], NAMLEN3);
}

}  // namespace

void read_data(GridFile& f, int v, int32_t layer, int32_t jdate, int32_t jtime, void* buffer) {
    require_gridded(f);
    const BDESC3_T& b = f.desc->b;
    const std::string name = var_name(f, v);
    if (layer != -1 && (layer < 1 || layer > b.NLAYS3D))
        fail("layer " + std::to_string(layer) + " of " + name + " is out of range 1 to " +
             std::to_string(b.NLAYS3D));
    size_t k = record_index(b, jdate, jtime, f.nrecs, false);

    int flag[2];
    size_t fstart[3] = {k, static_cast<size_t>(v), 0}, fcount[3] = {1, 1, 2};
    check_nc(nc_get_vara_int(f.ncid, f.tflag, fstart, fcount, flag), "TFLAG of " + name);
    bool written = b.TSTEP3D == 0 ? flag[0] >= 0 : flag[0] == jdate && flag[1] == jtime;
    if (!written)
        fail("variable " + name + " was never written at " + std::to_string(jdate) + ":" +
             std::to_string(jtime) + " (TFLAG holds " + std::to_string(flag[0]) + ":" +
             std::to_string(flag[1]) + ")");

    size_t start[4] = {k, layer == -1 ? 0 : static_cast<size_t>(layer - 1), 0, 0};
    size_t count[4] = {1, layer == -1 ? static_cast<size_t>(b.NLAYS3D) : 1,
                       static_cast<size_t>(b.NROWS3D), static_cast<size_t>(b.NCOLS3D)};
    check_nc(nc_get_vara(f.ncid, f.varids[v], start, count, buffer), "reading " + name);
}

void write_data(GridFile& f, int v, int32_t jdate, int32_t jtime, const void* buffer) {
    require_gridded(f);
    if (!f.writable) fail("file is open for reading only");
    const BDESC3_T& b = f.desc->b;
    const std::string name = var_name(f, v);
    size_t k = record_index(b, jdate, jtime, f.nrecs, true);

    // New records start with every TFLAG entry marked as not written, so a
    // file left incomplete says which variables it holds.
    const size_t nflags = static_cast<size_t>(b.NVARS3D > 0 ? b.NVARS3D : 1) * 2;
    if (k >= f.nrecs) {
        std::vector<int> unset(nflags * (k + 1 - f.nrecs), kNotWritten);
        size_t start[3] = {f.nrecs, 0, 0};
        size_t count[3] = {k + 1 - f.nrecs, nflags / 2, 2};
        check_nc(nc_put_vara_int(f.ncid, f.tflag, start, count, unset.data()),
                 "marking new records in TFLAG");
        f.nrecs = k + 1;
    }

    size_t start[4] = {k, 0, 0, 0};
    size_t count[4] = {1, static_cast<size_t>(b.NLAYS3D), static_cast<size_t>(b.NROWS3D),
                       static_cast<size_t>(b.NCOLS3D)};
    check_nc(nc_put_vara(f.ncid, f.varids[v], start, count, buffer), "writing " + name);
    // Hand the data to the operating system before TFLAG claims it: a full
    // disk then fails this write, and never leaves a flag over missing data.
    check_nc(nc_sync(f.ncid), "writing " + name);

    int flag[2] = {jdate, jtime};
    size_t fstart[3] = {k, static_cast<size_t>(v), 0}, fcount[3] = {1, 1, 2};
    check_nc(nc_put_vara_int(f.ncid, f.tflag, fstart, fcount, flag), "TFLAG of " + name);
}

}  // namespace gridlib
