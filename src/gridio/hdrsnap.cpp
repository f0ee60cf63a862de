// The variable tables, copied from the record (see hdrsnap.h).
#include "hdrsnap.h"

#include <cstring>

#include "console/console.h"

void ALLOC_VARTABLES(int32_t COUNT, VARTABLES& TABLES) {
    TABLES.COUNT = COUNT > 0 ? COUNT : 0;
    // The extra entry is the unused entry 0: a COUNT of 3 allocates 4, and 0 or -2 still allocates
    // 1.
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
        // Tables count from 1 and the record's arrays from 0, so entry 1 takes element 0.
        std::memcpy(TABLES.VAR[I], CDESC3.VNAME3D[I - 1], NAMLEN3);
        std::memcpy(TABLES.UNI[I], CDESC3.UNITS3D[I - 1], NAMLEN3);
        std::memcpy(TABLES.DES[I], CDESC3.VDESC3D[I - 1], MXDLEN3);
        TABLES.TYP[I] = BDESC3.VTYPE3D[I - 1];
    }
}

std::string NAME_TEXT(const char* FIELD) {
    std::string NAME(FIELD, NAMLEN3);
    // For an all-blank field the search gives npos, and npos + 1 wraps to 0, so everything is
    // erased; "O3" and blanks is cut from position 2.
    NAME.erase(NAME.find_last_not_of(' ') + 1);
    return NAME;
}
