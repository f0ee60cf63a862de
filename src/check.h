// What a run checks before it opens anything, and lufrac-merge --check, the
// merge tried without making anything.
#ifndef LUFRAC_CHECK_H
#define LUFRAC_CHECK_H

#include <cstdint>
#include <string>

// The refusal of a malformed SOURCE_DATE_EPOCH, or "" when it is unset or
// well formed.  The library would refuse it only when it creates OUTGRID,
// after the inputs were read; a run refuses it before it opens anything.
std::string SOURCE_STAMP_REFUSAL();

// Makes every check of a merge, and those a merge meets only once OUTGRID
// exists, with the merge's environment; writes one line per finding on
// standard output, then what the merge would make, then the result.  Ends
// the process: EXIT_DONE when the merge would succeed, EXIT_FAILED when not.
// DEFLATE_LEVEL, when not 0, is the merge's --deflate: what it would make is
// compressed (its size said before compression).
[[noreturn]] void LUFRAC_CHECK(int32_t DEFLATE_LEVEL);

#endif
