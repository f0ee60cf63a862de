// The ending record (ending3.h), which the library fills and the program's
// ending reads.
#include "ending.h"

extern "C" {
ENDING3_T ENDING3 = {nullptr, -1, 0, {}};
}

namespace gridlib {
ENDFILE3* new_file_entry = nullptr;
}
