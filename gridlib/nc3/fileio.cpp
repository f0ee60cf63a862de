// Whole reads and writes (see fileio.h).
#include "fileio.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>

#include "nc3types.h"

namespace gridlib {
namespace {

// A read through a mapping that the system cannot serve (a read error, or a
// page past the file's end) raises SIGBUS in the reader.  While a mapped
// copy runs, SIGBUS is taken here: a fault inside the mapped bytes jumps
// back out of the copy, which then reports that it did not finish; any
// other goes to the action that was there before, as if this one had never
// been.  The program has one thread, so one guard at a time.
sigjmp_buf g_fault_jump;
const unsigned char* volatile g_guard_from = nullptr;
const unsigned char* volatile g_guard_to = nullptr;
struct sigaction g_earlier;

extern "C" void on_fault_under_mapping(int sig, siginfo_t* info, void*) {
    const auto* at = static_cast<const unsigned char*>(info->si_addr);
    if (at >= g_guard_from && at < g_guard_to) siglongjmp(g_fault_jump, 1);
    sigaction(sig, &g_earlier, nullptr);
    raise(sig);
}

// swap_copy from SRC, a mapping, that reports a fault under it instead of
// dying of it.
bool guarded_swap_copy(void* dst, const unsigned char* src, size_t n, size_t width) {
    struct sigaction ours {};
    ours.sa_sigaction = on_fault_under_mapping;
    ours.sa_flags = SA_SIGINFO;
    sigemptyset(&ours.sa_mask);
    g_guard_from = src;
    g_guard_to = src + n * width;
    if (sigaction(SIGBUS, &ours, &g_earlier) != 0) return false;
    if (sigsetjmp(g_fault_jump, 1) != 0) {
        sigaction(SIGBUS, &g_earlier, nullptr);
        return false;
    }
    swap_copy(dst, src, n, width);
    sigaction(SIGBUS, &g_earlier, nullptr);
    return true;
}

}  // namespace

bool read_mapped_swapped(int fd, void* dst, size_t n, size_t width, u64 offset, bool& mappable) {
    static const u64 page = static_cast<u64>(sysconf(_SC_PAGESIZE));
    const u64 from = offset / page * page;
    const size_t lead = static_cast<size_t>(offset - from);
    const size_t length = lead + n * width;
    void* map = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(from));
    if (map == MAP_FAILED) {
        mappable = false;
        return false;
    }
    const bool copied = guarded_swap_copy(dst, static_cast<const unsigned char*>(map) + lead, n, width);
    munmap(map, length);
    // A file cut short inside a page reads as zeros past its end, with no
    // fault: the values count only if the file still holds them all.
    struct stat st;
    return copied && fstat(fd, &st) == 0 && static_cast<u64>(st.st_size) >= offset + n * width;
}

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

}  // namespace gridlib
