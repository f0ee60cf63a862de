// The data transfer.  The program never looks at a value: each buffer is only
// the area that READ3 fills and WRITE3 takes, one READ3 and one WRITE3 per
// output variable, and nothing is allocated once the transfer has begun.
#include "transfer.h"

#include <cstring>
#include <string>

#include "check.h"
#include "iodecl3.h"

size_t BUFFER_BYTES(const HDRSNAP& SNAP, const VARTABLES& TABLES) {
    // OUTGRID holds int, float and double alone (its OPEN3 refuses the rest
    // before any READ3), so a double is the widest value a buffer takes.
    size_t WIDTH = 4;
    for (int32_t I = 1; I <= TABLES.COUNT; ++I)
        if (TABLES.TYP[I] == M3DBLE) WIDTH = 8;
    size_t NCOLS = SNAP.NCOLS3D > 0 ? static_cast<size_t>(SNAP.NCOLS3D) : 0;
    size_t NROWS = SNAP.NROWS3D > 0 ? static_cast<size_t>(SNAP.NROWS3D) : 0;
    return NCOLS * NROWS * WIDTH;
}

namespace {

// READ3 of layer LAYER of VNAME of FNAME (of length 6) at DATE:TIME into
// BUFFER.  A check reads nothing: HASDATA3 asks whether READ3 would find
// the data, and a finding says when not.
bool READ_LAYER(const char* FNAME, const char* VNAME, int32_t LAYER, int32_t DATE, int32_t TIME, void* BUFFER) {
    if (!CHECKING) return OK3(READ3(FNAME, VNAME, &LAYER, &DATE, &TIME, BUFFER, 6, NAMLEN3));
    if (OK3(HASDATA3(FNAME, VNAME, &LAYER, &DATE, &TIME, 6, NAMLEN3))) return true;
    FINDING("the merge cannot read " + std::string(FNAME) + "'s " + NAME_TEXT(VNAME) + " at " + std::to_string(DATE) +
            ":" + std::to_string(TIME));
    return false;
}

}  // namespace

bool PASS_THROUGH(const VARTABLES& IN, void* INGRID, int32_t JDATE, int32_t JTIME) {
    bool PASSED = true;
    NAME16 VNAME;
    for (int32_t V = 1; V <= IN.COUNT; ++V) {
        std::memcpy(VNAME, IN.VAR[V], NAMLEN3);
        if (!READ_LAYER("INGRID", VNAME, 1, JDATE, JTIME, INGRID)) {
            PASSED = false;
            if (CHECKING) continue;  // a check asks of every variable
            return false;
        }
        if (!CHECKING && !OK3(WRITE3("OUTGRID", VNAME, &JDATE, &JTIME, INGRID, 7, NAMLEN3)))
            return false;
    }
    return PASSED;
}

bool CATEGORY_LOOP(int32_t NCATS, const VARTABLES& LU, const VARTABLES& OUT,
                   int32_t V, void* LUFRAC, const HDRSNAP& LUSNAP,
                   const HDRSNAP& INSNAP) {
    const int32_t SDATE1 = LUSNAP.SDATE3D, STIME1 = LUSNAP.STIME3D;
    const int32_t SDATE2 = INSNAP.SDATE3D, STIME2 = INSNAP.STIME3D;
    NAME16 VNAME;
    // Every layer is of the one variable at one time step: in a check too,
    // the first that cannot be read says it of all.
    for (int32_t N = 1; N <= NCATS; ++N) {
        if (!READ_LAYER("LUFRAC", LU.VAR[1], N, SDATE1, STIME1, LUFRAC))
            return false;
        if (CHECKING) continue;  // nothing written; there may be no catalogue
        std::memcpy(VNAME, OUT.VAR[V + N], NAMLEN3);
        if (!OK3(WRITE3("OUTGRID", VNAME, &SDATE2, &STIME2, LUFRAC, 7, NAMLEN3)))
            return false;
    }
    return true;
}
