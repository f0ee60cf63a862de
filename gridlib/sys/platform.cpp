// Making a new file whole, and room for its records (see platform.h).
//
// A new file is written where no reader sees it and then given its name in
// one step that never replaces anything, so that a kill at any moment leaves
// either no file or one that netCDF opens.  Three ways, best first: an
// unnamed file made in the directory and linked under its name through /proc
// (Linux: nothing is left behind even by a kill); a named temporary beside
// it, hard-linked under the name (POSIX; NFS and most cluster file systems
// come here); that temporary renamed by a rename that refuses to replace
// (Linux, for file systems without hard links).  A file system that offers
// neither of the last two gets no file, and the diagnostic says what it
// lacks: a plain rename could replace a file made meanwhile, and writing
// under the name itself would show a half-made file.
//
// Each call that not every system has is one small function below, its
// portable body beside it, chosen by the build's checks (platform_config.h).
#include "platform.h"

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "failure.h"
#include "platform_config.h"

namespace gridlib {

// ---- the calls that not every system has ------------------------------------------

namespace {

// An unnamed file in DIR, for reading and writing, with the mode an ordinary
// create gives; -1 with errno set where none can be made (EOPNOTSUPP where
// the system has no unnamed files).
int open_unnamed(const std::string& dir) {
#if HAVE_O_TMPFILE
    return open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
#else
    (void)dir;
    errno = EOPNOTSUPP;
    return -1;
#endif
}

// Gives the unnamed file FD the name PATH, never replacing: 0, or -1 with
// errno set (ENOENT where /proc is not mounted).
int link_unnamed(int fd, const std::string& path) {
#if HAVE_O_TMPFILE
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    return linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
#else
    (void)fd;
    (void)path;
    errno = EOPNOTSUPP;
    return -1;
#endif
}

// Renames FROM to TO unless TO exists: 0, or -1 with errno set (EEXIST when
// it does; EINVAL where the file system, ENOSYS where the system, has no
// such rename).
int rename_noreplace(const std::string& from, const std::string& to) {
#if HAVE_RENAMEAT2
    return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
#else
    (void)from;
    (void)to;
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace

int allocate_space(int fd, off_t offset, off_t len) {
#if HAVE_FALLOCATE
    return fallocate(fd, 0, offset, len);
#else
    // Not posix_fallocate: where the file system cannot allocate, C
    // libraries write every block instead, which costs more than it spares.
    (void)fd;
    (void)offset;
    (void)len;
    errno = EOPNOTSUPP;
    return -1;
#endif
}

// ---- a new file, whole ----------------------------------------------------------

namespace {

// Why a new file cannot take PATH, which exists: what is there.
std::string taken_cause(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return "creating the file: a directory of that name exists";
        if (S_ISLNK(st.st_mode)) {
            struct stat target;
            return stat(path.c_str(), &target) == 0
                       ? "creating the file: a symbolic link of that name exists (it is never followed)"
                       : "creating the file: a dangling symbolic link of that name exists (it is never followed)";
        }
    }
    return std::string("creating the file: ") + std::strerror(EEXIST);
}

[[noreturn]] void fail_creating(const std::string& path, int err) {
    if (err == EEXIST) fail(taken_cause(path));
    fail(std::string("creating the file: ") + std::strerror(err));
}

// Errors that say a way of naming the file is not there (rather than that
// the name cannot be had), so that the next way is tried.
bool unnamed_lacking(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }
bool link_lacking(int err) {
    return err == ENOENT || err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL;
}
bool hard_link_lacking(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS; }
bool rename_lacking(int err) { return err == EINVAL || err == EOPNOTSUPP || err == ENOSYS; }

constexpr size_t kRandomChars = 6;

// Where a new file at PATH goes: its directory ("." for none, "/" for the
// root), and where PATH's own name starts.
struct Place {
    std::string dir;
    size_t name_at;
};
Place place_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", 0};
    return {slash == 0 ? "/" : path.substr(0, slash), slash + 1};
}

// The named temporary's name for PATH, at AT, less its random part: in
// PATH's directory, PATH's name and what the file is,
// ".lufrac-merge-incomplete.".  Where the file system's names are too short
// for both, PATH's name is cut (between characters, never inside one), so
// that the temporary fits wherever PATH does.
std::string temporary_stem(const std::string& path, const Place& at) {
    std::string name = path.substr(at.name_at);
    std::string_view marker = ".lufrac-merge-incomplete.";
    const long limit = pathconf(at.dir.c_str(), _PC_NAME_MAX);  // -1: no limit, or none known
    if (limit > 0) {
        const size_t max = static_cast<size_t>(limit);
        if (max <= marker.size() + kRandomChars) marker = "~";  // names of a few characters
        const size_t room = max > marker.size() + kRandomChars ? max - marker.size() - kRandomChars : 0;
        if (name.size() > room) {
            size_t keep = room;
            while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
            name.resize(keep);
        }
    }
    return path.substr(0, at.name_at) + name + std::string(marker);
}

// Characters that make a temporary's name one that no other run is likely
// to pick, different at each call: the clock, the process and a count,
// mixed.  O_EXCL, not this, is what keeps two runs apart.
std::string random_part() {
    static uint64_t state = 0;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    state += 0x9E3779B97F4A7C15ULL ^ (static_cast<uint64_t>(now.tv_nsec) << 20) ^
             static_cast<uint64_t>(now.tv_sec) ^ (static_cast<uint64_t>(getpid()) << 40);
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string s(kRandomChars, ' ');
    for (char& c : s) {
        c = kChars[z % 62];
        z /= 62;
    }
    return s;
}

// Creates a new temporary STEM + random characters, named in TEMP, with the
// mode an ordinary create gives, so that no change of mode is needed (some
// file systems refuse one); a name that is taken is tried again with other
// characters.
int open_temporary(const std::string& stem, std::string& temp) {
    for (int tries = 1;; ++tries) {
        temp = stem + random_part();
        const int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno != EEXIST || tries == 100) fail(std::string("creating the file: ") + std::strerror(errno));
    }
}

// FILL on FD; closes FD and throws if it fails.
void fill_or_close(int fd, const std::function<void(int fd)>& fill) {
    try {
        fill(fd);
    } catch (...) {
        close(fd);
        throw;
    }
}

}  // namespace

int create_whole(const std::string& path, const std::function<void(int fd)>& fill) {
    const Place at = place_of(path);

    int fd = open_unnamed(at.dir);
    if (fd >= 0) {
        fill_or_close(fd, fill);
        if (link_unnamed(fd, path) == 0) return fd;
        const int err = errno;
        close(fd);
        if (!link_lacking(err)) fail_creating(path, err);
    } else if (!unnamed_lacking(errno)) {
        fail_creating(path, errno);
    }

    // PATH.lufrac-merge-incomplete.XXXXXX, which only a kill leaves behind.
    std::string temp;
    fd = open_temporary(temporary_stem(path, at), temp);
    try {
        fill_or_close(fd, fill);
    } catch (...) {
        unlink(temp.c_str());
        throw;
    }
    try {
        name_temporary(temp, path);
    } catch (...) {
        close(fd);
        unlink(temp.c_str());
        throw;
    }
    return fd;
}

std::string temporary_name(const std::string& path) {
    const Place at = place_of(path);
    return temporary_stem(path, at) + random_part();
}

void check_name_free(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) fail(taken_cause(path));
}

void name_temporary(const std::string& temp, const std::string& path) {
    if (link(temp.c_str(), path.c_str()) == 0) {
        unlink(temp.c_str());
        return;
    }
    int err = errno;
    if (hard_link_lacking(err)) {
        // A rename that refuses to replace does the same, where there are no
        // hard links.
        if (rename_noreplace(temp, path) == 0) return;
        const int rename_err = errno;
        if (rename_lacking(rename_err))
            fail(std::string("creating the file: this file system has no hard links (") + std::strerror(err) +
                 ") and no rename that keeps an existing file (" + std::strerror(rename_err) +
                 "), one of which a new file needs to appear whole under its name; no file was made");
        err = rename_err;
    }
    fail_creating(path, err);
}

unsigned available_processors() {
#if HAVE_SCHED_GETAFFINITY
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
#endif
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

}  // namespace gridlib
