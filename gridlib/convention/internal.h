// Inside the gridded-file library: what its files share.  Nothing here
// crosses the entry points; a failure inside is a thrown Failure, which
// each entry point turns into one diagnostic line and a false result.
#ifndef LUFRAC_GRIDLIB_INTERNAL_H
#define LUFRAC_GRIDLIB_INTERNAL_H

#include <cstdint>
#include <string>
#include <string_view>

#include "sys/failure.h"
#include "fdesc3.h"

namespace gridlib {

// A fixed-width character argument as a view of FIELD, ended at its first
// NUL and without trailing blanks; the same as a string.
std::string_view trimmed_view(const char* field, int64_t len);
inline std::string trimmed(const char* field, int64_t len) { return std::string(trimmed_view(field, len)); }

// Stores TEXT into a blank-padded field of WIDTH characters, cut at WIDTH.
void store_field(char* field, size_t width, const std::string& text);

// The path that a logical name stands for; throws when the variable is unset
// or empty.
std::string logical_path(const std::string& lname);

// A whole description: what DESC3 copies into the record.
struct Description {
    BDESC3_T b{};
    CDESC3_T c{};
};

// Bounds that every description meets, whether read from a file or given
// for a new one; each throws naming the value.  A description holds 0 to
// MXVARS3 variables, and a time step is not negative.
void check_variable_count(const BDESC3_T& b);
void check_time_step(const BDESC3_T& b);

// The record (from 0) that JDATE:JTIME names in a file described by B, which
// holds NRECS records; throws when it names none.  B has passed
// check_time_step.  For writing, a record past the end is allowed (it is
// appended).
size_t record_index(const BDESC3_T& b, int32_t jdate, int32_t jtime, size_t nrecs, bool for_write);

// The moment a new file is stamped with, YYYYDDD and HHMMSS in UTC: the
// one SOURCE_DATE_EPOCH names where it is set (stamp3.h), else now.  Throws
// when SOURCE_DATE_EPOCH is malformed.
void utc_now(int32_t& date, int32_t& time);

// A variable's type code is netCDF's code of its type: CODE when it is one
// of the types a gridded variable may have, else 0.  The same code serves
// either way, from the record to a file and back.
int nc_type_of(int32_t code);
// Whether a 64-bit offset file can hold a variable of type CODE.
bool offset64_type(int32_t code);
// Those types for a diagnostic: their names ("int, float, double or
// int64"), or the codes of those a 64-bit offset file can hold ("4, 5 or 6").
std::string variable_types(bool in_64bit_offset);

}  // namespace gridlib

#endif
