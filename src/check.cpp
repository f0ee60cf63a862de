// lufrac-merge --check: the merge tried without making anything.
//
// The check reads LUFRAC and INGRID as a merge does and makes every check a
// merge makes, in the merge's order, but goes on after a finding with every
// check that can still be made: all grid fields that differ, every refusal
// of the output.  It adds the checks a merge meets only once OUTGRID exists:
// the data the transfer reads that TFLAG says was never written, OUTGRID's
// place and the room for it, the console files.  It writes its lines on
// standard output alone (the library explains its false results on standard
// error, as in a merge): no OUTGRID, no console file, no side file.
#include "check.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "catalogue.h"
#include "console/console.h"
#include "ending3.h"
#include "fullwrite3.h"
#include "gridcheck.h"
#include "gridio/hdrsnap.h"
#include "iodecl3.h"
#include "stamp3.h"

namespace {

int32_t FINDINGS = 0;  // lines that say the merge would not succeed

// PARTS joined, built by appending (chains of + on temporaries draw a false
// -Wrestrict warning from GCC 12 at -O3).
std::string CAT(std::initializer_list<std::string_view> PARTS) {
    std::string S;
    for (std::string_view P : PARTS) S.append(P);
    return S;
}

void CLOSE_FILES_AT_ABEND() { (void)SHUT3(); }

// Hands LINE to standard output, all of it, or ends the run abnormally.
void PUT(const std::string& LINE) {
    if (FULL_WRITE3(STDOUT_FILENO, LINE.data(), LINE.size(), -1) < LINE.size())
        ABEND("cannot write to standard output", errno);
}

void FINDING(const std::string& TEXT) {
    ++FINDINGS;
    PUT(CAT({"finding: ", TEXT, "\n"}));
}

// A finding of a false result of the library, whose line has explained it;
// a failure for want of memory, though, is the abnormal ending, as in a
// merge.
void LIBRARY_FINDING(const std::string& TEXT) {
    if (OK3(NOMEM3())) ABEND(nullptr, 0);
    FINDING(TEXT);
}

// OPEN3 and DESC3 of input NAME (of length 6), as a merge makes them: the
// record's UPNAM3D passed, and the file opened compared with the standard
// streams before a line is written.  True with SNAP and TABLES filled; else
// a finding in the merge's words, OPEN_LINE or DESC_LINE.
bool DESCRIBE_INPUT(const char* NAME, const char* OPEN_LINE, const char* DESC_LINE, HDRSNAP& SNAP,
                    VARTABLES& TABLES) {
    if (!OK3(OPEN3(NAME, &FSREAD3, CDESC3.UPNAM3D, 6, NAMLEN3))) {
        LIBRARY_FINDING(OPEN_LINE);
        return false;
    }
    RUN_FILE_OPENED(NAME);
    if (!OK3(DESC3(NAME, 6))) {
        LIBRARY_FINDING(DESC_LINE);
        return false;
    }
    TAKE_SNAPSHOT(SNAP);
    FILL_VARTABLES(SNAP.NVARS3D, TABLES);
    return true;
}

// A refusal of CHECK_OUTPUT, and the next one looked for.
bool FIND_OUTPUT_REFUSAL(const char* TEXT) {
    FINDING(TEXT);
    return true;
}

std::string SHOWN(const char* PATH) {
    static char BUF[4 * 4096];
    return SHOWN_PATH(PATH, BUF, sizeof BUF);
}

// Whether READ3 of VAR of file FNAME (of length 6) would find data; a
// finding when not, whose cause the library has given.
void CHECK_DATA(const char* FNAME, const char* VAR, int32_t DATE, int32_t TIME) {
    const int32_t LAYER = 1;
    if (OK3(HASDATA3(FNAME, VAR, &LAYER, &DATE, &TIME, 6, NAMLEN3))) return;
    LIBRARY_FINDING(CAT({"the merge cannot read ", FNAME, "'s ", NAME_TEXT(VAR), " at ", std::to_string(DATE), ":",
                         std::to_string(TIME)}));
}

// OUTGRID's place: a path is given, nothing is there, its directory takes a
// new entry, and its file system has room for BYTES (when known, >= 0).
// The path is OUTGRID's value, as the library takes it.
void CHECK_PLACE(const char* PATH, int64_t BYTES) {
    if (PATH == nullptr) {
        FINDING("failure at open3 of outgrid: OUTGRID is not set or empty; set it to the new file's path");
        return;
    }
    struct stat S;
    if (lstat(PATH, &S) == 0) {
        FINDING(CAT({"failure at open3 of outgrid: ", SHOWN(PATH), " exists, and a merge never replaces a file"}));
        return;
    }
    if (const int ERR = errno; ERR != ENOENT) {
        FINDING(CAT({"failure at open3 of outgrid: ", SHOWN(PATH), ": ", std::strerror(ERR)}));
        return;
    }
    char DIR[4096];
    if (const int ERR = NEW_ENTRY_ERROR(PATH, DIR, sizeof DIR)) {
        FINDING(CAT({"failure at open3 of outgrid: its directory ", SHOWN(DIR), " cannot take a new file: ",
                     std::strerror(ERR)}));
        return;
    }
    struct statvfs FS;
    if (BYTES < 0 || statvfs(DIR, &FS) != 0) return;
    const unsigned long long FREE = static_cast<unsigned long long>(FS.f_bavail) * FS.f_frsize;
    if (FREE < static_cast<unsigned long long>(BYTES))
        FINDING(CAT({"OUTGRID needs ", std::to_string(BYTES), " bytes; its file system has ", std::to_string(FREE),
                     " free"}));
}

// What the merge would make, from the catalogue and INGRID's snapshot.
void DESCRIBE_OUTPUT(const char* PATH, const HDRSNAP& INSNAP, const VARTABLES& OUT, int32_t NCATS,
                     int64_t BYTES, int32_t DEFLATE_LEVEL) {
    char GRID[256];
    std::snprintf(GRID, sizeof GRID, "grid: %d columns, %d rows, %d layer%s, cells %.17g x %.17g from %.17g, %.17g\n",
                  INSNAP.NCOLS3D, INSNAP.NROWS3D, INSNAP.NLAYS3D, INSNAP.NLAYS3D == 1 ? "" : "s", INSNAP.XCELL3D,
                  INSNAP.YCELL3D, INSNAP.XORIG3D, INSNAP.YORIG3D);
    std::string VARS = CAT({"variables: ", std::to_string(OUT.COUNT), ", ", std::to_string(OUT.COUNT - NCATS),
                            " of INGRID and ", std::to_string(NCATS), NCATS == 1 ? " category:" : " categories:"});
    for (int32_t I = 1; I <= OUT.COUNT; ++I) VARS.append(" ").append(NAME_TEXT(OUT.VAR[I]));
    VARS += "\n";
    PUT(CAT({"OUTGRID: ", PATH != nullptr ? SHOWN(PATH) : std::string("(not set)"), "\n"}));
    if (DEFLATE_LEVEL > 0)
        PUT(CAT({"format: netCDF-4 classic model, compressed at level ", std::to_string(DEFLATE_LEVEL), "\n"}));
    else
        PUT("format: netCDF 64-bit offset\n");
    PUT(GRID);
    PUT(CAT({"time: one time step, ", std::to_string(INSNAP.SDATE3D), ":", std::to_string(INSNAP.STIME3D), "\n"}));
    PUT(VARS);
    if (BYTES >= 0) PUT(CAT({"bytes: ", std::to_string(BYTES), DEFLATE_LEVEL > 0 ? ", before compression\n" : "\n"}));
}

}  // namespace

std::string SOURCE_STAMP_REFUSAL() {
    int32_t DATE, TIME;
    const char* VALUE;
    if (SOURCE_STAMP3(DATE, TIME, VALUE) >= 0) return "";
    return CAT({"SOURCE_DATE_EPOCH is '", SHOWN(VALUE), "', ", SOURCE_STAMP_RULE3});
}

void LUFRAC_CHECK(int32_t DEFLATE_LEVEL) {
    HDRSNAP LUSNAP, INSNAP;
    VARTABLES LU, IN, OUT;
    int32_t NCATS = 0;
    const char* OUTPATH = std::getenv("OUTGRID");
    if (OUTPATH != nullptr && *OUTPATH == '\0') OUTPATH = nullptr;

    // What the merge meets before it opens anything, or at its first line
    // on a channel.
    const std::string STAMP = SOURCE_STAMP_REFUSAL();
    if (!STAMP.empty()) FINDING(STAMP);
    for (int C : {DEFAULT_OUT, REPORT_OUT, ERROR_OUT, SIDE_FILE}) {
        char TEXT[2 * 4096];
        if (CONSOLE_FINDING(C, TEXT, sizeof TEXT)) FINDING(TEXT);
    }

    (void)INIT3();
    AT_ABEND(CLOSE_FILES_AT_ABEND);
    // Each input is opened whatever became of the other, so that both are
    // checked.
    const bool HAVE_LU =
        DESCRIBE_INPUT("LUFRAC", "failure at open3 of lufrac", "failure to read stacks header", LUSNAP, LU);
    if (HAVE_LU) {
        if (LUSNAP.NVARS3D != 1) FINDING("lufrac input must have just one variable: abort");
        NCATS = READ_CATCOUNT();
    }
    const bool HAVE_IN =
        DESCRIBE_INPUT("INGRID", "failure at open3 of ingrid", "failure to read inline ingrid", INSNAP, IN);

    if (HAVE_LU && HAVE_IN) {
        const char* TEXTS[13];
        const int N = GRID_MISMATCHES(LUSNAP, INSNAP, TEXTS);
        for (int I = 0; I < N; ++I) FINDING(TEXTS[I]);
    }

    // The output's description, as OPEN3 of OUTGRID would take it.
    int64_t BYTES = -1;
    const bool CATALOGUE = HAVE_LU && HAVE_IN && LUSNAP.NVARS3D == 1;
    if (CATALOGUE) {
        BUILD_CATALOGUE(NCATS, LU, IN, OUT);
        if (CHECK_OUTPUT(INSNAP, IN, OUT, FIND_OUTPUT_REFUSAL)) {
            if (!REWRITE_RECORD(OUT)) {
                LIBRARY_FINDING("failure to read inline ingrid");
            } else if (!OK3(NEWSIZE3("OUTGRID", &BYTES, 7))) {
                LIBRARY_FINDING("failure at open3 of outgrid");
                BYTES = -1;
            }
        }
    }
    CHECK_PLACE(OUTPATH, BYTES);

    // Every variable the transfer reads, where it reads it.
    if (HAVE_IN)
        for (int32_t V = 1; V <= IN.COUNT; ++V) CHECK_DATA("INGRID", IN.VAR[V], INSNAP.SDATE3D, INSNAP.STIME3D);
    if (HAVE_LU && LUSNAP.NVARS3D == 1 && NCATS > 0) CHECK_DATA("LUFRAC", LU.VAR[1], LUSNAP.SDATE3D, LUSNAP.STIME3D);

    if (CATALOGUE) DESCRIBE_OUTPUT(OUTPATH, INSNAP, OUT, NCATS, BYTES, DEFLATE_LEVEL);
    AT_ABEND(nullptr);
    (void)SHUT3();
    if (FINDINGS == 0) {
        PUT("result: the merge would succeed\n");
    } else {
        PUT(CAT({"result: the merge would fail: ", std::to_string(FINDINGS), FINDINGS == 1 ? " finding\n" : " findings\n"}));
        NOTE_FAILURE();
    }
    PLAIN_STOP();
}
