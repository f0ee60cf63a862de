// The library's side of the ending record (ending3.h): what the ways of
// making a new file note in its entry as they go, so that the program's
// ending, at any moment, removes a temporary that is still there and knows
// whether the file is under its name.  Nothing here allocates or fails.
#ifndef LUFRAC_GRIDLIB_ENDING_H
#define LUFRAC_GRIDLIB_ENDING_H

#include <cstdint>

#include "ending3.h"

namespace gridlib {

// The entry of the new file that OPEN3 is making now, or null (no entry,
// or no new file being made).
extern ENDFILE3* new_file_entry;

// The file being made in entry E (null: none) is DEV, INO.
inline void note_made(ENDFILE3* e, uint64_t dev, uint64_t ino) {
    if (e == nullptr) return;
    e->DEV = dev;
    e->INO = ino;
}

// The file of entry E (null: none) is made whole or not at all.
inline void note_whole(ENDFILE3* e) {
    if (e != nullptr) e->WHOLE = 1;
}

// TEMP, whose text stays as it is meanwhile, is the temporary of the file
// of entry E; null: it has none any more.
inline void note_temporary(ENDFILE3* e, const char* temp) {
    if (e != nullptr) e->TEMP = temp;
}

}  // namespace gridlib

#endif
