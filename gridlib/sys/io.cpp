// Whole reads and writes (see io.h).
#include "io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "failure.h"
#include "fullwrite3.h"

namespace gridlib {

// Repeats pread until n bytes are in or the file ends; pread_full turns a short count into a
// failure. Offsets are explicit, so the descriptor's own position is neither used nor moved.
size_t pread_upto(int fd, void* buf, size_t n, uint64_t offset, const std::string& what) {
    auto* p = static_cast<unsigned char*>(buf);
    size_t done = 0;
    while (done < n) {
        // After 60 of 100 bytes, this asks for 40 at offset + 60.
        ssize_t got = pread(fd, p + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail(what + ": " + std::strerror(errno));
        // Zero means end of file; without this break the loop would never end.
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

void pread_full(int fd, void* buf, size_t n, uint64_t offset, const std::string& what) {
    if (pread_upto(fd, buf, n, offset, what) < n) fail(what + ": the file ends before its data");
}

void pwrite_full(int fd, const void* buf, size_t n, uint64_t offset, const std::string& what) {
    if (FULL_WRITE3(fd, buf, n, static_cast<int64_t>(offset)) < n) fail(what + ": " + std::strerror(errno));
}

}  // namespace gridlib
