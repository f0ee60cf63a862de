// The signals the run takes, and the one way the process ends (ending.h).
//
// The handlers read the ending record (ending3.h) and nothing else of the
// library: its texts were made when each file was opened, so that nothing
// here allocates, locks or touches a stream, and every call is one that a
// signal handler may make.
#include "ending.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ending3.h"
#include "fullwrite3.h"
#include "samefile3.h"

namespace {

struct SIGNALDEF {
    int NUMBER;
    const char* NAME;
};
const SIGNALDEF FATAL_SIGNALS[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGFPE, "SIGFPE"}, {SIGILL, "SIGILL"}, {SIGABRT, "SIGABRT"},
};
constexpr size_t NFATAL = sizeof FATAL_SIGNALS / sizeof FATAL_SIGNALS[0];
const SIGNALDEF STOP_SIGNALS[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};

// The action each fatal signal had before ours: SIG_DFL, unless a runtime
// linked into the program (a sanitizer's) set a handler of its own, which
// then gets back the signals that are not netCDF's.
struct sigaction BEFORE[NFATAL];

// Set once the crash lines are being written: a second fatal signal then
// ends the process at once instead of writing them again.
volatile sig_atomic_t CRASH_TOLD = 0;

// What a handler says, gathered here so that it goes to standard error in
// one write (TOLD): a line is not broken by another process's, and a fault
// while it is written leaves none of it repeated.
char SAYING[64 * 1024];
size_t SAID = 0;

// Writes what was gathered, as far as it can; FULL_WRITE3 calls write
// alone, which is safe in a signal handler.
void TOLD() {
    (void)FULL_WRITE3(STDERR_FILENO, SAYING, SAID, -1);
    SAID = 0;
}
void TELL(const char* DATA, size_t LEN) {
    if (LEN > sizeof SAYING - SAID) TOLD();
    if (LEN > sizeof SAYING) {
        (void)FULL_WRITE3(STDERR_FILENO, DATA, LEN, -1);
        return;
    }
    std::memcpy(SAYING + SAID, DATA, LEN);
    SAID += LEN;
}
void TELL(const char* TEXT) { TELL(TEXT, std::strlen(TEXT)); }
void TELL(const ENDTEXT3& T) { TELL(T.TEXT, static_cast<size_t>(T.LEN)); }

const char* NAME_OF(int SIG) {
    for (const SIGNALDEF& S : FATAL_SIGNALS)
        if (S.NUMBER == SIG) return S.NAME;
    for (const SIGNALDEF& S : STOP_SIGNALS)
        if (S.NUMBER == SIG) return S.NAME;
    return "a signal";
}

// Whether the file of entry E is under its name now.
bool NAMED(const ENDFILE3& E) {
    struct stat S;
    return E.INO != 0 && stat(E.PATH, &S) == 0 && SAME_FILE3(S, E.DEV, E.INO);
}

// Removes the temporary of every new file that has one, where that name
// still holds the file (or the library is creating it now).  The file
// itself, once under its name, stays.
void REMOVE_TEMPORARIES() {
    for (ENDFILE3& E : ENDING3.FILES) {
        const char* TEMP = E.TEMP;
        if (!E.USED || TEMP == nullptr) continue;
        struct stat S;
        if (E.INO == 0 || (lstat(TEMP, &S) == 0 && SAME_FILE3(S, E.DEV, E.INO)))
            (void)unlink(TEMP);
    }
}

// Whether entry E is a new file that SHUT3 has not yet accounted for.
bool UNACCOUNTED(const ENDFILE3& E) { return E.USED && E.NEW && !E.ACCOUNTED; }

// What new file E's entry says of it when it is left unfinished.
const ENDTEXT3& UNFINISHED_LINE(const ENDFILE3& E) { return E.UNFINISHED[E.WHOLE ? 2 : E.RECORDS ? 1 : 0]; }

// Whether the entry point running now works on a file of the record.
bool ON_A_FILE() {
    const int FILE = ENDING3.FILE;
    return ENDING3.OP != nullptr && FILE >= 0 && FILE < MXEND3 && ENDING3.FILES[FILE].USED;
}

// Whether a fatal signal SIG that INFO describes is netCDF failing: raised
// in this process (by a fault, a code above 0 set by the kernel, or by an
// abort here; not sent by another with kill, sigqueue or tgkill) while a
// netCDF call runs for an entry point on a file, or anywhere once memory
// ran out inside netCDF, whose heap may then be damaged (the C library
// finds the damage at a later allocation or free, and aborts).
bool NETCDF_FAILED(int SIG, const siginfo_t* INFO) {
    const bool RAISED_HERE = INFO != nullptr && (INFO->si_code > 0 || (SIG == SIGABRT && INFO->si_pid == getpid()));
    return RAISED_HERE && ((ENDING3.IN_NETCDF != 0 && ON_A_FILE()) || ENDING3.NETCDF_NOMEM != 0);
}

// Installed with SA_NODEFER, so that a signal during the writing comes
// here again and ends the run at once.
void ON_FATAL_SIGNAL(int SIG, siginfo_t* INFO, void*) {
    if (CRASH_TOLD) _exit(EXIT_ABEND);
    if (!NETCDF_FAILED(SIG, INFO)) {
        // The default action (or the handler before ours): a fault is met
        // again when the handler returns, and a signal that was sent is
        // sent again.
        for (size_t I = 0; I < NFATAL; ++I) {
            if (FATAL_SIGNALS[I].NUMBER != SIG) continue;
            const bool HANDLED = (BEFORE[I].sa_flags & SA_SIGINFO) != 0 ||
                                 (BEFORE[I].sa_handler != SIG_DFL && BEFORE[I].sa_handler != SIG_IGN);
            if (HANDLED)
                sigaction(SIG, &BEFORE[I], nullptr);
            else
                signal(SIG, SIG_DFL);
        }
        if (INFO == nullptr || INFO->si_code <= 0) raise(SIG);
        return;
    }
    CRASH_TOLD = 1;
    // The new files the run can never finish now are not left behind.
    REMOVE_TEMPORARIES();
    // The operation's line saying that netCDF failed on its file, inside a
    // call on it or, after memory ran out, while a new file is made; else
    // the program's line that netCDF failed after memory ran out.  Then a
    // line for each other new file, in SHUT3's words for a file it cannot
    // count.
    const int FILE = ON_A_FILE() && (ENDING3.IN_NETCDF != 0 || ENDING3.FILES[ENDING3.FILE].NEW) ? ENDING3.FILE : -1;
    if (FILE >= 0) {
        const ENDFILE3& E = ENDING3.FILES[FILE];
        TELL(ENDING3.OP);
        TELL(": ");
        TELL(E.WHERE);
        TELL(E.NEW ? "netCDF or HDF5 failed writing this file (" : "the netCDF library failed on this file (");
        TELL(NAME_OF(SIG));
        TELL(E.NEW ? "); " : "); it is damaged or netCDF cannot read it\n");
        if (E.NEW) TELL(UNFINISHED_LINE(E));
    } else {
        TELL("lufrac-merge: netCDF or HDF5 failed after memory ran out (");
        TELL(NAME_OF(SIG));
        TELL(")\n");
    }
    for (int I = 0; I < MXEND3; ++I) {
        const ENDFILE3& OTHER = ENDING3.FILES[I];
        if (I == FILE || !UNACCOUNTED(OTHER)) continue;
        TELL("SHUT3: ");
        TELL(OTHER.WHERE);
        TELL(UNFINISHED_LINE(OTHER));
    }
    TOLD();
    _exit(EXIT_ABEND);
}

// A stop signal, as ending.h says: a line for each new file SHUT3 has not
// accounted for that is left incomplete under its name (its TFLAG marks what
// it holds) or, made whole or not at all, not made; then the signal's own
// ending, so that whoever sent it sees the run end by it.  The three are
// blocked while this runs (sa_mask).
void ON_STOP_SIGNAL(int SIG) {
    REMOVE_TEMPORARIES();
    for (const ENDFILE3& E : ENDING3.FILES) {
        if (!UNACCOUNTED(E) || (E.WHOLE ? NAMED(E) : !NAMED(E))) continue;
        TELL("lufrac-merge: stopped by ");
        TELL(NAME_OF(SIG));
        TELL(": ");
        TELL(E.WHERE);
        TELL(UNFINISHED_LINE(E));
    }
    TOLD();
    signal(SIG, SIG_DFL);
    sigset_t ONE;
    sigemptyset(&ONE);
    sigaddset(&ONE, SIG);
    (void)raise(SIG);
    (void)sigprocmask(SIG_UNBLOCK, &ONE, nullptr);
    _exit(128 + SIG);
}

}  // namespace

void TAKE_SIGNALS() {
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);

    // A stack of its own, so that a netCDF that overran the stack still gets
    // its lines.
    static char ALTERNATE[64 * 1024];
    stack_t STACK{};
    STACK.ss_sp = ALTERNATE;
    STACK.ss_size = sizeof ALTERNATE;
    (void)sigaltstack(&STACK, nullptr);

    struct sigaction ACTION {};
    ACTION.sa_sigaction = ON_FATAL_SIGNAL;
    ACTION.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&ACTION.sa_mask);
    sigset_t FATAL;
    sigemptyset(&FATAL);
    for (size_t I = 0; I < NFATAL; ++I) {
        (void)sigaction(FATAL_SIGNALS[I].NUMBER, &ACTION, &BEFORE[I]);
        sigaddset(&FATAL, FATAL_SIGNALS[I].NUMBER);
    }
    (void)sigprocmask(SIG_UNBLOCK, &FATAL, nullptr);

    // A signal that the run was started with ignored (nohup's SIGHUP, a
    // background job's SIGINT) stays ignored.
    struct sigaction STOP {};
    STOP.sa_handler = ON_STOP_SIGNAL;
    STOP.sa_flags = SA_ONSTACK;
    sigemptyset(&STOP.sa_mask);
    for (const SIGNALDEF& S : STOP_SIGNALS) sigaddset(&STOP.sa_mask, S.NUMBER);
    for (const SIGNALDEF& S : STOP_SIGNALS) {
        struct sigaction OLD {};
        if (sigaction(S.NUMBER, nullptr, &OLD) == 0 && OLD.sa_handler != SIG_IGN) (void)sigaction(S.NUMBER, &STOP, nullptr);
    }

    (void)std::atexit(REMOVE_TEMPORARIES);
}

void HOLD_STOP_SIGNALS(bool HOLD) {
    sigset_t STOPS;
    sigemptyset(&STOPS);
    for (const SIGNALDEF& S : STOP_SIGNALS) sigaddset(&STOPS, S.NUMBER);
    (void)sigprocmask(HOLD ? SIG_BLOCK : SIG_UNBLOCK, &STOPS, nullptr);
}

void END_PROCESS(int STATUS) { std::_Exit(STATUS); }
