// The system beneath the library: whole reads and writes, a new file that
// appears whole under its name, its temporary's name, room allocated for its
// records, and the processors the process may use.  The calls that not
// every system or file system has are used where the build found them
// (cmake/platform.cmake), with the portable way beside each in platform.cpp;
// a call that the running kernel or the file system refuses falls back in
// the same way.
#ifndef LUFRAC_GRIDLIB_PLATFORM_H
#define LUFRAC_GRIDLIB_PLATFORM_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace gridlib {

// Whole reads and writes of a file at an offset: every transfer is resumed
// after a short count or a signal, and ends whole or in a Failure that names
// WHAT was being done and the system's reason.  pread_full reads N bytes at
// OFFSET, and a file that ends first is a failure; pread_upto reads as many
// of them as the file holds there, and returns how many; pwrite_full writes
// N bytes at OFFSET (see fullwrite3.h).
void pread_full(int fd, void* buf, size_t n, uint64_t offset, const std::string& what);
size_t pread_upto(int fd, void* buf, size_t n, uint64_t offset, const std::string& what);
void pwrite_full(int fd, const void* buf, size_t n, uint64_t offset, const std::string& what);

// Makes PATH a new file that begins with HEADER, so that it appears under
// its name only once the header is written; never replaces anything.
// Returns the open descriptor (read and write); throws a Failure naming the
// cause, with no file made.  The file and a temporary made on the way are
// noted in the ending record's entry of the new file being made.  LEFT is
// "", or what name_temporary() says was left.
int create_whole(const std::string& path, const std::string& header, std::string& left);

// A name for a temporary beside PATH, which only SIGKILL leaves behind:
// PATH.lufrac-merge-incomplete. and six random characters (PATH's name cut
// where the file system's names are too short for it all).  Nothing is
// created: whoever creates it refuses a name that is taken, and asks again.
std::string temporary_name(const std::string& path);

// Throws the Failure that creating PATH would meet when something (a file,
// a directory, a symbolic link even when dangling) has that name.
void check_name_free(const std::string& path);

// Gives the complete file TEMP the name PATH in one step that never
// replaces anything, so that TEMP is gone; throws a Failure naming the
// cause otherwise (TEMP then stays, for the caller to remove).  Returns ""
// or, where TEMP's name could not be removed once PATH was given, the
// cause that says so: the file then has both names.
std::string name_temporary(const std::string& temp, const std::string& path);

// Whether a new file at PATH could be given its name whole, tried with a
// temporary made beside it and named again as create_whole() names one,
// then removed; throws the Failure that creating PATH would meet where it
// could not.  FOLDS_CASE is set where the directory finds a name under
// other cases too (FAT does), so that two names that differ in case alone
// are one file there.
void try_naming(const std::string& path, bool& folds_case);

// The threads that the library's work may run on: N from set_threads (1 or
// more); while none was set (0), the processors that this job may use: those
// this process may run on, no more than its control group's CPU quota allows
// (rounded up, where the system has control groups), and no more than
// OMP_NUM_THREADS or OMP_THREAD_LIMIT where either is set to a whole number
// of 1 or more; at least 1.
void set_threads(unsigned n);
unsigned threads();

// Allocates the LEN bytes at OFFSET of FD's file (growing it), as
// fallocate(2) does: 0, or -1 with errno set; EOPNOTSUPP where the system
// cannot allocate without writing.
int allocate_space(int fd, off_t offset, off_t len);

}  // namespace gridlib

#endif
