// Copies of the record's fields, taken by the program (see hdrsnap.h).
#include "hdrsnap.h"

#include <cstring>

#include "console/console.h"

void TAKE_SNAPSHOT(HDRSNAP& SNAP) {
    SNAP.FTYPE3D = BDESC3.FTYPE3D;
    SNAP.NCOLS3D = BDESC3.NCOLS3D;
    SNAP.NROWS3D = BDESC3.NROWS3D;
    SNAP.NLAYS3D = BDESC3.NLAYS3D;
    SNAP.GDTYP3D = BDESC3.GDTYP3D;
    SNAP.P_ALP3D = BDESC3.P_ALP3D;
    SNAP.P_BET3D = BDESC3.P_BET3D;
    SNAP.P_GAM3D = BDESC3.P_GAM3D;
    SNAP.XCENT3D = BDESC3.XCENT3D;
    SNAP.YCENT3D = BDESC3.YCENT3D;
    SNAP.XORIG3D = BDESC3.XORIG3D;
    SNAP.YORIG3D = BDESC3.YORIG3D;
    SNAP.XCELL3D = BDESC3.XCELL3D;
    SNAP.YCELL3D = BDESC3.YCELL3D;
    SNAP.NVARS3D = BDESC3.NVARS3D;
    SNAP.SDATE3D = BDESC3.SDATE3D;
    SNAP.STIME3D = BDESC3.STIME3D;
}

int32_t READ_CATCOUNT() { return BDESC3.NLAYS3D; }

void ALLOC_VARTABLES(int32_t COUNT, VARTABLES& TABLES) {
    TABLES.COUNT = COUNT > 0 ? COUNT : 0;
    size_t ENTRIES = static_cast<size_t>(TABLES.COUNT) + 1;
    TABLES.VAR = static_cast<NAME16*>(ALLOC_OR_ABEND(ENTRIES * sizeof(NAME16)));
    TABLES.UNI = static_cast<NAME16*>(ALLOC_OR_ABEND(ENTRIES * sizeof(NAME16)));
    TABLES.DES = static_cast<DESC80*>(ALLOC_OR_ABEND(ENTRIES * sizeof(DESC80)));
    TABLES.TYP = static_cast<int32_t*>(ALLOC_OR_ABEND(ENTRIES * sizeof(int32_t)));
}

void FILL_VARTABLES(int32_t COUNT, VARTABLES& TABLES) {
    ALLOC_VARTABLES(COUNT, TABLES);
    // The record holds at most MXVARS3 entries; a count beyond it cannot come
    // from a described file, and is never read past the record's end.
    int32_t N = TABLES.COUNT < MXVARS3 ? TABLES.COUNT : MXVARS3;
    for (int32_t I = 1; I <= N; ++I) {
        std::memcpy(TABLES.VAR[I], CDESC3.VNAME3D[I - 1], NAMLEN3);
        std::memcpy(TABLES.UNI[I], CDESC3.UNITS3D[I - 1], NAMLEN3);
        std::memcpy(TABLES.DES[I], CDESC3.VDESC3D[I - 1], MXDLEN3);
        TABLES.TYP[I] = BDESC3.VTYPE3D[I - 1];
    }
}

std::string NAME_TEXT(const char* FIELD) {
    std::string NAME(FIELD, NAMLEN3);
    NAME.erase(NAME.find_last_not_of(' ') + 1);
    return NAME;
}
