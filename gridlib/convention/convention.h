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

inline constexpr ConventionAtt kConventionAtts[] = {
    {"EXEC_ID", AttKind::Text, offsetof(CDESC3_T, EXECN3D), MXDLEN3},
    {"FTYPE", AttKind::Int, offsetof(BDESC3_T, FTYPE3D), 0},
    {"CDATE", AttKind::Int, offsetof(BDESC3_T, CDATE3D), 0},
    {"CTIME", AttKind::Int, offsetof(BDESC3_T, CTIME3D), 0},
    {"WDATE", AttKind::Int, offsetof(BDESC3_T, WDATE3D), 0},
    {"WTIME", AttKind::Int, offsetof(BDESC3_T, WTIME3D), 0},
    {"SDATE", AttKind::Int, offsetof(BDESC3_T, SDATE3D), 0},
    {"STIME", AttKind::Int, offsetof(BDESC3_T, STIME3D), 0},
    {"TSTEP", AttKind::Int, offsetof(BDESC3_T, TSTEP3D), 0},
    {"NTHIK", AttKind::Int, offsetof(BDESC3_T, NTHIK3D), 0},
    {"NCOLS", AttKind::Int, offsetof(BDESC3_T, NCOLS3D), 0},
    {"NROWS", AttKind::Int, offsetof(BDESC3_T, NROWS3D), 0},
    {"NLAYS", AttKind::Int, offsetof(BDESC3_T, NLAYS3D), 0},
    {"NVARS", AttKind::Int, offsetof(BDESC3_T, NVARS3D), 0},
    {"GDTYP", AttKind::Int, offsetof(BDESC3_T, GDTYP3D), 0},
    {"P_ALP", AttKind::Double, offsetof(BDESC3_T, P_ALP3D), 0},
    {"P_BET", AttKind::Double, offsetof(BDESC3_T, P_BET3D), 0},
    {"P_GAM", AttKind::Double, offsetof(BDESC3_T, P_GAM3D), 0},
    {"XCENT", AttKind::Double, offsetof(BDESC3_T, XCENT3D), 0},
    {"YCENT", AttKind::Double, offsetof(BDESC3_T, YCENT3D), 0},
    {"XORIG", AttKind::Double, offsetof(BDESC3_T, XORIG3D), 0},
    {"YORIG", AttKind::Double, offsetof(BDESC3_T, YORIG3D), 0},
    {"XCELL", AttKind::Double, offsetof(BDESC3_T, XCELL3D), 0},
    {"YCELL", AttKind::Double, offsetof(BDESC3_T, YCELL3D), 0},
    {"VGTYP", AttKind::Int, offsetof(BDESC3_T, VGTYP3D), 0},
    {"VGTOP", AttKind::Float, offsetof(BDESC3_T, VGTOP3D), 0},
    {"VGLVLS", AttKind::Levels, offsetof(BDESC3_T, VGLVS3D), 0},
    {"GDNAM", AttKind::Text, offsetof(CDESC3_T, GDNAM3D), NAMLEN3},
    {"UPNAM", AttKind::Text, offsetof(CDESC3_T, UPNAM3D), NAMLEN3},
    {"VAR-LIST", AttKind::NameList, offsetof(CDESC3_T, VNAME3D), NAMLEN3},
    {"FILEDESC", AttKind::Lines, offsetof(CDESC3_T, FDESC3D), MXDLEN3},
    {"HISTORY", AttKind::Lines, offsetof(CDESC3_T, UPDSC3D), MXDLEN3},
};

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
