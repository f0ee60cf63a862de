// Names and paths: fixed-width character arguments, logical names, paths as
// diagnostics show them, and the variable type codes.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "internal.h"
#include "types.h"

namespace gridlib {

// The view points into FIELD itself, so it is good only while those bytes live. A null FIELD or a
// LEN of zero or less gives an empty view. The first NUL ends the text before blanks are stripped,
// so "O3  " followed by a NUL and anything else gives "O3".
std::string_view trimmed_view(const char* field, int64_t len) {
    if (field == nullptr || len <= 0) return {};
    const void* nul = std::memchr(field, '\0', static_cast<size_t>(len));
    size_t n = nul ? static_cast<size_t>(static_cast<const char*>(nul) - field)
                   : static_cast<size_t>(len);
    while (n > 0 && field[n - 1] == ' ') --n;
    return {field, n};
}

std::string trimmed(const char* field, int64_t len) { return std::string(trimmed_view(field, len)); }

// Writes exactly WIDTH bytes and no terminator: "O3" in a field of 16 is followed by 14 blanks,
// and a text of 16 or more leaves none.
void store_field(char* field, size_t width, const std::string& text) {
    size_t n = text.size() < width ? text.size() : width;
    std::memcpy(field, text.data(), n);
    std::memset(field + n, ' ', width - n);
}

std::string logical_path(const std::string& lname) {
    // An empty name is never looked up; it fails below just as an unset variable does.
    const char* value = lname.empty() ? nullptr : std::getenv(lname.c_str());
    if (value == nullptr || *value == '\0')
        fail("environment variable " + lname + " is not set or empty; set it to the file's path");
    return value;
}

namespace {

bool control(unsigned char ch) { return ch < 0x20 || ch == 0x7F; }

// Hands PUT the pieces of PATH shown escaped, one character's at a time.
template <typename Put>
void escape(const std::string& path, Put put) {
    for (const unsigned char ch : path) {
        const char* named = ch == '\\' ? "\\\\" : ch == '\n' ? "\\n" : ch == '\t' ? "\\t" : ch == '\r' ? "\\r" : nullptr;
        if (named != nullptr) {
            put(named, 2);
        } else if (control(ch)) {
            // The top two bits, then three and three, make the octal digits: 0x1B gives \033 and
            // 0x7F gives \177.
            const char octal[4] = {'\\', static_cast<char>('0' + (ch >> 6)), static_cast<char>('0' + ((ch >> 3) & 7)),
                                   static_cast<char>('0' + (ch & 7))};
            put(octal, 4);
        } else {
            const char plain = static_cast<char>(ch);
            put(&plain, 1);
        }
    }
}

bool plain(const std::string& path) {
    return std::none_of(path.begin(), path.end(), [](char ch) { return control(static_cast<unsigned char>(ch)); });
}

}  // namespace

std::string shown_path(const std::string& path) {
    // A path without control characters keeps its single backslashes; they are doubled only once
    // something else needs escaping.
    if (plain(path)) return path;
    std::string out;
    out.reserve(path.size() + 16);
    escape(path, [&](const char* piece, size_t n) { out.append(piece, n); });
    return out;
}

size_t shown_path(const std::string& path, char* out, size_t room) {
    size_t used = 0;
    const auto put = [&](const char* piece, size_t n) {
        // USED never passes ROOM, so the subtraction cannot wrap; once OUT is full, later pieces
        // copy nothing.
        if (n > room - used) n = room - used;
        std::memcpy(out + used, piece, n);
        used += n;
    };
    if (plain(path)) put(path.data(), path.size());
    else escape(path, put);
    return used;
}

// The types a gridded variable may have.  The record's type codes are
// netCDF's own codes of them: int (4), float (5), double (6) and int64 (10).
constexpr int32_t kVariableTypes[] = {M3INT, M3REAL, M3DBLE, M3INT8};

int nc_type_of(int32_t code) {
    return std::find(std::begin(kVariableTypes), std::end(kVariableTypes), code) != std::end(kVariableTypes) ? code
                                                                                                             : 0;
}

bool offset64_type(int32_t code) {
    // The first test must come first: type_info gives null for a code outside 1 to 11. Of the four
    // types, int64 alone is turned down here.
    return nc_type_of(code) != 0 && !type_info(static_cast<uint64_t>(code))->data64_only;
}

// Gives names, "int, float, double or int64", or for 64-bit offset files the codes that fit them,
// "4, 5 or 6".
std::string variable_types(bool in_64bit_offset) {
    std::vector<std::string> listed;
    for (const int32_t code : kVariableTypes) {
        if (!in_64bit_offset) listed.push_back(type_name(code));
        else if (offset64_type(code)) listed.push_back(std::to_string(code));
    }
    std::string out;
    for (size_t i = 0; i < listed.size(); ++i)
        out += (i == 0 ? "" : i + 1 == listed.size() ? " or " : ", ") + listed[i];
    return out;
}

}  // namespace gridlib
