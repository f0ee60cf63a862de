// Whole reads and writes (see fileio.h).
#include "fileio.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace gridlib {

size_t pread_upto(int fd, void* buf, size_t n, u64 offset, const std::string& what) {
    auto* p = static_cast<unsigned char*>(buf);
    size_t done = 0;
    while (done < n) {
        ssize_t got = pread(fd, p + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail(what + ": " + std::strerror(errno));
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

void pread_full(int fd, void* buf, size_t n, u64 offset, const std::string& what) {
    if (pread_upto(fd, buf, n, offset, what) < n) fail(what + ": the file ends before its data");
}

void pwrite_full(int fd, const void* buf, size_t n, u64 offset, const std::string& what) {
    auto* p = static_cast<const unsigned char*>(buf);
    while (n > 0) {
        ssize_t put = pwrite(fd, p, n, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) fail(what + ": " + std::strerror(errno));
        if (put == 0) fail(what + ": the system took none of the data");
        p += put;
        n -= static_cast<size_t>(put);
        offset += static_cast<u64>(put);
    }
}

void read_ahead(int fd, u64 offset, u64 len) {
    // Asking for pages that are cached costs the kernel a walk over each of
    // them (about 120 us for 16 MB, measured), which on a warm cache is all
    // the advice does; counting them first costs 2.5 us.  The count comes
    // from cachestat (Linux 6.5; the same number on every architecture),
    // and where it cannot be had the advice is given anyway.
    constexpr long kCachestat = 451;
    struct Range {
        uint64_t off, len;
    } range{offset, len};
    struct Stat {
        uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
    } stat{};
    constexpr u64 kPage = 4096;
    const u64 pages = (offset + len + kPage - 1) / kPage - offset / kPage;
    if (len > 0 && syscall(kCachestat, fd, &range, &stat, 0) == 0 && stat.nr_cache >= pages) return;
    (void)posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(len), POSIX_FADV_WILLNEED);
}

}  // namespace gridlib
