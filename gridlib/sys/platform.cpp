// The system beneath the library (see platform.h), and the ending record
// (ending3.h), which the library fills and the program's ending reads.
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
#include "platform.h"

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "ending.h"
#include "failure.h"
#include "fullwrite3.h"
#include "platform_config.h"

extern "C" {
ENDING3_T ENDING3 = {nullptr, -1, 0, 0, {}};
}

namespace gridlib {

ENDFILE3* new_file_entry = nullptr;

// ---- whole reads and writes -------------------------------------------------------

size_t pread_upto(int fd, void* buf, size_t n, uint64_t offset, const std::string& what) {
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

void pread_full(int fd, void* buf, size_t n, uint64_t offset, const std::string& what) {
    if (pread_upto(fd, buf, n, offset, what) < n) fail(what + ": the file ends before its data");
}

void pwrite_full(int fd, const void* buf, size_t n, uint64_t offset, const std::string& what) {
    if (FULL_WRITE3(fd, buf, n, static_cast<int64_t>(offset)) < n) fail(what + ": " + std::strerror(errno));
}

// ---- the calls that not every system has ------------------------------------------

namespace {

// An unnamed file in DIR, for reading and writing, with the mode an ordinary
// create gives; -1 with errno set where none can be made (EOPNOTSUPP where
// the system has no unnamed files).  And the name PATH for the unnamed file
// FD, never replacing: 0, or -1 with errno set (ENOENT where /proc is not
// mounted).
#if HAVE_O_TMPFILE
int open_unnamed(const std::string& dir) { return open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666); }

int link_unnamed(int fd, const std::string& path) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    return linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
}
#else
int open_unnamed(const std::string&) {
    errno = EOPNOTSUPP;
    return -1;
}

int link_unnamed(int, const std::string&) {
    errno = EOPNOTSUPP;
    return -1;
}
#endif

// Renames FROM to TO unless TO exists: 0, or -1 with errno set (EEXIST when
// it does; EINVAL where the file system, ENOSYS where the system, has no
// such rename).
int rename_noreplace([[maybe_unused]] const std::string& from, [[maybe_unused]] const std::string& to) {
#if HAVE_RENAMEAT2
    return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
#else
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace

int allocate_space([[maybe_unused]] int fd, [[maybe_unused]] off_t offset, [[maybe_unused]] off_t len) {
#if HAVE_FALLOCATE
    return fallocate(fd, 0, offset, len);
#else
    // Not posix_fallocate: where the file system cannot allocate, C
    // libraries write every block instead, which costs more than it spares.
    errno = EOPNOTSUPP;
    return -1;
#endif
}

// ---- a new file, whole ----------------------------------------------------------

namespace {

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

// Why a new file cannot take PATH, which exists: what is there.
std::string taken_cause(const std::string& path) {
    struct stat st, target;
    const bool there = lstat(path.c_str(), &st) == 0;
    const char* what = std::strerror(EEXIST);
    if (there && S_ISDIR(st.st_mode)) what = "a directory of that name exists";
    if (there && S_ISLNK(st.st_mode))
        what = stat(path.c_str(), &target) == 0
                   ? "a symbolic link of that name exists (it is never followed)"
                   : "a dangling symbolic link of that name exists (it is never followed)";
    return std::string("creating the file: ") + what;
}

// Why creating a file at PATH failed with ERR, as a Failure says it: what
// is there for EEXIST, and the directory named where it is the directory
// that cannot take a new entry.
std::string creating_cause(const std::string& path, int err) {
    if (err == EEXIST) return taken_cause(path);
    // Errors of the directory rather than of the name: say which it is.
    if (err == ENOENT || err == ENOTDIR || err == EACCES || err == EROFS) {
        return "creating the file: its directory " + shown_path(place_of(path).dir) +
               " cannot take a new file: " + std::strerror(err);
    }
    return std::string("creating the file: ") + std::strerror(err);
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

// Creates a new temporary for PATH, named in TEMP (temporary_name), with
// the mode an ordinary create gives, so that no change of mode is needed
// (some file systems refuse one); a name that is taken is tried again with
// other characters.
int open_temporary(const std::string& path, std::string& temp) {
    for (int tries = 1;; ++tries) {
        temp = temporary_name(path);
        const int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno != EEXIST) fail(creating_cause(path, errno));
        if (tries == 100) fail(std::string("creating the file: ") + std::strerror(EEXIST));
    }
}

// Notes the file open on FD as the one being made in ENTRY, for the run's
// ending, before it can have a name.
void note_identity(ENDFILE3* entry, int fd) {
    struct stat st;
    if (fstat(fd, &st) == 0) note_made(entry, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

}  // namespace

int create_whole(const std::string& path, const std::string& header, std::string& left) {
    const Place at = place_of(path);
    ENDFILE3* const entry = new_file_entry;

    int fd = open_unnamed(at.dir);
    if (fd >= 0) {
        note_identity(entry, fd);
        try {
            pwrite_full(fd, header.data(), header.size(), 0, "writing the header");
        } catch (...) {
            close(fd);
            throw;
        }
        if (link_unnamed(fd, path) == 0) return fd;
        const int err = errno;
        close(fd);
        if (!link_lacking(err)) fail(creating_cause(path, err));
    } else if (!unnamed_lacking(errno)) {
        fail(creating_cause(path, errno));
    }

    // A temporary, which the run's ending removes.
    std::string temp;
    fd = open_temporary(path, temp);
    note_identity(entry, fd);
    note_temporary(entry, temp.c_str());
    try {
        pwrite_full(fd, header.data(), header.size(), 0, "writing the header");
        left = name_temporary(temp, path);
    } catch (...) {
        close(fd);
        unlink(temp.c_str());
        note_temporary(entry, nullptr);
        throw;
    }
    note_temporary(entry, nullptr);
    return fd;
}

// PATH's name is cut between characters, never inside one, so that the
// temporary fits wherever PATH does.
std::string temporary_name(const std::string& path) {
    const Place at = place_of(path);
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
    return path.substr(0, at.name_at) + name + std::string(marker) + random_part();
}

void check_name_free(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) fail(taken_cause(path));
}

std::string name_temporary(const std::string& temp, const std::string& path) {
    if (link(temp.c_str(), path.c_str()) == 0) {
        if (unlink(temp.c_str()) == 0) return "";
        const int err = errno;
        return "its temporary name " + shown_path(temp) + " is left as a second name of the file (" +
               std::strerror(err) + "); remove that name";
    }
    int err = errno;
    if (hard_link_lacking(err)) {
        // A rename that refuses to replace does the same, where there are no
        // hard links.
        if (rename_noreplace(temp, path) == 0) return "";
        const int rename_err = errno;
        if (rename_lacking(rename_err))
            fail(std::string("creating the file: this file system has no hard links (") + std::strerror(err) +
                 ") and no rename that keeps an existing file (" + std::strerror(rename_err) +
                 "), one of which a new file needs to appear whole under its name; no file was made");
        err = rename_err;
    }
    fail(creating_cause(path, err));
}

void try_naming(const std::string& path, bool& folds_case) {
    const Place at = place_of(path);
    std::string probe;
    close(open_temporary(path, probe));
    // The probe's name with each letter in the other case: where the
    // directory finds it, names that differ in case alone are one file.
    std::string other = probe;
    for (size_t i = at.name_at; i < other.size(); ++i)
        if ((other[i] | 0x20) >= 'a' && (other[i] | 0x20) <= 'z') other[i] ^= 0x20;
    struct stat st;
    folds_case = other != probe && lstat(other.c_str(), &st) == 0;
    const std::string named = temporary_name(path);
    std::string left;
    try {
        left = name_temporary(probe, named);
    } catch (...) {
        unlink(probe.c_str());
        throw;
    }
    unlink(named.c_str());
    if (!left.empty()) unlink(probe.c_str());
}

// ---- the processors a job may use -------------------------------------------------

namespace {

// S as a whole number (digits alone, blanks and a line feed around them
// allowed), or 0 where it is none or does not fit.
unsigned long long whole_number(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
    unsigned long long v = 0;
    const std::from_chars_result r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && s.size() <= 18 ? v : 0;
}

// The processors that this process's control group and the groups above it
// allow (the least of their CPU quotas), 0 where none sets one or the
// system has no control groups.  Both hierarchies are read: the unified one
// (cpu.max: "QUOTA PERIOD", or "max PERIOD" for none) and the older one of
// the cpu controller (cpu.cfs_quota_us, -1 for none, and cpu.cfs_period_us).
unsigned long long cgroup_processors();

#if HAVE_CGROUP_QUOTA
// More than any of the files below holds.
constexpr size_t kMaxSmallFile = size_t{4} << 20;

// The whole of the small text file at PATH (one of /proc's or of a control
// group's), or "" where it cannot be read whole.
std::string small_file(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || text.size() > kMaxSmallFile) {
            text.clear();
            break;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

// The processors that the quota of the group at directory DIR allows, 0 for
// none: QUOTA microseconds of processor time in every PERIOD, rounded up,
// from its cpu.max in the unified hierarchy, else its cpu controller's pair.
unsigned long long group_processors(const std::string& dir, bool unified) {
    std::string quota, period;
    if (unified) {
        quota = small_file(dir + "/cpu.max");
        const size_t blank = quota.find(' ');
        period = blank == std::string::npos ? "" : quota.substr(blank + 1);
        quota.resize(std::min(blank, quota.size()));
    } else {
        quota = small_file(dir + "/cpu.cfs_quota_us");
        period = small_file(dir + "/cpu.cfs_period_us");
    }
    const unsigned long long q = whole_number(quota), p = whole_number(period);
    return q == 0 || p == 0 ? 0 : q / p + (q % p != 0 ? 1 : 0);
}

// The text of /proc/self/mountinfo's fields, octal escapes (\040 for a
// blank) undone.
std::string unescaped(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        const bool octal = s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
                           s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7';
        out += octal ? static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')) : s[i];
        if (octal) i += 3;
    }
    return out;
}

std::vector<std::string_view> fields(std::string_view line, char sep) {
    std::vector<std::string_view> f;
    for (size_t at = 0;;) {
        const size_t end = line.find(sep, at);
        f.push_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos) return f;
        at = end + 1;
    }
}

// Whether the comma-separated LIST holds ITEM.
bool listed(std::string_view list, std::string_view item) {
    for (std::string_view i : fields(list, ','))
        if (i == item) return true;
    return false;
}

unsigned long long cgroup_processors() {
    const std::string groups = small_file("/proc/self/cgroup");
    const std::string mounts = small_file("/proc/self/mountinfo");
    // This process's group in each hierarchy: the unified one's (line
    // "0::PATH") and the cpu controller's.
    std::optional<std::string> unified, cpu;
    for (std::string_view line : fields(groups, '\n')) {
        const size_t a = line.find(':'), b = a == std::string_view::npos ? a : line.find(':', a + 1);
        if (b == std::string_view::npos) continue;
        const std::string_view id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1);
        if (id == "0" && controllers.empty())
            unified = line.substr(b + 1);
        else if (listed(controllers, "cpu"))
            cpu = line.substr(b + 1);
    }
    unsigned long long least = 0;
    for (std::string_view line : fields(mounts, '\n')) {
        // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
        const std::vector<std::string_view> f = fields(line, ' ');
        size_t dash = 6;
        while (dash < f.size() && f[dash] != "-") ++dash;
        if (dash + 3 >= f.size()) continue;
        const std::string_view type = f[dash + 1];
        const bool v2 = type == "cgroup2" && unified;
        const bool v1 = type == "cgroup" && cpu && listed(f[dash + 3], "cpu");
        if (!v2 && !v1) continue;
        const std::string root = unescaped(f[3]), point = unescaped(f[4]);
        // The group's directory: its path below the mount's root.
        std::string path = v2 ? *unified : *cpu;
        if (root != "/" && path.compare(0, root.size(), root) == 0) path.erase(0, root.size());
        else if (root != "/") path.clear();  // a group outside what is mounted here
        std::string dir = point + path;
        while (dir.size() > point.size() && dir.back() == '/') dir.pop_back();
        // The least quota of the group and of those above it, up to the mount.
        for (;;) {
            const unsigned long long n = group_processors(dir, v2);
            if (n > 0 && (least == 0 || n < least)) least = n;
            if (dir.size() <= point.size()) break;
            const size_t slash = dir.rfind('/');
            dir.resize(slash == std::string::npos || slash < point.size() ? point.size() : slash);
        }
    }
    return least;
}
#else
unsigned long long cgroup_processors() { return 0; }
#endif

// An OpenMP thread count, OMP_NUM_THREADS's first (its outermost level's)
// or OMP_THREAD_LIMIT's: 0 where VALUE is unset or not a number of 1 or more.
unsigned long long omp_count(const char* value) {
    if (value == nullptr) return 0;
    std::string_view v(value);
    return whole_number(v.substr(0, v.find(',')));
}

// The processors that this process may run on: its affinity, where the
// system tells it, else those online; at least 1.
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

unsigned set_count = 0;  // threads given by set_threads, 0 for none

}  // namespace

void set_threads(unsigned n) { set_count = n; }

unsigned threads() {
    if (set_count > 0) return set_count;
    unsigned long long n = available_processors();
    for (const unsigned long long limit :
         {cgroup_processors(), omp_count(std::getenv("OMP_NUM_THREADS")), omp_count(std::getenv("OMP_THREAD_LIMIT"))})
        if (limit > 0 && limit < n) n = limit;
    return static_cast<unsigned>(n);
}

}  // namespace gridlib
