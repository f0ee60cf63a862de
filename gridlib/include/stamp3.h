// The moment that a new file's creation and write stamps record.
//
// OPEN3 with FSNEW3 stamps a new file's CDATE, CTIME, WDATE and WTIME with
// the present moment, so that two files made from the same inputs differ in
// those bytes.  Where SOURCE_DATE_EPOCH is set and not empty, the stamps are
// the moment it names instead, and such files are the same bytes: the
// convention of reproducible builds, for regression suites that compare
// outputs with cmp.
//
// Its value is a count of seconds since 1970-01-01 00:00:00 UTC written in
// decimal digits alone, as `date +%s` prints it: no sign, no blank, no
// fraction, and at most 253402300799 (9999-12-31 23:59:59), the last moment
// whose year a YYYYDDD date holds in four digits.  Anything else is refused,
// by OPEN3 and by a program that asks first, rather than read as some other
// moment than the one meant.  An empty value is taken as unset, as the
// library and the program take their other variables.
//
// Header-only, so that the library and a program that refuses a malformed
// value before it opens anything read it by the same code.
#ifndef LUFRAC_GRIDIO_STAMP3_H
#define LUFRAC_GRIDIO_STAMP3_H

#include <cstdint>
#include <cstdlib>

// What a malformed value is not, for a diagnostic that names the value first.
constexpr char SOURCE_STAMP_RULE3[] =
    "not a count of seconds since 1970-01-01 00:00:00 UTC (decimal digits alone, at most 253402300799, "
    "9999-12-31 23:59:59)";

// The last moment a four-digit year holds.
constexpr int64_t SOURCE_STAMP_MAX3 = 253402300799;

// Reads SOURCE_DATE_EPOCH: 0 when it is unset or empty; 1 when it is well
// formed, with its moment in UTC in DATE (YYYYDDD) and TIME (HHMMSS); -1
// when it is malformed.  VALUE gets the variable's value, or null.
inline int32_t SOURCE_STAMP3(int32_t& DATE, int32_t& TIME, const char*& VALUE) {
    VALUE = std::getenv("SOURCE_DATE_EPOCH");
    if (VALUE == nullptr || *VALUE == '\0') return 0;
    int64_t SECONDS = 0;
    for (const char* P = VALUE; *P != '\0'; ++P) {
        if (*P < '0' || *P > '9') return -1;
        SECONDS = SECONDS * 10 + (*P - '0');
        // Checked at each digit, so that no count of digits can overflow.
        if (SECONDS > SOURCE_STAMP_MAX3) return -1;
    }
    int64_t DAYS = SECONDS / 86400;
    const int64_t S = SECONDS % 86400;
    int32_t YEAR = 1970;
    for (;;) {
        const bool LEAP = (YEAR % 4 == 0 && YEAR % 100 != 0) || YEAR % 400 == 0;
        const int64_t LENGTH = LEAP ? 366 : 365;
        if (DAYS < LENGTH) break;
        DAYS -= LENGTH;
        ++YEAR;
    }
    DATE = YEAR * 1000 + static_cast<int32_t>(DAYS) + 1;
    TIME = static_cast<int32_t>(S / 3600 * 10000 + S / 60 % 60 * 100 + S % 60);
    return 1;
}

#endif
