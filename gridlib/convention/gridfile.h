// The gridded convention, over the storage interface: one open gridded
// file, and the library's steps on it that the entry points call (header
// read and written, data, records).  Nothing here knows a format's bytes
// or prints: a step that fails throws, and its entry point says why.
#ifndef LUFRAC_GRIDLIB_GRIDFILE_H
#define LUFRAC_GRIDLIB_GRIDFILE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "internal.h"
#include "store/nameindex.h"
#include "store/storage.h"

namespace gridlib {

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
