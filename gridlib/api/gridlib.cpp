// The gridded-file library's entry points (iodecl3.h), its table of open
// files and the file description record.  Each entry point catches every
// failure inside and says it in one line (report); a call that succeeds
// prints nothing.  Memory that runs out is said once, by the operation that
// meets it; from then on NOMEM3 is true, and SHUT3 says what each new file
// lacks as far as it can without memory.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "fullwrite3.h"
#include "iodecl3.h"
#include "convention/gridfile.h"
#include "samefile3.h"
#include "shownpath3.h"
#include "sys/ending.h"
#include "sys/platform.h"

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

// Set once an operation has run out of memory and said so (NOMEM3).
bool memory_ran_out = false;

// Why an input that is not a regular file is refused: what it is.
std::string not_regular(mode_t mode) {
    const char* kind = "not a regular file";
    if (S_ISDIR(mode)) kind = "a directory";
    if (S_ISFIFO(mode)) kind = "a FIFO (named pipe)";
    if (S_ISCHR(mode)) kind = "a character device";
    if (S_ISBLK(mode)) kind = "a block device";
    if (S_ISSOCK(mode)) kind = "a socket";
    return std::string("is ") + kind + ", not a netCDF file";
}

// Files open now, in the order they were opened.
std::vector<std::unique_ptr<GridFile>> open_files;

GridFile* find_file(const std::string& lname) {
    for (auto& f : open_files)
        if (f->lname == lname) return f.get();
    return nullptr;
}

GridFile& open_file(const std::string& lname) {
    GridFile* f = find_file(lname);
    if (f == nullptr) fail("file is not open");
    return *f;
}

int variable_index(const GridFile& f, std::string_view vname) {
    const int v = f.index.find(vname);
    if (v < 0) fail("variable " + std::string(vname) + " is not in the file");
    return v;
}

// A diagnostic line's file: "LNAME: PATH: ".
std::string where_of(const std::string& lname, const std::string& path) {
    std::string line = lname + ": ";
    if (!path.empty()) line += shown_path(path) + ": ";
    return line;
}

// Writes PIECES (eight at most) to standard error by one writev, which
// needs no memory.
void write_pieces(std::initializer_list<std::string_view> pieces) noexcept {
    iovec v[8];
    int n = 0;
    for (const std::string_view p : pieces) v[n++] = {const_cast<char*>(p.data()), p.size()};
    (void)::writev(STDERR_FILENO, v, n);
}

// Prints the diagnostic line of a failure (operation, logical name, path,
// cause) on standard error, in one write, all of it if it can: where it
// cannot, there is nowhere left to say so.  When there is no memory to build
// the line, it goes in pieces by one writev, which needs none.
void report(const char* op, const std::string& lname, const std::string& path,
            const std::string& cause) noexcept {
    try {
        const std::string line = std::string(op) + ": " + where_of(lname, path) + cause + "\n";
        (void)FULL_WRITE3(STDERR_FILENO, line.data(), line.size(), -1);
    } catch (const std::bad_alloc&) {
        // The path shown as ever, escaped into room of its own.
        static char shown[4 * 4096];
        const std::string_view shown_text(shown, SHOWN_PATH3(path.data(), path.size(), shown, sizeof shown));
        auto after = [](const std::string& s) { return s.empty() ? "" : ": "; };
        write_pieces({op, after(lname), lname, after(path), shown_text, after(cause), cause, "\n"});
    }
}

// What SHUT3 says of a new file that holds no record (so no data at all).
std::string no_record(int32_t nvars) {
    return "left incomplete: it holds no record, so none of its " + std::to_string(nvars) +
           (nvars == 1 ? " variable holds" : " variables hold") + " data; remove it before running again";
}

// What a new file made whole or not at all says when it is not made.
std::string not_made(const GridFile& f, const std::string& why) { return "no " + f.lname + " was made: " + why; }

// New files from FSNEW3 opens: compressed at this level (1 to 9), or 64-bit
// offset files (0).
int32_t new_file_level = 0;

// Why a compressed file that lacks data is not made.
constexpr const char* kWholeRule = "a compressed file is made whole or not at all";

// Gives F, whose path is known, an entry of the ending record, with the
// texts an ending says of it, made now so that saying them later needs no
// memory: where it is, and for a new file (of NVARS variables) a line for
// each way its writer may leave it unfinished, after that place.  Where the
// record is full, F has none.
void take_entry(GridFile& f, bool new_file, int32_t nvars) {
    f.where = where_of(f.lname, f.path);
    if (new_file) {
        f.unfinished[0] = no_record(nvars) + "\n";
        f.unfinished[1] = "left incomplete: its TFLAG marks which variables hold data; remove it before running again\n";
        f.unfinished[2] = not_made(f, kWholeRule) + "\n";
    }
    for (int i = 0; i < MXEND3; ++i) {
        ENDFILE3& e = ENDING3.FILES[i];
        if (e.USED) continue;
        // No file made yet, no temporary, and not whole until its writer
        // says otherwise.
        e = ENDFILE3{};
        e.WHERE = {f.where.data(), static_cast<int64_t>(f.where.size())};
        for (int k = 0; k < 3; ++k) e.UNFINISHED[k] = {f.unfinished[k].data(), static_cast<int64_t>(f.unfinished[k].size())};
        e.PATH = f.path.c_str();
        e.NEW = new_file;
        // Every text in place before the entry is marked used, for a signal
        // handler that may run between any two of these stores.
        std::atomic_signal_fence(std::memory_order_release);
        e.USED = 1;
        f.end = i;
        return;
    }
}

// New file F left unfinished where what it holds cannot be counted: the
// CAUSE (a want of memory only when no operation has said it before), then
// "SHUT3: ", F's place and the line prepared for it.  False.
bool abandoned(GridFile& f, const std::string& cause, bool no_memory) noexcept {
    f.out->abandon();
    if (!no_memory || !memory_ran_out) report("SHUT3", f.lname, f.path, cause);
    if (no_memory) memory_ran_out = true;
    const std::string& line = f.unfinished[f.out->unfinished() == Made::kNothing ? 2 : f.nrecs > 0 ? 1 : 0];
    write_pieces({"SHUT3: ", f.where, line});
    return false;
}

// Ends new file F and says what it is.  What F holds back goes out; what it
// lacks is counted from its TFLAG, the one record of what it holds whatever
// the writes returned (a gathered write that fails later takes the entries
// of writes that had returned with it); then its writer ends it: whole when
// it lacks nothing, else as the writer leaves a file unfinished, kept with
// a line that says how much it lacks, or not made, said once (the failure
// of a file made whole or not at all says it already).  Reports every
// failure on the way; true when there was none.
bool account_for(GridFile& f) noexcept {
    auto say = [&f](const std::string& cause) { report("SHUT3", f.lname, f.path, cause); };
    try {
        bool failed = false;
        try {
            f.out->flush();
        } catch (const Failure& e) {
            say(e.cause);
            failed = true;
        }
        const int32_t nvars = f.desc->b.NVARS3D;
        // Records that a failed write could not add are not counted.
        const std::string of_total = std::to_string(static_cast<size_t>(std::max(nvars, 0)) * f.nrecs);
        const size_t missing = unwritten(f);
        std::string why;
        // A file kept as it is, complete: an ending from here on has nothing
        // to say of it.
        if (f.end >= 0 && !failed && missing == 0 && f.out->unfinished() == Made::kPart)
            ENDING3.FILES[f.end].ACCOUNTED = 1;
        const Made made = f.out->commit(!failed && missing == 0, why);
        const bool said = failed || !why.empty();
        if (made == Made::kPart && missing > 0 && f.nrecs == 0)
            say(no_record(nvars));
        else if (made == Made::kPart && missing > 0)
            say("left incomplete: " + std::to_string(missing) + " of " + of_total +
                " variables hold no data (TFLAG marks which); remove it before running again");
        else if (made == Made::kNothing && !said && f.nrecs == 0)
            say(not_made(f, "it would hold no record, so none of its " + std::to_string(nvars) +
                                (nvars == 1 ? " variable" : " variables") + " would hold data"));
        else if (made == Made::kNothing && !said)
            say(not_made(f, std::to_string(missing) + " of " + of_total + " variables hold no data, and " + kWholeRule));
        if (!why.empty()) say(why);
        return !said;
    } catch (const Failure& e) {
        return abandoned(f, e.cause, false);
    } catch (const std::bad_alloc&) {
        return abandoned(f, "out of memory", true);
    } catch (...) {
        return abandoned(f, "internal error", false);
    }
}

// Memory ran out in OP on LNAME: said once in the run, the cause after
// "out of memory" when there is more to say.  The run cannot act on the
// failure but end: NOMEM3 tells the program so.
void out_of_memory(const char* op, const std::string& lname, const std::string& path,
                   const std::string* cause = nullptr) noexcept {
    if (!memory_ran_out) {
        try {
            report(op, lname, path, cause == nullptr ? std::string("out of memory") : "out of memory: " + *cause);
        } catch (...) {
            report(op, lname, path, "out of memory");
        }
    }
    memory_ran_out = true;
}

// Marks an entry point (or SHUT3's step on one file) as running, on the
// file of logical name LNAME when one is open, for as long as it does: a
// fatal signal inside netCDF meanwhile is its failure on that file.
class RunningCall {
   public:
    RunningCall(const char* op, const std::string& lname) {
        const GridFile* f = find_file(lname);
        ENDING3.FILE = f != nullptr ? f->end : -1;
        ENDING3.OP = op;
    }
    ~RunningCall() {
        ENDING3.OP = nullptr;
        ENDING3.FILE = -1;
    }
    RunningCall(const RunningCall&) = delete;
    RunningCall& operator=(const RunningCall&) = delete;
};

// Runs BODY on LNAME, the logical name in FNAME's field; on failure reports
// it for OP and LNAME and returns false.  BODY may set the path it names (a
// file it opens); otherwise the path of the open file of that name is
// reported, looked up only when there is a failure to report.
template <typename Body>
LOGICAL3 guarded(const char* op, const char* fname, int64_t fname_len, Body body) {
    const std::string lname = trimmed(fname, fname_len);
    std::string path;
    const RunningCall call(op, lname);
    // Named as it stands, not copied: a copy could fail for want of memory
    // inside the handler, where nothing would catch it.
    auto where = [&]() -> const std::string& {
        const GridFile* f = path.empty() ? find_file(lname) : nullptr;
        return f != nullptr ? f->path : path;
    };
    try {
        body(lname, path);
        return kTrue;
    } catch (const Failure& e) {
        report(op, lname, where(), e.cause);
    } catch (const std::bad_alloc&) {
        out_of_memory(op, lname, where());
    } catch (const NoMemory& e) {
        out_of_memory(op, lname, where(), &e.cause);
    } catch (...) {
        report(op, lname, where(), "internal error");
    }
    return kFalse;
}

// The file description record, as a description.  A whole one is a quarter
// megabyte: never on the stack.
std::unique_ptr<Description> record_description() {
    auto desc = std::make_unique<Description>();
    desc->b = BDESC3;
    desc->c = CDESC3;
    return desc;
}

// Throws when input F no longer holds what it held when opened: a file
// rewritten while it is read can give data that is neither the old nor the
// new, with no read failing.  Looks again only when its reader has read the
// file since the last look: data served from what an earlier read brought
// was checked after that read.
void check_unchanged(GridFile& f) {
    const uint64_t reads = f.in->file_reads();
    if (reads == f.looked_reads) return;
    struct stat st;
    if (!f.in->status(st)) fail(std::string("file status cannot be read: ") + std::strerror(errno));
    if (!UNCHANGED3(f.then, st))
        fail("the file changed while it was read; run again once it is no longer being written");
    // Only a look that found the file unchanged vouches for later reads.
    f.looked_reads = reads;
}

void open_existing(GridFile& f) {
    // Opened without blocking, so that a FIFO with no writer cannot hold the
    // run forever; anything but a regular file is refused before a byte of
    // it is read.  A socket cannot be opened at all: stat says what it is.
    struct stat st;
    const int fd = open(f.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ENXIO && stat(f.path.c_str(), &st) == 0) fail(not_regular(st.st_mode));
        fail(std::strerror(err));
    }
    const bool stated = fstat(fd, &st) == 0;
    if (!stated || !S_ISREG(st.st_mode)) {
        const int err = errno;
        close(fd);
        fail(stated ? not_regular(st.st_mode) : std::string("file status cannot be read: ") + std::strerror(err));
    }
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.then = st;
    f.in = open_storage(fd, st, f.path);
    read_header(f);
    // A cut file is refused here: netCDF would read the missing bytes as
    // zeros.
    f.in->check_complete();
    check_unchanged(f);
}

// The attributes whose characters GridFile::left_out counts, in its order.
const char* const kLeftOutNames[2] = {"FILEDESC", "HISTORY"};

// Says, once, for input F just opened, each description attribute whose
// older lines its description leaves out, and how many characters.
void note_left_out(const GridFile& f) noexcept {
    for (size_t i = 0; i < 2; ++i) {
        if (f.left_out[i] == 0) continue;
        const uint64_t room = uint64_t{MXDESC3} * MXDLEN3;
        try {
            report("OPEN3", f.lname, f.path,
                   std::string("global attribute ") + kLeftOutNames[i] + " holds " +
                       std::to_string(room + f.left_out[i]) + " characters, more than the " +
                       std::to_string(MXDESC3) + " lines of " + std::to_string(MXDLEN3) +
                       " a description holds: its first " + std::to_string(room) + " are read, the older " +
                       std::to_string(f.left_out[i]) + " left out");
        } catch (const std::bad_alloc&) {
            // A note, not a failure: with no memory to word it, it is left
            // unsaid, and the operation that needs memory next says so.
        }
    }
}

}  // namespace

GridFile::~GridFile() {
    if (end >= 0) ENDING3.FILES[end].USED = 0;
}

}  // namespace gridlib

using namespace gridlib;

extern "C" {

int32_t INIT3() { return 0; }

LOGICAL3 OPEN3(const char* FNAME, const int32_t* FSTATUS, const char* PGNAME,
               int64_t FNAME_LEN, int64_t PGNAME_LEN) {
    return guarded("OPEN3", FNAME, FNAME_LEN, [&](const std::string& lname, std::string& path) {
        int32_t status = FSTATUS ? *FSTATUS : 0;
        if (status != FSREAD3 && status != FSNEW3)
            fail("open status " + std::to_string(status) + " is not supported (1 read, 3 new)");
        if (GridFile* f = find_file(lname)) {
            if (status == FSREAD3 && !f->out) return;  // already open for reading
            fail("file is already open");
        }
        auto f = std::make_unique<GridFile>();
        f->lname = lname;
        f->path = path = logical_path(lname);
        // Room in the table first: once a new file exists, nothing may fail
        // before the table holds it.
        open_files.reserve(open_files.size() + 1);
        take_entry(*f, status == FSNEW3, BDESC3.NVARS3D);
        ENDING3.FILE = f->end;
        if (status == FSREAD3) {
            open_existing(*f);
            note_left_out(*f);
        } else {
            // The entry the writer notes the file in while it makes it.
            struct Making {
                explicit Making(ENDFILE3* e) { new_file_entry = e; }
                ~Making() { new_file_entry = nullptr; }
            } making(f->end >= 0 ? &ENDING3.FILES[f->end] : nullptr);
            create_file(*f, record_description(), trimmed(PGNAME, PGNAME_LEN), new_file_level);
        }
        open_files.push_back(std::move(f));
    });
}

LOGICAL3 DEFLATE3(const int32_t* LEVEL) {
    return guarded("DEFLATE3", "", 0, [&](const std::string&, std::string&) {
        if (*LEVEL < 0 || *LEVEL > 9)
            fail("level " + std::to_string(*LEVEL) + " is not 1 to 9 (or 0, for files not compressed)");
        new_file_level = *LEVEL;
    });
}

LOGICAL3 THREADS3(const int32_t* N) {
    return guarded("THREADS3", "", 0, [&](const std::string&, std::string&) {
        if (*N < 0) fail(std::to_string(*N) + " threads: the count is 1 or more (or 0, for the processors the job may use)");
        set_threads(static_cast<unsigned>(*N));
    });
}

LOGICAL3 DESC3(const char* FNAME, int64_t FNAME_LEN) {
    return guarded("DESC3", FNAME, FNAME_LEN, [&](const std::string& lname, std::string&) {
        const GridFile& f = open_file(lname);
        BDESC3 = f.desc->b;
        CDESC3 = f.desc->c;
    });
}

LOGICAL3 READ3(const char* FNAME, const char* VNAME, const int32_t* LAYER,
               const int32_t* JDATE, const int32_t* JTIME, void* BUFFER,
               int64_t FNAME_LEN, int64_t VNAME_LEN) {
    return guarded("READ3", FNAME, FNAME_LEN, [&](const std::string& lname, std::string&) {
        GridFile& f = open_file(lname);
        int v = variable_index(f, trimmed_view(VNAME, VNAME_LEN));
        read_data(f, v, *LAYER, *JDATE, *JTIME, BUFFER);
        // Data read while the file changed may be neither the old nor the new.
        if (f.in) check_unchanged(f);
    });
}

LOGICAL3 WRITE3(const char* FNAME, const char* VNAME, const int32_t* JDATE,
                const int32_t* JTIME, const void* BUFFER, int64_t FNAME_LEN,
                int64_t VNAME_LEN) {
    return guarded("WRITE3", FNAME, FNAME_LEN, [&](const std::string& lname, std::string&) {
        GridFile& f = open_file(lname);
        int v = variable_index(f, trimmed_view(VNAME, VNAME_LEN));
        write_data(f, v, *JDATE, *JTIME, BUFFER);
    });
}

LOGICAL3 FILEID3(const char* FNAME, uint64_t* DEV, uint64_t* INO, int64_t FNAME_LEN) {
    const GridFile* f = find_file(trimmed(FNAME, FNAME_LEN));
    if (f == nullptr || f->ino == 0) return kFalse;
    *DEV = f->dev;
    *INO = f->ino;
    return kTrue;
}

LOGICAL3 HASDATA3(const char* FNAME, const char* VNAME, const int32_t* LAYER, const int32_t* JDATE,
                  const int32_t* JTIME, int64_t FNAME_LEN, int64_t VNAME_LEN) {
    return guarded("HASDATA3", FNAME, FNAME_LEN, [&](const std::string& lname, std::string&) {
        GridFile& f = open_file(lname);
        int v = variable_index(f, trimmed_view(VNAME, VNAME_LEN));
        (void)readable(f, v, *LAYER, *JDATE, *JTIME);
    });
}

LOGICAL3 LEFTOUT3(const char* FNAME, int64_t* FDESC, int64_t* HISTORY, int64_t FNAME_LEN) {
    return guarded("LEFTOUT3", FNAME, FNAME_LEN, [&](const std::string& lname, std::string&) {
        const GridFile& f = open_file(lname);
        *FDESC = static_cast<int64_t>(f.left_out[0]);
        *HISTORY = static_cast<int64_t>(f.left_out[1]);
    });
}

LOGICAL3 NEWSIZE3(const char* FNAME, int64_t* BYTES, int64_t FNAME_LEN) {
    *BYTES = 0;
    return guarded("NEWSIZE3", FNAME, FNAME_LEN, [&](const std::string& lname, std::string&) {
        *BYTES = static_cast<int64_t>(new_file_size(*record_description(), new_file_level, lname));
    });
}

LOGICAL3 NEWPLACE3(const char* FNAME, LOGICAL3* FOLDED, int64_t FNAME_LEN) {
    bool folds = false;
    const LOGICAL3 ok = guarded("NEWPLACE3", FNAME, FNAME_LEN, [&](const std::string& lname, std::string& path) {
        path = logical_path(lname);
        check_name_free(path);
        try_naming(path, folds);
    });
    // Told also where the name cannot be given whole.
    *FOLDED = folds ? kTrue : kFalse;
    return ok;
}

LOGICAL3 NEWLOAD3(const char* FNAME, int32_t* THREADS, int64_t* BYTES, int64_t FNAME_LEN) {
    *THREADS = 1;
    *BYTES = 0;
    return guarded("NEWLOAD3", FNAME, FNAME_LEN, [&](const std::string&, std::string&) {
        unsigned threads = 1;
        uint64_t bytes = 0;
        new_file_load(*record_description(), new_file_level, threads, bytes);
        *THREADS = static_cast<int32_t>(std::min<unsigned>(threads, INT32_MAX));
        *BYTES = static_cast<int64_t>(std::min<uint64_t>(bytes, INT64_MAX));
    });
}

LOGICAL3 SHUT3() {
    // Every close is tried, and any that fails makes the whole call fail: a
    // close can be where a file system reports a write that did not land.
    // A new file that did not get all its data looks whole to most readers
    // (the missing values read as zeros): each says so, once, after what was
    // held back has gone out.
    LOGICAL3 result = kTrue;
    for (auto& f : open_files) {
        // A crash of netCDF while F is closed names SHUT3 and F.
        const RunningCall call("SHUT3", f->lname);
        if (f->out) {
            if (!account_for(*f)) result = kFalse;
            // Made, kept or removed, and said: an ending has nothing to add.
            if (f->end >= 0) ENDING3.FILES[f->end].ACCOUNTED = 1;
            continue;
        }
        try {
            const std::string why = f->in->close();
            if (!why.empty()) {
                report("SHUT3", f->lname, f->path, why);
                result = kFalse;
            }
        } catch (const std::bad_alloc&) {
            out_of_memory("SHUT3", f->lname, f->path);
            result = kFalse;
        } catch (...) {
            report("SHUT3", f->lname, f->path, "internal error");
            result = kFalse;
        }
    }
    open_files.clear();
    return result;
}

LOGICAL3 NOMEM3() { return memory_ran_out ? kTrue : kFalse; }

}  // extern "C"
