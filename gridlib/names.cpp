// Names and paths: fixed-width character arguments, logical names, and the
// text of netCDF's failures.
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace gridlib {

void check_nc(int status, const std::string& what) {
    if (status != NC_NOERR) fail(what + ": " + nc_strerror(status));
}

std::string trimmed(const char* field, int64_t len) {
    if (field == nullptr || len <= 0) return {};
    const void* nul = std::memchr(field, '\0', static_cast<size_t>(len));
    size_t n = nul ? static_cast<size_t>(static_cast<const char*>(nul) - field)
                   : static_cast<size_t>(len);
    while (n > 0 && field[n - 1] == ' ') --n;
    return std::string(field, n);
}

void store_field(char* field, size_t width, const std::string& text) {
    size_t n = text.size() < width ? text.size() : width;
    std::memcpy(field, text.data(), n);
    std::memset(field + n, ' ', width - n);
}

std::string logical_path(const std::string& lname) {
    const char* value = lname.empty() ? nullptr : std::getenv(lname.c_str());
    if (value == nullptr || *value == '\0')
        fail("environment variable " + lname + " is not set or empty; set it to the file's path");
    return value;
}

nc_type nc_type_of(int32_t code) {
    switch (code) {
        case M3INT: return NC_INT;
        case M3REAL: return NC_FLOAT;
        case M3DBLE: return NC_DOUBLE;
        case M3INT8: return NC_INT64;
        default: return NC_NAT;
    }
}

int32_t code_of(nc_type type) {
    switch (type) {
        case NC_INT: return M3INT;
        case NC_FLOAT: return M3REAL;
        case NC_DOUBLE: return M3DBLE;
        case NC_INT64: return M3INT8;
        default: return 0;
    }
}

}  // namespace gridlib
