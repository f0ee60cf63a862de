// The table of the convention's global attributes (see convention.h).
#include "convention.h"

namespace gridlib {

// Ties the names of global attributes to places in the two description structs, as byte offsets
// that number_field and text_field add to a struct's start to reach the field. B measures an
// offset in BDESC3_T and C in CDESC3_T.
#define B(field) offsetof(BDESC3_T, field)
#define C(field) offsetof(CDESC3_T, field)

// An offset doesn't record which struct it was measured in; only the kind tells. Int, Double,
// Float and Levels rows therefore need B, and Text, NameList and Lines rows need C: a mixed-up row
// still compiles but reaches unrelated bytes. Numeric rows carry width 0.
const ConventionAtt kConventionAtts[] = {
    {"EXEC_ID", AttKind::Text, C(EXECN3D), MXDLEN3},
    {"FTYPE", AttKind::Int, B(FTYPE3D), 0},
    {"CDATE", AttKind::Int, B(CDATE3D), 0},
    {"CTIME", AttKind::Int, B(CTIME3D), 0},
    {"WDATE", AttKind::Int, B(WDATE3D), 0},
    {"WTIME", AttKind::Int, B(WTIME3D), 0},
    {"SDATE", AttKind::Int, B(SDATE3D), 0},
    {"STIME", AttKind::Int, B(STIME3D), 0},
    {"TSTEP", AttKind::Int, B(TSTEP3D), 0},
    {"NTHIK", AttKind::Int, B(NTHIK3D), 0},
    {"NCOLS", AttKind::Int, B(NCOLS3D), 0},
    {"NROWS", AttKind::Int, B(NROWS3D), 0},
    {"NLAYS", AttKind::Int, B(NLAYS3D), 0},
    {"NVARS", AttKind::Int, B(NVARS3D), 0},
    {"GDTYP", AttKind::Int, B(GDTYP3D), 0},
    {"P_ALP", AttKind::Double, B(P_ALP3D), 0},
    {"P_BET", AttKind::Double, B(P_BET3D), 0},
    {"P_GAM", AttKind::Double, B(P_GAM3D), 0},
    {"XCENT", AttKind::Double, B(XCENT3D), 0},
    {"YCENT", AttKind::Double, B(YCENT3D), 0},
    {"XORIG", AttKind::Double, B(XORIG3D), 0},
    {"YORIG", AttKind::Double, B(YORIG3D), 0},
    {"XCELL", AttKind::Double, B(XCELL3D), 0},
    {"YCELL", AttKind::Double, B(YCELL3D), 0},
    {"VGTYP", AttKind::Int, B(VGTYP3D), 0},
    {"VGTOP", AttKind::Float, B(VGTOP3D), 0},
    {"VGLVLS", AttKind::Levels, B(VGLVS3D), 0},
    {"GDNAM", AttKind::Text, C(GDNAM3D), NAMLEN3},
    {"UPNAM", AttKind::Text, C(UPNAM3D), NAMLEN3},
    {"VAR-LIST", AttKind::NameList, C(VNAME3D), NAMLEN3},
    {"FILEDESC", AttKind::Lines, C(FDESC3D), MXDLEN3},
    {"HISTORY", AttKind::Lines, C(UPDSC3D), MXDLEN3},
};
// Bytes of the whole table over bytes of one row, so adding or removing a row changes the count
// with no second edit.
const size_t kConventionAttCount = sizeof kConventionAtts / sizeof kConventionAtts[0];

#undef B
#undef C

}  // namespace gridlib
