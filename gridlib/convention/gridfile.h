// The gridded convention, over the storage interface: one open gridded
// file, the library's steps on it that the entry points call (header read
// and written, data, records), and what the convention's files share.
// Nothing here knows a format's bytes or prints: a step that fails throws a
// Failure, which its entry point turns into one diagnostic line and a false
// result.
#ifndef LUFRAC_GRIDLIB_GRIDFILE_H
#define LUFRAC_GRIDLIB_GRIDFILE_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "fdesc3.h"
#include "sys/failure.h"
#include "store/nameindex.h"
#include "store/storage.h"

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

// One open file.
struct GridFile {
    ~GridFile();  // lets go of its entry of the ending record
    std::string lname;                  // logical name
    std::string path;                   // path it stood for at the open
    uint64_t dev = 0, ino = 0;          // the opened file's device and inode, from fstat; ino 0: not known
    std::unique_ptr<Reader> in;         // an input's reader
    std::unique_ptr<Writer> out;        // a new file's writer (created by us with FSNEW3)
    struct stat then {};                // an input's fstat at its open
    uint64_t looked_reads = ~uint64_t{0};  // its reader's file_reads() at the last look (none yet)
    std::unique_ptr<Description> desc;  // header as read or as created
    NameIndex index;                    // of the listed variables' names (desc's VNAME3D)
    std::vector<int> varids;            // storage id of each listed variable
    int tflag = -1;                     // storage id of TFLAG, or -1 (non-gridded)
    size_t nrecs = 0;                   // records in the file
    std::string what;                   // what a transfer does ("reading X"), for its diagnostic; reused
    // An input's characters of FILEDESC [0] and HISTORY [1] past the 60
    // lines of 80 that desc holds, which were not read.
    uint64_t left_out[2] = {0, 0};
    // Its entry of the ending record (ending3.h), or -1, and the texts the
    // entry points to (its WHERE and UNFINISHED), made by take_entry().
    int end = -1;
    std::string where;
    std::string unfinished[3];
};

// Reads and checks the header of open file F from F.in into F.desc,
// F.varids, F.index, F.tflag and F.nrecs; throws, naming the check, when the
// header contradicts itself or the convention.
void read_header(GridFile& f);

// Creates F.path from DESC (and program name PGNAME) in the layout of our
// files, compressed at LEVEL 1 to 9 (netCDF-4: whole at its close, or not at
// all); never touches an existing file.  DESC is stamped and kept as the
// file's description (no second copy of a quarter megabyte); F is filled on
// success.
void create_file(GridFile& f, std::unique_ptr<Description> desc, const std::string& pgname, int level);

// The bytes that a new file made from DESC by create_file() at LEVEL has
// once it holds one record (before compression): every check of
// create_file() but the stamps' is made, and of a write at DESC's starting
// date and time, with nothing created; LNAME names the file in a failure.
uint64_t new_file_size(const Description& desc, int level, const std::string& lname);

// What writing a new file made from DESC by create_file() at LEVEL would
// take, with nothing created: the THREADS it would run on, and BYTES, the
// most memory the library would hold for it at once.
void new_file_load(const Description& desc, int level, unsigned& threads, uint64_t& bytes);

// Every check that read_data() makes before it reads (the layer, the record
// that JDATE:JTIME names, TFLAG's entry), reading no data: that record.
size_t readable(GridFile& f, int v, int32_t layer, int32_t jdate, int32_t jtime);

// Data transfer of one listed variable (entry V).
void read_data(GridFile& f, int v, int32_t layer, int32_t jdate, int32_t jtime, void* buffer);
void write_data(GridFile& f, int v, int32_t jdate, int32_t jtime, const void* buffer);

// Variables of a new file (over all its records, or of the one it would
// have) whose TFLAG entry says they hold no data, as the file says now.
size_t unwritten(GridFile& f);

}  // namespace gridlib

#endif
