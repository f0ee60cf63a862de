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

// One external type: its code, its name, bytes per value, and whether only
// the 64-bit data format of netCDF-3 may hold it.
struct TypeInfo {
    int code;
    const char* name;
    unsigned width;
    bool data64_only;
};

// The type with CODE, or null for a code that no netCDF-3 file holds.
const TypeInfo* type_info(uint64_t code);

// Name of any netCDF type code (netCDF-4's too), for diagnostics.
const char* type_name(int code);

// Bytes of one value of a type that type_info knows; 0 for any other.
inline unsigned type_width(uint64_t code) {
    const TypeInfo* t = type_info(code);
    return t ? t->width : 0;
}

}  // namespace gridlib

#endif
