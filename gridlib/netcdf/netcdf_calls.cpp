// netCDF, loaded at its first use (see netcdf_calls.h).
#include "netcdf_calls.h"

#include <dlfcn.h>

#include <string>

#include "../internal.h"

#ifndef LUFRAC_NETCDF_SONAME
#error "LUFRAC_NETCDF_SONAME names the netCDF shared library the build found"
#endif

namespace gridlib {
namespace {

struct Calls {
    decltype(&::nc_open) open;
    decltype(&::nc_close) close;
    decltype(&::nc_strerror) strerror;
    decltype(&::nc_inq_att) inq_att;
    decltype(&::nc_get_att_int) get_att_int;
    decltype(&::nc_get_att_double) get_att_double;
    decltype(&::nc_get_att_float) get_att_float;
    decltype(&::nc_get_att_text) get_att_text;
    decltype(&::nc_get_att_string) get_att_string;
    decltype(&::nc_free_string) free_string;
    decltype(&::nc_inq_dimid) inq_dimid;
    decltype(&::nc_inq_dimlen) inq_dimlen;
    decltype(&::nc_inq_varid) inq_varid;
    decltype(&::nc_inq_varndims) inq_varndims;
    decltype(&::nc_inq_vardimid) inq_vardimid;
    decltype(&::nc_inq_var) inq_var;
    decltype(&::nc_get_vara_int) get_vara_int;
    decltype(&::nc_get_vara) get_vara;
};

template <typename F>
void resolve(void* lib, const char* symbol, F& into) {
    void* p = dlsym(lib, symbol);
    if (p == nullptr)
        fail(std::string("the netCDF library " LUFRAC_NETCDF_SONAME " lacks ") + symbol);
    into = reinterpret_cast<F>(p);
}

Calls load() {
    // Loaded once and kept to the end of the run, as a linked library would be.
    void* lib = dlopen(LUFRAC_NETCDF_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char* why = dlerror();
        fail(std::string("files other than netCDF-3 are read through the netCDF library, which cannot be loaded: ") +
             (why ? why : LUFRAC_NETCDF_SONAME));
    }
    Calls c{};
    resolve(lib, "nc_open", c.open);
    resolve(lib, "nc_close", c.close);
    resolve(lib, "nc_strerror", c.strerror);
    resolve(lib, "nc_inq_att", c.inq_att);
    resolve(lib, "nc_get_att_int", c.get_att_int);
    resolve(lib, "nc_get_att_double", c.get_att_double);
    resolve(lib, "nc_get_att_float", c.get_att_float);
    resolve(lib, "nc_get_att_text", c.get_att_text);
    resolve(lib, "nc_get_att_string", c.get_att_string);
    resolve(lib, "nc_free_string", c.free_string);
    resolve(lib, "nc_inq_dimid", c.inq_dimid);
    resolve(lib, "nc_inq_dimlen", c.inq_dimlen);
    resolve(lib, "nc_inq_varid", c.inq_varid);
    resolve(lib, "nc_inq_varndims", c.inq_varndims);
    resolve(lib, "nc_inq_vardimid", c.inq_vardimid);
    resolve(lib, "nc_inq_var", c.inq_var);
    resolve(lib, "nc_get_vara_int", c.get_vara_int);
    resolve(lib, "nc_get_vara", c.get_vara);
    return c;
}

const Calls& netcdf() {
    static const Calls calls = load();  // a failed load is tried again at the next call
    return calls;
}

}  // namespace

int nc_open(const char* path, int mode, int* ncidp) { return netcdf().open(path, mode, ncidp); }
int nc_close(int ncid) { return netcdf().close(ncid); }
const char* nc_strerror(int status) { return netcdf().strerror(status); }
int nc_inq_att(int ncid, int varid, const char* name, nc_type* typep, size_t* lenp) {
    return netcdf().inq_att(ncid, varid, name, typep, lenp);
}
int nc_get_att_int(int ncid, int varid, const char* name, int* ip) {
    return netcdf().get_att_int(ncid, varid, name, ip);
}
int nc_get_att_double(int ncid, int varid, const char* name, double* ip) {
    return netcdf().get_att_double(ncid, varid, name, ip);
}
int nc_get_att_float(int ncid, int varid, const char* name, float* ip) {
    return netcdf().get_att_float(ncid, varid, name, ip);
}
int nc_get_att_text(int ncid, int varid, const char* name, char* ip) {
    return netcdf().get_att_text(ncid, varid, name, ip);
}
int nc_get_att_string(int ncid, int varid, const char* name, char** ip) {
    return netcdf().get_att_string(ncid, varid, name, ip);
}
int nc_free_string(size_t len, char** data) { return netcdf().free_string(len, data); }
int nc_inq_dimid(int ncid, const char* name, int* idp) { return netcdf().inq_dimid(ncid, name, idp); }
int nc_inq_dimlen(int ncid, int dimid, size_t* lenp) { return netcdf().inq_dimlen(ncid, dimid, lenp); }
int nc_inq_varid(int ncid, const char* name, int* varidp) { return netcdf().inq_varid(ncid, name, varidp); }
int nc_inq_varndims(int ncid, int varid, int* ndimsp) { return netcdf().inq_varndims(ncid, varid, ndimsp); }
int nc_inq_vardimid(int ncid, int varid, int* dimidsp) { return netcdf().inq_vardimid(ncid, varid, dimidsp); }
int nc_inq_var(int ncid, int varid, char* name, nc_type* xtypep, int* ndimsp, int* dimidsp, int* nattsp) {
    return netcdf().inq_var(ncid, varid, name, xtypep, ndimsp, dimidsp, nattsp);
}
int nc_get_vara_int(int ncid, int varid, const size_t* startp, const size_t* countp, int* ip) {
    return netcdf().get_vara_int(ncid, varid, startp, countp, ip);
}
int nc_get_vara(int ncid, int varid, const size_t* startp, const size_t* countp, void* ip) {
    return netcdf().get_vara(ncid, varid, startp, countp, ip);
}

}  // namespace gridlib
