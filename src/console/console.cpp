// Console channels.
//
// A channel opens its destination at its first line, so a run that never
// writes to the side file never creates one; each line goes to the system
// in one write once complete, so channels sharing a stream keep the
// program's order.  A destination file is created with read and write for
// all (as the umask allows) and emptied at its open, so that it holds this
// run's lines alone; one already open as another channel or as a standard
// stream is shared instead.  A console file is opened unemptied and judged
// by its descriptor (RUN_FILE_OF): a run's own file (an input, or the
// output, even one not made yet) is refused before a byte is written, and
// one the run created for it is removed again.  A line that cannot be
// written ends the run abnormally: a log that silently lost lines would
// make the run look other than it was.  Lines are built in fixed buffers,
// not on the heap: a run out of memory must still be able to say so.
#include "console.h"

#include "iodecl3.h"
#include "platform_config.h"
#include "samefile3.h"
#include "shownpath3.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#if HAVE_MADV_HUGEPAGE
#include <sys/mman.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fullwrite3.h"

namespace {

struct CHANNELDEF {
    const char* ENVVAR;        // variable naming a file that replaces the default
    int DEFAULT_FD;            // standard stream used by default, or -1
    const char* DEFAULT_NAME;  // that stream's name, or the file used when DEFAULT_FD is -1
    int FD;                    // open descriptor, or -1 before the first line
};

CHANNELDEF CHANNELS[4] = {
    {"FOR_PRINT", STDOUT_FILENO, "standard output", -1},
    {"FORT6", STDOUT_FILENO, "standard output", -1},
    {"FORT0", STDERR_FILENO, "standard error", -1},
    {"FORT20", -1, "fort.20", -1},
};

// The run's files, by logical name (the environment variable that holds
// each path; FILEID3 says which file the library opened for each, while it
// is open).  A console line must never go into one of them.
const char* const RUN_FILES[3] = {"LUFRAC", "INGRID", "OUTGRID"};

// What RUN_FILE_OF names a file that begins as a gridded file does but
// shows nothing else of any run file: it is refused all the same.
const char GRIDDED[] = "";

// Whether standard input was closed at start, its place taken by a stand-in.
bool STDIN_STOOD_IN = false;

// Set once a failure has been reported; decides the exit status.
bool RUN_FAILED = false;

// Run by an abnormal ending before the process ends (see AT_ABEND), once.
void (*ABEND_HOOK)() = nullptr;

// Longest line the program writes; longer texts (a path beyond any real
// one) are cut, never allowed to fail the line.
constexpr size_t LINEMAX = 8192;

const size_t HUGE_PAGE = size_t{2} << 20;

// Asks the kernel to hold the BYTES at P (whole huge pages, on a huge-page
// boundary) in huge pages.  A refusal, or a system without the advice,
// costs nothing but that speed.
void ADVISE_HUGE_PAGES(void* P, size_t BYTES) {
#if HAVE_MADV_HUGEPAGE
    (void)madvise(P, BYTES, MADV_HUGEPAGE);
#else
    (void)P;
    (void)BYTES;
#endif
}

// Appends TEXT to the LINEMAX-byte buffer LINE holding LEN bytes.
void APPEND(char* LINE, size_t& LEN, const char* TEXT) {
    size_t N = std::strlen(TEXT);
    if (N > LINEMAX - LEN) N = LINEMAX - LEN;
    std::memcpy(LINE + LEN, TEXT, N);
    LEN += N;
}

// Whether run file NAME is at its path now, S its status.  Asked only of a
// file the library does not hold open: one not opened yet will be whatever
// its path names when it is opened (standard output and error are compared
// with it again then, JUDGE_STANDARD_STREAMS, and no console file stays open
// across the opening of an input); one closed, or removed unmade, is
// whatever its path names now.
bool EXISTS_AT_PATH(const char* NAME, struct stat& S) {
    const char* PATH = RUN_PATH(NAME);
    return PATH != nullptr && stat(PATH, &S) == 0;
}

// The name that open(PATH, O_CREAT) would create, into OUT of PATH_MAX
// bytes: PATH with each symbolic link at its end replaced by its target, a
// relative target read from the link's own directory.  False when there is
// none (a loop, a name too long).
bool NAME_TO_CREATE(const char* PATH, char* OUT) {
    size_t LEN = std::strlen(PATH);
    if (LEN >= PATH_MAX) return false;
    std::memcpy(OUT, PATH, LEN + 1);
    for (int HOPS = 0;; ++HOPS) {
        struct stat S;
        if (lstat(OUT, &S) != 0 || !S_ISLNK(S.st_mode)) return true;
        char TARGET[PATH_MAX];
        ssize_t N = readlink(OUT, TARGET, sizeof TARGET);
        if (N <= 0 || static_cast<size_t>(N) >= sizeof TARGET || HOPS == 40) return false;
        const char* SLASH = std::strrchr(OUT, '/');
        size_t KEEP = TARGET[0] == '/' || SLASH == nullptr ? 0 : static_cast<size_t>(SLASH - OUT) + 1;
        if (KEEP + static_cast<size_t>(N) >= PATH_MAX) return false;
        std::memcpy(OUT + KEEP, TARGET, static_cast<size_t>(N));
        OUT[KEEP + static_cast<size_t>(N)] = '\0';
    }
}

// The judge: the run file that the file open on FD is, or null.  A file
// the library holds open now is compared with what it opened; any other,
// with the file at its path now (asked each time: once the library has
// closed a file, or removed it unmade, the system may give its inode number
// to a new console file).  BEFORE, given when the console has just
// created the file: a run file that appeared with it is it, however the
// file system numbers it.  A console file that existed (opened at PATH;
// null for a standard stream) and begins as a gridded file does is a run
// file whatever its identity, for file systems that give one file two (see
// samefile3.h): named as the one whose size and time of change it shares,
// else GRIDDED.  Only a regular file is harmed by writing: the library
// refuses a device or a FIFO as an input anyway.
const char* RUN_FILE_OF(int FD, const char* PATH, const bool* BEFORE) {
    struct stat S;
    if (fstat(FD, &S) != 0 || !S_ISREG(S.st_mode)) return nullptr;
    const char* LOOKALIKE = GRIDDED;
    for (int I = 0; I < 3; ++I) {
        const char* NAME = RUN_FILES[I];
        struct stat AT;
        uint64_t DEV, INO;
        const bool KNOWN = OK3(FILEID3(NAME, &DEV, &INO, static_cast<int64_t>(std::strlen(NAME))));
        const bool THERE = EXISTS_AT_PATH(NAME, AT);
        if (KNOWN ? SAME_FILE3(S, DEV, INO)
                  : THERE && (SAME_FILE3(AT, S) || (BEFORE != nullptr && !BEFORE[I])))
            return NAME;
        if (THERE && LOOKALIKE == GRIDDED && AT.st_size == S.st_size && AT.st_mtim.tv_sec == S.st_mtim.tv_sec &&
            AT.st_mtim.tv_nsec == S.st_mtim.tv_nsec)
            LOOKALIKE = NAME;
    }
    return PATH != nullptr && BEFORE == nullptr && GRIDDED_FILE3(FD, PATH) ? LOOKALIKE : nullptr;
}

// Opens PATH for writing, without emptying it, and creates it when absent.
// A file is created with O_EXCL under the name that open(O_CREAT) would
// give it, so that the run knows it made the file: that name is left in
// MADE (PATH_MAX bytes), and BEFORE[I] says whether run file I existed at
// its path just before (noted for one not opened yet, so that one that
// appears with the new file is known).  An existing file leaves MADE
// empty.  A descriptor, or -1 with errno set.
int OPEN_DESTINATION(const char* PATH, char* MADE, bool* BEFORE) {
    MADE[0] = '\0';
    // A file that comes or goes between the two opens is tried again.
    for (int TRIES = 0; TRIES < 8; ++TRIES) {
        int FD = open(PATH, O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (FD >= 0 || errno != ENOENT) return FD;
        if (!NAME_TO_CREATE(PATH, MADE)) {
            // The system's own word on why there is none.
            MADE[0] = '\0';
            return open(PATH, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
        }
        struct stat S;
        for (int I = 0; I < 3; ++I) BEFORE[I] = EXISTS_AT_PATH(RUN_FILES[I], S);
        FD = open(MADE, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (FD >= 0) return FD;
        MADE[0] = '\0';
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// The words of the refusal of WHO (a channel's variable, or standard
// output), which names (IS) NAME's file PATH (or GRIDDED), into TEXT of LEN
// bytes.
void CONSOLE_REFUSAL(const char* WHO, const char* IS, const char* NAME, const char* PATH, char* TEXT,
                     size_t LEN) {
    char SHOWN[LINEMAX];
    if (NAME == GRIDDED)
        std::snprintf(TEXT, LEN, "%s %s the netCDF or HDF5 file %s: not overwriting it", WHO, IS,
                      SHOWN_PATH(PATH, SHOWN, sizeof SHOWN));
    else
        std::snprintf(TEXT, LEN, "%s %s %s's file %s: not overwriting %s", WHO, IS, NAME,
                      SHOWN_PATH(PATH, SHOWN, sizeof SHOWN),
                      std::strcmp(NAME, "OUTGRID") == 0 ? "the output" : "an input");
}

// The file that channel C's lines go to, by its variable or by default
// (fort.20), or null where they go to a standard stream.
const char* CONSOLE_PATH(int C) {
    if (const char* PATH = RUN_PATH(CHANNELS[C].ENVVAR)) return PATH;
    return CHANNELS[C].DEFAULT_FD >= 0 ? nullptr : CHANNELS[C].DEFAULT_NAME;
}

// Ends the run: DOING (open, empty, write to) channel C's file met ERR.
[[noreturn]] void CANNOT(const char* DOING, int C, int ERR) {
    char WHAT[LINEMAX], SHOWN[LINEMAX];
    std::snprintf(WHAT, sizeof WHAT, "cannot %s %s file %s", DOING, CHANNELS[C].ENVVAR,
                  SHOWN_PATH(CONSOLE_PATH(C), SHOWN, sizeof SHOWN));
    ABEND(WHAT, ERR);
}

// Opens the destination of channel C at its first line.  The file is
// opened first and then judged by what was opened: a path checked before
// its open can name another file by the time it is opened.
int OPEN_CHANNEL(int C) {
    const char* PATH = CONSOLE_PATH(C);
    if (PATH == nullptr) return CHANNELS[C].DEFAULT_FD;
    char MADE[PATH_MAX];
    bool BEFORE[3];
    int FD = OPEN_DESTINATION(PATH, MADE, BEFORE);
    struct stat ST;
    if (FD < 0 || fstat(FD, &ST) != 0) CANNOT("open", C, errno);
    if (const char* NAME = RUN_FILE_OF(FD, PATH, MADE[0] != '\0' ? BEFORE : nullptr)) {
        // A file this run made is taken away again, so that nothing is left
        // in the way of the run's own file or of the next run; but only
        // while its name still holds what was made.
        struct stat AT;
        if (MADE[0] != '\0' && stat(MADE, &AT) == 0 && SAME_FILE3(AT, ST))
            unlink(MADE);
        close(FD);
        char WHAT[LINEMAX];
        CONSOLE_REFUSAL(CHANNELS[C].ENVVAR, "names", NAME, PATH, WHAT, sizeof WHAT);
        ABEND(WHAT, 0);
    }
    // A file that is already a destination is shared, never emptied again.
    // The stand-in of a stream closed at start (/dev/stdout opens it) is
    // that stream, whose writes fail.
    const int SHAREABLE[] = {STDIN_STOOD_IN ? STDIN_FILENO : -1, STDOUT_FILENO, STDERR_FILENO, CHANNELS[0].FD,
                             CHANNELS[1].FD, CHANNELS[2].FD, CHANNELS[3].FD};
    for (int S : SHAREABLE) {
        struct stat OTHER;
        if (S >= 0 && fstat(S, &OTHER) == 0 && SAME_FILE3(ST, OTHER)) {
            close(FD);
            return S;
        }
    }
    if (MADE[0] == '\0' && S_ISREG(ST.st_mode) && ftruncate(FD, 0) != 0) CANNOT("empty", C, errno);
    return FD;
}

void WRITE_LINE(int C, const char* LINE, size_t LEN) {
    CHANNELDEF& CH = CHANNELS[C];
    if (CH.FD < 0) CH.FD = OPEN_CHANNEL(C);
    if (FULL_WRITE3(CH.FD, LINE, LEN, -1) == LEN) return;
    const int ERR = errno;
    if (RUN_PATH(CH.ENVVAR) != nullptr) CANNOT("write to", C, ERR);
    char WHAT[64];
    std::snprintf(WHAT, sizeof WHAT, "cannot write to %s", CH.DEFAULT_NAME);
    ABEND(WHAT, ERR);
}

// Writes LEAD and TEXT as one line on channel C.
void PUT_LINE(int C, const char* LEAD, const char* TEXT) {
    char LINE[LINEMAX + 2];
    size_t LEN = 0;
    APPEND(LINE, LEN, LEAD);
    APPEND(LINE, LEN, TEXT);
    LINE[LEN++] = '\n';
    WRITE_LINE(C, LINE, LEN);
}

// Whether new entries at PATH1 and PATH2 would be one: the same name, after
// the links at their ends, in the same directory; with FOLDED, names that
// differ in ASCII case alone are the same, as a directory that finds names
// under other cases too makes them.
bool SAME_NEW_ENTRY(const char* PATH1, const char* PATH2, bool FOLDED) {
    char NAME1[PATH_MAX], NAME2[PATH_MAX], DIR1[PATH_MAX], DIR2[PATH_MAX];
    if (!NAME_TO_CREATE(PATH1, NAME1) || !NAME_TO_CREATE(PATH2, NAME2)) return false;
    if (NEW_ENTRY_ERROR(NAME1, DIR1, sizeof DIR1) == ENAMETOOLONG || NEW_ENTRY_ERROR(NAME2, DIR2, sizeof DIR2) == ENAMETOOLONG)
        return false;
    const char* LAST1 = std::strrchr(NAME1, '/');
    const char* LAST2 = std::strrchr(NAME2, '/');
    LAST1 = LAST1 != nullptr ? LAST1 + 1 : NAME1;
    LAST2 = LAST2 != nullptr ? LAST2 + 1 : NAME2;
    struct stat D1, D2;
    return (FOLDED ? strcasecmp(LAST1, LAST2) : std::strcmp(LAST1, LAST2)) == 0 && stat(DIR1, &D1) == 0 &&
           stat(DIR2, &D2) == 0 && SAME_FILE3(D1, D2);
}

// The run file, not made yet, that a new console file at PATH would be:
// a check that creates nothing has only the paths to go by (FOLDED as for
// SAME_NEW_ENTRY).
const char* NEW_RUN_FILE_AT(const char* PATH, bool FOLDED) {
    struct stat S;
    for (const char* NAME : RUN_FILES) {
        const char* RUN = RUN_PATH(NAME);
        if (RUN != nullptr && stat(RUN, &S) != 0 && SAME_NEW_ENTRY(PATH, RUN, FOLDED)) return NAME;
    }
    return nullptr;
}

}  // namespace

int NEW_ENTRY_ERROR(const char* PATH, char* DIR, size_t LEN) {
    std::snprintf(DIR, LEN, ".");
    if (const char* SLASH = std::strrchr(PATH, '/')) {
        const size_t KEEP = SLASH == PATH ? 1 : static_cast<size_t>(SLASH - PATH);
        if (KEEP >= LEN) return ENAMETOOLONG;
        std::memcpy(DIR, PATH, KEEP);
        DIR[KEEP] = '\0';
    }
    struct stat D;
    if (stat(DIR, &D) != 0) return errno;
    if (!S_ISDIR(D.st_mode)) return ENOTDIR;
    if (faccessat(AT_FDCWD, DIR, W_OK | X_OK, AT_EACCESS) != 0) return errno;
    return 0;
}

const char* RUN_PATH(const char* NAME) {
    const char* PATH = std::getenv(NAME);
    return PATH != nullptr && *PATH != '\0' ? PATH : nullptr;
}

bool CONSOLE_FINDING(int C, char* TEXT, size_t LEN, bool FOLDED) {
    const char* ENVVAR = CHANNELS[C].ENVVAR;
    const char* PATH = CONSOLE_PATH(C);
    if (PATH == nullptr) return false;
    // An existing file is opened as the merge opens it, but neither
    // created nor emptied, and judged by what was opened; its open says
    // what the merge's would.  A FIFO that nobody reads yet is one that the
    // merge would wait for.  A new entry is judged by its path.
    int ERR = 0;
    const char* NAME = nullptr;
    const int FD = open(PATH, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (FD >= 0) {
        NAME = RUN_FILE_OF(FD, PATH, nullptr);
        close(FD);
    } else if (errno == ENOENT) {
        char DIR[PATH_MAX];
        NAME = NEW_RUN_FILE_AT(PATH, FOLDED);
        ERR = NEW_ENTRY_ERROR(PATH, DIR, sizeof DIR);
    } else if (errno != ENXIO) {
        ERR = errno;
    }
    if (NAME != nullptr) {
        CONSOLE_REFUSAL(ENVVAR, "names", NAME, PATH, TEXT, LEN);
        return true;
    }
    if (ERR == 0) return false;
    char SHOWN[LINEMAX];
    std::snprintf(TEXT, LEN, "cannot open %s file %s: %s", ENVVAR, SHOWN_PATH(PATH, SHOWN, sizeof SHOWN),
                  std::strerror(ERR));
    return true;
}

void START_CONSOLE() {
    // Descriptors 0 to 2 closed at start are taken by a stand-in, as
    // gnulib's stdopen does: else the next file opened would become a
    // standard stream and take lines meant for it.  The stand-in is a pipe's
    // read end, its write end closed at once: writes fail (EBADF) as they
    // did, reads meet its end, and a console file that opens it again
    // (/dev/stdout) is known as that pipe, which no other file is.
    for (int FD = 0; FD <= STDERR_FILENO; ++FD) {
        if (fcntl(FD, F_GETFD) != -1 || errno != EBADF) continue;
        int P[2];
        if (pipe(P) != 0 || P[0] != FD) ABEND("cannot open a pipe in place of a closed standard stream", errno);
        close(P[1]);
        STDIN_STOOD_IN |= FD == STDIN_FILENO;
    }
    // Nothing is open yet: the files at the run's paths are the ones to
    // spare.
    JUDGE_STANDARD_STREAMS();
}

void JUDGE_STANDARD_STREAMS() {
    if (RUN_FILE_OF(STDERR_FILENO, nullptr, nullptr) != nullptr) END_PROCESS(EXIT_ABEND);
    if (const char* NAME = RUN_FILE_OF(STDOUT_FILENO, nullptr, nullptr)) {
        char WHAT[LINEMAX];
        CONSOLE_REFUSAL("standard output", "is", NAME, RUN_PATH(NAME), WHAT, sizeof WHAT);
        ABEND(WHAT, 0);
    }
}

const char* SHOWN_PATH(const char* PATH, char* BUF, size_t LEN) {
    const size_t N = std::strlen(PATH);
    if (PLAIN_PATH3(PATH, N) || LEN == 0) return PATH;
    BUF[SHOWN_PATH3(PATH, N, BUF, LEN - 1)] = '\0';
    return BUF;
}

void AT_ABEND(void (*HOOK)()) { ABEND_HOOK = HOOK; }

void MSGLINE(int CHANNEL, const char* TEXT) { PUT_LINE(CHANNEL, " ", TEXT); }

void PUT(const std::string& TEXT) {
    if (FULL_WRITE3(STDOUT_FILENO, TEXT.data(), TEXT.size(), -1) < TEXT.size())
        ABEND("cannot write to standard output", errno);
}

void NOTE_FAILURE() { RUN_FAILED = true; }

void PLAIN_STOP() {
    // Close the channel files so that an error the kernel reports only at
    // close (a full disk over NFS, say) is not lost either.
    for (CHANNELDEF& CH : CHANNELS) {
        const int FD = CH.FD;
        if (FD <= STDERR_FILENO) continue;
        for (CHANNELDEF& OTHER : CHANNELS)
            if (OTHER.FD == FD) OTHER.FD = -1;
        if (close(FD) != 0) ABEND("cannot close a console file", errno);
    }
    END_PROCESS(RUN_FAILED ? EXIT_FAILED : EXIT_DONE);
}

void DIAGNOSTIC(const char* WHAT, int ERRNUM) {
    char LINE[2 * LINEMAX + 2];
    size_t LEN = 0;
    APPEND(LINE, LEN, "lufrac-merge: ");
    APPEND(LINE, LEN, WHAT);
    APPEND(LINE, LEN, ERRNUM != 0 ? ": " : "");
    APPEND(LINE, LEN, ERRNUM != 0 ? std::strerror(ERRNUM) : "");
    LINE[LEN++] = '\n';
    // Nothing more can be done if standard error itself cannot take it.
    (void)FULL_WRITE3(STDERR_FILENO, LINE, LEN, -1);
}

void FATAL_STOP(const char* TEXT, const char* DETAIL) {
    // The channel's line first: where FORT0 is unset both go to standard
    // error, and the line a script may match on stays the first.
    PUT_LINE(ERROR_OUT, "", TEXT);
    if (DETAIL != nullptr) DIAGNOSTIC(DETAIL, 0);
    NOTE_FAILURE();
    PLAIN_STOP();
}

void ABEND(const char* WHAT, int ERRNUM) {
    if (WHAT != nullptr) DIAGNOSTIC(WHAT, ERRNUM);
    // Taken off first: a second abnormal ending inside the hook ends at once.
    if (void (*HOOK)() = ABEND_HOOK) {
        ABEND_HOOK = nullptr;
        HOOK();
    }
    END_PROCESS(EXIT_ABEND);
}

void* ALLOC_OR_ABEND(size_t BYTES) {
    // Whole pages, on a page boundary, so that the system's copies of file
    // data into and out of it start on a cache line.  A size that no whole
    // pages can hold is memory that cannot be had.  Every byte of a layer is
    // copied and swapped through its transfer buffer, and with small pages
    // the processor spends a part of that time looking up addresses: a block
    // of a huge page or more starts on one, and its whole huge pages are
    // asked for as such.
    const size_t PAGE = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t PAGES = BYTES / PAGE + (BYTES % PAGE != 0 || BYTES == 0 ? 1 : 0);
    const size_t ALIGN = BYTES < HUGE_PAGE ? PAGE : HUGE_PAGE;
    void* P = nullptr;
    if (PAGES > SIZE_MAX / PAGE || posix_memalign(&P, ALIGN, PAGES * PAGE) != 0) ABEND("out of memory", ENOMEM);
    if (ALIGN == HUGE_PAGE) ADVISE_HUGE_PAGES(P, BYTES / HUGE_PAGE * HUGE_PAGE);
    return P;
}
