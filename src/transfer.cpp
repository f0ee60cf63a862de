// The data transfer.  The program never looks at a value: each buffer is only
// the area that READ3 fills and WRITE3 takes, one READ3 and one WRITE3 per
// output variable, and nothing is allocated once the transfer has begun.
#include "transfer.h"

#include <cstring>

#include "heap.h"
#include "iodecl3.h"

void* ALLOC_BUFFER(const HDRSNAP& SNAP, const VARTABLES& TABLES) {
    // OUTGRID holds int, float and double alone (its OPEN3 refuses the rest
    // before any READ3), so a double is the widest value a buffer takes.
    size_t WIDTH = 4;
    for (int32_t I = 1; I <= TABLES.COUNT; ++I)
        if (TABLES.TYP[I] == M3DBLE) WIDTH = 8;
    size_t NCOLS = SNAP.NCOLS3D > 0 ? static_cast<size_t>(SNAP.NCOLS3D) : 0;
    size_t NROWS = SNAP.NROWS3D > 0 ? static_cast<size_t>(SNAP.NROWS3D) : 0;
    return ALLOC_OR_ABEND(NCOLS * NROWS * WIDTH);
}

bool PASS_THROUGH(const VARTABLES& IN, void* INGRID, int32_t JDATE, int32_t JTIME) {
    const int32_t LAYER = 1;
    NAME16 VNAME;
    for (int32_t V = 1; V <= IN.COUNT; ++V) {
        std::memcpy(VNAME, IN.VAR[V], NAMLEN3);
        if (!OK3(READ3("INGRID", VNAME, &LAYER, &JDATE, &JTIME, INGRID, 6, NAMLEN3)))
            return false;
        if (!OK3(WRITE3("OUTGRID", VNAME, &JDATE, &JTIME, INGRID, 7, NAMLEN3)))
            return false;
    }
    return true;
}

bool CATEGORY_LOOP(int32_t NCATS, const VARTABLES& LU, const VARTABLES& OUT,
                   int32_t V, void* LUFRAC, const HDRSNAP& LUSNAP,
                   const HDRSNAP& INSNAP) {
    const int32_t SDATE1 = LUSNAP.SDATE3D, STIME1 = LUSNAP.STIME3D;
    const int32_t SDATE2 = INSNAP.SDATE3D, STIME2 = INSNAP.STIME3D;
    NAME16 VNAME;
    for (int32_t N = 1; N <= NCATS; ++N) {
        if (!OK3(READ3("LUFRAC", LU.VAR[1], &N, &SDATE1, &STIME1, LUFRAC, 6, NAMLEN3)))
            return false;
        std::memcpy(VNAME, OUT.VAR[V + N], NAMLEN3);
        if (!OK3(WRITE3("OUTGRID", VNAME, &SDATE2, &STIME2, LUFRAC, 7, NAMLEN3)))
            return false;
    }
    return true;
}
