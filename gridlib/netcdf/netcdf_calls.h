// The netCDF calls that the library makes, for the files it does not read
// itself (netCDF-4, stored through HDF5).  netCDF is loaded when the first of
// them is made, not when the program starts: with HDF5, curl and their TLS
// and Kerberos stacks it is some forty shared libraries, whose loading took
// longer than the whole merge of a small grid and held more memory than the
// program's own buffers.  Runs on netCDF-3 files never load it.
//
// Each is declared here in namespace gridlib with netCDF's own name and
// signature, so that code inside the namespace calls it as it would call
// netCDF.  The first call that needs netCDF and cannot load it throws a
// Failure naming the library and the loader's reason.
#ifndef LUFRAC_GRIDLIB_NETCDF_CALLS_H
#define LUFRAC_GRIDLIB_NETCDF_CALLS_H

#include <netcdf.h>

#include <cstddef>

namespace gridlib {

int nc_open(const char* path, int mode, int* ncidp);
int nc_close(int ncid);
const char* nc_strerror(int status);
int nc_inq_att(int ncid, int varid, const char* name, nc_type* typep, size_t* lenp);
int nc_get_att_int(int ncid, int varid, const char* name, int* ip);
int nc_get_att_double(int ncid, int varid, const char* name, double* ip);
int nc_get_att_float(int ncid, int varid, const char* name, float* ip);
int nc_get_att_text(int ncid, int varid, const char* name, char* ip);
int nc_get_att_string(int ncid, int varid, const char* name, char** ip);
int nc_free_string(size_t len, char** data);
int nc_inq_dimid(int ncid, const char* name, int* idp);
int nc_inq_dimlen(int ncid, int dimid, size_t* lenp);
int nc_inq_varid(int ncid, const char* name, int* varidp);
int nc_inq_varndims(int ncid, int varid, int* ndimsp);
int nc_inq_vardimid(int ncid, int varid, int* dimidsp);
int nc_inq_var(int ncid, int varid, char* name, nc_type* xtypep, int* ndimsp, int* dimidsp, int* nattsp);
int nc_get_vara_int(int ncid, int varid, const size_t* startp, const size_t* countp, int* ip);
int nc_get_vara(int ncid, int varid, const size_t* startp, const size_t* countp, void* ip);

}  // namespace gridlib

#endif
