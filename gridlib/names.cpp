// Names and paths: fixed-width character arguments, logical names, paths as
// diagnostics show them, and the variable type codes.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace gridlib {

std::string_view trimmed_view(const char* field, int64_t len) {
    if (field == nullptr || len <= 0) return {};
    const void* nul = std::memchr(field, '\0', static_cast<size_t>(len));
    size_t n = nul ? static_cast<size_t>(static_cast<const char*>(nul) - field)
                   : static_cast<size_t>(len);
    while (n > 0 && field[n - 1] == ' ') --n;
    return {field, n};
}

std::string trimmed(const char* field, int64_t len) { return std::string(trimmed_view(field, len)); }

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

std::string shown_path(const std::string& path) {
    const auto control = [](unsigned char ch) { return ch < 0x20 || ch == 0x7F; };
    if (std::none_of(path.begin(), path.end(), control)) return path;
    std::string out;
    out.reserve(path.size() + 16);
    for (const unsigned char ch : path) {
        if (ch == '\\') out += "\\\\";
        else if (ch == '\n') out += "\\n";
        else if (ch == '\t') out += "\\t";
        else if (ch == '\r') out += "\\r";
        else if (control(ch)) {
            const char octal[] = {'\\', static_cast<char>('0' + (ch >> 6)), static_cast<char>('0' + ((ch >> 3) & 7)),
                                  static_cast<char>('0' + (ch & 7)), '\0'};
            out += octal;
        } else out += static_cast<char>(ch);
    }
    return out;
}

// The type codes of the record are netCDF's type codes of int (4), float
// (5), double (6) and int64 (10), the types a gridded variable may have.
int nc_type_of(int32_t code) {
    return code == M3INT || code == M3REAL || code == M3DBLE || code == M3INT8 ? code : 0;
}

int32_t code_of(int type) { return nc_type_of(type); }

}  // namespace gridlib
