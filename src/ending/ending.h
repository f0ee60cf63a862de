// The process's signals and its ending: the program's alone, decided here.
// The library sets no disposition and never ends the process; what an
// ending must say and remove, it keeps in the ending record (ending3.h).
#ifndef LUFRAC_ENDING_H
#define LUFRAC_ENDING_H

// Exit statuses.
constexpr int EXIT_DONE = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_ABEND = 3;

// What each exit status means: --help prints these words, and the manual
// and the README say the same (a test holds them to it).
struct EXIT_MEANING {
    int STATUS;
    const char* TEXT;
};
constexpr EXIT_MEANING EXIT_MEANINGS[] = {
    {EXIT_DONE, "the merge is complete and every file was closed cleanly (with --check: the merge would succeed)"},
    {EXIT_FAILED,
     "a failure or refusal was reported (with --check: a finding; a malformed SOURCE_DATE_EPOCH is refused before "
     "anything is opened); "
     "if OUTGRID was made, the left incomplete line says how many variables it lacks and its TFLAG says which "
     "(with --deflate no OUTGRID is made, and the line says so)"},
    {EXIT_USAGE, "bad command line"},
    {EXIT_ABEND,
     "abnormal ending: out of memory, a console line could not be written (a full disk, an I/O error, a reader "
     "of standard output that has gone), a console file names one of the run's own files or another netCDF or "
     "HDF5 file (or standard output or standard error is a run's file), or the netCDF library crashed on a "
     "netCDF-4 input; if OUTGRID was made and "
     "lacks data, the left incomplete line follows the diagnostic, as for status 1"},
};

// Sets the signals as the run needs them, first thing in main:
//  - SIGPIPE and SIGXFSZ ignored, so that a reader of standard output that
//    has gone, or a file-size limit, fails the write that meets it, with its
//    cause named, instead of killing the run silently;
//  - SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT unblocked (a parent may
//    have blocked them) and caught on a stack of their own: one raised
//    inside a netCDF call, by a fault or by an abort there, is netCDF
//    failing on its file, and the run ends with the lines made for it when
//    the files were opened, and EXIT_ABEND; so is one raised anywhere once
//    memory ran out inside netCDF, whose heap is suspect from then on; any
//    other, a fault of ours or one sent by another process, takes its
//    default action;
//  - SIGTERM, SIGINT and SIGHUP (a time limit, an interrupt, a hang-up),
//    unless the run was started with them ignored: the temporaries of new
//    files are removed, a line says what OUTGRID is now (left incomplete,
//    or not made), and the run ends as the signal would have ended it;
//  - an exit that is not ours (a library beneath ours that ends the process
//    itself) removes the temporaries too: the run ends through END_PROCESS,
//    which runs no exit hook.
void TAKE_SIGNALS();

// Holds SIGTERM, SIGINT and SIGHUP back while HOLD, for a step that makes
// a file it removes at once, where the record of temporaries has no entry
// for it (a check's try of OUTGRID's directory); one that came meanwhile is
// taken when they are let through again.
void HOLD_STOP_SIGNALS(bool HOLD);

// Ends the process with STATUS, one of the EXIT_ statuses above, at once.
[[noreturn]] void END_PROCESS(int STATUS);

#endif
