// The output variable catalogue and the record rewrite.
#include "catalogue.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "iodecl3.h"

void BUILD_CATALOGUE(int32_t NCATS, const VARTABLES& LU, const VARTABLES& IN,
                     VARTABLES& OUT) {
    int32_t V = IN.COUNT;
    int32_t NCATS_USED = NCATS > 0 ? NCATS : 0;
    ALLOC_VARTABLES(NCATS_USED + V, OUT);

    for (int32_t I = 1; I <= V; ++I) std::memcpy(OUT.VAR[I], IN.VAR[I], NAMLEN3);
    for (int32_t I = 1; I <= V; ++I) std::memcpy(OUT.UNI[I], IN.UNI[I], NAMLEN3);
    for (int32_t I = 1; I <= V; ++I) std::memcpy(OUT.DES[I], IN.DES[I], MXDLEN3);
    for (int32_t I = 1; I <= V; ++I) OUT.TYP[I] = IN.TYP[I];

    for (int32_t K = V + 1; K <= OUT.COUNT; ++K) std::memcpy(OUT.UNI[K], LU.UNI[1], NAMLEN3);
    for (int32_t K = V + 1; K <= OUT.COUNT; ++K) std::memcpy(OUT.DES[K], LU.DES[1], MXDLEN3);
    for (int32_t K = V + 1; K <= OUT.COUNT; ++K) OUT.TYP[K] = LU.TYP[1];

    // Category names: "LUFRAC_" and the number in two digits at least
    // (zero-filled: .2), blank-padded to the field (-9).  The hundredth
    // category, whose number needs three, is "LUFRAC_100".
    for (int32_t N = 1; N <= NCATS_USED; ++N) {
        char CHNFRAC[32];  // NAMLEN3 characters of it are the name
        std::snprintf(CHNFRAC, sizeof CHNFRAC, "LUFRAC_%-9.2d", static_cast<int>(N));
        std::memcpy(OUT.VAR[V + N], CHNFRAC, NAMLEN3);
    }
}

bool CHECK_OUTPUT(const HDRSNAP& INSNAP, const VARTABLES& IN,
                  const VARTABLES& OUT, bool (*REFUSE)(const char* TEXT)) {
    // Each variable is read one layer deep and written whole; with more
    // layers OUTGRID would get layers that were never read.
    const bool ONE_LAYER = INSNAP.NLAYS3D <= 1;
    if (!ONE_LAYER && !REFUSE("ingrid must have just one layer: abort")) return false;
    const bool FITS = OUT.COUNT <= MXVARS3;
    if (!FITS && !REFUSE(("output would have " + std::to_string(OUT.COUNT) + " variables, more than " +
                          std::to_string(MXVARS3) + ": abort").c_str()))
        return false;
    // An earlier output of this tool given as INGRID would otherwise yield two
    // variables of one name.
    bool UNIQUE = true;
    for (int32_t I = 1; I <= IN.COUNT; ++I) {
        for (int32_t K = IN.COUNT + 1; K <= OUT.COUNT; ++K) {
            if (std::memcmp(IN.VAR[I], OUT.VAR[K], NAMLEN3) != 0) continue;
            UNIQUE = false;
            if (!REFUSE(("ingrid already has variable " + NAME_TEXT(IN.VAR[I]) + ": abort").c_str())) return false;
        }
    }
    return ONE_LAYER && FITS && UNIQUE;
}

bool REWRITE_RECORD(const VARTABLES& OUT) {
    if (!OK3(DESC3("INGRID", 6))) return false;
    BDESC3.NVARS3D = OUT.COUNT;
    for (int32_t I = 1; I <= OUT.COUNT; ++I) std::memcpy(CDESC3.VNAME3D[I - 1], OUT.VAR[I], NAMLEN3);
    for (int32_t I = 1; I <= OUT.COUNT; ++I) std::memcpy(CDESC3.UNITS3D[I - 1], OUT.UNI[I], NAMLEN3);
    for (int32_t I = 1; I <= OUT.COUNT; ++I) std::memcpy(CDESC3.VDESC3D[I - 1], OUT.DES[I], MXDLEN3);
    for (int32_t I = 1; I <= OUT.COUNT; ++I) BDESC3.VTYPE3D[I - 1] = OUT.TYP[I];
    return true;
}
