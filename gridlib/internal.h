// Inside the gridded-file library: what its files share.  Nothing here
// crosses the six entry points; a failure inside is a thrown Failure, which
// each entry point turns into one diagnostic line and a false result.
#ifndef LUFRAC_GRIDLIB_INTERNAL_H
#define LUFRAC_GRIDLIB_INTERNAL_H

#include <netcdf.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gridio/fdesc3.h"

namespace gridlib {

// Why a call fails: the cause part of its diagnostic line.
struct Failure {
    std::string cause;
};

[[noreturn]] inline void fail(std::string cause) { throw Failure{std::move(cause)}; }

// Throws with WHAT and netCDF's text for STATUS unless STATUS is NC_NOERR.
void check_nc(int status, const std::string& what);

// A fixed-width character argument as a string, ended at its first NUL and
// without trailing blanks.
std::string trimmed(const char* field, int64_t len);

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

// One open file.
struct GridFile {
    std::string lname;              // logical name
    std::string path;               // path it stood for at the open
    int ncid = -1;                  // netCDF id, owned
    bool writable = false;          // created by us with FSNEW3
    std::unique_ptr<Description> desc;  // header as read or as created
    int tflag = -1;                 // varid of TFLAG, or -1 (non-gridded)
    std::vector<int> varids;        // netCDF varid of each listed variable
    size_t nrecs = 0;               // records in the file
};

// Reads and checks the header of open file F into F.desc, F.varids, F.tflag
// and F.nrecs; throws, naming the check, when the header contradicts itself.
void read_header(GridFile& f);

// Refuses a netCDF-3 file shorter than its own header says it must be.
void check_nc3_length(const std::string& path);

// Creates F.path from DESC (and program name PGNAME) in the layout of our
// files; never touches an existing file.  Fills F on success.
void create_file(GridFile& f, const Description& desc, const std::string& pgname);

// The record (from 0) that JDATE:JTIME names in a file described by B, which
// holds NRECS records; throws when it names none.  For writing, a record past
// the end is allowed (it is appended).
size_t record_index(const BDESC3_T& b, int32_t jdate, int32_t jtime, size_t nrecs,
                    bool for_write);

// Today's date and time in UTC, YYYYDDD and HHMMSS.
void utc_now(int32_t& date, int32_t& time);

// Data transfer of one variable.
void read_data(GridFile& f, int v, int32_t layer, int32_t jdate, int32_t jtime, void* buffer);
void write_data(GridFile& f, int v, int32_t jdate, int32_t jtime, const void* buffer);

// netCDF type of a type code and back; 0 for unsupported.
nc_type nc_type_of(int32_t code);
int32_t code_of(nc_type type);

}  // namespace gridlib

#endif
