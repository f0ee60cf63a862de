// Names: fixed-width character arguments, logical names and the variable
// type codes.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "gridfile.h"

namespace gridlib {

std::string_view trimmed_view(const char* field, int64_t len) {
    if (field == nullptr || len <= 0) return {};
    const void* nul = std::memchr(field, '\0', static_cast<size_t>(len));
    size_t n = nul ? static_cast<size_t>(static_cast<const char*>(nul) - field)
                   : static_cast<size_t>(len);
    while (n > 0 && field[n - 1] == ' ') --n;
    return {field, n};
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

// The types a gridded variable may have.  The record's type codes are
// netCDF's own codes of them: int (4), float (5), double (6) and int64 (10).
constexpr int32_t kVariableTypes[] = {M3INT, M3REAL, M3DBLE, M3INT8};

int nc_type_of(int32_t code) {
    return std::find(std::begin(kVariableTypes), std::end(kVariableTypes), code) != std::end(kVariableTypes) ? code
                                                                                                             : 0;
}

bool offset64_type(int32_t code) {
    return nc_type_of(code) != 0 && !type_info(static_cast<uint64_t>(code))->data64_only;
}

std::string variable_types(bool in_64bit_offset) {
    std::string out;
    for (const int32_t code : kVariableTypes) {
        if (in_64bit_offset && !offset64_type(code)) continue;
        out += (out.empty() ? "" : ", ") + (in_64bit_offset ? std::to_string(code) : type_name(code));
    }
    // The last of them after "or".
    const size_t last = out.rfind(", ");
    return last == std::string::npos ? out : out.replace(last, 2, " or ");
}

}  // namespace gridlib
