// The grid consistency check: both inputs must lie on one horizontal grid.
#ifndef LUFRAC_GRIDCHECK_H
#define LUFRAC_GRIDCHECK_H

#include "gridio/hdrsnap.h"

// Compares thirteen fields of the two snapshots in a fixed order and hands
// MISMATCH the line and the diagnostic of each field that disagrees, going
// on while MISMATCH returns true (a merge's never returns: it is the fatal
// stop).  True when all agree.
bool GRIDCHECK(const HDRSNAP& LU, const HDRSNAP& IN, bool (*MISMATCH)(const char* LINE, const char* DETAIL));

#endif
