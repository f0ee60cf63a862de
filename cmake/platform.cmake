# The system facilities beyond POSIX that the tool uses where they are
# there, each found here by trying it, never assumed from the system's name.
# Each has a portable way beside it in the code (gridlib/sys/platform.cpp,
# the byte swap in gridlib/store/nc3/nc3types.cpp), which the build
# takes where the check fails, and LUFRAC_POSIX_ONLY takes for all of them:
# the build of macOS, the BSDs and old Linux systems, made here so that the
# portable ways are built and tested on every change.  The results are
# written to platform_config.h in the build folder, which those files and
# the tests read.
include(CheckCXXSourceCompiles)
include(CheckCXXSymbolExists)

option(LUFRAC_POSIX_ONLY "Use no system facility beyond POSIX (as on macOS, the BSDs or an old Linux)" OFF)

# Each check is run once and its result cached under LUFRAC_CHECK_...; the
# HAVE_... that the code reads is that result, unless the build is POSIX-only.
set(LUFRAC_PLATFORM_FACILITIES)
macro(lufrac_facility have check)
  if(LUFRAC_POSIX_ONLY)
    set(${have} 0)
  elseif(${check})
    set(${have} 1)
  else()
    set(${have} 0)
  endif()
  list(APPEND LUFRAC_PLATFORM_FACILITIES "${have}=${${have}}")
endmacro()

if(NOT LUFRAC_POSIX_ONLY)
  # Unnamed files (Linux 3.11), linked under their name through /proc.
  check_cxx_symbol_exists(O_TMPFILE "fcntl.h" LUFRAC_CHECK_O_TMPFILE)
  # A rename that never replaces (Linux 3.15, the GNU C library 2.28).
  check_cxx_source_compiles([[
    #include <fcntl.h>
    #include <stdio.h>
    int main() { return renameat2(AT_FDCWD, "a", AT_FDCWD, "b", RENAME_NOREPLACE); }]]
    LUFRAC_CHECK_RENAMEAT2)
  # Each open descriptor's own path in /proc, which opens the very file it
  # is open on (Linux; the BSDs and macOS have nothing that reopens).
  if(EXISTS /proc/self/fd)
    set(LUFRAC_CHECK_PROC_SELF_FD 1)
  endif()
  # Space allocated to a file without writing it.
  check_cxx_symbol_exists(fallocate "fcntl.h" LUFRAC_CHECK_FALLOCATE)
  # The processors this process may run on (a scheduler's allotment, or
  # taskset), rather than all that are online.
  check_cxx_source_compiles([[
    #include <sched.h>
    int main() { cpu_set_t set; CPU_ZERO(&set); return sched_getaffinity(0, sizeof set, &set) + CPU_COUNT(&set); }]]
    LUFRAC_CHECK_SCHED_GETAFFINITY)
  # Control groups, whose CPU quota bounds the processors a job may use
  # (read from /proc and the groups' files, found through the kernel's
  # header that names their file systems).
  check_cxx_source_compiles([[
    #include <linux/magic.h>
    int main() { return CGROUP2_SUPER_MAGIC != 0 && CGROUP_SUPER_MAGIC != 0; }]]
    LUFRAC_CHECK_CGROUP_QUOTA)
  # libdeflate, which compresses the chunks of --deflate's files as zlib
  # would, in twice zlib's speed (bench/RESULTS.md); zlib does it where it
  # is missing, and in the POSIX-only build, so that that way is built and
  # tested too.
  find_path(LUFRAC_LIBDEFLATE_INCLUDE_DIR libdeflate.h)
  find_library(LUFRAC_LIBDEFLATE_LIBRARY deflate)
  if(LUFRAC_LIBDEFLATE_INCLUDE_DIR AND LUFRAC_LIBDEFLATE_LIBRARY)
    set(LUFRAC_CHECK_LIBDEFLATE 1)
  else()
    set(LUFRAC_CHECK_LIBDEFLATE 0)
  endif()
  # Advice that memory be held in huge pages.
  check_cxx_source_compiles([[
    #include <sys/mman.h>
    int main() { return madvise(nullptr, 0, MADV_HUGEPAGE); }]]
    LUFRAC_CHECK_MADV_HUGEPAGE)
  # A function compiled for several processors, the best chosen when the
  # program loads: needs the compiler's support (GCC; not clang before 16
  # for templates such as ours), the processor (x86-64) and the C library's
  # (indirect functions).  Tried on a template, as the code uses it, with
  # warnings made errors: clang before 16 ignores the attribute with a warning.
  set(CMAKE_REQUIRED_FLAGS -Werror)
  check_cxx_source_compiles([[
    #include <cstddef>
    template <typename T>
    __attribute__((target_clones("avx2", "default"))) void swap(T* p, std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) p[i] = __builtin_bswap32(p[i]);
    }
    int main() { unsigned x[4] = {}; swap(x, 4); return static_cast<int>(x[0]); }]]
    LUFRAC_CHECK_TARGET_CLONES)
  unset(CMAKE_REQUIRED_FLAGS)
endif()

lufrac_facility(HAVE_O_TMPFILE LUFRAC_CHECK_O_TMPFILE)
lufrac_facility(HAVE_RENAMEAT2 LUFRAC_CHECK_RENAMEAT2)
lufrac_facility(HAVE_FALLOCATE LUFRAC_CHECK_FALLOCATE)
lufrac_facility(HAVE_PROC_SELF_FD LUFRAC_CHECK_PROC_SELF_FD)
lufrac_facility(HAVE_SCHED_GETAFFINITY LUFRAC_CHECK_SCHED_GETAFFINITY)
lufrac_facility(HAVE_CGROUP_QUOTA LUFRAC_CHECK_CGROUP_QUOTA)
lufrac_facility(HAVE_LIBDEFLATE LUFRAC_CHECK_LIBDEFLATE)
lufrac_facility(HAVE_MADV_HUGEPAGE LUFRAC_CHECK_MADV_HUGEPAGE)
lufrac_facility(HAVE_TARGET_CLONES LUFRAC_CHECK_TARGET_CLONES)
string(REPLACE ";" " " _facilities "${LUFRAC_PLATFORM_FACILITIES}")
if(LUFRAC_POSIX_ONLY)
  message(STATUS "system facilities (POSIX only): ${_facilities}")
else()
  message(STATUS "system facilities: ${_facilities}")
endif()

set(LUFRAC_PLATFORM_INCLUDE_DIR ${PROJECT_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/platform_config.h.in ${LUFRAC_PLATFORM_INCLUDE_DIR}/platform_config.h)
