// What the gridded-file library tells the program about how a run must end.
//
// The library sets no signal disposition and never ends the process: the
// program decides both.  What it needs for that, at any moment and inside a
// signal handler too, is in the ending record ENDING3, which it reads
// without a call: which files are open, the lines that account for each,
// made when the file was opened, and the temporaries of new files not yet
// made.  The library changes the record in whole steps and never allocates
// on the way: a text is complete before the field that points to it is
// set, and that field is cleared before the text goes.
#ifndef LUFRAC_GRIDIO_ENDING3_H
#define LUFRAC_GRIDIO_ENDING3_H

#include <csignal>
#include <cstdint>

#include "iodecl3.h"

// Files the record follows at once.  A file opened beyond them is opened
// all the same; an ending has no lines for it.
constexpr int MXEND3 = 8;

// A text made at a file's OPEN3.
struct ENDTEXT3 {
    const char* TEXT;
    int64_t LEN;
};

// One open file, from the start of its OPEN3 to the end of SHUT3.
struct ENDFILE3 {
    volatile sig_atomic_t USED;  // the entry is a file's, and its texts are whole
    // "LNAME: PATH: ", the path as diagnostics show it.
    ENDTEXT3 WHERE;
    // A new file (FSNEW3): what the run says of it when it ends before
    // SHUT3 has accounted for it, after WHERE, line feed included.  Kept
    // as it is: [0] before its first record, [1] after it ("left
    // incomplete: ..."); made whole or not at all: [2] ("no LNAME was
    // made: ...").
    volatile sig_atomic_t NEW;
    volatile sig_atomic_t WHOLE;     // made whole or not at all, from its writer's start on
    volatile sig_atomic_t RECORDS;   // 1 from just before its first record
    volatile sig_atomic_t ACCOUNTED; // SHUT3 has said what it holds
    ENDTEXT3 UNFINISHED[3];
    // Where a new file gets its name (a path, terminated), and the file it
    // is while it is made (device and inode; 0 0 before it exists): a new
    // file is under its name once the path is that file.
    const char* PATH;
    volatile uint64_t DEV, INO;
    // Its temporary while one is under a name of its own, else null: the
    // ending removes it, where it is still that file (or, 0 0, where the
    // library is creating it now).
    const char* volatile TEMP;
};

struct ENDING3_T {
    // The entry point running now (its name), or null, and the entry of the
    // file it works on, or -1.
    const char* volatile OP;
    volatile sig_atomic_t FILE;
    // Calls into netCDF (or the HDF5 beneath it) running now.  A fatal
    // signal while one runs is netCDF failing on that file.
    volatile sig_atomic_t IN_NETCDF;
    // 1 once memory ran out during such a call.  HDF5 can damage the heap
    // on its way out of an allocation that failed (1.14 writes into a block
    // it has freed; 1.10 too at times), and the damage is met later,
    // anywhere: a fatal signal from then on is netCDF failing too.
    volatile sig_atomic_t NETCDF_NOMEM;
    ENDFILE3 FILES[MXEND3];
};

extern "C" {

extern ENDING3_T ENDING3;

// True once an operation has failed because memory ran out.  Its line is
// written already; SHUT3 then says what each new file lacks, as far as it
// can without memory.
LOGICAL3 NOMEM3();

}  // extern "C"

#endif
