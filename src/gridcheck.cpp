// The grid consistency check.
//
// Integers agree when they are the same value; reals when an IEEE ordered
// comparison finds them equal, with no tolerance: a difference in the last bit
// disagrees, +0 agrees with -0, and a NaN never agrees with anything.  The
// integers come first, then the reals in the record's order; that order
// decides which field is reported when several differ.  Built without
// -ffast-math, which would break these comparisons.
#include "gridcheck.h"

#include "console.h"

void GRIDCHECK(const HDRSNAP& LU, const HDRSNAP& IN) {
    if (LU.FTYPE3D != IN.FTYPE3D) FATAL_STOP("FTYPE3D inconsistent");
    if (LU.NCOLS3D != IN.NCOLS3D) FATAL_STOP("NCOLS3D inconsistent");
    if (LU.NROWS3D != IN.NROWS3D) FATAL_STOP("NROWS3D inconsistent");
    if (LU.GDTYP3D != IN.GDTYP3D) FATAL_STOP("GDTYP3D inconsistent");
    if (!(LU.P_ALP3D == IN.P_ALP3D)) FATAL_STOP("P_ALP3D inconsistent");
    if (!(LU.P_BET3D == IN.P_BET3D)) FATAL_STOP("P_BET3D inconsistent");
    if (!(LU.P_GAM3D == IN.P_GAM3D)) FATAL_STOP("P_GAM3D inconsistent");
    if (!(LU.XCENT3D == IN.XCENT3D)) FATAL_STOP("XCENT3D inconsistent");
    if (!(LU.YCENT3D == IN.YCENT3D)) FATAL_STOP("YCENT3D inconsistent");
    if (!(LU.XORIG3D == IN.XORIG3D)) FATAL_STOP("XORIG3D inconsistent");
    if (!(LU.YORIG3D == IN.YORIG3D)) FATAL_STOP("YORIG3D inconsistent");
    if (!(LU.XCELL3D == IN.XCELL3D)) FATAL_STOP("XCELL3D inconsistent");
    if (!(LU.YCELL3D == IN.YCELL3D)) FATAL_STOP("YCELL3D inconsistent");
}
