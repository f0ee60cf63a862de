// Fault injection for the tool's own tests, loaded with LD_PRELOAD.  It sits
// in front of the C library's file calls and, at one chosen call, makes that
// call fail, fall short, be interrupted, take nothing, or kill the process,
// so that a test can walk a whole merge call by call and check each outcome
// against the real binary.  Only calls on descriptors above standard error,
// and opens, links and unlinks, are counted and faulted: the console
// streams stay intact.
//
// Environment:
//   FAULT_AT=N        the N-th counted call (from 1) is faulted
//   FAULT_KIND=K      eio | short | eintr | zero | kill | segv | abort |
//                     overflow | sent-segv | sent-abrt | nomem | nomem-on
//                     segv: that call faults (SIGSEGV), as a library that
//                     crashes on what it read; abort: it calls abort();
//                     overflow: it recurses until the stack runs out
//                     sent-segv, sent-abrt, sent-term, sent-int, sent-hup:
//                     another process sends SIGSEGV, SIGABRT, SIGTERM,
//                     SIGINT or SIGHUP (kill), delivered before the call
//                     goes on
//                     nomem: the N-th allocation (not file call) fails;
//                     nomem-on: it and every later one fails
//                     rewrite: when that call reads the file FAULT_REWRITE
//                     names, one byte of the file is written again in place,
//                     as a writer that rewrites it while it is read; with
//                     FAULT_REWRITE_TIMES=kept, the file's times are then
//                     put back as they were, as touch -r or a copy that
//                     keeps times does
//                     replace: when that call reads the file FAULT_REWRITE
//                     names, the file FAULT_REPLACE names is renamed over
//                     its path, as mv and rsync put a new file in its place
//                     zero: that call and every later write or read on the
//                     same descriptor transfers nothing (a write that never
//                     progresses, a read that always meets the end)
//   FAULT_HIT=PATH    created when the fault is injected: a run without it
//                     made fewer than N calls
//   FAULT_NO_TMPFILE=1  every O_TMPFILE open fails as on a file system
//                     without unnamed files
//   FAULT_FSTAT=K     every fstat of a descriptor above standard error
//                     fails: K is eio or eoverflow (not counted)
//   FAULT_ALARM=S     the process is killed by SIGALRM after S seconds, so
//                     that a run that would spin for ever ends the test
//   FAULT_REFUSE=CALL:ERR,...  each CALL named always fails with ERR, as on
//                     a system or file system without it: tmpfile (an
//                     O_TMPFILE open), linkat, link, renameat2, unlink, fchmod,
//                     fsync, fdatasync (neither counted: a thread of its own
//                     may call them),
//                     pthread_create (as under a limit on threads); ERR
//                     is an errno name (EPERM, EOPNOTSUPP, EISDIR, EINVAL,
//                     ENOENT, ENOSYS, EACCES, EAGAIN)
//   FAULT_STDERR_SEGV=N  the N-th write to standard error faults (SIGSEGV),
//                     as a second signal while a crash is being told
//   FAULT_FLIP=LINK:TARGET  at the first open of path LINK (or of a path
//                     in it, LINK/...), LINK is made a symbolic link to
//                     TARGET just before the open, as by another process
//                     between a check of LINK and its open (not counted)
//   FAULT_FLIP_OPEN=N  the flip comes at the N-th open of LINK instead, as
//                     between two opens of one path
//   FAULT_FLIP_BACK=K  after the K-th open of LINK from the flipped one on,
//                     LINK names what it named before again, so that a look
//                     at it afterwards finds the file it found first
//   FAULT_FROM=TEXT:N  with nomem or nomem-on, allocations are counted only
//                     from the N-th open of a path that holds TEXT, so that
//                     a walk starts where one file is made
//   FAULT_THREADS=PATH  each thread the process starts appends one line to
//                     PATH (not counted)
//   FAULT_PROCESSORS=N  the process may run on N processors, and N are
//                     online: sched_getaffinity gives processors 0 to N - 1
//                     and sysconf their count
//   FAULT_PROC=DIR    the process's control groups and mounts are DIR/cgroup
//                     and DIR/mountinfo instead of /proc/self's, as on a
//                     system whose control groups are not those of this one
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

long g_at = 0;          // call to fault, 0 for none
const char* g_kind = "";
const char* g_hit = nullptr;
bool g_no_tmpfile = false;
int g_fstat_errno = 0;  // what every fstat above standard error fails with, 0 for none
char g_flip_link[4096], g_flip_target[4096];  // FAULT_FLIP, or empty
long g_flip_open = 1;                           // FAULT_FLIP_OPEN
long g_flip_back = 0;                           // FAULT_FLIP_BACK, 0 for never
char g_flip_back_link[4096], g_flip_former[4096];  // the flipped LINK and what it named, while it is to go back
char g_from[256];       // FAULT_FROM's text, or empty
long g_from_open = 0;   // opens of it still to come before allocations count
long g_calls = 0;       // counted calls so far
bool g_nomem = false;        // allocations are faulted, not file calls
bool g_nomem_on = false;     // and every one from the N-th on
long g_stderr_segv = 0;      // write to standard error that faults, 0 for none
long g_stderr_writes = 0;
int g_zero_fd = -1;     // descriptor that transfers nothing from now on

enum Action { PASS, FAIL_EIO, SHORT, FAIL_EINTR, ZERO };

// The calls that FAULT_REFUSE names, and the error each fails with.
struct Refusal {
    char call[16];
    int err;
};
Refusal g_refusals[8];
int g_nrefusals = 0;

int errno_named(const char* name) {
    static const struct {
        const char* name;
        int err;
    } kErrors[] = {{"EPERM", EPERM},   {"EOPNOTSUPP", EOPNOTSUPP}, {"EISDIR", EISDIR}, {"EINVAL", EINVAL},
                   {"ENOENT", ENOENT}, {"ENOSYS", ENOSYS},         {"EACCES", EACCES}, {"EXDEV", EXDEV},
                   {"EAGAIN", EAGAIN}};
    for (const auto& e : kErrors)
        if (strcmp(e.name, name) == 0) return e.err;
    return EIO;
}

void parse_refusals(const char* spec) {
    while (*spec != '\0' && g_nrefusals < 8) {
        const char* colon = strchr(spec, ':');
        if (colon == nullptr || colon - spec >= 16) return;
        Refusal& r = g_refusals[g_nrefusals++];
        memcpy(r.call, spec, static_cast<size_t>(colon - spec));
        r.call[colon - spec] = '\0';
        const char* end = strchr(colon + 1, ',');
        char err[16] = {};
        const size_t n = end != nullptr ? static_cast<size_t>(end - colon - 1) : strlen(colon + 1);
        memcpy(err, colon + 1, n < 15 ? n : 15);
        r.err = errno_named(err);
        if (end == nullptr) return;
        spec = end + 1;
    }
}

// The error CALL is refused with, or 0.
int refused(const char* call) {
    for (int i = 0; i < g_nrefusals; ++i)
        if (strcmp(g_refusals[i].call, call) == 0) return g_refusals[i].err;
    return 0;
}

__attribute__((constructor)) void setup() {
    if (const char* v = getenv("FAULT_AT")) g_at = atol(v);
    if (const char* v = getenv("FAULT_KIND")) g_kind = v;
    g_hit = getenv("FAULT_HIT");
    g_no_tmpfile = getenv("FAULT_NO_TMPFILE") != nullptr;
    if (const char* v = getenv("FAULT_FSTAT")) g_fstat_errno = strcmp(v, "eoverflow") == 0 ? EOVERFLOW : EIO;
    if (const char* v = getenv("FAULT_ALARM")) alarm(static_cast<unsigned>(atoi(v)));
    if (const char* v = getenv("FAULT_REFUSE")) parse_refusals(v);
    if (const char* v = getenv("FAULT_STDERR_SEGV")) g_stderr_segv = atol(v);
    g_nomem_on = strcmp(g_kind, "nomem-on") == 0;
    g_nomem = g_nomem_on || strcmp(g_kind, "nomem") == 0;
    if (const char* v = getenv("FAULT_FLIP_OPEN")) g_flip_open = atol(v);
    if (const char* v = getenv("FAULT_FLIP_BACK")) g_flip_back = atol(v);
    if (const char* v = getenv("FAULT_FROM")) {
        const char* colon = strrchr(v, ':');
        if (colon != nullptr && static_cast<size_t>(colon - v) < sizeof g_from) {
            memcpy(g_from, v, static_cast<size_t>(colon - v));
            g_from_open = atol(colon + 1);
        }
    }
    if (const char* v = getenv("FAULT_FLIP")) {
        const char* colon = strchr(v, ':');
        if (colon != nullptr && static_cast<size_t>(colon - v) < sizeof g_flip_link && strlen(colon + 1) < sizeof g_flip_target) {
            memcpy(g_flip_link, v, static_cast<size_t>(colon - v));
            strcpy(g_flip_target, colon + 1);
        }
    }
}

// A real fault, as a read through a bad pointer makes: the kernel raises
// SIGSEGV with a code of its own, which a signal sent by kill does not have.
void fault() {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

// Recursion that ends only when the stack does.
volatile long g_depth = 0x7fffffff;
__attribute__((noinline)) long overflow(volatile char* above) {
    volatile char room[4096];
    room[0] = above != nullptr ? above[1] : 0;
    g_depth = g_depth - 1;
    if (g_depth == 0) return room[0];
    return overflow(room) + room[0];
}

// When FD is open on the file FAULT_REWRITE names, writes its first byte
// again, as it is, through a descriptor of its own: the file's contents stay
// and its times of change move on.
void rewrite(int fd) {
    const char* path = getenv("FAULT_REWRITE");
    struct stat named, opened;
    if (path == nullptr || stat(path, &named) != 0 || syscall(SYS_fstat, fd, &opened) != 0) return;
    if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) return;
    const long w = syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CLOEXEC);
    if (w < 0) return;
    char byte;
    if (syscall(SYS_pread64, fd, &byte, 1, 0) == 1) (void)syscall(SYS_pwrite64, w, &byte, 1, 0);
    const char* times = getenv("FAULT_REWRITE_TIMES");
    if (times != nullptr && strcmp(times, "kept") == 0) {
        const struct timespec then[2] = {named.st_atim, named.st_mtim};
        (void)syscall(SYS_utimensat, static_cast<int>(w), nullptr, then, 0);
    }
    syscall(SYS_close, w);
}

// When FD is open on the file FAULT_REWRITE names, renames the file
// FAULT_REPLACE names over that path.  The file read stays as it is; only
// its link count falls.
void replace(int fd) {
    const char* path = getenv("FAULT_REWRITE");
    const char* with = getenv("FAULT_REPLACE");
    struct stat named, opened;
    if (path == nullptr || with == nullptr || stat(path, &named) != 0 || syscall(SYS_fstat, fd, &opened) != 0) return;
    if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) return;
    (void)syscall(SYS_renameat, AT_FDCWD, with, AT_FDCWD, path);
}

// SIG sent by another process, delivered before this returns.
void sent(int sig) {
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        kill(parent, sig);
        _exit(0);
    }
    if (child > 0) waitpid(child, nullptr, 0);
}

// Makes LINK a symbolic link to TARGET in one step, as FAULT_FLIP asks, at
// the FAULT_FLIP_OPEN-th open of PATH that is LINK.
// LINK is made a symbolic link to TARGET in one step.
void relink(const char* link, const char* target) {
    char temp[sizeof g_flip_link + 8];
    strcpy(temp, link);
    strcat(temp, ".flip");
    if (symlink(target, temp) == 0) rename(temp, link);
}
// Whether PATH is LINK or a path in it.
bool through(const char* path, const char* link) {
    const size_t n = strlen(link);
    return n > 0 && strncmp(path, link, n) == 0 && (path[n] == '\0' || path[n] == '/');
}
void flip_at(const char* path) {
    if (!through(path, g_flip_link) || --g_flip_open > 0) return;
    if (g_flip_back > 0) {
        const ssize_t n = readlink(g_flip_link, g_flip_former, sizeof g_flip_former - 1);
        if (n > 0) {
            g_flip_former[n] = '\0';
            strcpy(g_flip_back_link, g_flip_link);
        }
    }
    relink(g_flip_link, g_flip_target);
    g_flip_link[0] = '\0';
}
// Called after each open of PATH: LINK goes back once FAULT_FLIP_BACK opens
// of it have been made since the flip.
void flip_back_after(const char* path) {
    if (!through(path, g_flip_back_link) || --g_flip_back > 0) return;
    relink(g_flip_back_link, g_flip_former);
    g_flip_back_link[0] = '\0';
}

void mark_hit() {
    if (g_hit == nullptr) return;
    long fd = syscall(SYS_openat, AT_FDCWD, g_hit, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) syscall(SYS_close, fd);
}

// Counts one call on FD (or an open, FD -2) and says what to do with it.
Action next(int fd, bool transfers) {
    if (fd >= 0 && fd <= 2) return PASS;
    if (g_nomem) return PASS;
    if (fd >= 0 && fd == g_zero_fd && transfers) return ZERO;
    if (++g_calls != g_at) return PASS;
    mark_hit();
    if (strcmp(g_kind, "kill") == 0) raise(SIGKILL);
    if (strcmp(g_kind, "segv") == 0) fault();
    if (strcmp(g_kind, "abort") == 0) abort();
    if (strcmp(g_kind, "overflow") == 0) (void)overflow(nullptr);
    static const struct {
        const char* kind;
        int sig;
    } kSent[] = {{"sent-segv", SIGSEGV}, {"sent-abrt", SIGABRT}, {"sent-term", SIGTERM},
                 {"sent-int", SIGINT},   {"sent-hup", SIGHUP}};
    for (const auto& k : kSent)
        if (strcmp(g_kind, k.kind) == 0) sent(k.sig);
    if (strcmp(g_kind, "rewrite") == 0 && transfers) rewrite(fd);
    if (strcmp(g_kind, "replace") == 0 && transfers) replace(fd);
    if (strcmp(g_kind, "eio") == 0) return FAIL_EIO;
    // Signals interrupt transfers; the other calls on regular files run to
    // their end.
    if (strcmp(g_kind, "eintr") == 0) return transfers ? FAIL_EINTR : PASS;
    if (strcmp(g_kind, "short") == 0) return transfers ? SHORT : PASS;
    if (strcmp(g_kind, "zero") == 0 && transfers) {
        g_zero_fd = fd;
        return ZERO;
    }
    return PASS;
}

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Applies ACTION to a transfer of N bytes done by CALL(n).
template <typename Call>
ssize_t transfer(Action action, size_t n, Call call) {
    switch (action) {
        case FAIL_EIO: errno = EIO; return -1;
        case FAIL_EINTR: errno = EINTR; return -1;
        case ZERO: return 0;
        case SHORT: return call(n > 1 ? n / 2 : n);
        default: return call(n);
    }
}

// Applies ACTION to a call that transfers nothing.
template <typename Call>
int plain(Action action, Call call) {
    if (action == FAIL_EIO) { errno = EIO; return -1; }
    if (action == FAIL_EINTR) { errno = EINTR; return -1; }
    return call();
}

// PATH, or the file of FAULT_PROC's directory that stands for it, in ROOM.
const char* proc_file(const char* path, char* room, size_t size) {
    const char* dir = getenv("FAULT_PROC");
    if (dir == nullptr) return path;
    for (const char* name : {"cgroup", "mountinfo"}) {
        char self[64];
        snprintf(self, sizeof self, "/proc/self/%s", name);
        if (strcmp(path, self) == 0 && static_cast<size_t>(snprintf(room, size, "%s/%s", dir, name)) < size)
            return room;
    }
    return path;
}

int do_open(const char* name, int dirfd, const char* given, int flags, mode_t mode) {
    char room[4096];
    const char* path = proc_file(given, room, sizeof room);
    if (g_no_tmpfile && (flags & O_TMPFILE) == O_TMPFILE) { errno = EOPNOTSUPP; return -1; }
    if ((flags & O_TMPFILE) == O_TMPFILE && refused("tmpfile") != 0) { errno = refused("tmpfile"); return -1; }
    flip_at(path);
    if (g_from[0] != '\0' && g_from_open > 0 && strstr(path, g_from) != nullptr) --g_from_open;
    Action a = next(-2, false);
    const int fd = plain(a, [&] {
        if (dirfd == AT_FDCWD && strcmp(name, "open") == 0)
            return real<int (*)(const char*, int, ...)>("open")(path, flags, mode);
        return real<int (*)(int, const char*, int, ...)>("openat")(dirfd, path, flags, mode);
    });
    const int err = errno;
    flip_back_after(path);
    errno = err;
    return fd;
}

mode_t mode_arg(int flags, va_list ap) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return do_open("open", AT_FDCWD, path, flags, mode);
}
// The 64-bit names are the same calls on this platform.
int open64(const char* path, int flags, ...) __attribute__((alias("open")));
int openat(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return do_open("openat", dirfd, path, flags, mode);
}

ssize_t read(int fd, void* buf, size_t n) {
    return transfer(next(fd, true), n, [&](size_t k) { return real<ssize_t (*)(int, void*, size_t)>("read")(fd, buf, k); });
}
ssize_t pread(int fd, void* buf, size_t n, off_t off) {
    return transfer(next(fd, true), n,
                    [&](size_t k) { return real<ssize_t (*)(int, void*, size_t, off_t)>("pread")(fd, buf, k, off); });
}
ssize_t pread64(int fd, void* buf, size_t n, off_t off) __attribute__((alias("pread")));
ssize_t write(int fd, const void* buf, size_t n) {
    if (fd == 2 && g_stderr_segv != 0 && ++g_stderr_writes == g_stderr_segv) fault();
    return transfer(next(fd, true), n,
                    [&](size_t k) { return real<ssize_t (*)(int, const void*, size_t)>("write")(fd, buf, k); });
}
ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
    return transfer(next(fd, true), n, [&](size_t k) {
        return real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite")(fd, buf, k, off);
    });
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) __attribute__((alias("pwrite")));

int ftruncate(int fd, off_t len) {
    return plain(next(fd, false), [&] { return real<int (*)(int, off_t)>("ftruncate")(fd, len); });
}
int ftruncate64(int fd, off_t len) __attribute__((alias("ftruncate")));
int fallocate(int fd, int mode, off_t off, off_t len) {
    return plain(next(fd, false), [&] { return real<int (*)(int, int, off_t, off_t)>("fallocate")(fd, mode, off, len); });
}
int fallocate64(int fd, int mode, off_t off, off_t len) __attribute__((alias("fallocate")));
int linkat(int olddir, const char* oldpath, int newdir, const char* newpath, int flags) {
    if (refused("linkat") != 0) { errno = refused("linkat"); return -1; }
    return plain(next(-2, false), [&] {
        return real<int (*)(int, const char*, int, const char*, int)>("linkat")(olddir, oldpath, newdir, newpath, flags);
    });
}
int link(const char* oldpath, const char* newpath) {
    if (refused("link") != 0) { errno = refused("link"); return -1; }
    return plain(next(-2, false), [&] { return real<int (*)(const char*, const char*)>("link")(oldpath, newpath); });
}
int renameat2(int olddir, const char* oldpath, int newdir, const char* newpath, unsigned flags) {
    if (refused("renameat2") != 0) { errno = refused("renameat2"); return -1; }
    return plain(next(-2, false), [&] {
        return real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(olddir, oldpath, newdir, newpath,
                                                                                       flags);
    });
}
int unlink(const char* path) {
    if (refused("unlink") != 0) { errno = refused("unlink"); return -1; }
    return plain(next(-2, false), [&] { return real<int (*)(const char*)>("unlink")(path); });
}
int fsync(int fd) {
    if (refused("fsync") != 0) { errno = refused("fsync"); return -1; }
    return real<int (*)(int)>("fsync")(fd);
}
int fdatasync(int fd) {
    if (refused("fdatasync") != 0) { errno = refused("fdatasync"); return -1; }
    return real<int (*)(int)>("fdatasync")(fd);
}
int fchmod(int fd, mode_t mode) {
    if (refused("fchmod") != 0) { errno = refused("fchmod"); return -1; }
    return plain(next(fd, false), [&] { return real<int (*)(int, mode_t)>("fchmod")(fd, mode); });
}
#ifndef _STAT_VER
int fstat(int fd, struct stat* st) {
    if (fd > 2 && g_fstat_errno != 0) {
        errno = g_fstat_errno;
        return -1;
    }
    return real<int (*)(int, struct stat*)>("fstat")(fd, st);
}
int fstat64(int fd, struct stat64* st) {
    if (fd > 2 && g_fstat_errno != 0) {
        errno = g_fstat_errno;
        return -1;
    }
    return real<int (*)(int, struct stat64*)>("fstat64")(fd, st);
}
#else
// The GNU C library before 2.33 exports no fstat: its header turns each call
// into one of these.
int __fxstat(int ver, int fd, struct stat* st) {
    if (fd > 2 && g_fstat_errno != 0) {
        errno = g_fstat_errno;
        return -1;
    }
    return real<int (*)(int, int, struct stat*)>("__fxstat")(ver, fd, st);
}
int __fxstat64(int ver, int fd, struct stat64* st) {
    if (fd > 2 && g_fstat_errno != 0) {
        errno = g_fstat_errno;
        return -1;
    }
    return real<int (*)(int, int, struct stat64*)>("__fxstat64")(ver, fd, st);
}
#endif
int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    // A refused thread is not started, and pthread_create returns its error.
    if (const int err = refused("pthread_create")) return err;
    if (const char* path = getenv("FAULT_THREADS")) {
        long fd = syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)!syscall(SYS_write, fd, "thread\n", 7);
            syscall(SYS_close, fd);
        }
    }
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    return real<Create>("pthread_create")(thread, attr, start, arg);
}
// The processors that FAULT_PROCESSORS gives, or 0.
long fake_processors() {
    const char* v = getenv("FAULT_PROCESSORS");
    return v != nullptr ? atol(v) : 0;
}
int sched_getaffinity(pid_t pid, size_t size, cpu_set_t* set) {
    if (const long n = fake_processors(); n > 0) {
        CPU_ZERO_S(size, set);
        for (long i = 0; i < n && static_cast<size_t>(i) < 8 * size; ++i) CPU_SET_S(static_cast<size_t>(i), size, set);
        return 0;
    }
    return real<int (*)(pid_t, size_t, cpu_set_t*)>("sched_getaffinity")(pid, size, set);
}
long sysconf(int name) {
    if (const long n = fake_processors(); n > 0 && (name == _SC_NPROCESSORS_ONLN || name == _SC_NPROCESSORS_CONF))
        return n;
    return real<long (*)(int)>("sysconf")(name);
}
int close(int fd) {
    // A failed close still releases the descriptor, as the kernel's does.
    Action a = next(fd, false);
    int r = real<int (*)(int)>("close")(fd);
    if (a == FAIL_EIO) { errno = EIO; return -1; }
    return r;
}

}  // extern "C"

// Allocations: with FAULT_KIND=nomem the N-th allocation after start-up
// returns nothing, as when memory runs out, and with nomem-on every one from
// the N-th (file calls are then left alone).
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {
long g_allocs = 0;
bool alloc_fails() {
    if (g_at == 0 || !g_nomem || g_from_open > 0) return false;
    ++g_allocs;
    if (g_allocs < g_at || (g_allocs > g_at && !g_nomem_on)) return false;
    if (g_allocs == g_at) mark_hit();
    errno = ENOMEM;
    return true;
}
}  // namespace

extern "C" {
void* malloc(size_t n) { return alloc_fails() ? nullptr : __libc_malloc(n); }
void* calloc(size_t n, size_t size) { return alloc_fails() ? nullptr : __libc_calloc(n, size); }
void* realloc(void* p, size_t n) { return alloc_fails() ? nullptr : __libc_realloc(p, n); }
void* aligned_alloc(size_t align, size_t n) { return alloc_fails() ? nullptr : __libc_memalign(align, n); }
void* memalign(size_t align, size_t n) { return alloc_fails() ? nullptr : __libc_memalign(align, n); }
int posix_memalign(void** out, size_t align, size_t n) {
    if (alloc_fails()) return ENOMEM;
    void* p = __libc_memalign(align, n);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
}  // extern "C"
