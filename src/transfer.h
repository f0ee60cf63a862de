// The data transfer: the pass-through loop and the category loop.
#ifndef LUFRAC_TRANSFER_H
#define LUFRAC_TRANSFER_H

#include <cstddef>

#include "gridio/hdrsnap.h"

// The bytes of a transfer buffer that holds one layer of SNAP's grid in the
// widest type among TABLES' variables, so that 8-byte values pass whole.
size_t BUFFER_BYTES(const HDRSNAP& SNAP, const VARTABLES& TABLES);

// Copies every INGRID variable into OUTGRID at JDATE:JTIME; false at the first
// READ3 or WRITE3 that fails, having written no line.  In a check: whether
// READ3 would find each variable, a finding for each that it would not.
bool PASS_THROUGH(const VARTABLES& IN, void* INGRID, int32_t JDATE, int32_t JTIME);

// Writes layer N of LUFRAC's variable, read at LUFRAC's own start, as the N-th
// category variable at INGRID's start; false at the first failing call.  In
// a check: a finding at the first layer READ3 would not find.
bool CATEGORY_LOOP(int32_t NCATS, const VARTABLES& LU, const VARTABLES& OUT,
                   int32_t V, void* LUFRAC, const HDRSNAP& LUSNAP,
                   const HDRSNAP& INSNAP);

#endif
