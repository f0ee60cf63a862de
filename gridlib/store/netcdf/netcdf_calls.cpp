// netCDF, loaded at its first use (see netcdf_calls.h).
#include "netcdf_calls.h"
#include "hdf5_calls.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "ending3.h"
#include "iodecl3.h"
#include "sys/failure.h"

#if !defined(LUFRAC_NETCDF_PATH) || !defined(LUFRAC_NETCDF_SONAME)
#error "LUFRAC_NETCDF_PATH and LUFRAC_NETCDF_SONAME name the netCDF shared library the build found: its full path and its name"
#endif

namespace gridlib {
namespace {

// The netCDF library loaded, by the name it was loaded by; its handle, null
// until all of netCDF's functions are found in it.
const char* loaded_name = LUFRAC_NETCDF_SONAME;
void* library = nullptr;
// HDF5's pause of its error stack and its end, beneath the loaded netCDF
// (HDF5 1.14.5 and later), or null.
hdf5::herr_t (*pause_errors)(hdf5::hid_t) = nullptr;
hdf5::herr_t (*resume_errors)(hdf5::hid_t) = nullptr;
// The loader's reason when the last load failed, else "".
std::string load_failure;

// Symbol NAME of LIB, as F; false where LIB (or any library it stands on,
// which dlsym searches too) lacks it.
template <typename F>
bool find(void* lib, const char* name, F& into) {
    void* p = lib != nullptr ? dlsym(lib, name) : nullptr;
    into = reinterpret_cast<F>(p);
    return p != nullptr;
}

// Whether the loader's reason WHY is a want of memory: a segment that cannot
// be mapped (an address-space limit, as ulimit -v sets) or ENOMEM's text.
bool for_want_of_memory(const char* why) {
    if (why == nullptr) return false;
    for (const char* sign : {"failed to map segment", "Cannot allocate memory", "cannot allocate memory"})
        if (std::strstr(why, sign) != nullptr) return true;
    return false;
}

// errno, noted in the ending record if memory ran out, then cleared.
int noted_errno() {
    const int err = errno;
    if (err == ENOMEM) ENDING3.NETCDF_NOMEM = 1;
    errno = 0;
    return err;
}

NetcdfFunctions load() {
    // Loaded once and kept to the end of the run, as a linked library would
    // be: the one the build found, by its full path, then by its name.
    std::string reason;
    bool for_memory = false;
    void* lib = nullptr;
    for (const char* name : {LUFRAC_NETCDF_PATH, LUFRAC_NETCDF_SONAME}) {
        loaded_name = name;
        lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (lib != nullptr) break;
        const char* why = dlerror();
        if (!reason.empty()) reason += "; ";
        reason += why ? why : name;
        for_memory = for_memory || for_want_of_memory(why);
    }
    if (lib == nullptr) {
        load_failure = reason;
        if (for_memory) throw NoMemory{"the netCDF library cannot be loaded: " + reason};
        fail("files other than netCDF-3 are read through the netCDF library, which cannot be loaded: " + reason);
    }
    NetcdfFunctions f{};
#define LUFRAC_NETCDF_RESOLVE(name) \
    if (!find(lib, #name, f.name)) fail(std::string("the netCDF library ") + loaded_name + " lacks " #name);
    LUFRAC_NETCDF_FUNCTIONS(LUFRAC_NETCDF_RESOLVE)
#undef LUFRAC_NETCDF_RESOLVE
    if (!find(lib, "H5Epause_stack", pause_errors) || !find(lib, "H5Eresume_stack", resume_errors)) pause_errors = nullptr;
    library = lib;
    return f;
}

}  // namespace

const NetcdfFunctions& netcdf() {
    static const NetcdfFunctions functions = load();  // a failed load is tried again at the next call
    return functions;
}

InNetcdf::InNetcdf() {
    ENDING3.IN_NETCDF = ENDING3.IN_NETCDF + 1;
    errno = 0;
    held = pause_errors != nullptr && pause_errors(hdf5::kDefault) >= 0;
    noted_errno();
}

InNetcdf::~InNetcdf() {
    const int err = noted_errno();
    if (held) (void)resume_errors(hdf5::kDefault);
    errno = err;
    ENDING3.IN_NETCDF = ENDING3.IN_NETCDF - 1;
}

namespace hdf5 {

const Functions* functions(std::string& why) {
    static Functions f{};
    static bool resolved = false;
    if (resolved) return &f;
    const auto none = [&why](std::string cause) -> const Functions* {
        why = std::move(cause);
        return nullptr;
    };
    try {
        (void)netcdf();
    } catch (const Failure& e) {
        why = load_failure.empty() ? e.cause : "the netCDF library cannot be loaded: " + load_failure;
        load_failure.clear();
        return nullptr;
    }
    if (!find(library, "H5get_libversion", f.H5get_libversion))
        return none(std::string("the netCDF library ") + loaded_name +
                    " stands on no HDF5, so it writes no netCDF-4");
    unsigned major = 0, minor = 0, release = 0;
    {
        const InNetcdf running;
        f.H5get_libversion(&major, &minor, &release);
    }
    if (major < 1 || (major == 1 && (minor < 10 || (minor == 10 && release < 3))))
        return none("the HDF5 library beneath netCDF is " + std::to_string(major) + "." +
                    std::to_string(minor) + "." + std::to_string(release) +
                    ", and writing chunks compressed needs 1.10.3 or later");
#define LUFRAC_HDF5_RESOLVE(name, result, args) \
    if (!find(library, #name, f.name)) return none("the HDF5 library beneath netCDF lacks " #name);
    LUFRAC_HDF5_FUNCTIONS(LUFRAC_HDF5_RESOLVE)
#undef LUFRAC_HDF5_RESOLVE
    resolved = true;
    return &f;
}

}  // namespace hdf5

}  // namespace gridlib

extern "C" LOGICAL3 NCLIB3(const char** NAME, int64_t* LEN) {
    using namespace gridlib;
    const char* name = loaded_name;
    struct stat st;
    if (library == nullptr)
        name = stat(LUFRAC_NETCDF_PATH, &st) == 0 ? LUFRAC_NETCDF_PATH : LUFRAC_NETCDF_SONAME;
    *NAME = name;
    *LEN = static_cast<int64_t>(std::strlen(name));
    return 1;
}
