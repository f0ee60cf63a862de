// The netCDF calls that the library makes, for the files it does not read
// itself (netCDF-4, stored through HDF5).  netCDF is loaded when the first of
// them is made, not when the program starts: it brings HDF5, curl and their
// TLS and Kerberos stacks with it, whose loading a run on netCDF-3 files
// never pays.
//
// Each is callable here in namespace gridlib by netCDF's own name and
// signature, as code inside the namespace would call netCDF; the first call
// that cannot load netCDF throws a Failure naming it and the loader's reason.
#ifndef LUFRAC_GRIDLIB_NETCDF_CALLS_H
#define LUFRAC_GRIDLIB_NETCDF_CALLS_H

#include <netcdf.h>

// Every netCDF function the library calls, once: the table of pointers, the
// loader and the calls below are all made from this list.
#define LUFRAC_NETCDF_FUNCTIONS(X) \
    X(nc_open)                     \
    X(nc_close)                    \
    X(nc_strerror)                 \
    X(nc_inq_att)                  \
    X(nc_get_att_double)           \
    X(nc_get_att_float)            \
    X(nc_get_att_text)             \
    X(nc_get_att_string)           \
    X(nc_free_string)              \
    X(nc_inq_dimid)                \
    X(nc_inq_dimlen)               \
    X(nc_inq_varid)                \
    X(nc_inq_var)                  \
    X(nc_get_vara)                 \
    X(nc_inq_libvers)              \
    X(nc_create)                   \
    X(nc_set_fill)                 \
    X(nc_def_dim)                  \
    X(nc_def_var)                  \
    X(nc_def_var_chunking)         \
    X(nc_def_var_deflate)          \
    X(nc_put_att)                  \
    X(nc_enddef)

namespace gridlib {

// Pointers to netCDF's functions, loaded on first use.
struct NetcdfFunctions {
#define LUFRAC_NETCDF_POINTER(name) decltype(&::name) name;
    LUFRAC_NETCDF_FUNCTIONS(LUFRAC_NETCDF_POINTER)
#undef LUFRAC_NETCDF_POINTER
};

// The loaded table; throws when netCDF cannot be loaded (and tries again at
// the next call).
const NetcdfFunctions& netcdf();

// A fatal signal raised inside a netCDF call is netCDF (or HDF5 beneath it)
// failing on a damaged file: one changed byte of a netCDF-4 header is
// enough.  The program, which owns the signals, then writes the lines that
// account for the run, made when each file was opened (ending3.h): a call
// only counts itself as running, which allocates nothing.  Memory that ran
// out during the call (errno is cleared before it) is noted in the record
// too.  HDF5 is asked to record no errors on this thread's error stack
// while the call runs: netCDF built with its logging prints HDF5's error
// stack itself (H5Eprint1) as it cleans up after a failure, whatever HDF5's
// automatic printing is set to; a stack that holds nothing prints nothing,
// and our own line says what failed.  HDF5 before 1.14.5 cannot be asked,
// and such a netCDF on it still prints.
struct InNetcdf {
    InNetcdf();
    ~InNetcdf();
    InNetcdf(const InNetcdf&) = delete;
    InNetcdf& operator=(const InNetcdf&) = delete;

   private:
    bool held;  // HDF5 records no errors until the call ends
};

#define LUFRAC_NETCDF_CALL(name)                       \
    template <typename... Args>                        \
    inline auto name(Args... args) {                   \
        const NetcdfFunctions& f = netcdf();           \
        const InNetcdf running;                        \
        return f.name(args...);                        \
    }
LUFRAC_NETCDF_FUNCTIONS(LUFRAC_NETCDF_CALL)
#undef LUFRAC_NETCDF_CALL

}  // namespace gridlib

#endif
