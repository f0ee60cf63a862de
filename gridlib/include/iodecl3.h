// The operations of the gridded-file library, as the program calls them:
// those that make a run, a query about an open file, and questions that try
// a run.
//
// Every argument passes by reference.  After all other arguments comes the
// length of each character argument, in order, as a 64-bit integer; character
// arguments are fixed-width and need no terminator.  Every operation but INIT3
// returns a logical result whose lowest bit is set on success; test it with
// OK3().  A false result has already been explained by the library on
// standard error (FILEID3's excepted).
#ifndef LUFRAC_GRIDIO_IODECL3_H
#define LUFRAC_GRIDIO_IODECL3_H

#include <cstdint>

typedef int32_t LOGICAL3;

constexpr int32_t FSREAD3 = 1;   // open an existing file for reading
constexpr int32_t FSNEW3 = 3;    // create a new file from the record
constexpr int32_t ALLAYS3 = -1;  // layer argument meaning "all layers"

extern "C" {

// Starts the library; the result carries nothing the program needs.
int32_t INIT3();

// Opens logical file FNAME with status FSTATUS; PGNAME is the program name
// (with FSNEW3 it becomes the new file's UPNAM).
LOGICAL3 OPEN3(const char* FNAME, const int32_t* FSTATUS, const char* PGNAME,
               int64_t FNAME_LEN, int64_t PGNAME_LEN);

// New files opened with FSNEW3 from here on are compressed at LEVEL (1 to
// 9): netCDF-4 of the classic model, each variable's layers through the
// shuffle and deflate filters, appearing under its name only when SHUT3
// closes it complete.  LEVEL 0, the default, makes 64-bit offset files.
LOGICAL3 DEFLATE3(const int32_t* LEVEL);

// New compressed files are written on N threads (1 or more) from here on;
// with 0, the default, on the processors the job may use: those the
// process may run on, no more than its control group's CPU quota allows,
// nor than OMP_NUM_THREADS or OMP_THREAD_LIMIT say where set.
LOGICAL3 THREADS3(const int32_t* N);

// Fills the whole file description record from open file FNAME.
LOGICAL3 DESC3(const char* FNAME, int64_t FNAME_LEN);

// Reads layer LAYER (1 to NLAYS, or ALLAYS3) of variable VNAME at JDATE:JTIME
// into BUFFER, in the variable's own type.
LOGICAL3 READ3(const char* FNAME, const char* VNAME, const int32_t* LAYER,
               const int32_t* JDATE, const int32_t* JTIME, void* BUFFER,
               int64_t FNAME_LEN, int64_t VNAME_LEN);

// Writes all layers of variable VNAME at JDATE:JTIME from BUFFER.
LOGICAL3 WRITE3(const char* FNAME, const char* VNAME, const int32_t* JDATE,
                const int32_t* JTIME, const void* BUFFER, int64_t FNAME_LEN,
                int64_t VNAME_LEN);

// The file that open logical file FNAME is: the device and inode numbers of
// the file the library opened or created for it, as fstat gave them then.
// The program compares them with its own descriptors, so that it never
// writes a console line into a run's file.  False, with nothing printed,
// when FNAME is not open.
LOGICAL3 FILEID3(const char* FNAME, uint64_t* DEV, uint64_t* INO, int64_t FNAME_LEN);

// The characters of open input FNAME's FILEDESC and HISTORY that its
// description leaves out, 0 when it holds them all: past the MXDESC3 lines
// of MXDLEN3, the older lines are not read (OPEN3 has said so).
LOGICAL3 LEFTOUT3(const char* FNAME, int64_t* FDESC, int64_t* HISTORY, int64_t FNAME_LEN);

// Flushes and closes every open file.
LOGICAL3 SHUT3();

// Questions that let a program try a run without making anything.  Like
// the operations above, each explains a false result on standard error.

// Whether READ3 of these arguments would find data: every check READ3 makes
// (the variable, the layer, the record JDATE:JTIME names, and TFLAG's entry,
// which says whether the variable was ever written there), reading no data.
LOGICAL3 HASDATA3(const char* FNAME, const char* VNAME, const int32_t* LAYER,
                  const int32_t* JDATE, const int32_t* JTIME, int64_t FNAME_LEN,
                  int64_t VNAME_LEN);

// Whether OPEN3 of FNAME with FSNEW3 would accept the record as the new
// file's description (and a WRITE3 at its starting date and time), creating
// nothing and leaving the record as it is; BYTES gets the size of that file
// once it holds that one time step of every variable.  After DEFLATE3, the
// size before compression, and what a compressed file needs is asked too
// (netCDF to be had, every layer within a chunk).  Neither FNAME's path nor
// the stamps are looked at: FNAME names the file in the explanation.
LOGICAL3 NEWSIZE3(const char* FNAME, int64_t* BYTES, int64_t FNAME_LEN);

// What OPEN3 of FNAME with FSNEW3 would take to write the record's file,
// with nothing created: THREADS gets the threads it would run on (1 for a
// file not compressed) and BYTES the most memory the library would hold for
// it at once (its buffers, and those of netCDF and HDF5 for a compressed
// one), besides what the files open now hold.
LOGICAL3 NEWLOAD3(const char* FNAME, int32_t* THREADS, int64_t* BYTES, int64_t FNAME_LEN);

// Whether OPEN3 of FNAME with FSNEW3 could make its file where FNAME's
// path names: nothing is there, and its directory gives a new file its name
// whole (a hard link, or a rename that keeps an existing file), tried with
// a file made beside it and removed again.  FOLDED is set where that
// directory finds a name under other cases too (FAT does), so that names
// that differ in case alone are one file there; set also with a false
// result, once the directory could be tried.
LOGICAL3 NEWPLACE3(const char* FNAME, LOGICAL3* FOLDED, int64_t FNAME_LEN);

// The netCDF library that netCDF-4 files are read and compressed ones
// written through, for a program that names it (its --version), as it is or
// would be loaded: the full path of the one the library was built with while
// that file is there (found so with no LD_LIBRARY_PATH), else its
// shared-library name, which the system's loader looks for in its own
// places.  NAME gets LEN bytes that live to the end of the run.  Loads
// nothing; always true.
LOGICAL3 NCLIB3(const char** NAME, int64_t* LEN);

}  // extern "C"

inline bool OK3(LOGICAL3 RESULT) { return (RESULT & 1) != 0; }

#endif
