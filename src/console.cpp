// Console channels.
//
// A channel opens its destination when its first line is written, so a run
// that never writes to the side file never creates one.  Every line goes to
// the operating system in one write the moment it is complete, so two
// channels sharing a stream keep the program's order.  A destination file is
// created with read and write for all (as the umask allows) and emptied when
// first opened, so that it holds exactly this run's lines; but a file that is
// already open as another channel, or as standard output or error, is shared
// rather than opened and emptied a second time.  A console file that would be
// one of the run's own files (an input, or the output, even one not made
// yet) is refused before anything is opened or created, and so are standard
// output and standard error when they are open on one.  Any line that cannot
// be written ends the run abnormally: a log that silently lost lines would
// make the run look other than it was.
//
// Lines are built in fixed buffers, not on the heap: a run that has run out
// of memory must still be able to say so.
#include "console.h"
#include "ending.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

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
    const char* DEFAULT_PATH;  // file used by default when DEFAULT_FD is -1
    int FD;                    // open descriptor, or -1 before the first line
};

CHANNELDEF CHANNELS[4] = {
    {"FOR_PRINT", STDOUT_FILENO, nullptr, -1},
    {"FORT6", STDOUT_FILENO, nullptr, -1},
    {"FORT0", STDERR_FILENO, nullptr, -1},
    {"FORT20", -1, "fort.20", -1},
};

// The logical names of the run's files: the environment variables that hold
// their paths.  A console file must never be one of them.
const char* const RUN_FILES[3] = {"LUFRAC", "INGRID", "OUTGRID"};

// Set once a failure has been reported; decides the exit status.
bool RUN_FAILED = false;

// Run by an abnormal ending before the process ends (see AT_ABEND), once.
void (*ABEND_HOOK)() = nullptr;

// Longest line the program writes; longer texts (a path beyond any real
// one) are cut, never allowed to fail the line.
constexpr size_t LINEMAX = 8192;

// Appends TEXT to the LINEMAX-byte buffer LINE holding LEN bytes.
void APPEND(char* LINE, size_t& LEN, const char* TEXT) {
    size_t N = std::strlen(TEXT);
    if (N > LINEMAX - LEN) N = LINEMAX - LEN;
    std::memcpy(LINE + LEN, TEXT, N);
    LEN += N;
}

bool SAME_FILE(int FD1, int FD2) {
    struct stat S1, S2;
    if (fstat(FD1, &S1) != 0 || fstat(FD2, &S2) != 0) return false;
    return S1.st_dev == S2.st_dev && S1.st_ino == S2.st_ino;
}

// The path of run file NAME, or null when its variable is unset or empty.
const char* RUN_PATH(const char* NAME) {
    const char* PATH = std::getenv(NAME);
    return PATH != nullptr && *PATH != '\0' ? PATH : nullptr;
}

// The run's file whose regular file S is (same device and inode, so that a
// hard link or a symbolic link is found too), or null.  Only a regular file
// can be harmed by writing: a device or a FIFO that a run file also names is
// refused as an input by the library anyway.
const char* RUN_FILE_OF(const struct stat& S) {
    if (!S_ISREG(S.st_mode)) return nullptr;
    for (const char* NAME : RUN_FILES) {
        const char* PATH = RUN_PATH(NAME);
        struct stat R;
        if (PATH != nullptr && stat(PATH, &R) == 0 && R.st_dev == S.st_dev && R.st_ino == S.st_ino) return NAME;
    }
    return nullptr;
}

// A directory entry: the directory's device and inode, and the name in it.
struct ENTRY {
    dev_t DEV;
    ino_t INO;
    char NAME[NAME_MAX + 1];
};

// The entry that PATH would be created as: symbolic links at its end are
// followed as open(O_CREAT) follows them, those in its directories by stat.
// False when there is none to find (no such directory, a loop).
bool ENTRY_OF(const char* PATH, ENTRY& E) {
    char P[PATH_MAX];
    size_t LEN = std::strlen(PATH);
    if (LEN >= sizeof P) return false;
    std::memcpy(P, PATH, LEN + 1);
    for (int HOPS = 0;; ++HOPS) {
        struct stat S;
        if (lstat(P, &S) != 0 || !S_ISLNK(S.st_mode)) break;
        char TARGET[PATH_MAX];
        ssize_t N = readlink(P, TARGET, sizeof TARGET);
        if (N <= 0 || static_cast<size_t>(N) >= sizeof TARGET || HOPS == 40) return false;
        // A relative target is read from the link's own directory.
        const char* SLASH = std::strrchr(P, '/');
        size_t KEEP = TARGET[0] == '/' || SLASH == nullptr ? 0 : static_cast<size_t>(SLASH - P) + 1;
        if (KEEP + static_cast<size_t>(N) >= sizeof P) return false;
        std::memcpy(P + KEEP, TARGET, static_cast<size_t>(N));
        P[KEEP + static_cast<size_t>(N)] = '\0';
    }
    char* SLASH = std::strrchr(P, '/');
    const char* NAME = SLASH != nullptr ? SLASH + 1 : P;
    if (*NAME == '\0' || std::strlen(NAME) > NAME_MAX) return false;
    std::memcpy(E.NAME, NAME, std::strlen(NAME) + 1);
    const char* DIR = ".";
    if (SLASH == P) {
        DIR = "/";
    } else if (SLASH != nullptr) {
        *SLASH = '\0';
        DIR = P;
    }
    struct stat D;
    if (stat(DIR, &D) != 0) return false;
    E.DEV = D.st_dev;
    E.INO = D.st_ino;
    return true;
}

// The run's file that a console file at PATH would be, or null: the same
// regular file when PATH exists, else the same directory entry (a run file
// not made yet, or missing, is never created by a console line either).
const char* RUN_FILE_NAMED(const char* PATH) {
    struct stat S;
    if (stat(PATH, &S) == 0) return RUN_FILE_OF(S);
    ENTRY E;
    if (!ENTRY_OF(PATH, E)) return nullptr;
    for (const char* NAME : RUN_FILES) {
        const char* RUN = RUN_PATH(NAME);
        ENTRY R;
        if (RUN != nullptr && ENTRY_OF(RUN, R) && R.DEV == E.DEV && R.INO == E.INO && std::strcmp(R.NAME, E.NAME) == 0)
            return NAME;
    }
    return nullptr;
}

// What a refusal of NAME's file says it spares.
const char* SPARED(const char* NAME) { return std::strcmp(NAME, "OUTGRID") == 0 ? "the output" : "an input"; }

// Opens the destination of channel C at its first line.
int OPEN_CHANNEL(int C) {
    CHANNELDEF& CH = CHANNELS[C];
    const char* PATH = std::getenv(CH.ENVVAR);
    if (PATH == nullptr || *PATH == '\0') {
        if (CH.DEFAULT_FD >= 0) return CH.DEFAULT_FD;
        PATH = CH.DEFAULT_PATH;
    }
    char SHOWN[LINEMAX];
    if (const char* NAME = RUN_FILE_NAMED(PATH)) {
        char WHAT[LINEMAX];
        std::snprintf(WHAT, sizeof WHAT, "%s names %s's file %s: not overwriting %s", CH.ENVVAR, NAME,
                      SHOWN_PATH(PATH, SHOWN, sizeof SHOWN), SPARED(NAME));
        ABEND(WHAT, 0);
    }
    // Opened without O_TRUNC: whether it may be emptied is decided below,
    // from what the file is.
    int FD = open(PATH, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (FD < 0) {
        int ERR = errno;
        char WHAT[LINEMAX];
        std::snprintf(WHAT, sizeof WHAT, "cannot open %s file %s", CH.ENVVAR, SHOWN_PATH(PATH, SHOWN, sizeof SHOWN));
        ABEND(WHAT, ERR);
    }
    // A file that is already a destination is shared, never emptied again.
    const int STANDARD[2] = {STDOUT_FILENO, STDERR_FILENO};
    for (int S : STANDARD) {
        if (SAME_FILE(FD, S)) {
            close(FD);
            return S;
        }
    }
    for (const CHANNELDEF& OTHER : CHANNELS) {
        if (OTHER.FD >= 0 && SAME_FILE(FD, OTHER.FD)) {
            close(FD);
            return OTHER.FD;
        }
    }
    struct stat ST;
    if (fstat(FD, &ST) == 0 && S_ISREG(ST.st_mode) && ftruncate(FD, 0) != 0) {
        int ERR = errno;
        char WHAT[LINEMAX];
        std::snprintf(WHAT, sizeof WHAT, "cannot empty %s file %s", CH.ENVVAR, SHOWN_PATH(PATH, SHOWN, sizeof SHOWN));
        ABEND(WHAT, ERR);
    }
    return FD;
}

// Writes all of LEN bytes, or returns the error number (see fullwrite3.h).
int FULL_WRITE(int FD, const char* DATA, size_t LEN) { return FULL_WRITE3(FD, DATA, LEN, -1) == LEN ? 0 : errno; }

void WRITE_LINE(int C, const char* LINE, size_t LEN) {
    CHANNELDEF& CH = CHANNELS[C];
    if (CH.FD < 0) CH.FD = OPEN_CHANNEL(C);
    int ERR = FULL_WRITE(CH.FD, LINE, LEN);
    if (ERR != 0) {
        const char* PATH = std::getenv(CH.ENVVAR);
        char WHAT[LINEMAX];
        char SHOWN[LINEMAX];
        if (PATH != nullptr && *PATH != '\0')
            std::snprintf(WHAT, sizeof WHAT, "cannot write to %s file %s", CH.ENVVAR,
                          SHOWN_PATH(PATH, SHOWN, sizeof SHOWN));
        else if (CH.DEFAULT_FD == STDOUT_FILENO)
            std::snprintf(WHAT, sizeof WHAT, "cannot write to standard output");
        else if (CH.DEFAULT_FD == STDERR_FILENO)
            std::snprintf(WHAT, sizeof WHAT, "cannot write to standard error");
        else
            std::snprintf(WHAT, sizeof WHAT, "cannot write to %s", CH.DEFAULT_PATH);
        ABEND(WHAT, ERR);
    }
}

}  // namespace

void START_CONSOLE() {
    // Standard error open on a run's file: there is nowhere to say so that
    // would not write into it.
    struct stat S;
    if (fstat(STDERR_FILENO, &S) == 0 && RUN_FILE_OF(S) != nullptr) END_PROCESS(EXIT_ABEND);
    if (fstat(STDOUT_FILENO, &S) == 0) {
        if (const char* NAME = RUN_FILE_OF(S)) {
            char WHAT[LINEMAX], SHOWN[LINEMAX];
            std::snprintf(WHAT, sizeof WHAT, "standard output is %s's file %s: not overwriting %s", NAME,
                          SHOWN_PATH(RUN_PATH(NAME), SHOWN, sizeof SHOWN), SPARED(NAME));
            ABEND(WHAT, 0);
        }
    }
}

const char* SHOWN_PATH(const char* PATH, char* BUF, size_t LEN) {
    const unsigned char* P = reinterpret_cast<const unsigned char*>(PATH);
    bool PLAIN = true;
    for (const unsigned char* Q = P; *Q != 0 && PLAIN; ++Q) PLAIN = *Q >= 0x20 && *Q != 0x7f;
    if (PLAIN || LEN == 0) return PATH;
    size_t N = 0;
    for (; *P != 0; ++P) {
        char ESC[5] = {static_cast<char>(*P), '\0'};
        switch (*P) {
            case '\n': std::memcpy(ESC, "\\n", 3); break;
            case '\t': std::memcpy(ESC, "\\t", 3); break;
            case '\r': std::memcpy(ESC, "\\r", 3); break;
            case '\\': std::memcpy(ESC, "\\\\", 3); break;
            default:
                if (*P < 0x20 || *P == 0x7f) std::snprintf(ESC, sizeof ESC, "\\%03o", *P);
        }
        size_t K = std::strlen(ESC);
        if (N + K >= LEN) break;
        std::memcpy(BUF + N, ESC, K);
        N += K;
    }
    BUF[N] = '\0';
    return BUF;
}

void AT_ABEND(void (*HOOK)()) { ABEND_HOOK = HOOK; }

void MSGLINE(int CHANNEL, const char* TEXT) {
    char LINE[LINEMAX + 2];
    size_t LEN = 0;
    APPEND(LINE, LEN, " ");
    APPEND(LINE, LEN, TEXT);
    LINE[LEN++] = '\n';
    WRITE_LINE(CHANNEL, LINE, LEN);
}

void PLAINLINE(int CHANNEL, const char* TEXT) {
    char LINE[LINEMAX + 2];
    size_t LEN = 0;
    APPEND(LINE, LEN, TEXT);
    LINE[LEN++] = '\n';
    WRITE_LINE(CHANNEL, LINE, LEN);
}

void NOTE_FAILURE() { RUN_FAILED = true; }

void PLAIN_STOP() {
    // Close the channel files so that an error the kernel reports only at
    // close (a full disk over NFS, say) is not lost either.
    for (CHANNELDEF& CH : CHANNELS) {
        if (CH.FD > STDERR_FILENO) {
            int FD = CH.FD;
            for (CHANNELDEF& OTHER : CHANNELS)
                if (OTHER.FD == FD) OTHER.FD = -1;
            if (close(FD) != 0) ABEND("cannot close a console file", errno);
        }
    }
    END_PROCESS(RUN_FAILED ? EXIT_FAILED : EXIT_DONE);
}

void FATAL_STOP(const char* TEXT) {
    PLAINLINE(ERROR_OUT, TEXT);
    NOTE_FAILURE();
    PLAIN_STOP();
}

void ABEND(const char* WHAT, int ERRNUM) {
    if (WHAT != nullptr) {
        char LINE[2 * LINEMAX + 2];
        size_t LEN = 0;
        APPEND(LINE, LEN, "lufrac-merge: ");
        APPEND(LINE, LEN, WHAT);
        if (ERRNUM != 0) {
            APPEND(LINE, LEN, ": ");
            APPEND(LINE, LEN, std::strerror(ERRNUM));
        }
        LINE[LEN++] = '\n';
        // Nothing more can be done if standard error itself cannot take it.
        (void)FULL_WRITE(STDERR_FILENO, LINE, LEN);
    }
    // Taken off first: a second abnormal ending inside the hook ends at once.
    if (void (*HOOK)() = ABEND_HOOK) {
        ABEND_HOOK = nullptr;
        HOOK();
    }
    END_PROCESS(EXIT_ABEND);
}
