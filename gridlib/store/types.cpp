// netCDF's external types (see types.h).
#include "types.h"

namespace gridlib {
namespace {

// Looks up netCDF types by code: type_info reads entry code - 1, so the order here must follow the
// codes without gaps; code 6 reads index 5, double.
constexpr TypeInfo kTypes[] = {
    {1, "byte", 1, false},   {2, "char", 1, false},    {3, "short", 2, false},
    {4, "int", 4, false},    {5, "float", 4, false},   {6, "double", 8, false},
    {7, "ubyte", 1, true},   {8, "ushort", 2, true},   {9, "uint", 4, true},
    {10, "int64", 8, true},  {11, "uint64", 8, true},
};

}  // namespace

const TypeInfo* type_info(uint64_t code) {
    return code >= 1 && code <= 11 ? &kTypes[code - 1] : nullptr;
}

// A negative code becomes a huge unsigned value, which type_info rejects.
const char* type_name(int code) {
    if (const TypeInfo* t = type_info(static_cast<uint64_t>(code))) return t->name;
    return code == kString ? "string" : "non-atomic";
}

}  // namespace gridlib
