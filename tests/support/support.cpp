/*
 * Makes netCDF fixtures, runs programs as child processes and reads back what they leave, so that
 * tests can compare it. A GridSpec becomes CDL text in to_cdl, which make_nc has ncgen compile;
 * locate_nc3 then finds header fields in a classic file's bytes, and patch alters them in place.
 * start forks a child with a filtered environment and sends its output to files in a directory
 * that the Started value shares; finish reaps the child and reads those files, and run does both
 * in turn. Failures come back as exceptions, as return values or as an empty result, depending on
 * the helper.
 */
#include "support.h"

#include <csignal>
#include <fcntl.h>
#include <netcdf.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testsupport {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/lufrac-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer that ends in a
    // null byte.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests make read-only directories; give write back before removing.
    shell("chmod -R u+rwx '" + path_ + "' 2>/dev/null");
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

namespace {

// Variables the tool (and the stand-in, and the fault-injection preload)
// read: a test states each one it means, and none comes from the user's
// environment.
bool read_by_the_tool(const std::string& name) {
    for (const char* own : {"LUFRAC", "INGRID", "OUTGRID", "FOR_PRINT", "FORT6", "FORT0", "FORT20",
                            "SOURCE_DATE_EPOCH", "GRIDSCRIPT", "GRIDLOG", "OMP_NUM_THREADS", "OMP_THREAD_LIMIT"})
        if (name == own) return true;
    // A search backwards from position 0 can match only at the start, so this tests for the
    // prefix.
    return name.rfind("FAULT_", 0) == 0;
}

}  // namespace

// Inherited entries come first, without those the test sets or the tool reads; the test's own
// pairs follow. A name thus never appears both inherited and set, where the child might pick the
// wrong one.
std::vector<std::string> tool_environment(const Env& env) {
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool set_by_test = false;
        for (const auto& kv : env) set_by_test |= kv.first == name;
        if (!set_by_test && !read_by_the_tool(name)) envs.push_back(entry);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    return envs;
}

// Each start needs a finish, which reaps the child. The output directory lives as long as some
// copy of the returned Started does.
Started start(const std::string& exe, const std::vector<std::string>& args, const Env& env,
              const std::string& cwd, unsigned umask_bits) {
    Started started;
    started.io = std::make_shared<TempDir>();
    const std::string out_path = *started.io / "out", err_path = *started.io / "err";
    std::vector<std::string> envs = tool_environment(env);
    // Everything the child needs is made before the fork: it only opens,
    // changes directory and executes.
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    // argv and envp only borrow these strings, so args and envs must stay unchanged until execve
    // has copied them.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);

    started.pid = fork();
    if (started.pid == 0) {
        // Both files are opened before chdir, so a relative TMPDIR still resolves, and before
        // umask, so umask_bits governs only what the program itself creates.
        int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        // _exit skips the exit handlers and stdio buffers copied from the test process, which
        // would otherwise run or be flushed twice. As in a shell, 126 and 127 tell a failed setup
        // from a program that could not be executed.
        if (chdir(cwd.c_str()) != 0) _exit(126);
        umask(static_cast<mode_t>(umask_bits));
        execve(exe.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    if (started.pid < 0) throw std::runtime_error("fork failed");
    return started;
}

RunResult finish(const Started& started) {
    int ws = 0;
    struct rusage usage {};
    // wait4 reports the usage of this one child, where getrusage would give the largest of all
    // children so far.
    wait4(started.pid, &ws, 0, &usage);
    RunResult r;
    r.max_rss_kb = usage.ru_maxrss;
    // A death by signal is reported as a shell does: SIGTERM, 15, gives 143.
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    r.out = read_file(*started.io / "out");
    r.err = read_file(*started.io / "err");
    return r;
}

RunResult run(const std::string& exe, const std::vector<std::string>& args, const Env& env,
              const std::string& cwd, unsigned umask_bits) {
    return finish(start(exe, args, env, cwd, umask_bits));
}

// Gives the command's exit status, or -1 where the shell was killed by a signal or could not be
// started.
int shell(const std::string& command) {
    int ws = std::system(command.c_str());
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

// The command closes descriptor 0 and then executes a second shell that tries to copy it. Natively
// the copy fails; success means something opened the descriptor again on the way. The answer is
// worked out once per process.
bool emulated() {
    // The inner shell can copy its standard input only where it is open.
    static const bool open = shell("exec /bin/sh -c 'exec 9<&0' <&- 2>/dev/null") == 0;
    return open;
}

// Cuts from the last such message to the end of the text, and only where the message begins a
// line. Without emulation the text comes back unchanged.
std::string without_emulator_line(std::string err) {
    const size_t at = err.rfind("qemu: uncaught target signal ");
    if (emulated() && at != std::string::npos && (at == 0 || err[at - 1] == '\n')) err.erase(at);
    return err;
}

std::string grid_stop(const std::string& field, const std::string& lu, const std::string& lu_value,
                      const std::string& in, const std::string& in_value) {
    return field + " inconsistent\nlufrac-merge: " + field + " differs: LUFRAC " + lu + " has " + lu_value +
           ", INGRID " + in + " has " + in_value + "\n";
}

// A file that cannot be opened gives an empty string, just as an empty file does; use exists to
// tell them apart.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Links are not followed, so a dangling link counts as existing. So does a path whose status
// cannot be read for a reason other than absence.
bool exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

// Directory order is unspecified; sorting lets two listings be compared with ==. Subdirectories
// are named but not entered, and a missing directory throws.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Mounting needs privilege, so a refusal does not throw: mounted_ stays unset and why_ keeps the
// system's reason.
SmallDisk::SmallDisk(const std::string& where, const char* size, unsigned long flags) : path_(where) {
    shell("mkdir -p '" + where + "'");
    const std::string opts = std::string("size=") + size;
    if (mount("tmpfs", where.c_str(), "tmpfs", flags, opts.c_str()) == 0)
        mounted_ = true;
    else
        why_ = std::strerror(errno);
}

SmallDisk::~SmallDisk() {
    // A lazy unmount works even while a process still has files open there, where a plain one
    // would fail as busy.
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
}

std::vector<std::string> temporaries(const std::string& dir) {
    std::vector<std::string> found;
    for (const std::string& name : entries(dir))
        if (name.find("incomplete") != std::string::npos) found.push_back(dir + "/" + name);
    return found;
}

namespace {

// Only lengthens: a text already longer than the width is kept whole, not cut.
std::string pad(const std::string& s, size_t width) {
    std::string out = s;
    if (out.size() < width) out.resize(width, ' ');
    return out;
}

bool is_int_type(const std::string& t) { return t == "int" || t == "short" || t == "int64" || t == "byte"; }

}  // namespace

// Blanks are part of the text: the last three lines have two in front and one behind.
const char kSeven[] =
    " pre open out\n aft open out\n pre io ingrid\n aft io ingrid\n  pre io lufrac \n  aft io lufrac \n  end \n";

const StopSignal kStopSignals[3] = {
    {"sent-term", "SIGTERM", SIGTERM}, {"sent-int", "SIGINT", SIGINT}, {"sent-hup", "SIGHUP", SIGHUP}};

GridSpec merge_lufrac(int ncats, int ncols, int nrows) {
    GridSpec s;
    s.ncols = ncols;
    s.nrows = nrows;
    s.nlays = ncats;
    s.sdate = 0;
    s.stime = 0;
    s.vars = {{"LUFRAC", "float", "fraction", "land-use fraction", {}}};
    return s;
}

GridSpec merge_ingrid(int ncols, int nrows) {
    GridSpec s;
    s.ncols = ncols;
    s.nrows = nrows;
    s.sdate = 2026182;
    s.stime = 10000;
    s.tstep = 10000;
    s.nrecs = 3;
    s.vars = {{"HT", "float", "m", "terrain height", {}},
              {"SOIL", "int", "category", "soil type", {}},
              {"ZRUF", "double", "m", "roughness length", {}}};
    // One value per record and cell, so the list fits a single layer. NaN, negative zero and a
    // 17-digit number open each record because comparing bytes shows changes to them that
    // comparing numbers could miss. Later cells tell records apart: record 2, cell 5 holds 205.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < ncols * nrows; ++c)
            s.vars[2].values.push_back(c == 0   ? "NaN"
                                       : c == 1 ? "-0."
                                       : c == 2 ? "0.12345678901234568"
                                                : std::to_string(r * 100 + c % 977));
    return s;
}

// HHMMSS numbers cannot be added directly, so the sum is made in seconds. From 10000 with a step
// of 3000, k = 3 gives 3600 + 3 * 1800 = 9000 seconds, which is 23000. Hours are not wrapped at
// 24.
int step_time(int stime, int tstep, int k) {
    auto secs = [](int t) { return t / 10000 * 3600 + t / 100 % 100 * 60 + t % 100; };
    int t = secs(stime) + k * secs(tstep);
    return t / 3600 * 10000 + t / 60 % 60 * 100 + t % 60;
}

// Each index takes its own decimal digits: variable 1, record 2, layer 0, cell 5 gives 1205.
// Values are distinct only while record, layer and cell stay below 10.
double gen_value(int v, int r, int l, int c) { return v * 1000 + r * 100 + l * 10 + c; }

std::string cdl_string(const std::string& text) {
    std::string out = "\"";
    for (char ch : text) {
        if (ch == '\\' || ch == '"') out += '\\';
        if (ch == '\n') {
            out += "\\n";
            continue;
        }
        out += ch;
    }
    return out + "\"";
}

// The newest edit comes first and the original text last. The clock follows the number: edit 61 is
// stamped 09:01.
std::string edited_history(int edits, const std::string& original) {
    std::string text;
    for (int i = edits; i >= 1; --i) {
        char line[160];
        std::snprintf(line, sizeof line, "Mon Jan  4 %02d:%02d:00 2027: edit-attributes -O -a note%d,global,o,c,x in.nc out.nc\n",
                      8 + i / 60, i % 60, i);
        text += line;
    }
    return text + original;
}

// Attribute values in the spec are raw CDL, so a text must arrive already quoted, for instance by
// cdl_string.
std::string to_cdl(const GridSpec& s) {
    const int nvars = static_cast<int>(s.vars.size());
    std::string varlist;
    for (const auto& v : s.vars) varlist += pad(v.name, 16);
    std::string levels;
    // Layers have one more boundary than their count: 2 layers give 1.000000f, 0.990000f,
    // 0.980000f.
    for (int l = 0; l <= s.nlays; ++l) levels += (l ? ", " : "") + std::to_string(1.0 - 0.01 * l) + "f";

    std::vector<std::pair<std::string, std::string>> atts = {
        {"EXEC_ID", "\"" + pad("????????????????", 80) + "\""},
        {"FTYPE", "1"}, {"CDATE", "2026300"}, {"CTIME", "120000"},
        {"WDATE", "2026300"}, {"WTIME", "120000"},
        {"SDATE", std::to_string(s.sdate)}, {"STIME", std::to_string(s.stime)},
        {"TSTEP", std::to_string(s.tstep)}, {"NTHIK", "1"},
        {"NCOLS", std::to_string(s.ncols)}, {"NROWS", std::to_string(s.nrows)},
        {"NLAYS", std::to_string(s.nlays)}, {"NVARS", std::to_string(nvars)},
        {"GDTYP", "2"}, {"P_ALP", "33."}, {"P_BET", "45."}, {"P_GAM", "-97."},
        {"XCENT", "-97."}, {"YCENT", "40."}, {"XORIG", "-2556000."}, {"YORIG", "-1728000."},
        {"XCELL", "12000."}, {"YCELL", "12000."}, {"VGTYP", "7"}, {"VGTOP", "5000.f"},
        {"VGLVLS", levels}, {"GDNAM", "\"" + pad("TEST_GRID", 16) + "\""},
        {"UPNAM", "\"" + pad("FIXTURE", 16) + "\""}, {"VAR-LIST", "\"" + varlist + "\""},
        {"FILEDESC", "\"" + pad("test fixture", 80) + "\""}, {"HISTORY", "\"\""},
    };
    // Overrides keep the default's place in the list; names not found there are appended by the
    // next loop.
    for (auto& [k, v] : atts) {
        auto it = s.att.find(k);
        if (it != s.att.end()) v = it->second;
    }
    for (const auto& [k, v] : s.att) {
        bool known = false;
        for (auto& a : atts) known |= a.first == k;
        if (!known) atts.push_back({k, v});
    }

    std::ostringstream o;
    o << "netcdf fixture {\ndimensions:\n";
    o << "\tTSTEP = " << (s.unlimited ? "UNLIMITED" : std::to_string(s.nrecs)) << " ;\n";
    // VAR stays at least 1 because netCDF takes a length of 0 as unlimited. The TFLAG data loop
    // uses the same floor, so the values fill the array.
    o << "\tDATE-TIME = 2 ;\n\tLAY = " << s.nlays << " ;\n\tVAR = " << (nvars > 0 ? nvars : 1)
      << " ;\n\tROW = " << s.nrows << " ;\n\tCOL = " << s.ncols << " ;\n" << s.extra_dims;
    o << "variables:\n\t" << s.tflag_type << " TFLAG(TSTEP, VAR, DATE-TIME) ;\n"
      << "\t\tTFLAG:units = \"<YYYYDDD,HHMMSS>\" ;\n";
    for (const auto& v : s.vars) {
        o << "\t" << v.type << " " << v.name << "(TSTEP, LAY, ROW, COL) ;\n";
        o << "\t\t" << v.name << ":long_name = \"" << pad(v.name, 16) << "\" ;\n";
        o << "\t\t" << v.name << ":units = \"" << pad(v.units, 16) << "\" ;\n";
        o << "\t\t" << v.name << ":var_desc = \"" << pad(v.desc, 80) << "\" ;\n";
    }
    o << s.extra_vars;
    // An attribute overridden with an empty value is left out of the file altogether.
    for (const auto& [k, v] : atts)
        if (!v.empty()) o << "\t\t:" << k << " = " << v << " ;\n";
    o << "data:\n TFLAG =";
    const char* sep = " ";
    for (int r = 0; r < s.nrecs; ++r)
        for (int i = 0; i < (nvars > 0 ? nvars : 1); ++i) {
            // Only the time advances from record to record; the date is the same in all.
            o << sep << s.sdate << ", " << step_time(s.stime, s.tstep, r);
            sep = ", ";
        }
    o << " ;\n";
    for (int i = 0; i < nvars; ++i) {
        const VarSpec& v = s.vars[static_cast<size_t>(i)];
        o << " " << v.name << " =";
        sep = " ";
        // Given values are written as they stand, with no check of their number. They must run by
        // record, then layer, then cell.
        if (!v.values.empty()) {
            for (const auto& x : v.values) {
                o << sep << x;
                sep = ", ";
            }
        } else {
            for (int r = 0; r < s.nrecs; ++r)
                for (int l = 0; l < s.nlays; ++l)
                    for (int c = 0; c < s.ncols * s.nrows; ++c) {
                        double x = gen_value(i, r, l, c);
                        o << sep;
                        // A quarter is exact in binary, so it adds a fraction without rounding:
                        // 1203 in an integer variable is 1203.25 in a floating one.
                        if (is_int_type(v.type)) o << static_cast<long long>(x);
                        else o << x + 0.25;
                        sep = ", ";
                    }
        }
        o << " ;\n";
    }
    o << s.extra_data << "}\n";
    return o.str();
}

// The CDL text stays beside the result as PATH.cdl, so a listing of the directory shows both
// files.
void make_nc(const GridSpec& spec, const std::string& path) {
    std::string cdl = path + ".cdl";
    write_file(cdl, to_cdl(spec));
    std::string cmd = "ncgen -k " + spec.kind + " -o '" + path + "' '" + cdl + "'";
    if (shell(cmd) != 0) throw std::runtime_error("ncgen failed: " + cmd);
}

// Walks the header once in file order, with `at` as the shared cursor that the lambdas below move.
// The order of the calls is therefore the layout itself and cannot be changed. It reads the
// classic formats only, not HDF5-based files.
Nc3Fields locate_nc3(const std::string& b) {
    Nc3Fields f;
    size_t at = 0;
    auto get = [&](unsigned width) {
        if (at + width > b.size()) throw std::runtime_error("header runs past the file");
        unsigned long long v = 0;
        // Header numbers are big-endian: bytes 0, 0, 1, 2 give 258.
        for (unsigned i = 0; i < width; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
        at += width;
        return v;
    };
    auto field = [&](unsigned width) {
        // The position is taken before get moves the cursor past the field.
        Nc3Field r{at, width};
        get(width);
        return r;
    };
    f.version = static_cast<unsigned char>(b.at(3));
    // Version 5 widens counts and lengths to 8 bytes; tags and type codes stay at 4.
    const unsigned cw = f.version == 5 ? 8 : 4;
    auto name = [&] {
        size_t n = get(cw);
        std::string s = b.substr(at, n);
        // Names are padded to a multiple of 4 bytes: 5 characters take up 8.
        at += (n + 3) / 4 * 4;
        return s;
    };
    auto width_of = [](unsigned long long type) -> unsigned {
        // Indexed by netCDF type code: 6, a double, gives 8 bytes. A code outside the table gives
        // 0.
        static const unsigned w[] = {0, 1, 1, 2, 4, 4, 8, 1, 2, 4, 8, 8};
        return type < 12 ? w[type] : 0;
    };
    // The tag and count are present even for an empty list. Null maps mean the caller wants only
    // the tag, but the cursor must still pass every attribute.
    auto atts = [&](std::map<std::string, Nc3Field>* counts, std::map<std::string, Nc3Field>* values, Nc3Field* tag) {
        *tag = field(4);
        size_t n = get(cw);
        for (size_t i = 0; i < n; ++i) {
            std::string nm = name();
            unsigned w = width_of(get(4));
            Nc3Field c{at, cw};
            unsigned long long count = get(cw);
            if (counts) (*counts)[nm] = c;
            // Covers the first element only; later ones follow at steps of w.
            if (values) (*values)[nm] = Nc3Field{at, w};
            // Values are padded like names: three shorts, 6 bytes, take up 8.
            at += (count * w + 3) / 4 * 4;
        }
    };
    at = 4;
    f.numrecs = field(cw);
    f.dim_tag = field(4);
    f.ndims = field(cw);
    // Reads a field already passed, without moving the cursor.
    auto value_of = [&](const Nc3Field& fl) {
        unsigned long long n = 0;
        for (unsigned k = 0; k < fl.width; ++k) n = n << 8 | static_cast<unsigned char>(b[fl.offset + k]);
        return n;
    };
    const size_t ndims = static_cast<size_t>(value_of(f.ndims));
    for (size_t i = 0; i < ndims; ++i) {
        std::string nm = name();
        f.dim_length[nm] = field(cw);
    }
    atts(&f.gatt_count, &f.gatt_values, &f.gatt_tag);
    f.var_tag = field(4);
    f.nvars = field(cw);
    const unsigned long long nvars = value_of(f.nvars);
    for (unsigned long long i = 0; i < nvars; ++i) {
        std::string nm = name();
        size_t rank = get(cw);
        // Marks the first dimension id; the others follow directly after it.
        f.var_dimid[nm] = Nc3Field{at, cw};
        at += rank * cw;
        atts(nullptr, nullptr, &f.var_att_tag[nm]);
        f.var_type[nm] = field(4);
        get(cw);  // vsize
        // Version 2 has 8-byte offsets but 4-byte counts, so cw would be the wrong width here.
        f.var_begin[nm] = field(f.version == 1 ? 4 : 8);
    }
    return f;
}

// Does no bounds check: the field must have been located in bytes of this same layout.
unsigned long long field_value(const std::string& bytes, const Nc3Field& field) {
    unsigned long long v = 0;
    for (unsigned i = 0; i < field.width; ++i) v = v << 8 | static_cast<unsigned char>(bytes[field.offset + i]);
    return v;
}

// Writes big-endian, highest byte first, and drops bits above the field's width. The length never
// changes, so fields located earlier stay valid for further patches.
void patch(std::string& bytes, const Nc3Field& field, unsigned long long value) {
    for (unsigned i = 0; i < field.width; ++i)
        bytes[field.offset + i] = static_cast<char>(value >> (8 * (field.width - 1 - i)) & 0xFF);
}

// Returns one record in the file's own type, so NaN and negative zero keep their bits. The
// variable may have at most four dimensions, the first being the record.
std::vector<unsigned char> raw_record(const std::string& path, const std::string& var, size_t rec) {
    int ncid, varid, ndims, dims[4];
    nc_type type;
    if (nc_open(path.c_str(), NC_NOWRITE, &ncid) != NC_NOERR) throw std::runtime_error("open " + path);
    if (nc_inq_varid(ncid, var.c_str(), &varid) != NC_NOERR) {
        nc_close(ncid);
        throw std::runtime_error("no variable " + var + " in " + path);
    }
    nc_inq_var(ncid, varid, nullptr, &type, &ndims, dims, nullptr);
    size_t start[4] = {rec, 0, 0, 0}, count[4] = {1, 1, 1, 1};
    size_t n = 1;
    for (int d = 1; d < ndims; ++d) {
        nc_inq_dimlen(ncid, dims[d], &count[d]);
        n *= count[d];
    }
    size_t width = 0;
    nc_inq_type(ncid, type, nullptr, &width);
    std::vector<unsigned char> bytes(n * width);
    // The untyped read does no numeric conversion; bytes come in the host's order.
    int st = nc_get_vara(ncid, varid, start, count, bytes.data());
    nc_close(ncid);
    if (st != NC_NOERR) throw std::runtime_error("read " + var + ": " + nc_strerror(st));
    return bytes;
}

// Pairs lie one after another: variable i has its date at 2 * i and its time at 2 * i + 1.
std::vector<int> tflag(const std::string& path, size_t rec) {
    int ncid, varid, dims[3];
    if (nc_open(path.c_str(), NC_NOWRITE, &ncid) != NC_NOERR) throw std::runtime_error("open " + path);
    nc_inq_varid(ncid, "TFLAG", &varid);
    nc_inq_vardimid(ncid, varid, dims);
    size_t nv = 0;
    nc_inq_dimlen(ncid, dims[1], &nv);
    std::vector<int> flags(nv * 2);
    size_t start[3] = {rec, 0, 0}, count[3] = {1, nv, 2};
    int st = nc_get_vara_int(ncid, varid, start, count, flags.data());
    nc_close(ncid);
    if (st != NC_NOERR) throw std::runtime_error("read TFLAG: " + std::string(nc_strerror(st)));
    return flags;
}

// Puts the fill value over variable v's date and time in the first record, as if they had never
// been written.
bool unwrite(const std::string& path, size_t v) {
    int ncid, varid;
    if (nc_open(path.c_str(), NC_WRITE, &ncid) != NC_NOERR) return false;
    const int unset[2] = {NC_FILL_INT, NC_FILL_INT};
    const size_t start[3] = {0, v, 0}, count[3] = {1, 1, 2};
    const bool put = nc_inq_varid(ncid, "TFLAG", &varid) == NC_NOERR &&
                     nc_put_vara_int(ncid, varid, start, count, unset) == NC_NOERR;
    // nc_close stands first so that the file is closed even when the write failed; an error in
    // either gives false.
    return nc_close(ncid) == NC_NOERR && put;
}

}  // namespace testsupport
