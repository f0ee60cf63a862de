// Dates, times and records.  A date is YYYYDDD, a time HHMMSS, a time step an
// HHMMSS duration whose hours may exceed 23.  In a time-stepped file record k
// holds SDATE:STIME plus k steps; a time-independent file (TSTEP 0) has one
// record, whatever date and time are asked for.
#include <ctime>

#include "gridfile.h"
#include "stamp3.h"

namespace gridlib {
namespace {

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days from 1 January of year 0 to 1 January of year Y (Y >= 0).
int64_t days_before(int64_t y) {
    return 365 * y + (y + 3) / 4 - (y + 99) / 100 + (y + 399) / 400;
}

// Seconds since year 0 of DATE:TIME; false when either is no valid value.
bool seconds_of(int32_t date, int32_t time, int64_t& out) {
    if (date < 0 || time < 0) return false;
    int64_t year = date / 1000, day = date % 1000;
    if (day < 1 || day > (leap(year) ? 366 : 365)) return false;
    int64_t hh = time / 10000, mm = time / 100 % 100, ss = time % 100;
    if (hh > 23 || mm > 59 || ss > 59) return false;
    out = (days_before(year) + day - 1) * 86400 + hh * 3600 + mm * 60 + ss;
    return true;
}

std::string at(int32_t date, int32_t time) {
    return std::to_string(date) + ":" + std::to_string(time);
}

}  // namespace

size_t record_index(const BDESC3_T& b, int32_t jdate, int32_t jtime, size_t nrecs, bool for_write) {
    size_t k = 0;
    if (b.TSTEP3D > 0) {
        int64_t start, t;
        if (!seconds_of(b.SDATE3D, b.STIME3D, start))
            fail("file's start " + at(b.SDATE3D, b.STIME3D) + " is no valid date and time");
        if (!seconds_of(jdate, jtime, t)) fail(at(jdate, jtime) + " is no valid date and time");
        int32_t s = b.TSTEP3D;
        if (s % 100 > 59 || s / 100 % 100 > 59)
            fail("time step " + std::to_string(s) + " is no valid HHMMSS duration");
        int64_t step = static_cast<int64_t>(s / 10000) * 3600 + s / 100 % 100 * 60 + s % 100;
        if (t < start || (t - start) % step != 0)
            fail(at(jdate, jtime) + " is not a time step of the file (start " +
                 at(b.SDATE3D, b.STIME3D) + ", step " + std::to_string(s) + ")");
        k = static_cast<size_t>((t - start) / step);
    }
    if (!for_write && k >= nrecs)
        fail(at(jdate, jtime) + " is past the file's last record");
    return k;
}

void utc_now(int32_t& date, int32_t& time) {
    const char* value = nullptr;
    const int32_t fixed = SOURCE_STAMP3(date, time, value);
    if (fixed == 1) return;
    if (fixed < 0) fail("SOURCE_DATE_EPOCH is '" + shown_path(value) + "', " + SOURCE_STAMP_RULE3);
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    date = (tm.tm_year + 1900) * 1000 + tm.tm_yday + 1;
    time = tm.tm_hour * 10000 + tm.tm_min * 100 + tm.tm_sec;
}

}  // namespace gridlib
