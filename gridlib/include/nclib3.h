// Which netCDF library the gridded-file library reads netCDF-4 files and
// writes compressed ones through, for a program that names it (its
// --version).
#ifndef LUFRAC_GRIDIO_NCLIB3_H
#define LUFRAC_GRIDIO_NCLIB3_H

#include <cstdint>

#include "iodecl3.h"

extern "C" {

// The netCDF library as it is or would be loaded: the full path of the one
// the library was built with while that file is there (found so with no
// LD_LIBRARY_PATH), else its shared-library name, which the system's loader
// looks for in its own places.  NAME gets LEN bytes that live to the end of
// the run.  Loads nothing; always true.
LOGICAL3 NCLIB3(const char** NAME, int64_t* LEN);

}  // extern "C"

#endif
