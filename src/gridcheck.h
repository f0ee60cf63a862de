// The grid consistency check: both inputs must lie on one horizontal grid.
#ifndef LUFRAC_GRIDCHECK_H
#define LUFRAC_GRIDCHECK_H

#include "gridio/hdrsnap.h"

// Compares thirteen fields of the two snapshots in a fixed order and makes
// the fatal stop with the first field that disagrees; returns when all agree.
void GRIDCHECK(const HDRSNAP& LU, const HDRSNAP& IN);

// The same comparisons, every one of them: the fatal stop's line of each
// field that disagrees, in the check's order, into TEXTS; their number.
int GRID_MISMATCHES(const HDRSNAP& LU, const HDRSNAP& IN, const char* TEXTS[13]);

#endif
