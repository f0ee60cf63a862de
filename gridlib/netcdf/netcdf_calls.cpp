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

template <typename F>
void resolve(void* lib, const char* symbol, F& into) {
    void* p = dlsym(lib, symbol);
    if (p == nullptr)
        fail(std::string("the netCDF library " LUFRAC_NETCDF_SONAME " lacks ") + symbol);
    into = reinterpret_cast<F>(p);
}

NetcdfFunctions load() {
    // Loaded once and kept to the end of the run, as a linked library would be.
    void* lib = dlopen(LUFRAC_NETCDF_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char* why = dlerror();
        fail(std::string("files other than netCDF-3 are read through the netCDF library, which cannot be loaded: ") +
             (why ? why : LUFRAC_NETCDF_SONAME));
    }
    NetcdfFunctions f{};
#define LUFRAC_NETCDF_RESOLVE(name) resolve(lib, #name, f.name);
    LUFRAC_NETCDF_FUNCTIONS(LUFRAC_NETCDF_RESOLVE)
#undef LUFRAC_NETCDF_RESOLVE
    return f;
}

}  // namespace

const NetcdfFunctions& netcdf() {
    static const NetcdfFunctions functions = load();  // a failed load is tried again at the next call
    return functions;
}

}  // namespace gridlib
