// The gridded convention's global attributes: one table, in the order our
// files carry them, that both the header reader and the header writer walk,
// so that the two cannot drift apart.
#ifndef LUFRAC_GRIDLIB_CONVENTION_H
#define LUFRAC_GRIDLIB_CONVENTION_H

#include <cstddef>

#include "fdesc3.h"

namespace gridlib {

enum class AttKind {
    Int,       // one int: a 32-bit integer field of BDESC3_T
    Double,    // one double: a 64-bit real field of BDESC3_T
    Float,     // one float: a 32-bit real field of BDESC3_T
    Levels,    // NLAYS + 1 floats: VGLVS3D
    Text,      // text of WIDTH characters: a field of CDESC3_T
    NameList,  // NVARS names of 16 characters: VNAME3D
    Lines,     // up to MXDESC3 lines of 80 characters, optional: a field of CDESC3_T
};

struct ConventionAtt {
    const char* name;
    AttKind kind;
    size_t offset;  // of the field, in BDESC3_T (numbers) or CDESC3_T (text)
    size_t width;   // characters of a Text field
};

extern const ConventionAtt kConventionAtts[];
extern const size_t kConventionAttCount;

// The field of an entry in a description's two groups.
template <typename T>
T& number_field(BDESC3_T& b, const ConventionAtt& a) {
    return *reinterpret_cast<T*>(reinterpret_cast<char*>(&b) + a.offset);
}
template <typename T>
const T& number_field(const BDESC3_T& b, const ConventionAtt& a) {
    return *reinterpret_cast<const T*>(reinterpret_cast<const char*>(&b) + a.offset);
}
inline char* text_field(CDESC3_T& c, const ConventionAtt& a) { return reinterpret_cast<char*>(&c) + a.offset; }
inline const char* text_field(const CDESC3_T& c, const ConventionAtt& a) {
    return reinterpret_cast<const char*>(&c) + a.offset;
}

// Text attributes of each listed variable, and their widths.
constexpr size_t kUnitsWidth = NAMLEN3;
constexpr size_t kDescWidth = MXDLEN3;

}  // namespace gridlib

#endif
