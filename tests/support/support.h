// Test support: temporary directories, running programs, and gridded netCDF
// fixtures written as CDL and made into files by ncgen, an independent writer.
#ifndef LUFRAC_TESTS_SUPPORT_H
#define LUFRAC_TESTS_SUPPORT_H

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
   public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

   private:
    std::string path_;
};

struct RunResult {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;  // standard output
    std::string err;  // standard error
    long max_rss_kb = 0;  // peak resident memory of the process
};

using Env = std::vector<std::pair<std::string, std::string>>;

// The environment a test runs the tool in: this process's (the user's
// PATH, LD_LIBRARY_PATH, sanitizer options ...) less every variable the tool
// reads, then ENV.
std::vector<std::string> tool_environment(const Env& env);

// Runs EXE with ARGS in directory CWD in tool_environment(ENV).
RunResult run(const std::string& exe, const std::vector<std::string>& args, const Env& env,
              const std::string& cwd, unsigned umask_bits = 022);

// The same in two halves, for programs that run side by side: start()
// returns at once, finish() waits for the program and collects its result.
struct Started {
    int pid = -1;
    std::shared_ptr<TempDir> io;  // where its standard output and error go
};
Started start(const std::string& exe, const std::vector<std::string>& args, const Env& env,
              const std::string& cwd, unsigned umask_bits = 022);
RunResult finish(const Started& started);

// Runs a shell command line; returns its exit status.
int shell(const std::string& command);

// Whether the programs under test run under a processor emulator that the
// kernel starts for foreign programs (qemu-user through binfmt_misc, as
// the arm64 and s390x trials run).  The emulator is handed the program's
// own file on the lowest free descriptor, so a standard stream closed
// before the program is executed arrives open on it (a test that writes
// to that stream would write into the program under test); the
// emulator's own memory counts in the program's peak; and it says on
// standard error which signal ended a program.
bool emulated();

// ERR without the line an emulator adds where a signal ended the program.
std::string without_emulator_line(std::string err);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);
bool exists(const std::string& path);

// What a grid mismatch of FIELD (NCOLS3D, ...) writes on standard error
// while FORT0 is unset: the field's line, then the diagnostic that names
// both inputs (paths as they are shown) and the field's value in each.
std::string grid_stop(const std::string& field, const std::string& lu, const std::string& lu_value,
                      const std::string& in, const std::string& in_value);

// The names in DIR, sorted: for a test that nothing was created.
std::vector<std::string> entries(const std::string& dir);

// The paths of the named temporaries that making a new file in DIR may
// leave behind (only SIGKILL leaves one).
std::vector<std::string> temporaries(const std::string& dir);

// A small tmpfs mounted on WHERE (made if missing) for as long as it
// lives, when this process may mount one (root); SIZE as mount takes it
// ("96k"), FLAGS as mount(2) takes them (MS_RDONLY).
class SmallDisk {
   public:
    SmallDisk(const std::string& where, const char* size, unsigned long flags = 0);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }  // why it is not

   private:
    std::string path_, why_;
    bool mounted_ = false;
};

// A variable of a gridded fixture.
struct VarSpec {
    std::string name;
    std::string type = "float";  // CDL type: int, float, double, short, char ...
    std::string units = "m";
    std::string desc = "a variable";
    std::vector<std::string> values;  // CDL data, all records; empty: generated
};

// A gridded file as CDL.  Header values are CDL text so that a test can give
// exact reals ("NaN", "-0.", 17 significant digits).
struct GridSpec {
    std::string kind = "nc6";  // ncgen -k: nc3 classic, nc6 64-bit offset, nc5 data, nc4
    int ncols = 4, nrows = 3, nlays = 1;
    int sdate = 2026182, stime = 0, tstep = 0, nrecs = 1;
    bool unlimited = true;
    std::string tflag_type = "int";
    std::map<std::string, std::string> att;  // global attribute overrides; "" removes one
    std::vector<VarSpec> vars;
    std::string extra_dims, extra_vars, extra_data;  // CDL added as it stands
};

// The lines that a merge that succeeds writes on FOR_PRINT.
extern const char kSeven[];

// The signals that ask a run to stop, as the fault shim's FAULT_KIND sends
// each.
struct StopSignal {
    const char* kind;
    const char* name;
    int sig;
};
extern const StopSignal kStopSignals[3];

// The two inputs of a merge on a grid of NCOLS x NROWS cells.  LUFRAC: its
// one float variable over NCATS layers, dated 0:000000.  INGRID: a float
// HT, an int SOIL and a double ZRUF over three steps from 2026182:010000,
// so that only the starting one is copied; ZRUF begins with a NaN, a
// negative zero and a value that needs all 17 digits.
GridSpec merge_lufrac(int ncats, int ncols = 4, int nrows = 3);
GridSpec merge_ingrid(int ncols = 4, int nrows = 3);

// TEXT as a CDL string, quotes included: backslashes, quotes and line feeds
// escaped.
std::string cdl_string(const std::string& text);

// A history as a netCDF attribute editor leaves it after EDITS edits: each
// edit's time and command line ended by a line feed, the newest first,
// before the ORIGINAL text the file was made with.
std::string edited_history(int edits, const std::string& original);

// The CDL text of SPEC, with its default global attributes.
std::string to_cdl(const GridSpec& spec);

// Writes SPEC's CDL next to PATH and makes PATH from it with ncgen.
void make_nc(const GridSpec& spec, const std::string& path);

// STIME plus K steps of TSTEP, as HHMMSS, within one day.
int step_time(int stime, int tstep, int k);

// Generated value of variable V at record R, layer L, cell C (exact in float).
double gen_value(int v, int r, int l, int c);

// Where the fields of a netCDF-3 header lie in its file, for tests that
// damage one field and see what a reader makes of it.  A reading of the
// format's grammar of its own, independent of the library's.
struct Nc3Field {
    size_t offset = 0;  // of the field's first byte
    unsigned width = 0; // bytes
};
struct Nc3Fields {
    int version = 0;
    Nc3Field numrecs, ndims, nvars;
    std::map<std::string, Nc3Field> dim_length;   // by dimension name
    std::map<std::string, Nc3Field> gatt_count;   // by global attribute name
    std::map<std::string, Nc3Field> gatt_values;  // first value's offset (width: the type's)
    std::map<std::string, Nc3Field> var_type, var_begin;  // by variable name
    // The tag of each list (the dimensions, the file's attributes, the
    // variables) and of each variable's attribute list, by variable name;
    // and each variable's first dimension id.
    Nc3Field dim_tag, gatt_tag, var_tag;
    std::map<std::string, Nc3Field> var_att_tag, var_dimid;
};
Nc3Fields locate_nc3(const std::string& bytes);

// The value of FIELD of BYTES.
unsigned long long field_value(const std::string& bytes, const Nc3Field& field);

// Stores VALUE big-endian into FIELD of BYTES.
void patch(std::string& bytes, const Nc3Field& field, unsigned long long value);

// A variable's bytes at record REC (all layers) as netCDF holds them, read
// with the netCDF library directly.
std::vector<unsigned char> raw_record(const std::string& path, const std::string& var, size_t rec);

// TFLAG entries of record REC, read directly.
std::vector<int> tflag(const std::string& path, size_t rec);

// Marks variable V of the file at PATH as never written in its first
// record, as netCDF's prefill leaves an entry of TFLAG that nothing wrote;
// false when netCDF fails to.
bool unwrite(const std::string& path, size_t v);

}  // namespace testsupport

#endif
