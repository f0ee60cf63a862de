// The process's signals and its ending: the program's alone, decided here.
// The library sets no disposition and never ends the process; what an
// ending must say and remove, it keeps in the ending record (ending3.h).
#ifndef LUFRAC_ENDING_H
#define LUFRAC_ENDING_H

// Exit statuses; --help, the manual and the README say what each means.
constexpr int EXIT_DONE = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_ABEND = 3;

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
