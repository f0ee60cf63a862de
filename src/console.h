// The program's console channels and its ways of ending a run.
#ifndef LUFRAC_CONSOLE_H
#define LUFRAC_CONSOLE_H

#include <cstddef>

// The four channels.  Each goes to its default destination unless its
// environment variable names a file that takes its place.
enum {
    DEFAULT_OUT = 0,  // progress lines, refusals, the end line (FOR_PRINT)
    REPORT_OUT = 1,   // failure lines of OPEN3 and DESC3 (FORT6)
    ERROR_OUT = 2,    // the fatal stop's line (FORT0)
    SIDE_FILE = 3     // the SHUT3 failure line; "fort.20" by default (FORT20)
};

// Exit statuses.
constexpr int EXIT_DONE = 0;     // complete run, SHUT3 succeeded
constexpr int EXIT_FAILED = 1;   // a failure or refusal was reported
constexpr int EXIT_USAGE = 2;    // bad command line
constexpr int EXIT_ABEND = 3;    // abnormal ending: no memory, a line not written

// Prepares the process for the run's endings: memory that cannot be
// obtained anywhere ends it abnormally (EXIT_ABEND) with one line.
void START_CONSOLE();

// Writes one message line on CHANNEL: a blank, TEXT in full, a line feed.
void MSGLINE(int CHANNEL, const char* TEXT);

// Writes TEXT alone as one line on CHANNEL.
void PLAINLINE(int CHANNEL, const char* TEXT);

// Remembers that the run has met a failure, so that it ends with EXIT_FAILED.
void NOTE_FAILURE();

// Ends the process with EXIT_DONE, or EXIT_FAILED after a noted failure.
[[noreturn]] void PLAIN_STOP();

// Writes TEXT as the fatal stop's line on the error output and ends the
// process with EXIT_FAILED, without SHUT3 and without the end line.
[[noreturn]] void FATAL_STOP(const char* TEXT);

// Abnormal ending: one diagnostic line on standard error, EXIT_ABEND.
// ERRNUM, when not 0, adds the system's text for it.
[[noreturn]] void ABEND(const char* WHAT, int ERRNUM);

#endif
