// Console channels.
//
// A channel opens its destination when its first line is written, so a run
// that never writes to the side file never creates one.  Every line goes to
// the operating system in one write the moment it is complete, so two
// channels sharing a stream keep the program's order.  A destination file is
// created with read and write for all (as the umask allows) and emptied when
// first opened, so that it holds exactly this run's lines; but a file that is
// already open as another channel, or as standard output or error, is shared
// rather than opened and emptied a second time.  Any line that cannot be
// written ends the run abnormally: a log that silently lost lines would make
// the run look other than it was.
#include "console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

// Set once a failure has been reported; decides the exit status.
bool RUN_FAILED = false;

bool SAME_FILE(int FD1, int FD2) {
    struct stat S1, S2;
    if (fstat(FD1, &S1) != 0 || fstat(FD2, &S2) != 0) return false;
    return S1.st_dev == S2.st_dev && S1.st_ino == S2.st_ino;
}

// Opens the destination of channel C at its first line.
int OPEN_CHANNEL(int C) {
    CHANNELDEF& CH = CHANNELS[C];
    const char* PATH = std::getenv(CH.ENVVAR);
    if (PATH == nullptr || *PATH == '\0') {
        if (CH.DEFAULT_FD >= 0) return CH.DEFAULT_FD;
        PATH = CH.DEFAULT_PATH;
    }
    int FD = open(PATH, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (FD < 0) {
        int ERR = errno;
        std::string WHAT = std::string("cannot open ") + CH.ENVVAR + " file " + PATH;
        ABEND(WHAT.c_str(), ERR);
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
        std::string WHAT = std::string("cannot empty ") + CH.ENVVAR + " file " + PATH;
        ABEND(WHAT.c_str(), ERR);
    }
    return FD;
}

// Writes all of LEN bytes, or returns the error number.
int FULL_WRITE(int FD, const char* DATA, size_t LEN) {
    while (LEN > 0) {
        ssize_t N = write(FD, DATA, LEN);
        if (N < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        DATA += N;
        LEN -= static_cast<size_t>(N);
    }
    return 0;
}

void WRITE_LINE(int C, const std::string& LINE) {
    CHANNELDEF& CH = CHANNELS[C];
    if (CH.FD < 0) CH.FD = OPEN_CHANNEL(C);
    int ERR = FULL_WRITE(CH.FD, LINE.data(), LINE.size());
    if (ERR != 0) {
        const char* PATH = std::getenv(CH.ENVVAR);
        std::string WHAT = std::string("cannot write to ");
        if (PATH != nullptr && *PATH != '\0')
            WHAT += std::string(CH.ENVVAR) + " file " + PATH;
        else if (CH.DEFAULT_FD == STDOUT_FILENO)
            WHAT += "standard output";
        else if (CH.DEFAULT_FD == STDERR_FILENO)
            WHAT += "standard error";
        else
            WHAT += CH.DEFAULT_PATH;
        ABEND(WHAT.c_str(), ERR);
    }
}

}  // namespace

void MSGLINE(int CHANNEL, const char* TEXT) {
    WRITE_LINE(CHANNEL, std::string(" ") + TEXT + "\n");
}

void PLAINLINE(int CHANNEL, const char* TEXT) {
    WRITE_LINE(CHANNEL, std::string(TEXT) + "\n");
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
    std::string LINE = std::string("lufrac-merge: ") + WHAT;
    if (ERRNUM != 0) LINE += std::string(": ") + std::strerror(ERRNUM);
    LINE += "\n";
    // Nothing more can be done if standard error itself cannot take it.
    (void)FULL_WRITE(STDERR_FILENO, LINE.data(), LINE.size());
    std::_Exit(EXIT_ABEND);
}

void* ALLOC_OR_ABEND(size_t BYTES) {
    // Whole pages, on a page boundary: the system copies file data into and
    // out of a buffer several times faster when it starts on a cache line.
    // A buffer of 2 MiB or more is asked for in huge pages: every
    // byte of it is copied and swapped, and with small pages the processor
    // spends a part of that time looking up addresses.  A refusal of the
    // advice costs nothing but that speed.
    const size_t HUGE_PAGE = size_t{2} << 20;
    const size_t PAGE = BYTES >= HUGE_PAGE ? HUGE_PAGE : 4096;
    size_t PAGES = BYTES / PAGE + (BYTES % PAGE != 0 || BYTES == 0 ? 1 : 0);
    void* P = std::aligned_alloc(PAGE, PAGES * PAGE);
    if (P == nullptr) ABEND("out of memory", ENOMEM);
    if (PAGE == HUGE_PAGE) (void)madvise(P, PAGES * PAGE, MADV_HUGEPAGE);
    return P;
}
