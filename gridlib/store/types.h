// netCDF's external types: the codes by which the storage interface and
// both its implementations name a value's type, with each type's name and
// width.
#ifndef LUFRAC_GRIDLIB_TYPES_H
#define LUFRAC_GRIDLIB_TYPES_H

#include <cstdint>

namespace gridlib {

// The codes of the external types the library names (netCDF's NC_BYTE ...
// NC_STRING).
constexpr int kByte = 1, kChar = 2, kShort = 3, kInt = 4, kFloat = 5, kDouble = 6, kString = 12;

// One type of a netCDF-3 file: its name, bytes per value, and whether only
// the 64-bit data format may hold it.
struct TypeInfo {
    const char* name;
    unsigned width;
    bool data64_only;
};

// The types of codes 1 to 11, in the order of their codes.
inline constexpr TypeInfo kTypes[] = {
    {"byte", 1, false},  {"char", 1, false},  {"short", 2, false}, {"int", 4, false},
    {"float", 4, false}, {"double", 8, false}, {"ubyte", 1, true},  {"ushort", 2, true},
    {"uint", 4, true},   {"int64", 8, true},   {"uint64", 8, true},
};

// The type with CODE, or null for a code that no netCDF-3 file holds.
inline const TypeInfo* type_info(uint64_t code) { return code >= 1 && code <= 11 ? &kTypes[code - 1] : nullptr; }

// Name of any netCDF type code (netCDF-4's too), for diagnostics.
inline const char* type_name(int code) {
    if (const TypeInfo* t = type_info(static_cast<uint64_t>(code))) return t->name;
    return code == kString ? "string" : "non-atomic";
}

// Bytes of one value of a type that type_info knows; 0 for any other.
inline unsigned type_width(uint64_t code) {
    const TypeInfo* t = type_info(code);
    return t ? t->width : 0;
}

}  // namespace gridlib

#endif
