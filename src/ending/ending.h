// The process's signals and its ending: the program's alone, decided here.
// The library sets no disposition and never ends the process.
#ifndef LUFRAC_ENDING_H
#define LUFRAC_ENDING_H

// Sets the signals as the run needs them, first thing in main:
//  - SIGPIPE and SIGXFSZ ignored, so that a reader of standard output that
//    has gone, or a file-size limit, fails the write that meets it, with its
//    cause named, instead of killing the run silently;
//  - SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT unblocked (a parent may
//    have blocked them) and caught on a stack of their own: one raised
//    inside a netCDF call, by a fault or by an abort there, is netCDF
//    failing on its file, and the run ends with the library's lines for it
//    (NCCRASH3) and EXIT_ABEND; any other, a fault of ours or one sent by
//    another process, takes its default action;
//  - an exit that is not ours (a library beneath ours that ends the process
//    itself) removes the temporaries of new files made whole or not at all
//    (UNMADE3): the run ends through END_PROCESS, which runs no exit hook.
void TAKE_SIGNALS();

// Ends the process with STATUS, one of console.h's EXIT_ statuses, at once.
[[noreturn]] void END_PROCESS(int STATUS);

#endif
