// The program's console channels and its ways of ending a run.
#ifndef LUFRAC_CONSOLE_H
#define LUFRAC_CONSOLE_H

#include <cstddef>
#include <string>

#include "ending/ending.h"

// The four channels.  Each goes to its default destination unless its
// environment variable names a file that takes its place.
enum {
    DEFAULT_OUT = 0,  // progress lines, refusals, the end line (FOR_PRINT)
    REPORT_OUT = 1,   // failure lines of OPEN3 and DESC3 (FORT6)
    ERROR_OUT = 2,    // the fatal stop's line (FORT0)
    SIDE_FILE = 3     // the SHUT3 failure line; "fort.20" by default (FORT20)
};

// Takes descriptors 0 to 2 with a stand-in where they are closed (a console
// file that is the stand-in is the closed stream), then judges the standard
// streams.
void START_CONSOLE();

// Refuses standard output or standard error open on one of the run's files
// (LUFRAC, INGRID or an existing file at OUTGRID's path) as cat refuses an
// output that is its input, before anything writes a byte into it: standard
// output with one line and the abnormal ending, standard error with none,
// since the only place to say it is that file.  Asked at start and after
// each OPEN3 that succeeds, against the file the library opened (each
// console file opened later is judged so too).  No console file can be open
// on the file just opened: a line before an input's OPEN3 is a failure
// line, after which no file is opened, and OUTGRID is a file the library
// has just made.
void JUDGE_STANDARD_STREAMS();

// The error that creating a new entry at PATH would meet in its directory,
// which is named in DIR of LEN bytes: 0 when the directory exists and the
// process may write and search it; else ENOENT, ENOTDIR, EACCES, EROFS ...
int NEW_ENTRY_ERROR(const char* PATH, char* DIR, size_t LEN);

// What the first line of channel C would meet, found without creating or
// emptying anything: true, with the words of that ending in TEXT of LEN
// bytes, when the line would end the run abnormally (a run's file, or one
// that cannot be opened or created).  FOLDED: a new console file is
// OUTGRID's, not made yet either, when their names differ in case alone in
// one directory (one that finds names under other cases too, as FAT does).
bool CONSOLE_FINDING(int C, char* TEXT, size_t LEN, bool FOLDED);

// The path in run file or channel variable NAME, or null when it is unset
// or empty.
const char* RUN_PATH(const char* NAME);

// PATH as a diagnostic shows it (see shownpath3.h): PATH itself, or its
// escaped form made in BUF of LEN bytes, cut to fit.
const char* SHOWN_PATH(const char* PATH, char* BUF, size_t LEN);

// Has HOOK run once at an abnormal ending, after its line: there the driver
// lets the library close its files, so that an output left unfinished is
// reported as in any other ending.  A null HOOK takes it away.
void AT_ABEND(void (*HOOK)());

// Writes one message line on CHANNEL: a blank, TEXT in full, a line feed.
void MSGLINE(int CHANNEL, const char* TEXT);

// Hands TEXT to standard output, all of it, or ends the run abnormally.
void PUT(const std::string& TEXT);

// Remembers that the run has met a failure, so that it ends with EXIT_FAILED.
void NOTE_FAILURE();

// Ends the process with EXIT_DONE, or EXIT_FAILED after a noted failure.
[[noreturn]] void PLAIN_STOP();

// One diagnostic line on standard error: "lufrac-merge: WHAT", with the
// system's text for ERRNUM when it is not 0.
void DIAGNOSTIC(const char* WHAT, int ERRNUM);

// The fatal stop: TEXT as a line on the error output, DETAIL (unless null)
// as a diagnostic, and EXIT_FAILED, without SHUT3 and the end line.
[[noreturn]] void FATAL_STOP(const char* TEXT, const char* DETAIL);

// Abnormal ending: one diagnostic line on standard error, the AT_ABEND
// hook, EXIT_ABEND.  ERRNUM, when not 0, adds the system's text for it.  A
// null WHAT writes no line: the library has said it already.
[[noreturn]] void ABEND(const char* WHAT, int ERRNUM);

// Page-aligned allocation (huge-page-aligned from a huge page up), or the
// abnormal ending when memory runs out.
void* ALLOC_OR_ABEND(size_t BYTES);

#endif
