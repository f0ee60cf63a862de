// lufrac-merge --check: the merge's own steps run with nothing made.  Each
// step's failure becomes a finding and the run goes on with whatever can
// still be checked; what a merge makes (OUTGRID, a console file, the side
// file, the transfer's data) is asked about instead, and every line of a
// check goes to standard output (the library explains its false results on
// standard error, as in a merge).  Here are what a check does beside the
// merge's steps, and what a run checks before it opens anything.
#ifndef LUFRAC_CHECK_H
#define LUFRAC_CHECK_H

#include <cstdint>
#include <string>

#include "gridio/hdrsnap.h"

// Set for --check before the run begins.
extern bool CHECKING;

// The refusal of a malformed SOURCE_DATE_EPOCH, or "" when it is unset or
// well formed.  The library would refuse it only when it creates OUTGRID,
// after the inputs were read; a run refuses it before it opens anything.
std::string SOURCE_STAMP_REFUSAL();

// A failure for want of memory, which the library has said: the abnormal
// ending, with no line of ours (SHUT3, unless it has run, says what OUTGRID
// lacks).  A merge ends so, and a check too: it could not go on asking.
void STOP_IF_OUT_OF_MEMORY();

// One line that says the merge would not succeed: "finding: TEXT" (after
// STOP_IF_OUT_OF_MEMORY).
void FINDING(const std::string& TEXT);

// After DESC3 of input NAME (of length 6): a note for each of its FILEDESC
// and HISTORY whose older lines the merge leaves out, as OPEN3 has said on
// standard error.  A note ("note: ...") tells what may matter but is no
// finding: the merge succeeds all the same.
void NOTE_LEFT_OUT(const char* NAME);

// What the merge meets before it opens anything, or at its first line on a
// channel: SOURCE_DATE_EPOCH, each console file, and room for the lines of
// the default output where they go to a file.
void CHECK_BEFORE_OPENING();

// In place of OPEN3 of OUTGRID: a path is given, nothing is there, its
// directory takes a new entry and gives it its name whole, no console file
// is OUTGRID under another case, and its file system has room for BYTES
// (when known, >= 0) and for the default output's lines there.  With
// DEFLATE_LEVEL (not 0), room that may not hold BYTES, the size before
// compression, is a note.
void CHECK_NEW_FILE(int64_t BYTES, int32_t DEFLATE_LEVEL);

// What the merge would make, from INGRID's snapshot and the catalogue.
// It would run on THREADS threads and hold MEMORY bytes in its buffers and
// the library's (when known, >= 0), besides its code.
void DESCRIBE_OUTPUT(const HDRSNAP& INSNAP, const VARTABLES& OUT, int32_t NCATS, int64_t BYTES,
                     int32_t DEFLATE_LEVEL, int32_t THREADS, int64_t MEMORY);

// The result line, then the end of the run: EXIT_DONE when the merge would
// succeed, EXIT_FAILED after a finding.
[[noreturn]] void CHECK_RESULT();

#endif
