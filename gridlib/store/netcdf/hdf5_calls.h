// The few HDF5 calls that write a compressed file's chunks, already
// compressed, beneath netCDF (storage_netcdf4_write.cpp), and that say which
// file HDF5 opened for netCDF (storage_netcdf.cpp).  They are not
// linked: they are found in the HDF5 that the loaded netCDF stands on, by
// dlsym on netCDF's handle, which searches its dependencies; so the very
// HDF5 that netCDF made the file with writes into it, and a netCDF without
// HDF5 simply lacks them.  HDF5's headers are not needed either (clusters
// often have netCDF's without HDF5's): the types and constants below are
// those of HDF5 1.10 and later, whose identifiers are 64 bits wide, and the
// calls are used only where the library says it is 1.10.3 or later, the
// first with H5Dwrite_chunk.
#ifndef LUFRAC_GRIDLIB_HDF5_CALLS_H
#define LUFRAC_GRIDLIB_HDF5_CALLS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace gridlib::hdf5 {

using hid_t = int64_t;
using herr_t = int;
using hsize_t = uint64_t;
using ssize_t = long;
using auto_t = herr_t (*)(hid_t, void*);

constexpr hid_t kDefault = 0;          // H5P_DEFAULT, and H5E_DEFAULT
constexpr unsigned kReadWrite = 0x1u;  // H5F_ACC_RDWR
constexpr hid_t kAllFiles = 0x1F;         // H5F_OBJ_ALL, as the file asked about: every open file
constexpr unsigned kFileObjects = 0x1u;  // H5F_OBJ_FILE

// Every HDF5 function called, with its prototype.
#define LUFRAC_HDF5_FUNCTIONS(X)                                                               \
    X(H5get_libversion, herr_t, (unsigned*, unsigned*, unsigned*))                             \
    X(H5Eset_auto2, herr_t, (hid_t, auto_t, void*))                                            \
    X(H5Fopen, hid_t, (const char*, unsigned, hid_t))                                          \
    X(H5Fclose, herr_t, (hid_t))                                                               \
    X(H5Dopen2, hid_t, (hid_t, const char*, hid_t))                                            \
    X(H5Dclose, herr_t, (hid_t))                                                               \
    X(H5Dset_extent, herr_t, (hid_t, const hsize_t*))                                          \
    X(H5Dwrite_chunk, herr_t, (hid_t, hid_t, uint32_t, const hsize_t*, size_t, const void*))                   \
    X(H5Fget_obj_count, ssize_t, (hid_t, unsigned))                                            \
    X(H5Fget_obj_ids, ssize_t, (hid_t, unsigned, size_t, hid_t*))                              \
    X(H5Fget_vfd_handle, herr_t, (hid_t, hid_t, void**))

struct Functions {
#define LUFRAC_HDF5_POINTER(name, result, args) result(*name) args;
    LUFRAC_HDF5_FUNCTIONS(LUFRAC_HDF5_POINTER)
#undef LUFRAC_HDF5_POINTER
};

// HDF5's functions from beneath netCDF (loaded first where it is not yet),
// or null with the reason in WHY: no netCDF to load, no HDF5 beneath it, or
// one older than 1.10.3.
const Functions* functions(std::string& why);

}  // namespace gridlib::hdf5

#endif
