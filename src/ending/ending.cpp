// The signals the run takes, and the one way the process ends (ending.h).
#include "ending.h"

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ending3.h"
#include "fullwrite3.h"

namespace {

struct FATALDEF {
    int NUMBER;
    const char* NAME;
};
const FATALDEF FATAL_SIGNALS[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGFPE, "SIGFPE"}, {SIGILL, "SIGILL"}, {SIGABRT, "SIGABRT"},
};

// The action each had before ours: SIG_DFL, unless a runtime linked into the
// program (a sanitizer's) set a handler of its own, which then gets back
// the signals that are not netCDF's.
struct sigaction BEFORE[sizeof FATAL_SIGNALS / sizeof FATAL_SIGNALS[0]];

// Set once the crash lines are being written: a second fatal signal then
// ends the process at once instead of writing them again.
volatile sig_atomic_t CRASH_TOLD = 0;

// Writes all of LEN bytes at DATA on standard error, as far as it can;
// FULL_WRITE3 calls write alone, which is safe in a signal handler.
void TELL(const char* DATA, size_t LEN) { (void)FULL_WRITE3(STDERR_FILENO, DATA, LEN, -1); }

// Whether the signal INFO describes was raised by netCDF failing: by a fault
// (a code above 0, set by the kernel) or by an abort in this very process.
// A signal sent by another process (kill, sigqueue, tgkill) is not.
bool RAISED_BY_A_FAILURE(int SIG, const siginfo_t* INFO) {
    if (INFO == nullptr) return false;
    if (INFO->si_code > 0) return true;
    return SIG == SIGABRT && INFO->si_pid == getpid();
}

// Nothing here allocates, locks or touches a stream: the process may be
// damaged.  Installed with SA_NODEFER, so that a signal during the writing
// comes here again and ends the run at once.
void ON_FATAL_SIGNAL(int SIG, siginfo_t* INFO, void*) {
    if (CRASH_TOLD) _exit(EXIT_ABEND);
    const char* HEAD;
    const char* TAIL;
    int64_t HEADLEN, TAILLEN;
    if (!RAISED_BY_A_FAILURE(SIG, INFO) || !OK3(NCCRASH3(&HEAD, &HEADLEN, &TAIL, &TAILLEN))) {
        // The default action (or the handler before ours): a fault is met
        // again when the handler returns, and a signal that was sent is
        // sent again.
        for (size_t I = 0; I < sizeof FATAL_SIGNALS / sizeof FATAL_SIGNALS[0]; ++I) {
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
    const char* NAME = "a fatal signal";
    for (const FATALDEF& F : FATAL_SIGNALS)
        if (F.NUMBER == SIG) NAME = F.NAME;
    TELL(HEAD, static_cast<size_t>(HEADLEN));
    TELL(NAME, std::strlen(NAME));
    TELL(TAIL, static_cast<size_t>(TAILLEN));
    _exit(EXIT_ABEND);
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
    for (size_t I = 0; I < sizeof FATAL_SIGNALS / sizeof FATAL_SIGNALS[0]; ++I) {
        (void)sigaction(FATAL_SIGNALS[I].NUMBER, &ACTION, &BEFORE[I]);
        sigaddset(&FATAL, FATAL_SIGNALS[I].NUMBER);
    }
    (void)sigprocmask(SIG_UNBLOCK, &FATAL, nullptr);

    (void)std::atexit(UNMADE3);
}

void END_PROCESS(int STATUS) { std::_Exit(STATUS); }
