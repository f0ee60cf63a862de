// The program's private copies of what it needs of each input's description:
// the header snapshot and the variable tables.  Each is copied out of the
// file description record right after that input was described, before the
// next DESC3 replaces the record.
#ifndef LUFRAC_GRIDIO_HDRSNAP_H
#define LUFRAC_GRIDIO_HDRSNAP_H

#include <cstdint>
#include <string>

#include "fdesc3.h"

// One input's header: the record's numeric group as DESC3 left it, copied
// whole (SNAP = BDESC3) and never changed once taken.  LUFRAC's NLAYS3D is
// the category count.
typedef BDESC3_T HDRSNAP;

// One input's four parallel variable tables, indexed from 1 to COUNT (entry 0
// is allocated but unused, so the indices read as the record's do).
struct VARTABLES {
    int32_t COUNT;
    NAME16* VAR;   // names
    NAME16* UNI;   // units
    DESC80* DES;   // descriptions
    int32_t* TYP;  // type codes
};

// Makes tables of COUNT entries (none when COUNT <= 0) and copies entries 1 to
// COUNT of the record's variable arrays into them, whole fields.
void FILL_VARTABLES(int32_t COUNT, VARTABLES& TABLES);

// Makes empty tables of COUNT entries; used for the output catalogue too.
void ALLOC_VARTABLES(int32_t COUNT, VARTABLES& TABLES);

// A name field of the tables (NAMLEN3 characters) without its trailing
// blanks, for a line that names the variable.
std::string NAME_TEXT(const char* FIELD);

#endif
