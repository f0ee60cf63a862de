// A scripted stand-in for the gridded-file library, linked with the real
// program in place of gridlib.  It replays headers given in a script, fails
// any call the script names, and logs every call with its arguments, so that
// tests can drive the program through branches that real files cannot reach
// (a DESC3 that fails the second time, a SHUT3 that fails, 0 layers).
//
// GRIDSCRIPT names the script; GRIDLOG the log it appends to.  Script lines:
//   file NAME KEY=VALUE ...     header fields by record name (NCOLS3D=4, P_ALP3D=nan,
//                               UPNAM3D=TEXT, ...); NVARS3D defaults to the var count
//   var NAME VNAME UNITS TYPE   a variable of file NAME (TYPE a type code)
//   fail OP [NAME [N]]          OP fails for NAME (any name if absent), at its N-th call
//   nomem OP [NAME [N]]         the same, for want of memory: NOMEM3 is true from then on
//   upnam TEXT                  UPNAM3D of the record before the first DESC3
// Log lines: "OP NAME ARGS" and " -> false" appended when the call fails;
// OPEN3 with FSNEW3 is followed by one "  VAR" line per variable in the record.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fdesc3.h"
#include "ending3.h"
#include "iodecl3.h"

BDESC3_T BDESC3{};
CDESC3_T CDESC3{};

namespace {

struct Var {
    std::string name, units;
    int32_t type;
};
struct File {
    std::map<std::string, std::string> fields;
    std::vector<Var> vars;
};
struct Failing {
    std::string op, name;
    int nth;  // 0: every call
    bool nomem;
};

std::map<std::string, File> files;
std::vector<Failing> failing;
std::map<std::string, int> calls;  // "OP NAME" -> calls so far
bool memory_ran_out = false;
bool loaded = false;

void pad(char* field, size_t width, const std::string& s) {
    std::memset(field, ' ', width);
    std::memcpy(field, s.data(), s.size() < width ? s.size() : width);
}

void load() {
    if (loaded) return;
    loaded = true;
    std::memset(&CDESC3, ' ', sizeof CDESC3);
    const char* path = std::getenv("GRIDSCRIPT");
    std::ifstream in(path ? path : "");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "file") {
            std::string name, kv;
            words >> name;
            File& f = files[name];
            while (words >> kv) {
                size_t eq = kv.find('=');
                f.fields[kv.substr(0, eq)] = kv.substr(eq + 1);
            }
        } else if (kind == "var") {
            std::string name;
            Var v;
            words >> name >> v.name >> v.units >> v.type;
            files[name].vars.push_back(v);
        } else if (kind == "fail" || kind == "nomem") {
            Failing f{"", "", 0, kind == "nomem"};
            words >> f.op >> f.name >> f.nth;
            failing.push_back(f);
        } else if (kind == "upnam") {
            std::string text;
            words >> text;
            pad(CDESC3.UPNAM3D, NAMLEN3, text);
        }
    }
}

// Each line is flushed at once: the program may end the process at any call.
void log(const std::string& line) {
    static std::ofstream out = [] {
        const char* path = std::getenv("GRIDLOG");
        return path ? std::ofstream(path, std::ios::app) : std::ofstream();
    }();
    if (out.is_open()) out << line << std::endl;
}

// Logs the call and decides its result.
LOGICAL3 answer(const std::string& op, const std::string& name, const std::string& args) {
    int n = ++calls[op + " " + name];
    bool fails = false;
    for (const Failing& f : failing) {
        if (f.op != op || (!f.name.empty() && f.name != name) || (f.nth != 0 && f.nth != n)) continue;
        fails = true;
        memory_ran_out |= f.nomem;
    }
    log(op + (name.empty() ? "" : " " + name) + args + (fails ? " -> false" : ""));
    return fails ? 0 : 1;
}

std::string str(const char* p, int64_t len) { return std::string(p, static_cast<size_t>(len)); }

std::string trim(std::string s) {
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

double num(const File& f, const char* key, double dflt) {
    auto it = f.fields.find(key);
    return it == f.fields.end() ? dflt : std::strtod(it->second.c_str(), nullptr);
}
int32_t integer(const File& f, const char* key, int32_t dflt) {
    auto it = f.fields.find(key);
    return it == f.fields.end() ? dflt : static_cast<int32_t>(std::strtol(it->second.c_str(), nullptr, 10));
}
std::string text(const File& f, const char* key, const char* dflt) {
    auto it = f.fields.find(key);
    return it == f.fields.end() ? std::string(dflt) : it->second;
}

void describe(const File& f) {
    std::memset(&BDESC3, 0, sizeof BDESC3);
    std::memset(&CDESC3, ' ', sizeof CDESC3);
    BDESC3.P_ALP3D = num(f, "P_ALP3D", 33);
    BDESC3.P_BET3D = num(f, "P_BET3D", 45);
    BDESC3.P_GAM3D = num(f, "P_GAM3D", -97);
    BDESC3.XCENT3D = num(f, "XCENT3D", -97);
    BDESC3.YCENT3D = num(f, "YCENT3D", 40);
    BDESC3.XORIG3D = num(f, "XORIG3D", -2556000);
    BDESC3.YORIG3D = num(f, "YORIG3D", -1728000);
    BDESC3.XCELL3D = num(f, "XCELL3D", 12000);
    BDESC3.YCELL3D = num(f, "YCELL3D", 12000);
    BDESC3.FTYPE3D = integer(f, "FTYPE3D", 1);
    BDESC3.SDATE3D = integer(f, "SDATE3D", 2026182);
    BDESC3.STIME3D = integer(f, "STIME3D", 0);
    BDESC3.TSTEP3D = integer(f, "TSTEP3D", 0);
    BDESC3.MXREC3D = 1;
    BDESC3.NVARS3D = integer(f, "NVARS3D", static_cast<int32_t>(f.vars.size()));
    BDESC3.NCOLS3D = integer(f, "NCOLS3D", 3);
    BDESC3.NROWS3D = integer(f, "NROWS3D", 2);
    BDESC3.NLAYS3D = integer(f, "NLAYS3D", 1);
    BDESC3.NTHIK3D = 1;
    BDESC3.GDTYP3D = integer(f, "GDTYP3D", 2);
    pad(CDESC3.GDNAM3D, NAMLEN3, text(f, "GDNAM3D", "GRID"));
    pad(CDESC3.UPNAM3D, NAMLEN3, text(f, "UPNAM3D", "WRITER"));
    for (size_t i = 0; i < f.vars.size() && i < static_cast<size_t>(MXVARS3); ++i) {
        pad(CDESC3.VNAME3D[i], NAMLEN3, f.vars[i].name);
        pad(CDESC3.UNITS3D[i], NAMLEN3, f.vars[i].units);
        pad(CDESC3.VDESC3D[i], MXDLEN3, "description of " + f.vars[i].name);
        BDESC3.VTYPE3D[i] = f.vars[i].type;
    }
}

}  // namespace

extern "C" {

int32_t INIT3() {
    load();
    log("INIT3");
    return 0;
}

LOGICAL3 OPEN3(const char* FNAME, const int32_t* FSTATUS, const char* PGNAME,
               int64_t FNAME_LEN, int64_t PGNAME_LEN) {
    load();
    std::string name = str(FNAME, FNAME_LEN);
    // Lines are built by appending to one string: chains of + on
    // temporaries draw a false -Wrestrict warning from GCC 12 at -O3.
    std::string args = " ";
    args += std::to_string(*FSTATUS);
    args += " [";
    args += str(PGNAME, PGNAME_LEN);
    args += "]";
    LOGICAL3 r = answer("OPEN3", name, args);
    if (r && *FSTATUS == FSNEW3) {
        std::string counts = "  NVARS3D=";
        counts += std::to_string(BDESC3.NVARS3D);
        counts += " NLAYS3D=";
        counts += std::to_string(BDESC3.NLAYS3D);
        log(counts);
        for (int i = 0; i < BDESC3.NVARS3D && i < MXVARS3; ++i) {
            std::string line = "  VAR [";
            line += str(CDESC3.VNAME3D[i], NAMLEN3);
            line += "][";
            line += str(CDESC3.UNITS3D[i], NAMLEN3);
            line += "][";
            line += trim(str(CDESC3.VDESC3D[i], MXDLEN3));
            line += "] ";
            line += std::to_string(BDESC3.VTYPE3D[i]);
            log(line);
        }
    }
    return r;
}

// Scripted files are no files: the program finds none to compare.  Not
// logged: the program asks it after every OPEN3, and the logs show the
// operations that make or try a run.
LOGICAL3 FILEID3(const char*, uint64_t*, uint64_t*, int64_t) { return 0; }

LOGICAL3 DEFLATE3(const int32_t* LEVEL) {
    load();
    return answer("DEFLATE3", "", " " + std::to_string(*LEVEL));
}

LOGICAL3 THREADS3(const int32_t* N) {
    load();
    return answer("THREADS3", "", " " + std::to_string(*N));
}

LOGICAL3 DESC3(const char* FNAME, int64_t FNAME_LEN) {
    load();
    std::string name = str(FNAME, FNAME_LEN);
    LOGICAL3 r = answer("DESC3", name, "");
    if (r) describe(files[name]);
    return r;
}

LOGICAL3 READ3(const char* FNAME, const char* VNAME, const int32_t* LAYER,
               const int32_t* JDATE, const int32_t* JTIME, void* BUFFER,
               int64_t FNAME_LEN, int64_t VNAME_LEN) {
    load();
    std::string name = str(FNAME, FNAME_LEN), vname = str(VNAME, VNAME_LEN);
    LOGICAL3 r = answer("READ3", name,
                        " [" + vname + "] " + std::to_string(*LAYER) + " " + std::to_string(*JDATE) + " " +
                            std::to_string(*JTIME));
    if (r) {
        // Fill one layer in the variable's width, as the real library does,
        // so that a buffer too small shows under AddressSanitizer.
        File& f = files[name];
        int32_t ncols = integer(f, "NCOLS3D", 3), nrows = integer(f, "NROWS3D", 2);
        size_t width = 4;
        for (const Var& v : f.vars)
            if (v.name == trim(vname) && (v.type == M3DBLE || v.type == M3INT8)) width = 8;
        std::memset(BUFFER, 0x5A, static_cast<size_t>(ncols > 0 ? ncols : 0) * (nrows > 0 ? nrows : 0) * width);
    }
    return r;
}

LOGICAL3 WRITE3(const char* FNAME, const char* VNAME, const int32_t* JDATE,
                const int32_t* JTIME, const void*, int64_t FNAME_LEN, int64_t VNAME_LEN) {
    load();
    return answer("WRITE3", str(FNAME, FNAME_LEN),
                  " [" + str(VNAME, VNAME_LEN) + "] " + std::to_string(*JDATE) + " " + std::to_string(*JTIME));
}

LOGICAL3 HASDATA3(const char* FNAME, const char* VNAME, const int32_t* LAYER, const int32_t* JDATE,
                  const int32_t* JTIME, int64_t FNAME_LEN, int64_t VNAME_LEN) {
    load();
    return answer("HASDATA3", str(FNAME, FNAME_LEN),
                  " [" + str(VNAME, VNAME_LEN) + "] " + std::to_string(*LAYER) + " " + std::to_string(*JDATE) + " " +
                      std::to_string(*JTIME));
}

// The size is the record's cells times its variables, in 4-byte values.
LOGICAL3 NEWSIZE3(const char* FNAME, int64_t* BYTES, int64_t FNAME_LEN) {
    load();
    *BYTES = int64_t{4} * BDESC3.NCOLS3D * BDESC3.NROWS3D * BDESC3.NLAYS3D * BDESC3.NVARS3D;
    return answer("NEWSIZE3", str(FNAME, FNAME_LEN), " " + std::to_string(*BYTES));
}

// Two threads and a mebibyte, whatever the record.  Not logged: a question
// that only --check asks after NEWSIZE3, which the logs show.
LOGICAL3 NEWLOAD3(const char*, int32_t* THREADS, int64_t* BYTES, int64_t) {
    load();
    *THREADS = 2;
    *BYTES = int64_t{1} << 20;
    return 1;
}

// The stand-in's files hold no description lines, so none are left out;
// the question is not logged, as it changes nothing a script could follow.
LOGICAL3 LEFTOUT3(const char*, int64_t* FDESC, int64_t* HISTORY, int64_t) {
    *FDESC = *HISTORY = 0;
    return 1;
}

// No directory folds case here.
LOGICAL3 NEWPLACE3(const char* FNAME, LOGICAL3* FOLDED, int64_t FNAME_LEN) {
    load();
    *FOLDED = 0;
    return answer("NEWPLACE3", str(FNAME, FNAME_LEN), "");
}

LOGICAL3 SHUT3() {
    load();
    return answer("SHUT3", "", "");
}

LOGICAL3 NOMEM3() { return memory_ran_out ? 1 : 0; }

LOGICAL3 NCLIB3(const char** NAME, int64_t* LEN) {
    static const char name[] = "libnetcdf-of-the-stand-in.so.0";
    *NAME = name;
    *LEN = static_cast<int64_t>(sizeof name - 1);
    return 1;
}

// The stand-in makes no files: its ending record stays empty.
ENDING3_T ENDING3 = {nullptr, -1, 0, 0, {}};

}  // extern "C"
