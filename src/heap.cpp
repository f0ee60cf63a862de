// The program's memory (see heap.h).
//
// Two speed settings stand on what not every system has: advice that memory
// be held in huge pages, and the GNU C library's heap settings.  Each is one
// small function below, used where the build found it (cmake/platform.cmake)
// and doing nothing elsewhere, which costs only that speed: the buffers are
// then plain page-aligned memory and the heap is the C library's own.
#include "heap.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "console/console.h"
#include "platform_config.h"

#if HAVE_MADV_HUGEPAGE
#include <sys/mman.h>
#endif
#if HAVE_MALLOPT || HAVE_MALLINFO2 || HAVE_MALLINFO
#include <malloc.h>
#endif
#include <unistd.h>

namespace {

const size_t HUGE_PAGE = size_t{2} << 20;

// The block that holds the heap below its huge pages (PREPARE_HEAP): held
// for the whole run, and never read or written.  Volatile, so that the
// compiler keeps an allocation that nothing uses.
void* volatile BELOW_HUGE_PAGES = nullptr;

// Asks the kernel to hold the BYTES at P (whole huge pages, on a huge-page
// boundary) in huge pages.  A refusal costs nothing but that speed.
void ADVISE_HUGE_PAGES(void* P, size_t BYTES) {
#if HAVE_MADV_HUGEPAGE
    if (BYTES > 0) (void)madvise(P, BYTES, MADV_HUGEPAGE);
#else
    (void)P;
    (void)BYTES;
#endif
}

// Has the C library grow the heap by STEP beyond each need, keep up to 2
// STEP free at its top, and give allocations of OWN bytes or more mappings
// of their own; false where it cannot, or cannot say how much is free at
// the top (TOP_FREE).
bool SET_HEAP_GROWTH(size_t STEP, size_t OWN) {
#if HAVE_MALLOPT && (HAVE_MALLINFO2 || HAVE_MALLINFO)
    return mallopt(M_TOP_PAD, static_cast<int>(STEP)) == 1 &&
           mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * STEP)) == 1 &&
           mallopt(M_MMAP_THRESHOLD, static_cast<int>(OWN)) == 1;
#else
    (void)STEP;
    (void)OWN;
    return false;
#endif
}

// Bytes free at the top of the heap, where SET_HEAP_GROWTH succeeded.
size_t TOP_FREE() {
#if HAVE_MALLINFO2
    return mallinfo2().keepcost;
#elif HAVE_MALLINFO
    return static_cast<size_t>(mallinfo().keepcost);
#else
    return 0;
#endif
}

// Where the heap ends now, or -1 where that cannot be known.
uintptr_t HEAP_END() {
#if HAVE_MALLOPT
    return reinterpret_cast<uintptr_t>(sbrk(0));
#else
    return static_cast<uintptr_t>(-1);
#endif
}

}  // namespace

void* ALLOC_OR_ABEND(size_t BYTES) {
    // Whole pages, on a page boundary, so that the system's copies of file
    // data into and out of it start on a cache line.
    // A buffer of 2 MiB or more starts on a huge page and its whole huge
    // pages are asked for as such: every byte of it is copied and swapped,
    // and with small pages the processor spends a part of that time looking
    // up addresses.  Its tail stays in small pages, so that the last huge
    // page does not hold up to 2 MiB that are never used.
    const size_t PAGE = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t ALIGN = BYTES >= HUGE_PAGE ? HUGE_PAGE : PAGE;
    const size_t PAGES = BYTES / PAGE + (BYTES % PAGE != 0 || BYTES == 0 ? 1 : 0);
    void* P = nullptr;
    if (posix_memalign(&P, ALIGN, PAGES * PAGE) != 0) ABEND("out of memory", ENOMEM);
    if (ALIGN == HUGE_PAGE) ADVISE_HUGE_PAGES(P, BYTES / HUGE_PAGE * HUGE_PAGE);
    return P;
}

void PREPARE_HEAP() {
    // A file of thousands of variables makes the library hold a few
    // megabytes of small header objects (some 4.5 MB at the peak of a merge
    // of 2000 variables), and the kernel's first touch of each 4 KiB page of
    // them is a measurable part of such a run (measured: bench/RESULTS.md).
    // So the heap grows at once by HEAP_STEP and keeps what it has; its
    // first HEAP_HUGE_PAGES whole huge pages are offered to the kernel as
    // such (one first touch for 512 pages), and the part of the heap below
    // them is taken by one block that is never used, and so holds no
    // memory: the run's own allocations then start in the huge pages.
    // A huge page is taken when the heap first reaches into it: a run holds
    // at most 2 MiB more than it uses.
    // Allocations of a huge page or more keep their own mappings (the layer
    // buffers, which ALLOC_OR_ABEND asks in huge pages of their own).
    const size_t HEAP_STEP = size_t{8} << 20;
    const size_t HEAP_HUGE_PAGES = 2;
    if (!SET_HEAP_GROWTH(HEAP_STEP, HUGE_PAGE)) return;
    // One allocation larger than the free top of the heap makes it grow
    // now, by that and HEAP_STEP.
    const uintptr_t OLD_END = HEAP_END();
    void* PROBE = std::malloc(TOP_FREE() + 4096);
    const uintptr_t NEW_END = HEAP_END();
    std::free(PROBE);
    const uintptr_t FROM = (OLD_END + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    const size_t BYTES = HEAP_HUGE_PAGES * HUGE_PAGE;
    const auto FAILED = static_cast<uintptr_t>(-1);
    if (PROBE == nullptr || OLD_END == FAILED || NEW_END == FAILED || FROM + BYTES > NEW_END) return;
    ADVISE_HUGE_PAGES(reinterpret_cast<void*>(FROM), BYTES);
    // The free top of the heap now starts at TOP; a block from there up to
    // FROM, less the room of its own header and the next one's.
    const uintptr_t TOP = NEW_END - TOP_FREE();
    const size_t HEADERS = 4 * sizeof(size_t);
    if (FROM > TOP + 2 * HEADERS) BELOW_HUGE_PAGES = std::malloc(FROM - TOP - HEADERS);
}
