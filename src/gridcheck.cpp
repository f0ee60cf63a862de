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

int GRID_MISMATCHES(const HDRSNAP& LU, const HDRSNAP& IN, const char* TEXTS[13]) {
    int N = 0;
    if (LU.FTYPE3D != IN.FTYPE3D) TEXTS[N++] = "FTYPE3D inconsistent";
    if (LU.NCOLS3D != IN.NCOLS3D) TEXTS[N++] = "NCOLS3D inconsistent";
    if (LU.NROWS3D != IN.NROWS3D) TEXTS[N++] = "NROWS3D inconsistent";
    if (LU.GDTYP3D != IN.GDTYP3D) TEXTS[N++] = "GDTYP3D inconsistent";
    if (!(LU.P_ALP3D == IN.P_ALP3D)) TEXTS[N++] = "P_ALP3D inconsistent";
    if (!(LU.P_BET3D == IN.P_BET3D)) TEXTS[N++] = "P_BET3D inconsistent";
    if (!(LU.P_GAM3D == IN.P_GAM3D)) TEXTS[N++] = "P_GAM3D inconsistent";
    if (!(LU.XCENT3D == IN.XCENT3D)) TEXTS[N++] = "XCENT3D inconsistent";
    if (!(LU.YCENT3D == IN.YCENT3D)) TEXTS[N++] = "YCENT3D inconsistent";
    if (!(LU.XORIG3D == IN.XORIG3D)) TEXTS[N++] = "XORIG3D inconsistent";
    if (!(LU.YORIG3D == IN.YORIG3D)) TEXTS[N++] = "YORIG3D inconsistent";
    if (!(LU.XCELL3D == IN.XCELL3D)) TEXTS[N++] = "XCELL3D inconsistent";
    if (!(LU.YCELL3D == IN.YCELL3D)) TEXTS[N++] = "YCELL3D inconsistent";
    return N;
}

void GRIDCHECK(const HDRSNAP& LU, const HDRSNAP& IN) {
    const char* TEXTS[13];
    if (GRID_MISMATCHES(LU, IN, TEXTS) > 0) FATAL_STOP(TEXTS[0]);
}
