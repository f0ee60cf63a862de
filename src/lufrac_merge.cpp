// lufrac-merge: merges a land-use fraction file into a gridded file.
//
// LUFRAC holds one variable whose layers are the land-use categories; INGRID
// is any gridded file on the same horizontal grid.  The new file OUTGRID gets
// INGRID's description and variables, then one 2-D variable per category,
// LUFRAC_01, LUFRAC_02, ...  Files are named by logical name (an environment
// variable holding the path) and reached only through the gridded-file
// library.
//
// The exit status tells a script what happened: 0 only after a complete run
// whose files were all closed cleanly, 1 after any failure that the run
// reports (--help gives the rest).  Inputs that would make a broken output
// are refused (see CHECK_OUTPUT), and 8-byte values pass whole.
#include <cerrno>
#include <cstdint>
#include <sys/stat.h>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "catalogue.h"
#include "check.h"
#include "console/console.h"
#include "ending/ending.h"
#include "gridcheck.h"
#include "gridio/hdrsnap.h"
#include "iodecl3.h"
#include "transfer.h"

namespace {

// SHUT3, its failure line on the side file, the end line, the plain stop;
// a check's result in place of the end line.
[[noreturn]] void SHUTDOWN() {
    STOP_IF_OUT_OF_MEMORY();
    // SHUT3 runs once: an abnormal ending from here on leaves it alone.
    AT_ABEND(nullptr);
    if (!OK3(SHUT3())) {
        STOP_IF_OUT_OF_MEMORY();
        if (CHECKING)
            FINDING("failure at shut3");
        else
            MSGLINE(SIDE_FILE, "failure at shut3");
        NOTE_FAILURE();
    }
    if (CHECKING) CHECK_RESULT();
    MSGLINE(DEFAULT_OUT, " end ");
    PLAIN_STOP();
}

// What a step that fails does.  In a merge: its line TEXT on CHANNEL, then
// the shutdown.  In a check: TEXT as a finding, and false, so that the run
// goes on with whatever can still be checked.  A null TEXT is a failure
// that has had its lines already (a refusal) or has none (the transfer,
// whose cause the library gives).
bool FAIL(int CHANNEL, const char* TEXT) {
    STOP_IF_OUT_OF_MEMORY();
    if (CHECKING) {
        if (TEXT != nullptr) FINDING(TEXT);
        return false;
    }
    if (TEXT != nullptr) MSGLINE(CHANNEL, TEXT);
    NOTE_FAILURE();
    SHUTDOWN();
}

// A refusal of CHECK_OUTPUT: its line on the default output, and no other
// looked for; in a check a finding, and the next one looked for.
bool REFUSE_OUTPUT(const char* TEXT) {
    if (CHECKING) {
        FINDING(TEXT);
        return true;
    }
    MSGLINE(DEFAULT_OUT, TEXT);
    return false;
}

// A grid field that differs: the fatal stop with its line and DETAIL; in a
// check a finding, DETAIL on standard error as the merge has it, and the
// next field compared.
bool GRID_MISMATCH(const char* LINE, const char* DETAIL) {
    if (!CHECKING) FATAL_STOP(LINE, DETAIL);
    FINDING(LINE);
    DIAGNOSTIC(DETAIL, 0);
    return true;
}

// A progress line on the default output; a check writes none.
void PROGRESS(const char* TEXT) {
    if (!CHECKING) MSGLINE(DEFAULT_OUT, TEXT);
}

// The compression level of OUTGRID from --deflate (1 to 9), or 0.
int32_t DEFLATE_LEVEL = 0;

// The threads from --threads (1 to MAX_THREADS), or 0 for the processors
// the job may use, which the library counts.
int32_t THREADS = 0;
const int32_t MAX_THREADS = 1024;

// OPEN3 and DESC3 of input NAME (of length 6), failing with OPEN_LINE or
// DESC_LINE, and its snapshot.  False, after FAIL, in a check.
bool OPEN_INPUT(const char* NAME, const char* OPEN_LINE, const char* DESC_LINE, HDRSNAP& SNAP) {
    if (!OK3(OPEN3(NAME, &FSREAD3, CDESC3.UPNAM3D, 6, NAMLEN3)))
        return FAIL(REPORT_OUT, OPEN_LINE);
    JUDGE_STANDARD_STREAMS();
    if (!OK3(DESC3(NAME, 6)))
        return FAIL(REPORT_OUT, DESC_LINE);
    if (CHECKING) NOTE_LEFT_OUT(NAME);
    SNAP = BDESC3;
    return true;
}

// The run: the merge, or under --check the same steps with nothing made.
// A check goes on after a failed step with what can still be checked: both
// inputs, each grid field, INGRID's refusals even without LUFRAC's
// categories, OUTGRID's place, every variable the transfer reads.
[[noreturn]] void LUFRAC_MERGE() {
    HDRSNAP LUSNAP{};       // LUFRAC's header, as first described
    HDRSNAP INSNAP{};       // INGRID's header, as first described
    VARTABLES LU{};         // LUFRAC's variable tables (one entry)
    VARTABLES IN{};         // INGRID's variable tables
    VARTABLES OUT{};        // the output catalogue
    void* LUFRAC = nullptr; // transfer buffer for LUFRAC, one layer
    void* INGRID = nullptr; // transfer buffer for INGRID, one layer
    int64_t BYTES = -1;     // OUTGRID's size, which a check says, when known
    int32_t RUN_THREADS = 1;  // the threads it would run on, which a check says
    int64_t MEMORY = -1;    // the memory it would hold, which a check says, when known

    (void)INIT3();
    // The abnormal ending's last step from here until the shutdown: SHUT3,
    // so that an OUTGRID left unfinished gets the library's "left incomplete"
    // line as after any other failure.  Its result changes nothing.
    AT_ABEND([] { (void)SHUT3(); });
    if (CHECKING) CHECK_BEFORE_OPENING();

    const bool HAVE_LU =
        OPEN_INPUT("LUFRAC", "failure at open3 of lufrac", "failure to read stacks header", LUSNAP) &&
        (LUSNAP.NVARS3D == 1 || FAIL(DEFAULT_OUT, "lufrac input must have just one variable: abort"));
    if (HAVE_LU) FILL_VARTABLES(LUSNAP.NVARS3D, LU);
    if (HAVE_LU && !CHECKING) LUFRAC = ALLOC_OR_ABEND(BUFFER_BYTES(LUSNAP, LU));  // a check allocates none
    const int32_t NCATS = HAVE_LU ? LUSNAP.NLAYS3D : 0;  // category count: LUFRAC's layers
    const bool HAVE_IN =
        OPEN_INPUT("INGRID", "failure at open3 of ingrid", "failure to read inline ingrid", INSNAP);
    if (HAVE_IN) FILL_VARTABLES(INSNAP.NVARS3D, IN);
    if (HAVE_IN && !CHECKING) INGRID = ALLOC_OR_ABEND(BUFFER_BYTES(INSNAP, IN));

    if (HAVE_LU && HAVE_IN) (void)GRIDCHECK(LUSNAP, INSNAP, GRID_MISMATCH);

    // Without LUFRAC's categories (a check alone gets here so) the
    // catalogue holds INGRID's variables, and INGRID's refusals are found.
    bool DESCRIBED = false;  // the catalogue is over INGRID's list in the record
    if (HAVE_IN) {
        BUILD_CATALOGUE(NCATS, LU, IN, OUT);
        if (!CHECK_OUTPUT(INSNAP, IN, OUT, REFUSE_OUTPUT))
            (void)FAIL(DEFAULT_OUT, nullptr);
        else if (HAVE_LU)
            DESCRIBED = REWRITE_RECORD(OUT) || FAIL(REPORT_OUT, "failure to read inline ingrid");
    }

    PROGRESS("pre open out");
    if (DEFLATE_LEVEL > 0 && !OK3(DEFLATE3(&DEFLATE_LEVEL)))
        (void)FAIL(REPORT_OUT, "failure at open3 of outgrid");
    if (THREADS > 0 && !OK3(THREADS3(&THREADS)))
        (void)FAIL(REPORT_OUT, "failure at open3 of outgrid");
    if (CHECKING) {
        if (DESCRIBED && !OK3(NEWSIZE3("OUTGRID", &BYTES, 7))) {
            BYTES = -1;
            (void)FAIL(REPORT_OUT, "failure at open3 of outgrid");
        } else if (DESCRIBED && !OK3(NEWLOAD3("OUTGRID", &RUN_THREADS, &MEMORY, 7))) {
            MEMORY = -1;
            (void)FAIL(REPORT_OUT, "failure at open3 of outgrid");
        } else if (DESCRIBED) {
            MEMORY += static_cast<int64_t>(BUFFER_BYTES(LUSNAP, LU) + BUFFER_BYTES(INSNAP, IN));
        }
        CHECK_NEW_FILE(BYTES, DEFLATE_LEVEL);
    } else if (!OK3(OPEN3("OUTGRID", &FSNEW3, CDESC3.UPNAM3D, 7, NAMLEN3))) {
        (void)FAIL(REPORT_OUT, "failure at open3 of outgrid");
    }
    JUDGE_STANDARD_STREAMS();
    PROGRESS("aft open out");

    const int32_t JDATE = INSNAP.SDATE3D;
    const int32_t JTIME = INSNAP.STIME3D;
    PROGRESS("pre io ingrid");
    if (HAVE_IN && !PASS_THROUGH(IN, INGRID, JDATE, JTIME))
        (void)FAIL(DEFAULT_OUT, nullptr);
    PROGRESS("aft io ingrid");
    PROGRESS(" pre io lufrac ");
    if (HAVE_LU && !CATEGORY_LOOP(NCATS, LU, OUT, IN.COUNT, LUFRAC, LUSNAP, INSNAP))
        (void)FAIL(DEFAULT_OUT, nullptr);
    PROGRESS(" aft io lufrac ");
    if (CHECKING && HAVE_LU && HAVE_IN) DESCRIBE_OUTPUT(INSNAP, OUT, NCATS, BYTES, DEFLATE_LEVEL, RUN_THREADS, MEMORY);
    SHUTDOWN();
}

// The help text: the options first, so that a screen shows them; the exit
// statuses in the words of the manual and the README (a test holds the
// three to one set of words).
const char USAGE[] =
    "Usage: LUFRAC=FILE INGRID=FILE OUTGRID=FILE lufrac-merge [--check] [--deflate[=LEVEL]]\n"
    "                                                         [--threads=N]\n"
    "       lufrac-merge --help | --version\n"
    "Merge a land-use fraction file into a gridded file on the same grid.\n"
    "\n"
    "Writes OUTGRID: every variable of INGRID, then one 2-D variable per\n"
    "land-use category (LUFRAC_01, LUFRAC_02, ...) holding that layer of\n"
    "LUFRAC's one variable.  Files come from the environment, never from\n"
    "the command line.\n"
    "\n"
    "Options:\n"
    "      --check    run the merge's steps making nothing (no OUTGRID, no\n"
    "                 console file; OUTGRID's directory is tried with a file\n"
    "                 removed at once): one line per finding on standard\n"
    "                 output (\"finding: ...\", in the merge's words where it has\n"
    "                 a console line), then what the merge would make, then the\n"
    "                 result; status 0 when the merge would succeed, else 1\n"
    "      --deflate[=LEVEL]  write OUTGRID compressed: netCDF-4 (classic model),\n"
    "                 each layer through the shuffle and deflate filters at\n"
    "                 LEVEL 1 (fastest, the default) to 9 (smallest), on the\n"
    "                 threads --threads gives; OUTGRID appears only once it is\n"
    "                 complete\n"
    "      --threads=N  compress on N threads (1 to 1024); by default, on the\n"
    "                 processors the job may use: those it may run on, no more\n"
    "                 than its control group's CPU quota, nor than\n"
    "                 OMP_NUM_THREADS or OMP_THREAD_LIMIT where set\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "Environment:\n"
    "  LUFRAC     path of the land-use fraction file (read)\n"
    "  INGRID     path of the gridded file (read)\n"
    "  OUTGRID    path of the new file (must not exist)\n"
    "  FOR_PRINT  file for the progress lines (default: standard output)\n"
    "  FORT6      file for the failure lines (default: standard output)\n"
    "  FORT0      file for the grid-mismatch line (default: standard error)\n"
    "  FORT20     file for the close-failure line (default: ./fort.20)\n"
    "  SOURCE_DATE_EPOCH  seconds since 1970-01-01 00:00:00 UTC, digits alone:\n"
    "             OUTGRID's creation and write stamps are that moment instead of\n"
    "             now, so that merges of the same inputs give the same bytes\n"
    "\n"
    "Exit status:\n"
    "  0  the merge is complete and every file was closed cleanly (with --check:\n"
    "     the merge would succeed)\n"
    "  1  a failure or refusal was reported (with --check: a finding; a malformed\n"
    "     SOURCE_DATE_EPOCH is refused before anything is opened); if OUTGRID was\n"
    "     made, the left incomplete line says how many variables it lacks and its\n"
    "     TFLAG says which (with --deflate no OUTGRID is made, and the line says\n"
    "     so)\n"
    "  2  bad command line\n"
    "  3  abnormal ending: out of memory, a console line could not be written (a\n"
    "     full disk, an I/O error, a reader of standard output that has gone), a\n"
    "     console file names one of the run's own files or another netCDF or HDF5\n"
    "     file (or standard output or standard error is a run's file), or the\n"
    "     netCDF library crashed on a netCDF-4 input; if OUTGRID was made and\n"
    "     lacks data, the left incomplete line follows the diagnostic, as for\n"
    "     status 1\n"
    "\n"
    "The console lines and the library's diagnostics, and what to do about\n"
    "each, are in the manual: man lufrac-merge\n";

// The version text, with the netCDF library that a netCDF-4 input would be
// read through: a full path, or a bare name that the system's loader looks
// for in its own places (LD_LIBRARY_PATH among them).
std::string VERSION_TEXT() {
    const char* NAME = nullptr;
    int64_t LEN = 0;
    NCLIB3(&NAME, &LEN);
    const std::string LIBRARY(NAME, static_cast<size_t>(LEN));
    const bool FOUND_BY_LOADER = LIBRARY.find('/') == std::string::npos;
    return std::string("lufrac-merge ") + LUFRAC_VERSION + "\n" +
           "Licensed under the Apache License, Version 2.0.\n" + "netCDF-4 inputs are read through " + LIBRARY +
           (FOUND_BY_LOADER ? " as the system's loader finds it" : "") + ", loaded only when one is opened.\n";
}

// A bad command line: "lufrac-merge: WHAT 'ARG'WHY" on standard error, ARG
// shown as a path is; the usage status.
int BAD_USAGE(const char* WHAT, const char* ARG, const char* WHY) {
    char SHOWN[4096];
    std::fprintf(stderr, "lufrac-merge: %s '%s'%s\n", WHAT, SHOWN_PATH(ARG, SHOWN, sizeof SHOWN), WHY);
    return EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
    TAKE_SIGNALS();
    START_CONSOLE();
    for (int I = 1; I < argc; ++I) {
        const char* ARG = argv[I];
        if (std::strcmp(ARG, "--help") == 0 || std::strcmp(ARG, "-h") == 0) {
            PUT(USAGE);
            return EXIT_DONE;
        }
        if (std::strcmp(ARG, "--version") == 0) {
            PUT(VERSION_TEXT());
            return EXIT_DONE;
        }
        if (std::strcmp(ARG, "--check") == 0) {
            CHECKING = true;
            continue;
        }
        // --deflate and --deflate=LEVEL, a digit 1 to 9.
        if (std::strncmp(ARG, "--deflate", 9) == 0 && (ARG[9] == '\0' || ARG[9] == '=')) {
            const char* LEVEL = ARG + 9;
            if (*LEVEL != '\0' && !(LEVEL[1] >= '1' && LEVEL[1] <= '9' && LEVEL[2] == '\0'))
                return BAD_USAGE("invalid compression level", LEVEL + 1,
                                 ": LEVEL is 1 to 9; try 'lufrac-merge --help'");
            DEFLATE_LEVEL = *LEVEL == '\0' ? 1 : LEVEL[1] - '0';
            continue;
        }
        // --threads=N, N a whole number from 1 to MAX_THREADS.
        if (std::strncmp(ARG, "--threads", 9) == 0 && (ARG[9] == '\0' || ARG[9] == '=')) {
            const char* N = ARG[9] == '=' ? ARG + 10 : ARG + 9;
            const char* D = N;
            int32_t VALUE = 0;
            while (*D >= '0' && *D <= '9' && VALUE <= MAX_THREADS) VALUE = VALUE * 10 + (*D++ - '0');
            if (D == N || *D != '\0' || VALUE < 1 || VALUE > MAX_THREADS)
                return BAD_USAGE("invalid thread count", N, ": N is 1 to 1024; try 'lufrac-merge --help'");
            THREADS = VALUE;
            continue;
        }
        // A file named on the command line is the likeliest mistake: say how
        // files are given instead.  Nothing is opened either way.
        struct stat ST;
        return BAD_USAGE("unexpected argument", ARG,
                         stat(ARG, &ST) == 0 ? ": the tool takes no file arguments; set LUFRAC, INGRID and "
                                               "OUTGRID to the files' paths (try 'lufrac-merge --help')"
                                             : "; try 'lufrac-merge --help'");
    }
    // A refusal of what the run was given, as the refusals of its files are:
    // status 1.  The command line alone has status 2.  A check finds it
    // among the rest.
    const std::string STAMP_REFUSAL = CHECKING ? "" : SOURCE_STAMP_REFUSAL();
    if (!STAMP_REFUSAL.empty()) {
        std::fprintf(stderr, "lufrac-merge: %s; nothing was opened\n", STAMP_REFUSAL.c_str());
        return EXIT_FAILED;
    }
    // The library never lets an exception out of its operations (it says
    // that its memory ran out, and NOMEM3 tells); one the program's own code
    // meets is the same abnormal ending.
    try {
        LUFRAC_MERGE();
    } catch (const std::bad_alloc&) {
        ABEND("out of memory", ENOMEM);
    }
}
