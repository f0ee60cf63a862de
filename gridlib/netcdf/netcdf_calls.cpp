// netCDF, loaded at its first use (see netcdf_calls.h).
#include "netcdf_calls.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "../internal.h"

#ifndef LUFRAC_NETCDF_SONAME
#error "LUFRAC_NETCDF_SONAME names the netCDF shared library the build found"
#endif

namespace gridlib {
namespace {

template <typename F>
void resolve(void* lib, const char* symbol, F& into) {
    void* p = dlsym(lib, symbol);
    if (p == nullptr)
        fail(std::string("the netCDF library " LUFRAC_NETCDF_SONAME " lacks ") + symbol);
    into = reinterpret_cast<F>(p);
}

// The fatal signals that a library failing on its input raises, each with
// the action it had before ours, to which a signal outside netCDF goes.
struct Fatal {
    int number;
    const char* name;
    struct sigaction before;
};
Fatal fatal_signals[] = {
    {SIGSEGV, "SIGSEGV", {}}, {SIGBUS, "SIGBUS", {}}, {SIGFPE, "SIGFPE", {}},
    {SIGILL, "SIGILL", {}}, {SIGABRT, "SIGABRT", {}},
};

// What the handler writes around the signal's name; set by on_netcdf_crash.
std::string crash_head, crash_tail;
// The same, as the handler reads them: plain pointers and lengths, written
// only outside netCDF calls.
const char* volatile head_bytes = "";
volatile size_t head_length = 0;
const char* volatile tail_bytes = "";
volatile size_t tail_length = 0;

// Status of a run that netCDF ended, as of one whose memory ran out.
constexpr int kExitNetcdfFailed = 3;

// Nothing here allocates, locks or touches a stream: the process may be
// damaged.  A signal from anywhere else gets its old action back: a fault
// is met again when the handler returns and takes it there, and a signal
// that was sent is sent again.
void on_fatal(int sig, siginfo_t* info, void*) {
    for (Fatal& f : fatal_signals) {
        if (f.number != sig) continue;
        if (netcdf_calls_running == 0) {
            sigaction(sig, &f.before, nullptr);
            if (info == nullptr || info->si_code <= 0) raise(sig);
            return;
        }
        // write, not writev: only the former is async-signal-safe.
        (void)!write(STDERR_FILENO, head_bytes, head_length);
        (void)!write(STDERR_FILENO, f.name, std::strlen(f.name));
        (void)!write(STDERR_FILENO, tail_bytes, tail_length);
        _exit(kExitNetcdfFailed);
    }
}

// Installs the handler, on a stack of its own where none is set, so that a
// netCDF that overran the stack is caught too.
void catch_fatal_signals() {
    static char alternate[64 * 1024];
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
        stack_t ours{};
        ours.ss_sp = alternate;
        ours.ss_size = sizeof alternate;
        (void)sigaltstack(&ours, nullptr);
    }
    struct sigaction action {};
    action.sa_sigaction = on_fatal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (Fatal& f : fatal_signals) (void)sigaction(f.number, &action, &f.before);
}

NetcdfFunctions load() {
    // Loaded once and kept to the end of the run, as a linked library would be.
    void* lib = dlopen(LUFRAC_NETCDF_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char* why = dlerror();
        fail(std::string("files other than netCDF-3 are read through the netCDF library, which cannot be loaded: ") +
             (why ? why : LUFRAC_NETCDF_SONAME));
    }
    NetcdfFunctions f{};
#define LUFRAC_NETCDF_RESOLVE(name) resolve(lib, #name, f.name);
    LUFRAC_NETCDF_FUNCTIONS(LUFRAC_NETCDF_RESOLVE)
#undef LUFRAC_NETCDF_RESOLVE
    catch_fatal_signals();
    return f;
}

}  // namespace

volatile sig_atomic_t netcdf_calls_running = 0;

void on_netcdf_crash(std::string head, std::string tail) {
    crash_head = std::move(head);
    crash_tail = std::move(tail);
    head_bytes = crash_head.data();
    head_length = crash_head.size();
    tail_bytes = crash_tail.data();
    tail_length = crash_tail.size();
}

const NetcdfFunctions& netcdf() {
    static const NetcdfFunctions functions = load();  // a failed load is tried again at the next call
    return functions;
}

}  // namespace gridlib
