// A write that ends whole or says why not: a utility the library offers to
// the program, so that both give a write that falls short one meaning.
//
// write(2) and pwrite(2) may take fewer bytes than asked, or be interrupted
// by a signal before they take any; either is continued until every byte is
// written.  A write that takes nothing without an error would be tried again
// for ever: it fails as a full device does (ENOSPC), the meaning some
// drivers give it.
#ifndef LUFRAC_GRIDIO_FULLWRITE3_H
#define LUFRAC_GRIDIO_FULLWRITE3_H

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

// Writes LEN bytes of DATA to FD: at OFFSET of its file where OFFSET is 0
// or more, else at FD's position.  Returns how many it wrote: LEN, or fewer
// with errno set.
inline size_t FULL_WRITE3(int FD, const void* DATA, size_t LEN, int64_t OFFSET) {
    const char* P = static_cast<const char*>(DATA);
    size_t DONE = 0;
    while (DONE < LEN) {
        const off_t AT = static_cast<off_t>(OFFSET + static_cast<int64_t>(DONE));
        const ssize_t N = OFFSET < 0 ? write(FD, P + DONE, LEN - DONE) : pwrite(FD, P + DONE, LEN - DONE, AT);
        if (N < 0 && errno == EINTR) continue;
        if (N < 0) break;
        if (N == 0) {
            errno = ENOSPC;
            break;
        }
        DONE += static_cast<size_t>(N);
    }
    return DONE;
}

#endif
