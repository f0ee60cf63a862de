// The gridded-file library's six entry points, its table of open files and
// the file description record.  Each entry point catches every failure
// inside, prints one line on standard error naming the operation, the logical
// name, the path and the cause, and returns false; a call that succeeds prints
// nothing.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "iodecl3.h"
#include "gridfile.h"

// The record.  Before the first DESC3 it holds zeros and blank fields.
BDESC3_T BDESC3{};
CDESC3_T CDESC3 = [] {
    CDESC3_T c;
    std::memset(&c, ' ', sizeof c);
    return c;
}();

namespace gridlib {
namespace {

constexpr LOGICAL3 kTrue = 1;
constexpr LOGICAL3 kFalse = 0;
// Status of a process whose memory ran out inside an operation.
constexpr int kExitOutOfMemory = 3;

// What a file that is not a regular one is, for a diagnostic.
const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// Files open now, in the order they were opened.
std::vector<std::unique_ptr<GridFile>>& open_files() {
    static std::vector<std::unique_ptr<GridFile>> files;
    return files;
}

GridFile* find_file(const std::string& lname) {
    for (auto& f : open_files())
        if (f->lname == lname) return f.get();
    return nullptr;
}

GridFile& open_file(const std::string& lname) {
    GridFile* f = find_file(lname);
    if (f == nullptr) fail("file is not open");
    return *f;
}

int variable_index(const GridFile& f, std::string_view vname) {
    const int v = listed_variable(f, vname);
    if (v < 0) fail("variable " + std::string(vname) + " is not in the file");
    return v;
}

// A diagnostic line up to its cause: "OP: LNAME: PATH: ".
std::string line_head(const char* op, const std::string& lname, const std::string& path) {
    std::string line = std::string(op) + ": " + lname + ": ";
    if (!path.empty()) line += shown_path(path) + ": ";
    return line;
}

void report(const char* op, const std::string& lname, const std::string& path,
            const std::string& cause) {
    const std::string line = line_head(op, lname, path) + cause + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

// The entry point running now, for what a fatal signal inside netCDF says
// (crash_report); none while SHUT3 runs, the one that does not pass through
// guarded().
struct Running {
    const char* op = nullptr;
    const std::string* lname = nullptr;
    uint64_t serial = 0;  // counts the calls
};
Running running;

// Marks an entry point as running for as long as it does.
class RunningCall {
   public:
    RunningCall(const char* op, const std::string& lname) {
        running.op = op;
        running.lname = &lname;
        ++running.serial;
    }
    ~RunningCall() {
        running.op = nullptr;
        running.lname = nullptr;
        ++running.serial;
    }
    RunningCall(const RunningCall&) = delete;
    RunningCall& operator=(const RunningCall&) = delete;
};

// Runs BODY; on failure reports it for OP and LNAME and returns false.
// BODY may set the path it names (a file it opens); otherwise the path of
// the open file of that name is reported, looked up only when there is a
// failure to report.
template <typename Body>
LOGICAL3 guarded(const char* op, const std::string& lname, Body body) {
    const RunningCall call(op, lname);
    std::string path;
    auto where = [&]() -> const std::string& {
        if (path.empty())
            if (GridFile* f = find_file(lname)) path = f->path;
        return path;
    };
    try {
        body(path);
        return kTrue;
    } catch (const Failure& e) {
        report(op, lname, where(), e.cause);
    } catch (const std::bad_alloc&) {
        // Memory is gone: say where, then end the process as the program
        // ends it for its own allocations, rather than hand back a failure
        // the run cannot act on.
        report(op, lname, where(), "out of memory");
        std::_Exit(kExitOutOfMemory);
    } catch (...) {
        report(op, lname, where(), "internal error");
    }
    return kFalse;
}

void open_existing(GridFile& f) {
    // Opened without blocking, so that a FIFO with no writer cannot hold the
    // run forever; anything but a regular file is refused before a byte of
    // it is read.  A socket cannot be opened at all: stat says what it is.
    int fd = open(f.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        struct stat st;
        if (err == ENXIO && stat(f.path.c_str(), &st) == 0)
            fail(std::string("is ") + kind_of(st.st_mode) + ", not a netCDF file");
        fail(std::strerror(err));
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        close(fd);
        fail(std::string("file status cannot be read: ") + std::strerror(err));
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        fail(std::string("is ") + kind_of(st.st_mode) + ", not a netCDF file");
    }
    f.store = open_storage(fd, f.path);
    read_header(f);
    // A cut file is refused here: netCDF would read the missing bytes as
    // zeros.
    f.store->check_complete();
}

}  // namespace

uint64_t operation_serial() { return running.serial; }

void crash_report(const std::string& path, std::string& head, std::string& tail) {
    const char* op = running.op ? running.op : "SHUT3";
    std::string lname = running.lname ? *running.lname : "";
    if (running.lname == nullptr)
        for (const auto& f : open_files())
            if (!f->writable && f->path == path) lname = f->lname;
    head = line_head(op, lname, path) + "the netCDF library failed on this file (";
    tail = "); it is damaged or netCDF cannot read it\n";
    // The new files the run has made so far, which it cannot finish now.
    for (const auto& f : open_files())
        if (f->writable)
            tail += line_head(op, f->lname, f->path) +
                    (f->nrecs == 0 ? "left incomplete: it holds no record; remove it before running again\n"
                                   : "left incomplete: its TFLAG marks which variables hold data; remove it before running again\n");
}

}  // namespace gridlib

using namespace gridlib;

extern "C" {

int32_t INIT3() { return 0; }

LOGICAL3 OPEN3(const char* FNAME, const int32_t* FSTATUS, const char* PGNAME,
               int64_t FNAME_LEN, int64_t PGNAME_LEN) {
    std::string lname = trimmed(FNAME, FNAME_LEN);
    return guarded("OPEN3", lname, [&](std::string& path) {
        int32_t status = FSTATUS ? *FSTATUS : 0;
        if (status != FSREAD3 && status != FSNEW3)
            fail("open status " + std::to_string(status) + " is not supported (1 read, 3 new)");
        if (GridFile* f = find_file(lname)) {
            if (status == FSREAD3 && !f->writable) return;  // already open for reading
            fail("file is already open");
        }
        auto f = std::make_unique<GridFile>();
        f->lname = lname;
        f->path = path = logical_path(lname);
        if (status == FSREAD3) {
            open_existing(*f);
        } else {
            // A whole description is a quarter megabyte: never on the stack.
            auto desc = std::make_unique<Description>();
            desc->b = BDESC3;
            desc->c = CDESC3;
            create_file(*f, std::move(desc), trimmed(PGNAME, PGNAME_LEN));
        }
        open_files().push_back(std::move(f));
    });
}

LOGICAL3 DESC3(const char* FNAME, int64_t FNAME_LEN) {
    std::string lname = trimmed(FNAME, FNAME_LEN);
    return guarded("DESC3", lname, [&](std::string&) {
        const GridFile& f = open_file(lname);
        BDESC3 = f.desc->b;
        CDESC3 = f.desc->c;
    });
}

LOGICAL3 READ3(const char* FNAME, const char* VNAME, const int32_t* LAYER,
               const int32_t* JDATE, const int32_t* JTIME, void* BUFFER,
               int64_t FNAME_LEN, int64_t VNAME_LEN) {
    std::string lname = trimmed(FNAME, FNAME_LEN);
    return guarded("READ3", lname, [&](std::string&) {
        GridFile& f = open_file(lname);
        int v = variable_index(f, trimmed_view(VNAME, VNAME_LEN));
        read_data(f, v, *LAYER, *JDATE, *JTIME, BUFFER);
    });
}

LOGICAL3 WRITE3(const char* FNAME, const char* VNAME, const int32_t* JDATE,
                const int32_t* JTIME, const void* BUFFER, int64_t FNAME_LEN,
                int64_t VNAME_LEN) {
    std::string lname = trimmed(FNAME, FNAME_LEN);
    return guarded("WRITE3", lname, [&](std::string&) {
        GridFile& f = open_file(lname);
        int v = variable_index(f, trimmed_view(VNAME, VNAME_LEN));
        write_data(f, v, *JDATE, *JTIME, BUFFER);
    });
}

LOGICAL3 SHUT3() {
    // Every close is tried, and any that fails makes the whole call fail: a
    // close can be where a file system reports a write that did not land.
    LOGICAL3 result = kTrue;
    for (auto& f : open_files()) {
        // A new file that did not get all its data looks whole to most
        // readers (the missing values read as zeros): say so, once, after
        // what was held back has gone out, from what its TFLAG says.
        if (f->writable) {
            try {
                f->store->flush();
                const size_t nvars = static_cast<size_t>(f->desc->b.NVARS3D);
                const size_t total = nvars * std::max<size_t>(f->nrecs, 1);
                const size_t missing = unwritten(*f);
                if (missing > 0)
                    report("SHUT3", f->lname, f->path,
                           "left incomplete: " + std::to_string(missing) + " of " + std::to_string(total) +
                               " variables hold no data (TFLAG marks which); remove it before running again");
            } catch (const std::bad_alloc&) {
                report("SHUT3", f->lname, f->path, "out of memory");
                std::_Exit(kExitOutOfMemory);
            } catch (const Failure& e) {
                report("SHUT3", f->lname, f->path, e.cause);
                report("SHUT3", f->lname, f->path,
                       "left incomplete: its TFLAG marks which variables hold data; remove it before running again");
                result = kFalse;
            }
        }
        std::string why = f->store->close();
        if (!why.empty()) {
            report("SHUT3", f->lname, f->path, why);
            result = kFalse;
        }
    }
    open_files().clear();
    return result;
}

}  // extern "C"
