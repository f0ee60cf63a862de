// What the gridded-file library tells the program about how a run must end.
//
// The library sets no signal disposition and never ends the process: the
// program decides both.  These calls give it what it needs to say when the
// run cannot go on.
#ifndef LUFRAC_GRIDIO_ENDING3_H
#define LUFRAC_GRIDIO_ENDING3_H

#include <cstdint>

#include "iodecl3.h"

extern "C" {

// True once an operation has failed because memory ran out.  Its line is
// written already; SHUT3 then says what each new file lacks, as far as it
// can without memory.
LOGICAL3 NOMEM3();

// True while a call into netCDF is running.  Then HEAD and TAIL (of
// HEADLEN and TAILLEN bytes) are the lines a crash of netCDF leaves on
// standard error, around the signal's name: the running operation's line
// saying that netCDF failed on its file, then a "left incomplete" line for
// each new file of the run.  They were made before the call, so reading
// them is safe inside a signal handler; they stay valid until the call
// returns.  The temporaries of new files made whole or not at all (which
// can never be finished now) are removed then.
LOGICAL3 NCCRASH3(const char** HEAD, int64_t* HEADLEN, const char** TAIL, int64_t* TAILLEN);

// Removes the temporaries of new files made whole or not at all, for an
// ending that the library does not see: a library beneath it that ends the
// process itself (exit), for one.  Such a file is then never made.  Safe at
// any time: it calls unlink alone.
void UNMADE3();

}  // extern "C"

#endif
