// The output variable catalogue and the record rewrite that describes OUTGRID.
#ifndef LUFRAC_CATALOGUE_H
#define LUFRAC_CATALOGUE_H

#include "gridio/hdrsnap.h"

// Builds the catalogue: INGRID's variables in INGRID's order, then one
// category variable per land-use category, LUFRAC_01 onwards, each with the
// units, description and type code of LUFRAC's one variable.
void BUILD_CATALOGUE(int32_t NCATS, const VARTABLES& LU, const VARTABLES& IN,
                     VARTABLES& OUT);

// Refuses inputs that would make a broken OUTGRID: hands REFUSE the text of
// each refusal, in order, and looks for the next one only while REFUSE
// returns true.  False when it refused.
bool CHECK_OUTPUT(const HDRSNAP& INSNAP, const VARTABLES& IN,
                  const VARTABLES& OUT, bool (*REFUSE)(const char* TEXT));

// Describes INGRID again and writes the catalogue over its variable list in
// the record; false, with nothing written, when that DESC3 fails.
bool REWRITE_RECORD(const VARTABLES& OUT);

#endif
