// The program's private copies of what it needs of each input's description:
// the header snapshot, the category count and the variable tables.  Each is
// copied out of the file description record right after that input was
// described, before the next DESC3 replaces the record.
#ifndef LUFRAC_GRIDIO_HDRSNAP_H
#define LUFRAC_GRIDIO_HDRSNAP_H

#include <cstdint>
#include <string>

#include "fdesc3.h"

// One input's header fields, with the record's types, never changed once taken.
struct HDRSNAP {
    int32_t FTYPE3D;
    int32_t NCOLS3D;
    int32_t NROWS3D;
    int32_t NLAYS3D;  // an INGRID of more than one layer is refused
    int32_t GDTYP3D;
    double P_ALP3D;
    double P_BET3D;
    double P_GAM3D;
    double XCENT3D;
    double YCENT3D;
    double XORIG3D;
    double YORIG3D;
    double XCELL3D;
    double YCELL3D;
    int32_t NVARS3D;
    int32_t SDATE3D;
    int32_t STIME3D;
};

// One input's four parallel variable tables, indexed from 1 to COUNT (entry 0
// is allocated but unused, so the indices read as the record's do).
struct VARTABLES {
    int32_t COUNT;
    NAME16* VAR;   // names
    NAME16* UNI;   // units
    DESC80* DES;   // descriptions
    int32_t* TYP;  // type codes
};

// Copies the snapshot fields from the record.
void TAKE_SNAPSHOT(HDRSNAP& SNAP);

// The record's NLAYS3D: the category count, while the record describes LUFRAC.
int32_t READ_CATCOUNT();

// Makes tables of COUNT entries (none when COUNT <= 0) and copies entries 1 to
// COUNT of the record's variable arrays into them, whole fields.  Allocation
// failure ends the run abnormally.
void FILL_VARTABLES(int32_t COUNT, VARTABLES& TABLES);

// Makes empty tables of COUNT entries; used for the output catalogue too.
void ALLOC_VARTABLES(int32_t COUNT, VARTABLES& TABLES);

// A name field of the tables (NAMLEN3 characters) without its trailing
// blanks, for a line that names the variable.
std::string NAME_TEXT(const char* FIELD);

#endif
