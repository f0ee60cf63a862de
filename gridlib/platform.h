// How the library makes files on the system beneath it: a new file that
// appears whole under its name, and room allocated for its records.  The
// calls that not every system or file system has are used where the build
// found them (cmake/platform.cmake), with the portable way beside each in
// platform.cpp; a call that the running kernel or the file system refuses
// falls back in the same way.
#ifndef LUFRAC_GRIDLIB_PLATFORM_H
#define LUFRAC_GRIDLIB_PLATFORM_H

#include <sys/types.h>

#include <string>

namespace gridlib {

// Makes PATH a new file holding HEADER, so that it appears under its name
// only once HEADER is in it; never replaces anything.  Returns the open
// descriptor (read and write); throws a Failure naming the cause.
int create_whole(const std::string& path, const std::string& header);

// Allocates the LEN bytes at OFFSET of FD's file (growing it), as
// fallocate(2) does: 0, or -1 with errno set; EOPNOTSUPP where the system
// cannot allocate without writing.
int allocate_space(int fd, off_t offset, off_t len);

}  // namespace gridlib

#endif
