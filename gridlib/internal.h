// Inside the gridded-file library: what its files share.  Nothing here
// crosses the six entry points; a failure inside is a thrown Failure, which
// each entry point turns into one diagnostic line and a false result.
#ifndef LUFRAC_GRIDLIB_INTERNAL_H
#define LUFRAC_GRIDLIB_INTERNAL_H

#include "netcdf_calls.h"

#include <cstdint>
#include <cstdlib>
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

using u64 = unsigned long long;

// An attribute of a netCDF-3 header, its values as the file holds them
// (big-endian).
struct Nc3Attr {
    std::string name;
    nc_type type = NC_NAT;
    u64 count = 0;        // values
    std::string values;   // count values of the type's width
};

// A dimension; length 0 is the unlimited one.
struct Nc3Dim {
    std::string name;
    u64 length = 0;
};

// A variable of a netCDF-3 header and where its data lies.
struct Nc3Var {
    std::string name;
    nc_type type = NC_NAT;
    std::vector<int> dims;      // dimension ids, slowest first
    std::vector<Nc3Attr> atts;
    u64 begin = 0;        // offset of its first byte
    u64 step = 0;         // bytes from one time step to the next
    u64 bytes = 0;        // bytes of one record (record variables) or of all
    bool record = false;  // shaped along the unlimited dimension
};

// The header of a netCDF-3 file and the layout of its data.
struct Nc3Layout {
    int version = 0;         // 1 classic, 2 64-bit offset, 5 64-bit data
    u64 numrecs = 0;         // records, as the header says
    bool streaming = false;  // record count not stated
    u64 records = 0;         // records: numrecs, or those a stream holds
    u64 recsize = 0;         // bytes of one record of all record variables
    u64 header_end = 0;      // bytes of the header
    u64 size = 0;            // bytes of the file when read
    std::vector<Nc3Dim> dims;
    std::vector<Nc3Attr> gatts;
    std::vector<Nc3Var> vars;
    const Nc3Var* find(const std::string& name) const;
    // Index of variable NAME in vars, or -1.
    int variable(const std::string& name) const;
    // Attribute NAME of variable VAR (index into vars; -1 global), or null.
    const Nc3Attr* attribute(int var, const std::string& name) const;
    // Index of dimension NAME, or -1.
    int dimension(const std::string& name) const;
    u64 needed(u64 records) const;  // least file size that holds RECORDS
};

// Bytes of one value of netCDF type TYPE; throws for a type netCDF-3
// files cannot hold.
u64 nc3_type_size(u64 type);

// True when the file open on FD starts like a netCDF-3 file.
bool is_nc3(int fd);

// Reads the header of the file open on FD; throws when it is damaged or cut.
Nc3Layout read_nc3_layout(int fd);

// Refuses a file shorter than its own header says it must be.
void check_nc3_length(const Nc3Layout& layout);

// A whole description: what DESC3 copies into the record.
struct Description {
    BDESC3_T b{};
    CDESC3_T c{};
};

// One open file.
struct GridFile {
    std::string lname;              // logical name
    std::string path;               // path it stood for at the open
    int ncid = -1;                  // netCDF id, owned (netCDF-4 files)
    bool writable = false;          // created by us with FSNEW3
    std::unique_ptr<Description> desc;  // header as read or as created
    int tflag = -1;                 // varid of TFLAG, or -1 (non-gridded)
    std::vector<int> varids;        // netCDF varid of each listed variable (files read)
    size_t nrecs = 0;               // records in the file
    std::vector<bool> written;      // new files: entry k * NVARS + v set once that data is in
    // netCDF-3 files: read and written by the library itself (nc3layout.cpp).
    int fd = -1;                    // descriptor, owned, or -1 (netCDF-4)
    std::unique_ptr<Nc3Layout> layout;
    std::vector<const Nc3Var*> places;  // where each listed variable lies, in *layout
    const Nc3Var* tflag_place = nullptr;  // where TFLAG lies, in *layout
    // Byte-swapped data on its way out, page-aligned (see nc3data.cpp).
    struct FreeScratch {
        void operator()(unsigned char* p) const { std::free(p); }
    };
    std::unique_ptr<unsigned char[], FreeScratch> scratch;
    size_t scratch_bytes = 0;
};

// Reads and checks the header of open file F (from F.layout for a netCDF-3
// file, else through netCDF's F.ncid) into F.desc, F.varids, F.tflag and
// F.nrecs; throws, naming the check, when the header contradicts itself.
void read_header(GridFile& f);

// For a netCDF-3 file, open on F.fd with its header in F.layout: finds where
// the listed variables and TFLAG lie, for the data calls.
void prepare_data_access(GridFile& f, bool writable);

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
