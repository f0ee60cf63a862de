// The grid consistency check.
//
// Integers agree when they are the same value; reals when an IEEE ordered
// comparison finds them equal, with no tolerance: a difference in the last bit
// disagrees, +0 agrees with -0, and a NaN never agrees with anything.  The
// integers come first, then the reals in the record's order, which decides
// the field reported when several differ.  Built without -ffast-math, which
// would break these comparisons.  The diagnostic of a field that differs
// names both files and both values, so that the user sees which file holds
// what without dumping the headers.
#include "gridcheck.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/console.h"

namespace {

// Longest path shown, escaped; a longer one is cut.
constexpr size_t SHOWNMAX = 8192;

// X in the fewest significant digits that read back as X exactly, without
// an exponent unless it is below 1e-4 or of 18 digits or more (12000, not
// 1.2e+04); NaN and the infinities as ncdump writes them.
void REAL_TEXT(double X, char* BUF, size_t LEN) {
    if (!std::isfinite(X)) {
        std::snprintf(BUF, LEN, "%s", std::isnan(X) ? "NaN" : X < 0 ? "-Infinity" : "Infinity");
        return;
    }
    // 17 significant digits always read back; fewer often do.
    int DIGITS = 1;
    char E[40];
    for (;; ++DIGITS) {
        std::snprintf(E, sizeof E, "%.*e", DIGITS - 1, X);
        if (DIGITS == 17 || std::strtod(E, nullptr) == X) break;
    }
    const char* MARK = std::strchr(E, 'e');
    const int EXPONENT = MARK != nullptr ? std::atoi(MARK + 1) : 0;
    // %g writes no exponent while it is below the precision, and drops the
    // trailing zeros that a precision beyond DIGITS adds.
    const int PRECISION = EXPONENT >= DIGITS && EXPONENT < 17 ? EXPONENT + 1 : DIGITS;
    std::snprintf(BUF, LEN, "%.*g", PRECISION, X);
}

// The input NAME as the diagnostic names it: its logical name and its path,
// escaped as in every diagnostic; the name alone where its variable holds
// no path (a scripted library stands in for the one that opened it).
const char* FILE_TEXT(const char* NAME, char* BUF, size_t LEN) {
    const char* PATH = RUN_PATH(NAME);
    if (PATH == nullptr) return NAME;
    static char SHOWN[SHOWNMAX];
    std::snprintf(BUF, LEN, "%s %s", NAME, SHOWN_PATH(PATH, SHOWN, sizeof SHOWN));
    return BUF;
}

// The thirteen fields in the check's order, each an integer or a real.
struct FIELD {
    const char* LINE;  // the fatal stop's line
    const char* NAME;
    int32_t HDRSNAP::*INTEGER;
    double HDRSNAP::*REAL;
};
const FIELD FIELDS[13] = {
    {"FTYPE3D inconsistent", "FTYPE3D", &HDRSNAP::FTYPE3D, nullptr},
    {"NCOLS3D inconsistent", "NCOLS3D", &HDRSNAP::NCOLS3D, nullptr},
    {"NROWS3D inconsistent", "NROWS3D", &HDRSNAP::NROWS3D, nullptr},
    {"GDTYP3D inconsistent", "GDTYP3D", &HDRSNAP::GDTYP3D, nullptr},
    {"P_ALP3D inconsistent", "P_ALP3D", nullptr, &HDRSNAP::P_ALP3D},
    {"P_BET3D inconsistent", "P_BET3D", nullptr, &HDRSNAP::P_BET3D},
    {"P_GAM3D inconsistent", "P_GAM3D", nullptr, &HDRSNAP::P_GAM3D},
    {"XCENT3D inconsistent", "XCENT3D", nullptr, &HDRSNAP::XCENT3D},
    {"YCENT3D inconsistent", "YCENT3D", nullptr, &HDRSNAP::YCENT3D},
    {"XORIG3D inconsistent", "XORIG3D", nullptr, &HDRSNAP::XORIG3D},
    {"YORIG3D inconsistent", "YORIG3D", nullptr, &HDRSNAP::YORIG3D},
    {"XCELL3D inconsistent", "XCELL3D", nullptr, &HDRSNAP::XCELL3D},
    {"YCELL3D inconsistent", "YCELL3D", nullptr, &HDRSNAP::YCELL3D},
};

// F's value in SNAP: a 32-bit integer is exact as a double, and compares
// and reads (REAL_TEXT) as the integer does.
double VALUE(const FIELD& F, const HDRSNAP& SNAP) {
    return F.INTEGER != nullptr ? SNAP.*F.INTEGER : SNAP.*F.REAL;
}

// The diagnostic for field F, which differs, into DETAIL of LEN bytes.
void MISMATCH_TEXT(const FIELD& F, const HDRSNAP& LU, const HDRSNAP& IN, char* DETAIL, size_t LEN) {
    char LUVALUE[32], INVALUE[32];
    REAL_TEXT(VALUE(F, LU), LUVALUE, sizeof LUVALUE);
    REAL_TEXT(VALUE(F, IN), INVALUE, sizeof INVALUE);
    static char LUFILE[SHOWNMAX + 8], INFILE[SHOWNMAX + 8];
    // Two NaNs print alike and still differ: the line says why.
    const bool BOTH_NAN = std::isnan(VALUE(F, LU)) && std::isnan(VALUE(F, IN));
    std::snprintf(DETAIL, LEN, "%s differs: %s has %s, %s has %s%s", F.NAME,
                  FILE_TEXT("LUFRAC", LUFILE, sizeof LUFILE), LUVALUE, FILE_TEXT("INGRID", INFILE, sizeof INFILE),
                  INVALUE, BOTH_NAN ? "; a NaN equals nothing, not even itself" : "");
}

}  // namespace

bool GRIDCHECK(const HDRSNAP& LU, const HDRSNAP& IN, bool (*MISMATCH)(const char* LINE, const char* DETAIL)) {
    bool AGREED = true;
    for (const FIELD& F : FIELDS) {
        if (VALUE(F, LU) == VALUE(F, IN)) continue;
        AGREED = false;
        static char DETAIL[2 * SHOWNMAX + 256];
        MISMATCH_TEXT(F, LU, IN, DETAIL, sizeof DETAIL);
        if (!MISMATCH(F.LINE, DETAIL)) break;
    }
    return AGREED;
}
