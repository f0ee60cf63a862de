// lufrac-merge --check: what a check does beside the merge's own steps
// (see check.h).
#include "check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "console/console.h"
#include "ending/ending.h"
#include "ending3.h"
#include "gridio/hdrsnap.h"
#include "iodecl3.h"
#include "stamp3.h"

bool CHECKING = false;

namespace {

int32_t FINDINGS = 0;  // lines that say the merge would not succeed

// PARTS joined, built by appending (chains of + on temporaries draw a false
// -Wrestrict warning from GCC 12 at -O3).
std::string CAT(std::initializer_list<std::string_view> PARTS) {
    std::string S;
    for (std::string_view P : PARTS) S.append(P);
    return S;
}

std::string SHOWN(const char* PATH) {
    static char BUF[4 * 4096];
    return SHOWN_PATH(PATH, BUF, sizeof BUF);
}

void NOTE(const std::string& TEXT) { PUT(CAT({"note: ", TEXT, "\n"})); }

// The bytes a complete merge writes on the default output (its progress
// lines and end line take 96), with room to spare for a failure's lines.
constexpr int64_t DEFAULT_OUT_BYTES = 512;

// The room the default output's lines need on the file system LINES_DEV
// of their file, once CHECK_BEFORE_OPENING has found that it has it; 0 for
// a standard stream, a device, or a file without that room.
unsigned long long LINES_NEED = 0;
dev_t LINES_DEV = 0;

// BYTES as the whole blocks of file system FS that a file of that size takes.
unsigned long long WHOLE_BLOCKS(unsigned long long BYTES, const struct statvfs& FS) {
    return FS.f_frsize > 0 ? (BYTES + FS.f_frsize - 1) / FS.f_frsize * FS.f_frsize : BYTES;
}

// Where the default output's lines go, and the room they need there: whole
// blocks of its file system, which has the file's own blocks too once the
// merge has emptied it.  A device is asked whether it takes a write at all
// (/dev/full does not), with a write of no bytes, which changes nothing.
// A finding when the lines cannot go there; LINES_NEED set when they can.
void ASK_LINES_ROOM() {
    const char* PATH = RUN_PATH("FOR_PRINT");
    if (PATH == nullptr) return;
    const std::string CANNOT = CAT({"cannot write to FOR_PRINT file ", SHOWN(PATH), ": "});
    struct stat S;
    const bool EXISTS = stat(PATH, &S) == 0;
    if (EXISTS && S_ISCHR(S.st_mode)) {
        const int FD = open(PATH, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (FD < 0) return;  // CONSOLE_FINDING has said why
        const int ERR = write(FD, "", 0) < 0 ? errno : 0;
        close(FD);
        if (ERR != 0) FINDING(CANNOT + std::strerror(ERR));
        return;
    }
    if (EXISTS && !S_ISREG(S.st_mode)) return;
    char DIR[4096];
    struct statvfs FS;
    if (!EXISTS && (NEW_ENTRY_ERROR(PATH, DIR, sizeof DIR) != 0 || stat(DIR, &S) != 0)) return;  // said already
    if (statvfs(EXISTS ? PATH : DIR, &FS) != 0 || FS.f_frsize == 0) return;
    const unsigned long long NEED = WHOLE_BLOCKS(DEFAULT_OUT_BYTES, FS);
    const unsigned long long FREE = static_cast<unsigned long long>(FS.f_bavail) * FS.f_frsize +
                                    (EXISTS ? static_cast<unsigned long long>(S.st_blocks) * 512 : 0);
    if (FREE < NEED) {
        FINDING(CANNOT + std::strerror(ENOSPC));
        return;
    }
    LINES_DEV = S.st_dev;
    LINES_NEED = NEED;
}

// What the first line of each channel that only a failing merge writes
// would meet: said once the other findings are known.
std::string FAILURE_CHANNELS[3];
int32_t NFAILURE_CHANNELS = 0;

// What channel C's first line would meet, TEXT: a finding on the default
// output, which every merge writes.  The other channels take the lines of a
// merge that fails alone: one that succeeds never opens them.
void CONSOLE_SAYS(int C, const char* TEXT) {
    if (C == DEFAULT_OUT)
        FINDING(TEXT);
    else if (NFAILURE_CHANNELS < 3)
        FAILURE_CHANNELS[NFAILURE_CHANNELS++] = TEXT;
}

// Those lines: findings where the merge would fail, and meet them; else
// notes, since a merge that succeeds never opens those channels.  Once.
void SAY_FAILURE_CHANNELS() {
    const bool FAILS = FINDINGS > 0;
    for (int32_t I = 0; I < NFAILURE_CHANNELS; ++I) {
        if (FAILS)
            FINDING(FAILURE_CHANNELS[I]);
        else
            NOTE(CAT({FAILURE_CHANNELS[I], " (only a merge that fails writes there)"}));
    }
    NFAILURE_CHANNELS = 0;
}

}  // namespace

void STOP_IF_OUT_OF_MEMORY() {
    if (OK3(NOMEM3())) ABEND(nullptr, 0);
}

void FINDING(const std::string& TEXT) {
    STOP_IF_OUT_OF_MEMORY();
    ++FINDINGS;
    PUT(CAT({"finding: ", TEXT, "\n"}));
}

void NOTE_LEFT_OUT(const char* NAME) {
    int64_t LEFT[2] = {0, 0};
    if (!OK3(LEFTOUT3(NAME, &LEFT[0], &LEFT[1], 6))) return;
    const char* ATTS[2] = {"FILEDESC", "HISTORY"};
    const int64_t ROOM = int64_t{MXDESC3} * MXDLEN3;
    for (int I = 0; I < 2; ++I)
        if (LEFT[I] > 0)
            NOTE(CAT({NAME, "'s ", ATTS[I], " holds ", std::to_string(ROOM + LEFT[I]), " characters, more than the ",
                      std::to_string(MXDESC3), " lines of ", std::to_string(MXDLEN3),
                      " a description holds: the merge reads its first ", std::to_string(ROOM),
                      " and leaves out the older ", std::to_string(LEFT[I])}));
}

std::string SOURCE_STAMP_REFUSAL() {
    int32_t DATE, TIME;
    const char* VALUE;
    if (SOURCE_STAMP3(DATE, TIME, VALUE) >= 0) return "";
    return CAT({"SOURCE_DATE_EPOCH is '", SHOWN(VALUE), "', ", SOURCE_STAMP_RULE3});
}

void CHECK_BEFORE_OPENING() {
    const std::string STAMP = SOURCE_STAMP_REFUSAL();
    if (!STAMP.empty()) FINDING(STAMP);
    bool OPENS = true;
    for (int C : {DEFAULT_OUT, REPORT_OUT, ERROR_OUT, SIDE_FILE}) {
        char TEXT[2 * 4096];
        if (CONSOLE_FINDING(C, TEXT, sizeof TEXT, false)) {
            CONSOLE_SAYS(C, TEXT);
            if (C == DEFAULT_OUT) OPENS = false;
        }
    }
    if (OPENS) ASK_LINES_ROOM();
}

void CHECK_NEW_FILE(int64_t BYTES, int32_t DEFLATE_LEVEL) {
    const char* PATH = RUN_PATH("OUTGRID");
    if (PATH == nullptr) {
        FINDING("failure at open3 of outgrid: OUTGRID is not set or empty; set it to the new file's path");
        return;
    }
    struct stat S;
    if (lstat(PATH, &S) == 0) {
        FINDING(CAT({"failure at open3 of outgrid: ", SHOWN(PATH), " exists, and a merge never replaces a file"}));
        return;
    }
    // A directory that is none is said as the merge says it, below.
    if (const int ERR = errno; ERR != ENOENT && ERR != ENOTDIR) {
        FINDING(CAT({"failure at open3 of outgrid: ", SHOWN(PATH), ": ", std::strerror(ERR)}));
        return;
    }
    char DIR[4096];
    if (const int ERR = NEW_ENTRY_ERROR(PATH, DIR, sizeof DIR)) {
        FINDING(CAT({"failure at open3 of outgrid: its directory ", SHOWN(DIR), " cannot take a new file: ",
                     std::strerror(ERR)}));
        return;
    }
    // How the directory gives a new file its name, tried as the merge
    // would; and, where it finds names under other cases too, a console
    // file whose name differs from OUTGRID's in case alone is OUTGRID's.
    LOGICAL3 FOLDED = 0;
    HOLD_STOP_SIGNALS(true);
    const bool PLACED = OK3(NEWPLACE3("OUTGRID", &FOLDED, 7));
    HOLD_STOP_SIGNALS(false);
    if (!PLACED) FINDING("failure at open3 of outgrid");
    if (OK3(FOLDED)) {
        for (int C : {DEFAULT_OUT, REPORT_OUT, ERROR_OUT, SIDE_FILE}) {
            char TEXT[2 * 4096];
            if (!CONSOLE_FINDING(C, TEXT, sizeof TEXT, false) && CONSOLE_FINDING(C, TEXT, sizeof TEXT, true))
                CONSOLE_SAYS(C, TEXT);
        }
    }

    // Room for OUTGRID and for the default output's lines where they share
    // its file system.  A compressed OUTGRID's size is known only once it
    // is made: its size before compression is a note.
    struct statvfs FS;
    if (BYTES < 0 || statvfs(DIR, &FS) != 0 || stat(DIR, &S) != 0) return;
    const unsigned long long FREE = static_cast<unsigned long long>(FS.f_bavail) * FS.f_frsize;
    const unsigned long long OWN = WHOLE_BLOCKS(static_cast<unsigned long long>(BYTES), FS);
    const unsigned long long LINES_TOO = LINES_DEV == S.st_dev ? LINES_NEED : 0;
    if (DEFLATE_LEVEL > 0) {
        // Values that do not compress take a little more than their size,
        // with HDF5's own records.
        if (FREE < OWN + OWN / 16 + (1 << 20) + LINES_TOO)
            NOTE(CAT({"OUTGRID holds ", std::to_string(BYTES), " bytes before compression and its file system has ",
                      std::to_string(FREE), " free: whether the compressed file fits is known only once it is made"}));
    } else if (FREE < OWN) {
        FINDING(CAT({"OUTGRID needs ", std::to_string(BYTES), " bytes; its file system has ", std::to_string(FREE),
                     " free"}));
    } else if (FREE < OWN + LINES_TOO) {
        FINDING(CAT({"OUTGRID needs ", std::to_string(BYTES), " bytes and the FOR_PRINT file ",
                     std::to_string(LINES_TOO), "; their file system has ", std::to_string(FREE), " free"}));
    }
}

// What the program holds besides its transfer buffers and the library's
// buffers, at most: its code and tables, and those of the libraries it
// loads.
const int64_t PROGRAM_BYTES = int64_t{8} << 20;

void DESCRIBE_OUTPUT(const HDRSNAP& INSNAP, const VARTABLES& OUT, int32_t NCATS, int64_t BYTES,
                     int32_t DEFLATE_LEVEL, int32_t THREADS, int64_t MEMORY) {
    SAY_FAILURE_CHANNELS();
    const char* PATH = RUN_PATH("OUTGRID");
    PUT(CAT({"OUTGRID: ", PATH != nullptr ? SHOWN(PATH) : std::string("(not set)"), "\n"}));
    PUT(DEFLATE_LEVEL > 0 ? CAT({"format: netCDF-4 classic model, compressed at level ",
                                 std::to_string(DEFLATE_LEVEL), "\n"})
                          : "format: netCDF 64-bit offset\n");
    char GRID[256];
    std::snprintf(GRID, sizeof GRID, "grid: %d columns, %d rows, %d layer%s, cells %.17g x %.17g from %.17g, %.17g\n",
                  INSNAP.NCOLS3D, INSNAP.NROWS3D, INSNAP.NLAYS3D, INSNAP.NLAYS3D == 1 ? "" : "s", INSNAP.XCELL3D,
                  INSNAP.YCELL3D, INSNAP.XORIG3D, INSNAP.YORIG3D);
    PUT(GRID);
    PUT(CAT({"time: one time step, ", std::to_string(INSNAP.SDATE3D), ":", std::to_string(INSNAP.STIME3D), "\n"}));
    std::string VARS = CAT({"variables: ", std::to_string(OUT.COUNT), ", ", std::to_string(OUT.COUNT - NCATS),
                            " of INGRID and ", std::to_string(NCATS), NCATS == 1 ? " category:" : " categories:"});
    for (int32_t I = 1; I <= OUT.COUNT; ++I) VARS.append(" ").append(NAME_TEXT(OUT.VAR[I]));
    PUT(VARS.append("\n"));
    if (BYTES >= 0) PUT(CAT({"bytes: ", std::to_string(BYTES), DEFLATE_LEVEL > 0 ? ", before compression\n" : "\n"}));
    if (MEMORY >= 0) {
        PUT(CAT({"threads: ", std::to_string(THREADS), "\n"}));
        const int64_t MIB = int64_t{1} << 20;
        PUT(CAT({"memory: ", std::to_string((MEMORY + PROGRAM_BYTES + MIB - 1) / MIB), " MiB\n"}));
    }
}

void CHECK_RESULT() {
    SAY_FAILURE_CHANNELS();
    if (FINDINGS == 0) {
        PUT("result: the merge would succeed\n");
    } else {
        PUT(CAT({"result: the merge would fail: ", std::to_string(FINDINGS), FINDINGS == 1 ? " finding\n" : " findings\n"}));
        NOTE_FAILURE();
    }
    PLAIN_STOP();
}
