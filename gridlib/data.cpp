// Data: one variable at one date and time, read into or written from the
// caller's buffer in the variable's own type.  TFLAG says which variables a
// record holds: a read of data never written fails rather than returning
// fill values, and a write sets the entry only once the data has been handed
// to the operating system, so a full disk never leaves a flag over missing
// data.  netCDF-3 files (all that we write) are read and written directly
// (nc3data.cpp); netCDF-4 files are read through netCDF.
#include "nc3data.h"

namespace gridlib {
namespace {

// netCDF's int fill value, which marks a TFLAG entry as not written.
constexpr int kNotWritten = NC_FILL_INT;

void require_gridded(const GridFile& f) {
    if (f.desc->b.FTYPE3D != GRDDED3)
        fail("file type " + std::to_string(f.desc->b.FTYPE3D) +
             " holds no gridded data; only gridded files (FTYPE 1) are read and written");
}

std::string var_name(const GridFile& f, int v) { return trimmed(f.desc->c.VNAME3D[v], NAMLEN3); }

size_t width_of(int32_t code) { return code == M3DBLE || code == M3INT8 ? 8 : 4; }

void read_flag(const GridFile& f, size_t k, int v, int flag[2]) {
    if (f.fd >= 0) return nc3_read_flag(f, k, v, flag);
    size_t start[3] = {k, static_cast<size_t>(v), 0}, count[3] = {1, 1, 2};
    check_nc(nc_get_vara_int(f.ncid, f.tflag, start, count, flag), "reading TFLAG");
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
    read_flag(f, k, v, flag);
    bool written = b.TSTEP3D == 0 ? flag[0] >= 0 : flag[0] == jdate && flag[1] == jtime;
    if (!written)
        fail("variable " + name + " was never written at " + std::to_string(jdate) + ":" +
             std::to_string(jtime) + " (TFLAG holds " + std::to_string(flag[0]) + ":" +
             std::to_string(flag[1]) + ")");

    const size_t layer_values = static_cast<size_t>(b.NROWS3D) * static_cast<size_t>(b.NCOLS3D);
    const size_t first = layer == -1 ? 0 : static_cast<size_t>(layer - 1);
    const size_t nlays = layer == -1 ? static_cast<size_t>(b.NLAYS3D) : 1;
    if (f.fd >= 0) {
        const size_t width = width_of(b.VTYPE3D[v]);
        nc3_read(f, v, k, first * layer_values * width, nlays * layer_values, width, buffer, "reading " + name);
        return;
    }
    size_t start[4] = {k, first, 0, 0};
    size_t count[4] = {1, nlays, static_cast<size_t>(b.NROWS3D), static_cast<size_t>(b.NCOLS3D)};
    check_nc(nc_get_vara(f.ncid, f.varids[v], start, count, buffer), "reading " + name);
}

void write_data(GridFile& f, int v, int32_t jdate, int32_t jtime, const void* buffer) {
    require_gridded(f);
    if (!f.writable) fail("file is open for reading only");
    const BDESC3_T& b = f.desc->b;
    const std::string name = var_name(f, v);
    size_t k = record_index(b, jdate, jtime, f.nrecs, true);
    if (k >= f.nrecs) nc3_add_records(f, k + 1, b.NVARS3D > 0 ? b.NVARS3D : 1, kNotWritten);

    const size_t values = static_cast<size_t>(b.NLAYS3D) * static_cast<size_t>(b.NROWS3D) *
                          static_cast<size_t>(b.NCOLS3D);
    nc3_write(f, v, k, values, width_of(b.VTYPE3D[v]), buffer, "writing " + name);
    const int flag[2] = {jdate, jtime};
    nc3_write_flag(f, k, v, flag);
    const size_t nvars = static_cast<size_t>(b.NVARS3D);
    if (f.written.size() < (k + 1) * nvars) f.written.resize((k + 1) * nvars, false);
    f.written[k * nvars + static_cast<size_t>(v)] = true;
}

}  // namespace gridlib
