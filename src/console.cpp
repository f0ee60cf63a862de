// Console channels.
//
// A channel opens its destination when its first line is written, so a run
// that never writes to the side file never creates one.  Every line goes to
// the operating system in one write the moment it is complete, so two
// channels sharing a stream keep the program's order.  A destination file is
// created with read and write for all (as the umask allows) and emptied when
// first opened, so that it holds exactly this run's lines; but a file that is
// already open as another channel, or as standard output or error, is shared
// rather than opened and emptied a second time, and a file that is one of the
// run's own files (an input, or the output) is never emptied at all.  Any
// line that cannot be written ends the run abnormally: a log that silently
// lost lines would make the run look other than it was.
//
// Lines are built in fixed buffers, not on the heap: a run that has run out
// of memory must still be able to say so.
#include "console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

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

// The run's file that the file open on FD is (same device and inode, so a
// hard link or a symbolic link is found too), or null.
const char* RUN_FILE_OF(int FD) {
    struct stat S;
    if (fstat(FD, &S) != 0) return nullptr;
    for (const char* NAME : RUN_FILES) {
        const char* PATH = std::getenv(NAME);
        struct stat R;
        if (PATH != nullptr && *PATH != '\0' && stat(PATH, &R) == 0 && R.st_dev == S.st_dev &&
            R.st_ino == S.st_ino)
            return NAME;
    }
    return nullptr;
}

// Opens the destination of channel C at its first line.
int OPEN_CHANNEL(int C) {
    CHANNELDEF& CH = CHANNELS[C];
    const char* PATH = std::getenv(CH.ENVVAR);
    if (PATH == nullptr || *PATH == '\0') {
        if (CH.DEFAULT_FD >= 0) return CH.DEFAULT_FD;
        PATH = CH.DEFAULT_PATH;
    }
    // Opened without O_TRUNC: whether it may be emptied is decided below,
    // from what the file is.
    int FD = open(PATH, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (FD < 0) {
        int ERR = errno;
        char WHAT[LINEMAX];
        std::snprintf(WHAT, sizeof WHAT, "cannot open %s file %s", CH.ENVVAR, PATH);
        ABEND(WHAT, ERR);
    }
    if (const char* NAME = RUN_FILE_OF(FD)) {
        close(FD);
        char WHAT[LINEMAX];
        std::snprintf(WHAT, sizeof WHAT, "%s names %s's file %s: not overwriting %s", CH.ENVVAR, NAME, PATH,
                      std::strcmp(NAME, "OUTGRID") == 0 ? "the output" : "an input");
        ABEND(WHAT, 0);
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
        std::snprintf(WHAT, sizeof WHAT, "cannot empty %s file %s", CH.ENVVAR, PATH);
        ABEND(WHAT, ERR);
    }
    return FD;
}

// Writes all of LEN bytes, or returns the error number.  A write that takes
// nothing is a failure, not a reason to try again forever.
int FULL_WRITE(int FD, const char* DATA, size_t LEN) {
    while (LEN > 0) {
        ssize_t N = write(FD, DATA, LEN);
        if (N < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (N == 0) return EIO;
        DATA += N;
        LEN -= static_cast<size_t>(N);
    }
    return 0;
}

void WRITE_LINE(int C, const char* LINE, size_t LEN) {
    CHANNELDEF& CH = CHANNELS[C];
    if (CH.FD < 0) CH.FD = OPEN_CHANNEL(C);
    int ERR = FULL_WRITE(CH.FD, LINE, LEN);
    if (ERR != 0) {
        const char* PATH = std::getenv(CH.ENVVAR);
        char WHAT[LINEMAX];
        if (PATH != nullptr && *PATH != '\0')
            std::snprintf(WHAT, sizeof WHAT, "cannot write to %s file %s", CH.ENVVAR, PATH);
        else if (CH.DEFAULT_FD == STDOUT_FILENO)
            std::snprintf(WHAT, sizeof WHAT, "cannot write to standard output");
        else if (CH.DEFAULT_FD == STDERR_FILENO)
            std::snprintf(WHAT, sizeof WHAT, "cannot write to standard error");
        else
            std::snprintf(WHAT, sizeof WHAT, "cannot write to %s", CH.DEFAULT_PATH);
        ABEND(WHAT, ERR);
    }
}

// The new-handler: memory that cannot be obtained anywhere in the process,
// the library's containers included, ends the run abnormally with one line
// instead of an exception that nothing is there to catch.
void OUT_OF_MEMORY() { ABEND("out of memory", ENOMEM); }

}  // namespace

void START_CONSOLE() { std::set_new_handler(OUT_OF_MEMORY); }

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
    std::_Exit(RUN_FAILED ? EXIT_FAILED : EXIT_DONE);
}

void FATAL_STOP(const char* TEXT) {
    PLAINLINE(ERROR_OUT, TEXT);
    NOTE_FAILURE();
    PLAIN_STOP();
}

void ABEND(const char* WHAT, int ERRNUM) {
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
    std::_Exit(EXIT_ABEND);
}
