// Data: one variable at one date and time, read into or written from the
// caller's buffer in the variable's own type.  TFLAG says which variables a
// record holds: a read of data never written fails rather than returning
// fill values, and a write sets the entry only once the data has been handed
// to the operating system, so a full disk never leaves a flag over missing
// data.
#include "gridfile.h"

#include "ending3.h"

namespace gridlib {
namespace {

// The int fill value of netCDF, which marks a TFLAG entry as not written.
constexpr int kNotWritten = -2147483647;

void require_gridded(const GridFile& f) {
    if (f.desc->b.FTYPE3D != GRDDED3)
        fail("file type " + std::to_string(f.desc->b.FTYPE3D) +
             " holds no gridded data; only gridded files (FTYPE 1) are read and written");
}

std::string var_name(const GridFile& f, int v) { return trimmed(f.desc->c.VNAME3D[v], NAMLEN3); }

// F.what as VERB and the name of variable V: built in place, so that
// thousands of transfers cost no allocation each.
const std::string& what(GridFile& f, const char* verb, int v) {
    f.what.assign(verb).append(trimmed_view(f.desc->c.VNAME3D[v], NAMLEN3));
    return f.what;
}

size_t width_of(int32_t code) { return type_width(static_cast<uint64_t>(nc_type_of(code))); }

// What F is read through: an input's reader, or a new file read back.
Reader& reader(GridFile& f) { return f.in ? *f.in : f.out->read_back(); }

}  // namespace

size_t readable(GridFile& f, int v, int32_t layer, int32_t jdate, int32_t jtime) {
    require_gridded(f);
    const BDESC3_T& b = f.desc->b;
    if (layer != -1 && (layer < 1 || layer > b.NLAYS3D))
        fail("layer " + std::to_string(layer) + " of " + var_name(f, v) + " is out of range 1 to " +
             std::to_string(b.NLAYS3D));
    const size_t k = record_index(b, jdate, jtime, f.nrecs, false);

    int flag[2];
    reader(f).read_flags(f.tflag, k, v, 1, flag);
    // A time-independent file's one record holds whatever date was written
    // with it; netCDF's prefill leaves a negative one where nothing was.
    const bool written = b.TSTEP3D == 0 ? flag[0] >= 0 : flag[0] == jdate && flag[1] == jtime;
    if (!written)
        fail("variable " + var_name(f, v) + " was never written at " + std::to_string(jdate) + ":" +
             std::to_string(jtime) + " (TFLAG holds " + std::to_string(flag[0]) + ":" + std::to_string(flag[1]) +
             ")");
    return k;
}

void read_data(GridFile& f, int v, int32_t layer, int32_t jdate, int32_t jtime, void* buffer) {
    const size_t k = readable(f, v, layer, jdate, jtime);
    const BDESC3_T& b = f.desc->b;
    const size_t layer_values = static_cast<size_t>(b.NROWS3D) * static_cast<size_t>(b.NCOLS3D);
    const size_t first = layer == -1 ? 0 : static_cast<size_t>(layer - 1);
    const size_t nlays = layer == -1 ? static_cast<size_t>(b.NLAYS3D) : 1;
    reader(f).read_layers(f.varids[static_cast<size_t>(v)], k, first, nlays, layer_values, width_of(b.VTYPE3D[v]),
                         buffer, what(f, "reading ", v));
}

void write_data(GridFile& f, int v, int32_t jdate, int32_t jtime, const void* buffer) {
    require_gridded(f);
    if (!f.out) fail("file is open for reading only");
    const BDESC3_T& b = f.desc->b;
    const size_t k = record_index(b, jdate, jtime, f.nrecs, true);
    if (k >= f.nrecs) {
        // Said before the record can be there: "its TFLAG marks which" is
        // then true either way.
        if (f.end >= 0) ENDING3.FILES[f.end].RECORDS = 1;
        f.out->add_records(f.tflag, f.nrecs, k + 1, b.NVARS3D > 0 ? b.NVARS3D : 1, kNotWritten);
        f.nrecs = k + 1;
    }
    const size_t values = static_cast<size_t>(b.NLAYS3D) * static_cast<size_t>(b.NROWS3D) *
                          static_cast<size_t>(b.NCOLS3D);
    f.out->write_values(f.varids[static_cast<size_t>(v)], k, values, width_of(b.VTYPE3D[v]), buffer,
                          what(f, "writing ", v));
    const int flag[2] = {jdate, jtime};
    f.out->write_flag(f.tflag, k, v, flag);
}

size_t unwritten(GridFile& f) {
    const BDESC3_T& b = f.desc->b;
    if (f.nrecs == 0 || b.NVARS3D == 0) return static_cast<size_t>(b.NVARS3D);
    size_t missing = 0;
    // Room of its own: the count is asked for when memory may have run out.
    static int flags[2 * MXVARS3];
    for (size_t k = 0; k < f.nrecs; ++k) {
        f.out->read_flags(f.tflag, k, b.NVARS3D, flags);
        for (int v = 0; v < b.NVARS3D; ++v) missing += flags[2 * static_cast<size_t>(v)] == kNotWritten ? 1 : 0;
    }
    return missing;
}

}  // namespace gridlib
