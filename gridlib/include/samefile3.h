// Whether two files are one, and whether a file is still as it was: the
// one judge that the library offers to the program, so that the console,
// the check and the library's inputs answer each question the same way.
//
// Every answer is taken from what was opened (fstat of a descriptor),
// never from a path looked at before: between a look and an open, a path
// can come to name another file.
//
// Some file systems give one file two identities: a mirror of a directory
// through FUSE (another device, the same inode number), FAT through FUSE
// (an inode number for each spelling of a name), a network share that
// numbers files itself.  There a device and inode compare says "another
// file" of the same one; what a file holds is the only sign left, and a
// file that begins as a gridded file does is never a log to write over.
#ifndef LUFRAC_GRIDIO_SAMEFILE3_H
#define LUFRAC_GRIDIO_SAMEFILE3_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform_config.h"

// Whether the file of S, from fstat, is the one whose device and inode
// numbers are DEV and INO (as the library and the ending keep them).
inline bool SAME_FILE3(const struct stat& S, uint64_t DEV, uint64_t INO) {
    return static_cast<uint64_t>(S.st_dev) == DEV && static_cast<uint64_t>(S.st_ino) == INO;
}

// Whether the files of A and B, from fstat, are one by their identity.
inline bool SAME_FILE3(const struct stat& A, const struct stat& B) {
    return SAME_FILE3(A, static_cast<uint64_t>(B.st_dev), static_cast<uint64_t>(B.st_ino));
}

// Whether the file of NOW, from fstat, holds what it held when THEN was
// taken of it: the same size and time of last change of its contents, and
// the same time of last change of its status unless its link count moved.
// A new file renamed over its path (mv, rsync) lowers its link count and
// moves that time, with its contents as they were; a writer that puts the
// time of its writing back still moves it.  Where only the link count
// explains the move, THEN takes the new count and time, so that any later
// move is judged afresh.
inline bool UNCHANGED3(struct stat& THEN, const struct stat& NOW) {
    auto SAME_TIME = [](const struct timespec& A, const struct timespec& B) {
        return A.tv_sec == B.tv_sec && A.tv_nsec == B.tv_nsec;
    };
    if (NOW.st_size != THEN.st_size || !SAME_TIME(NOW.st_mtim, THEN.st_mtim)) return false;
    if (SAME_TIME(NOW.st_ctim, THEN.st_ctim)) return true;
    if (NOW.st_nlink == THEN.st_nlink) return false;
    THEN.st_nlink = NOW.st_nlink;
    THEN.st_ctim = NOW.st_ctim;
    return true;
}

// A path that opens the very file open on FD, into BUF of LEN bytes: the
// descriptor's own entry in /proc where the build found one; false where
// there is none (the caller then has only the file's path).
inline bool DESCRIPTOR_PATH3([[maybe_unused]] int FD, [[maybe_unused]] char* BUF, [[maybe_unused]] size_t LEN) {
#if HAVE_PROC_SELF_FD
    const int N = std::snprintf(BUF, LEN, "/proc/self/fd/%d", FD);
    return N > 0 && static_cast<size_t>(N) < LEN;
#else
    return false;
#endif
}

// Whether the regular file open on FD begins as a netCDF file (classic,
// 64-bit offset, 64-bit data) or an HDF5 file (netCDF-4) does.  FD may be
// open for writing alone: the file is read through FD's own path, else
// through PATH (when given, where FD was opened), and only where that opens
// the same file; a file that cannot be read is not known to be one.
inline bool GRIDDED_FILE3(int FD, const char* PATH) {
    struct stat S, T;
    if (fstat(FD, &S) != 0 || !S_ISREG(S.st_mode)) return false;
    const int FLAGS = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    char OWN[64];
    int R = DESCRIPTOR_PATH3(FD, OWN, sizeof OWN) ? open(OWN, FLAGS) : -1;
    if (R < 0 && PATH != nullptr) R = open(PATH, FLAGS);
    if (R < 0) return false;
    unsigned char HEAD[4];
    ssize_t N = -1;
    if (fstat(R, &T) == 0 && SAME_FILE3(S, T)) {
        do N = pread(R, HEAD, sizeof HEAD, 0);
        while (N < 0 && errno == EINTR);
    }
    close(R);
    if (N != static_cast<ssize_t>(sizeof HEAD)) return false;
    const bool NETCDF = std::memcmp(HEAD, "CDF", 3) == 0 && (HEAD[3] == 1 || HEAD[3] == 2 || HEAD[3] == 5);
    return NETCDF || std::memcmp(HEAD, "\211HDF", 4) == 0;
}

#endif
