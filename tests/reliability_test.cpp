// Faults and bad inputs tried for real against the binary: each ends with a
// clear line, a clear diagnostic and a non-zero status, never a crash, never
// an output that looks complete and is not, and the inputs as they were.
#include <gtest/gtest.h>
#include <netcdf.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>

#include "platform_config.h"
#include "support/support.h"

using namespace testsupport;

namespace {

GridSpec lufrac_spec() {
    GridSpec s;
    s.nlays = 5;
    s.vars = {{"LUFRAC", "float", "fraction", "land-use fraction", {}}};
    return s;
}

GridSpec ingrid_spec() {
    GridSpec s;
    s.vars = {{"HT", "float", "m", "terrain height", {}},
              {"SOIL", "int", "category", "soil type", {}},
              {"ZRUF", "double", "m", "roughness length", {}}};
    return s;
}

// Bytes and modification time of a file.
struct Fingerprint {
    std::string bytes;
    long long mtime_ns = -1;
    bool operator==(const Fingerprint&) const = default;
};
Fingerprint fingerprint(const std::string& path) {
    Fingerprint f;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return f;
    f.mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    if (S_ISREG(st.st_mode)) f.bytes = read_file(path);  // a FIFO or device is not read
    return f;
}

class Faults : public testing::Test {
   protected:
    TempDir dir;
    std::string lu = dir / "lu.nc", in = dir / "in.nc", out = dir / "out.nc";
    void SetUp() override {
        make_nc(lufrac_spec(), lu);
        make_nc(ingrid_spec(), in);
    }
    // Makes the inputs anew from L and I.
    void remake_inputs(const GridSpec& l, const GridSpec& i) {
        std::remove(lu.c_str());
        std::remove(in.c_str());
        make_nc(l, lu);
        make_nc(i, in);
    }
    RunResult merge(const std::string& lufrac, const std::string& ingrid, const std::string& outgrid,
                    Env extra = {}) {
        Env env = {{"LUFRAC", lufrac}, {"INGRID", ingrid}, {"OUTGRID", outgrid}};
        env.insert(env.end(), extra.begin(), extra.end());
        Fingerprint l = fingerprint(lufrac), i = fingerprint(ingrid);
        RunResult r = run(LUFRAC_MERGE, {}, env, dir.path());
        EXPECT_TRUE(fingerprint(lufrac) == l) << "LUFRAC was changed";
        EXPECT_TRUE(fingerprint(ingrid) == i) << "INGRID was changed";
        EXPECT_LT(r.status, 128) << "killed by a signal";
        return r;
    }
};

// ---- bad inputs -------------------------------------------------------------

struct BadInput {
    const char* name;
    std::function<std::string(const TempDir&)> make;  // returns the bad file's path
    const char* cause;  // start of the diagnostic's cause
};
void PrintTo(const BadInput& b, std::ostream* os) { *os << b.name; }

class BadInputs : public Faults, public testing::WithParamInterface<BadInput> {};

// Writes SPEC changed by CHANGE as NAME in DIR.
std::string variant(const TempDir& dir, const char* name, GridSpec spec, const std::function<void(GridSpec&)>& change) {
    change(spec);
    make_nc(spec, dir / name);
    return dir / name;
}

// Copies the first BYTES of FROM into a new file; BYTES < 0 cuts that many off the end.
std::string cut(const TempDir& dir, const std::string& from, long long bytes, const char* name) {
    std::string data = read_file(from);
    size_t keep = bytes >= 0 ? static_cast<size_t>(bytes) : data.size() - static_cast<size_t>(-bytes);
    write_file(dir / name, data.substr(0, keep));
    return dir / name;
}

// A LUFRAC of 20 x 20 cells in netCDF kind KIND, cut by -BYTES at its end.
std::function<std::string(const TempDir&)> cut_lufrac(const char* kind, long long bytes, bool unlimited = true) {
    return [=](const TempDir& d) {
        GridSpec s = lufrac_spec();
        s.kind = kind;
        s.unlimited = unlimited;
        s.ncols = s.nrows = 20;
        make_nc(s, d / "whole.nc");
        return cut(d, d / "whole.nc", bytes, "cut.nc");
    };
}

TEST_P(BadInputs, AreRefusedAtOpenForEitherInput) {
    const std::string bad = GetParam().make(dir);
    for (const char* which : {"LUFRAC", "INGRID"}) {
        bool is_lu = std::string(which) == "LUFRAC";
        RunResult r = is_lu ? merge(bad, in, out) : merge(lu, bad, out);
        EXPECT_EQ(r.status, 1) << which;
        EXPECT_EQ(r.out, std::string(is_lu ? " failure at open3 of lufrac\n" : " failure at open3 of ingrid\n") + "  end \n");
        std::string want = std::string("OPEN3: ") + which + ": " + bad + ": " + GetParam().cause;
        EXPECT_EQ(r.err.rfind(want, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(exists(out));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadInputs,
    testing::Values(
        BadInput{"Missing", [](const TempDir& d) { return d / "nothing.nc"; }, "No such file or directory"},
        BadInput{"Directory", [](const TempDir& d) { shell("mkdir '" + d / "adir" + "'"); return d / "adir"; },
                 "is a directory, not a netCDF file"},
        // Not files: a FIFO with no writer would block the open for ever.
        BadInput{"Fifo", [](const TempDir& d) { shell("mkfifo '" + d / "fifo" + "'"); return d / "fifo"; },
                 "is a FIFO (named pipe), not a netCDF file"},
        BadInput{"Device", [](const TempDir&) { return std::string("/dev/zero"); }, "is a character device, not a netCDF file"},
        BadInput{"Socket",
                 [](const TempDir& d) {
                     int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                     sockaddr_un addr{};
                     addr.sun_family = AF_UNIX;
                     std::string path = d / "sock";
                     std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
                     EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
                     close(fd);
                     return path;
                 },
                 "is a socket, not a netCDF file"},
        BadInput{"Empty", [](const TempDir& d) { write_file(d / "empty", ""); return d / "empty"; },
                 "opening: NetCDF: Unknown file format"},
        BadInput{"NotNetcdf", [](const TempDir& d) { write_file(d / "t.txt", "LUFRAC data\n1 2 3\n"); return d / "t.txt"; },
                 "opening: NetCDF: Unknown file format"},
        BadInput{"NoConvention",
                 [](const TempDir& d) {
                     write_file(d / "p.cdl", "netcdf p {\ndimensions: x = 3 ;\nvariables: float v(x) ;\ndata: v = 1, 2, 3 ;\n}\n");
                     shell("ncgen -o '" + d / "p.nc" + "' '" + d / "p.cdl" + "'");
                     return d / "p.nc";
                 },
                 "global attribute FTYPE is missing"},
        BadInput{"NvarsContradictsVarList",
                 [](const TempDir& d) { return variant(d, "c.nc", lufrac_spec(), [](GridSpec& s) { s.att["NVARS"] = "3"; }); },
                 "NVARS is 3 but VAR-LIST holds 1 names"},
        BadInput{"RowsContradictDimension",
                 [](const TempDir& d) { return variant(d, "r.nc", lufrac_spec(), [](GridSpec& s) { s.att["NROWS"] = "30"; }); },
                 "NROWS is 30 but dimension ROW has length 3"},
        BadInput{"ShortVariable",
                 [](const TempDir& d) { return variant(d, "s.nc", lufrac_spec(), [](GridSpec& s) { s.vars[0].type = "short"; }); },
                 "variable LUFRAC is short, which gridded files do not carry"},
        BadInput{"CharVariable",
                 [](const TempDir& d) {
                     return variant(d, "ch.nc", lufrac_spec(), [](GridSpec& s) {
                         s.vars[0].type = "char";
                         s.vars[0].values = {"\"" + std::string(60, 'a') + "\""};
                     });
                 },
                 "variable LUFRAC is char, which gridded files do not carry"},
        // A netCDF-3 file cut short: netCDF itself would read the missing
        // bytes as zeros.
        BadInput{"ClassicCutInData", cut_lufrac("nc3", -1000), "file holds "},
        BadInput{"Offset64CutInData", cut_lufrac("nc6", -4), "file holds "},
        BadInput{"Data64CutInData", cut_lufrac("nc5", -1600), "file holds "},
        BadInput{"FixedTstepCutInData", cut_lufrac("nc6", -8, false), "file holds "},
        BadInput{"CutInHeader",
                 [](const TempDir& d) { make_nc(lufrac_spec(), d / "whole.nc"); return cut(d, d / "whole.nc", 300, "cut.nc"); },
                 "file holds 300 bytes, which end inside its header: it was cut short"},
        // A damaged header is refused as damaged, with what is wrong.
        BadInput{"DataInsideHeader",
                 [](const TempDir& d) {
                     make_nc(lufrac_spec(), d / "whole.nc");
                     std::string bytes = read_file(d / "whole.nc");
                     patch(bytes, locate_nc3(bytes).var_begin.at("LUFRAC"), 100);
                     write_file(d / "damaged.nc", bytes);
                     return d / "damaged.nc";
                 },
                 "header is damaged: variable LUFRAC's data begins at 100, inside the header"},
        BadInput{"NetCDF4Cut", cut_lufrac("nc4", -2000),
                 "opening: NetCDF: "},
        // Refused where it is read, so that the line names the input that
        // holds it, not the output that would have taken it.
        BadInput{"NegativeTimeStep",
                 [](const TempDir& d) { return variant(d, "t.nc", lufrac_spec(), [](GridSpec& s) { s.tstep = -10000; }); },
                 "negative time step -10000 is not supported\n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Faults, CutFileDiagnosticGivesBothSizes) {
    GridSpec s = lufrac_spec();
    s.ncols = s.nrows = 20;
    make_nc(s, dir / "whole.nc");
    size_t whole = read_file(dir / "whole.nc").size();
    std::string bad = cut(dir, dir / "whole.nc", -100, "cut.nc");
    RunResult r = merge(bad, in, out);
    EXPECT_EQ(r.err, "OPEN3: LUFRAC: " + bad + ": file holds " + std::to_string(whole - 100) +
                         " bytes but its header needs at least " + std::to_string(whole) + ": it was cut short\n");
}

TEST_F(Faults, NonFiniteGridFieldsAreComparedAsIeeeValues) {
    struct Case {
        const char* lu_xcell;
        const char* in_xcell;
        int status;
        const char* lu_value;
        const char* in_value;
    } cases[] = {
        {"NaN", "NaN", 1, "NaN", "NaN; a NaN equals nothing, not even itself"},
        {"NaN", "12000.", 1, "NaN", "12000"},
        {"Infinity", "12000.", 1, "Infinity", "12000"},
        {"-Infinity", "Infinity", 1, "-Infinity", "Infinity"},
    };
    for (const Case& c : cases) {
        GridSpec l = lufrac_spec(), i = ingrid_spec();
        l.att["XCELL"] = c.lu_xcell;
        i.att["XCELL"] = c.in_xcell;
        remake_inputs(l, i);
        RunResult r = merge(lu, in, out);
        EXPECT_EQ(r.status, c.status) << c.lu_xcell;
        EXPECT_EQ(r.err, grid_stop("XCELL3D", lu, c.lu_value, in, c.in_value)) << c.lu_xcell;
        EXPECT_FALSE(exists(out));
    }
}

TEST_F(Faults, WithoutNetcdfOnlyNetcdf4InputsAreRefused) {
    // netCDF-3 files need nothing but the tool; a netCDF-4 one needs netCDF,
    // and its absence is said plainly.
    const Env files = {{"LUFRAC", lu}, {"INGRID", in}, {"OUTGRID", out}};
    RunResult r = run(LUFRAC_MERGE_WITHOUT_NETCDF, {}, files, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    std::remove(out.c_str());
    GridSpec l = lufrac_spec();
    l.kind = "nc4";
    make_nc(l, dir / "lu4.nc");
    r = run(LUFRAC_MERGE_WITHOUT_NETCDF, {}, {{"LUFRAC", dir / "lu4.nc"}, {"INGRID", in}, {"OUTGRID", out}},
            dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, " failure at open3 of lufrac\n  end \n");
    EXPECT_EQ(r.err.rfind("OPEN3: LUFRAC: " + dir / "lu4.nc" +
                              ": files other than netCDF-3 are read through the netCDF library, which cannot be loaded: "
                              NETCDF_NOT_INSTALLED_PATH ": cannot open shared object file: No such file or directory; "
                              "libnetcdf-not-installed.so.0: cannot open shared object file",
                          0),
              0u)
        << r.err;
    EXPECT_FALSE(exists(out));
}

// netCDF is loaded from where the build found it, so that a netCDF that no
// LD_LIBRARY_PATH names (a module's, Spack's or conda's) is found all the
// same; where that file has gone, by its name, as the system's loader finds
// it.  --version names the one that would be loaded.  The tool here was
// built against a netCDF in a folder of the tests' own, under a name that no
// system place holds.
TEST_F(Faults, NetcdfIsLoadedFromWhereTheBuildFoundItThenByName) {
    GridSpec l = lufrac_spec();
    l.kind = "nc4";
    const std::string lu4 = dir / "lu4.nc";
    make_nc(l, lu4);
    const std::string folder = NETCDF_ELSEWHERE_DIR, name = "libnetcdf-elsewhere.so.0", full = folder + "/" + name;
    const std::string by_name = dir / "by-name";
    ASSERT_EQ(shell("rm -rf '" + folder + "' && mkdir -p '" + by_name + "' && ln -s '" NETCDF_LOAD_PATH "' '" +
                    by_name + "/" + name + "'"),
              0);
    // The tool with LD_LIBRARY_PATH unset, or set to PATH.
    const auto tool = [&](const std::vector<std::string>& args, const char* library_path) {
        std::remove(out.c_str());
        const Env files = {{"LUFRAC", lu4}, {"INGRID", in}, {"OUTGRID", out}};
        if (library_path != nullptr) {
            Env env = files;
            env.push_back({"LD_LIBRARY_PATH", library_path});
            return run(LUFRAC_MERGE_NETCDF_ELSEWHERE, args, env, dir.path());
        }
        std::vector<std::string> unset = {"-u", "LD_LIBRARY_PATH", LUFRAC_MERGE_NETCDF_ELSEWHERE};
        unset.insert(unset.end(), args.begin(), args.end());
        return run("/usr/bin/env", unset, files, dir.path());
    };
    const std::string loaded_by_name = "netCDF-4 inputs are read through " + name +
                                       " as the system's loader finds it, loaded only when one is opened.\n";
    const std::string loaded_by_path =
        "netCDF-4 inputs are read through " + full + ", loaded only when one is opened.\n";

    // Neither where the build found it nor by its name.
    RunResult r = tool({}, nullptr);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "OPEN3: LUFRAC: " + lu4 +
                         ": files other than netCDF-3 are read through the netCDF library, which cannot be loaded: " +
                         full + ": cannot open shared object file: No such file or directory; " + name +
                         ": cannot open shared object file: No such file or directory\n");
    EXPECT_FALSE(exists(out));
    r = tool({"--version"}, nullptr);
    EXPECT_NE(r.out.find("\n" + loaded_by_name), std::string::npos) << r.out;

    // Gone from where the build found it: by its name, through LD_LIBRARY_PATH.
    r = tool({}, by_name.c_str());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(out));

    // Where the build found it: with no LD_LIBRARY_PATH, and before the one
    // LD_LIBRARY_PATH would give.
    ASSERT_EQ(shell("mkdir -p '" + folder + "' && ln -s '" NETCDF_LOAD_PATH "' '" + full + "'"), 0);
    for (const char* library_path : {static_cast<const char*>(nullptr), "/nonexistent"}) {
        r = tool({}, library_path);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(exists(out));
        r = tool({"--version"}, library_path);
        EXPECT_NE(r.out.find("\n" + loaded_by_path), std::string::npos) << r.out;
    }
    shell("rm -rf '" + folder + "'");
}

// The tool as built: a netCDF-4 input merges with LD_LIBRARY_PATH unset,
// wherever the netCDF it was built against lives, and --version names it.
TEST_F(Faults, Netcdf4InputMergesWithNoLibraryPath) {
    GridSpec i = ingrid_spec();
    i.kind = "nc4";
    std::remove(in.c_str());
    make_nc(i, in);
    RunResult r = run("/usr/bin/env", {"-u", "LD_LIBRARY_PATH", LUFRAC_MERGE},
                      {{"LUFRAC", lu}, {"INGRID", in}, {"OUTGRID", out}}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(exists(out));
    r = run("/usr/bin/env", {"-u", "LD_LIBRARY_PATH", LUFRAC_MERGE, "--version"}, {}, dir.path());
    EXPECT_NE(r.out.find("\nnetCDF-4 inputs are read through " NETCDF_LOAD_PATH ", loaded only when one is opened.\n"),
              std::string::npos)
        << r.out;
}

// A path with control characters in it is shown escaped, so that the
// diagnostic stays one line that says which file; a path without them is
// shown as it stands, backslashes included.
TEST_F(Faults, ControlCharactersInPathsAreShownEscaped) {
    struct Case {
        std::string name, shown;
    } cases[] = {
        {"new\nline.nc", "new\\nline.nc"},
        {"tab\tcr\r.nc", "tab\\tcr\\r.nc"},
        {"esc\x1b[7m del\x7f bell\a.nc", "esc\\033[7m del\\177 bell\\007.nc"},
        {"back\\slash\n.nc", "back\\\\slash\\n.nc"},
        {"back\\slash only.nc", "back\\slash only.nc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        RunResult r = merge(dir / c.name, in, out);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "OPEN3: LUFRAC: " + dir.path() + "/" + c.shown + ": No such file or directory\n");
        EXPECT_FALSE(exists(out));
    }
    // The same for the new file.
    RunResult made = merge(lu, in, dir / "no\ndir/out.nc");
    EXPECT_EQ(made.err, "OPEN3: OUTGRID: " + dir.path() + "/no\\ndir/out.nc: creating the file: its directory " + dir.path() +
                            "/no\\ndir cannot take a new file: No such file or directory\n");
    // A file that is there is read under such a name, and a new one made.
    const std::string odd = dir / "in\nput.nc", odd_out = dir / "out\tput.nc";
    ASSERT_EQ(std::rename(in.c_str(), odd.c_str()), 0);
    RunResult r = merge(lu, odd, odd_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(odd_out));
}

#ifdef FAULTINJECT
// The status of an input that cannot be read is reported with its cause,
// not taken for the file's kind.
TEST_F(Faults, InputWhoseStatusCannotBeReadNamesTheCause) {
    struct Case {
        const char* kind;
        const char* cause;
    } cases[] = {{"eio", "Input/output error"}, {"eoverflow", "Value too large for defined data type"}};
    for (const Case& c : cases) {
        RunResult r = merge(lu, in, out, {{"LD_PRELOAD", FAULTINJECT}, {"FAULT_FSTAT", c.kind}});
        EXPECT_EQ(r.status, 1) << c.kind;
        EXPECT_EQ(r.out, " failure at open3 of lufrac\n  end \n");
        EXPECT_EQ(r.err, "OPEN3: LUFRAC: " + lu + ": file status cannot be read: " + c.cause + "\n");
        EXPECT_FALSE(exists(out));
    }
}
#endif

// A netCDF-4 file with one changed byte that makes netCDF itself crash
// (ncdump -h too): the size of HDF5's global heap collection, which holds
// the dimension scales' references, grown past the collection's end.
// Empty when this netCDF does not crash on it.
std::string netcdf_crashing_file(const TempDir& dir) {
    GridSpec s;
    s.kind = "nc4";
    s.vars = {{"HT", "float", "m", "terrain height", {}}};
    make_nc(s, dir / "whole4.nc");
    std::string bytes = read_file(dir / "whole4.nc");
    const size_t heap = bytes.find("GCOL");
    if (heap == std::string::npos) return "";
    bytes[heap + 8] = static_cast<char>(0xFF);  // lowest byte of the collection's size
    write_file(dir / "crash4.nc", bytes);
    const int ncdump = shell("ncdump -h '" + dir / "crash4.nc" + "' >/dev/null 2>&1");
    return ncdump > 128 ? dir / "crash4.nc" : "";
}

TEST_F(Faults, NetcdfCrashingOnAnInputIsReportedInOneLine) {
    const std::string bad = netcdf_crashing_file(dir);
    if (bad.empty()) GTEST_SKIP() << "this netCDF does not crash on the damaged fixture";
    for (const char* which : {"LUFRAC", "INGRID"}) {
        SCOPED_TRACE(which);
        const bool is_lu = std::string(which) == "LUFRAC";
        RunResult r = is_lu ? merge(bad, in, out) : merge(lu, bad, out);
        // netCDF reads past the damage; whether that faults depends on what
        // lies beyond, which differs between processes (netCDF 4.7.4 in a
        // tool built by clang 11 reads on and merges).
        if (r.status == 0) GTEST_SKIP() << "this netCDF read through the damaged fixture in the tool without crashing";
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, std::string("OPEN3: ") + which + ": " + bad +
                             ": the netCDF library failed on this file (SIGSEGV); it is damaged or netCDF cannot read it\n");
        EXPECT_FALSE(exists(out));
    }
}

// ---- the output ----------------------------------------------------------------

TEST_F(Faults, OutputPathsThatCannotBeCreated) {
    ASSERT_EQ(shell("mkdir '" + dir / "adir" + "' && ln -s '" + dir / "target.nc" + "' '" + dir / "link.nc" + "'"), 0);
    write_file(dir / "exists.nc", "an earlier output\n");
    ASSERT_EQ(shell("touch -d '2021-06-01 12:00' '" + dir / "exists.nc" + "'"), 0);
    Fingerprint before = fingerprint(dir / "exists.nc");
    struct Case {
        std::string path, cause;
    } cases[] = {
        {dir / "exists.nc", "creating the file: File exists"},
        {dir / "no/such/dir/out.nc",
         "creating the file: its directory " + dir / "no/such/dir" + " cannot take a new file: No such file or directory"},
        {dir / "exists.nc/out.nc",
         "creating the file: its directory " + dir / "exists.nc" + " cannot take a new file: Not a directory"},
        {dir / "adir", "creating the file: a directory of that name exists"},
        {dir / "link.nc", "creating the file: a dangling symbolic link of that name exists (it is never followed)"},
    };
    for (const Case& c : cases) {
        RunResult r = merge(lu, in, c.path);
        EXPECT_EQ(r.status, 1) << c.path;
        EXPECT_EQ(r.out, " pre open out\n failure at open3 of outgrid\n  end \n");
        EXPECT_EQ(r.err, "OPEN3: OUTGRID: " + c.path + ": " + c.cause + "\n");
    }
    EXPECT_TRUE(fingerprint(dir / "exists.nc") == before);
    EXPECT_FALSE(exists(dir / "target.nc")) << "nothing created through a dangling link";
}

// Checks that what ERR says OUTGRID (made from the 8 variables of
// ingrid_spec and lufrac_spec) lacks is what its TFLAG marks: the line
// without a record, the count of the entries marked unwritten, or nothing
// when none is.  The line without a count stands only after TFLAG could not
// be read.  True when OUTGRID lacks data.
bool expect_count_as_tflag_marks(const std::string& err, const std::string& out) {
    if (!exists(out)) return false;
    int ncid, unlim;
    size_t nrecs = 0;
    EXPECT_EQ(nc_open(out.c_str(), NC_NOWRITE, &ncid), NC_NOERR) << "netCDF cannot open what was left";
    nc_inq_unlimdim(ncid, &unlim);
    nc_inq_dimlen(ncid, unlim, &nrecs);
    nc_close(ncid);
    const std::string head = "SHUT3: OUTGRID: " + out + ": left incomplete: ";
    if (nrecs == 0) {
        EXPECT_NE(err.find(head + "it holds no record, so none of its 8 variables hold data"), std::string::npos)
            << err;
        return true;
    }
    const std::vector<int> flags = tflag(out, 0);
    int missing = 0;
    for (int v = 0; v < 8; ++v) missing += flags[2 * v] == NC_FILL_INT ? 1 : 0;
    const bool uncounted = err.find(head + "its TFLAG marks which") != std::string::npos &&
                           err.find("reading TFLAG") != std::string::npos;
    if (missing == 0) {
        EXPECT_TRUE(err.find(head) == std::string::npos || uncounted) << err;
        return false;
    }
    const bool counted = err.find(head + std::to_string(missing) + " of 8 variables hold no data") != std::string::npos;
    EXPECT_TRUE(counted || uncounted) << missing << " of 8 unwritten, but:\n" << err;
    return true;
}

TEST_F(Faults, FullDiskInAGatheredWriteIsCountedAsTflagMarks) {
    SmallDisk disk(dir / "disk", "12k");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why();
    // 64 x 64 cells: HT and SOIL are small enough to be gathered, and go out
    // only when ZRUF, twice their size, comes; the disk holds neither.
    GridSpec l = lufrac_spec(), i = ingrid_spec();
    l.ncols = l.nrows = i.ncols = i.nrows = 64;
    remake_inputs(l, i);
    const std::string target = dir / "disk/out.nc";
    RunResult r = merge(lu, in, target);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_TRUE(expect_count_as_tflag_marks(r.err, target)) << r.err;
}

TEST_F(Faults, FullDiskDuringTheTransferLeavesAnHonestTflag) {
    SmallDisk disk(dir / "disk", "96k");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why();
    // 100 x 100 cells: 40 000 bytes a float variable; the disk holds two.
    GridSpec l = lufrac_spec(), i = ingrid_spec();
    l.ncols = l.nrows = i.ncols = i.nrows = 100;
    remake_inputs(l, i);
    std::string target = dir / "disk/out.nc";
    RunResult r = merge(lu, in, target);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind(" pre open out\n aft open out\n pre io ingrid\n", 0), 0u) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 7), "  end \n");
    EXPECT_NE(r.err.find("WRITE3: OUTGRID: " + target + ": writing "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("SHUT3: OUTGRID: " + target + ": left incomplete: "), std::string::npos) << r.err;

    // Whatever TFLAG says was written is there, bit for bit; what is not
    // there is marked as not written.
    std::vector<int> flags = tflag(target, 0);
    const char* names[] = {"HT", "SOIL", "ZRUF", "LUFRAC_01", "LUFRAC_02", "LUFRAC_03", "LUFRAC_04", "LUFRAC_05"};
    int written = 0;
    for (int v = 0; v < 8; ++v) {
        if (flags[2 * v] == NC_FILL_INT) continue;
        ++written;
        EXPECT_EQ(flags[2 * v], i.sdate);
        ASSERT_LT(v, 3) << "only INGRID variables fit";
        EXPECT_EQ(raw_record(target, names[v], 0), raw_record(in, names[v], 0)) << names[v];
    }
    EXPECT_GE(written, 1);
    EXPECT_LT(written, 8);
}

// ---- console channels that cannot be written ------------------------------------

TEST_F(Faults, UnwritableChannelsEndTheRunAbnormally) {
    struct Case {
        const char* var;
        std::string value;
        bool good_inputs;  // else LUFRAC is missing, so the report channel is used
        std::string diagnostic;
    } cases[] = {
        {"FOR_PRINT", "/dev/full", true, "lufrac-merge: cannot write to FOR_PRINT file /dev/full: No space left on device\n"},
        {"FOR_PRINT", dir / "no/dir/print.log", true,
         "lufrac-merge: cannot open FOR_PRINT file " + dir / "no/dir/print.log" + ": No such file or directory\n"},
        {"FORT6", "/dev/full", false, "lufrac-merge: cannot write to FORT6 file /dev/full: No space left on device\n"},
        {"FORT6", dir / "no/dir/report.log", false,
         "lufrac-merge: cannot open FORT6 file " + dir / "no/dir/report.log" + ": No such file or directory\n"},
    };
    for (const Case& c : cases) {
        std::remove(out.c_str());
        RunResult r = merge(c.good_inputs ? lu : dir / "missing.nc", in, out, {{c.var, c.value}});
        EXPECT_EQ(r.status, 3) << c.var << "=" << c.value;
        EXPECT_EQ(r.err.substr(r.err.size() - c.diagnostic.size()), c.diagnostic) << r.err;
        EXPECT_FALSE(exists(out)) << "the run ended at the first line, before OUTGRID";
    }
}

TEST_F(Faults, UnwritableErrorChannelAtTheFatalStop) {
    GridSpec l = lufrac_spec();
    l.ncols = 7;
    std::remove(lu.c_str());
    make_nc(l, lu);
    for (const std::string& value : {std::string("/dev/full"), dir / "no/dir/err.log"}) {
        RunResult r = merge(lu, in, out, {{"FORT0", value}});
        EXPECT_EQ(r.status, 3) << value;
        EXPECT_EQ(r.err.rfind("lufrac-merge: cannot ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("FORT0 file " + value), std::string::npos) << r.err;
    }
    // Unset, the line goes to standard error, where the ending's own line
    // is lost too: the status alone says it.
    RunResult r = run("/bin/sh", {"-c", std::string("exec '") + LUFRAC_MERGE + "' 2> /dev/full"},
                      {{"LUFRAC", lu}, {"INGRID", in}, {"OUTGRID", out}}, dir.path());
    EXPECT_EQ(r.status, 3);
    EXPECT_FALSE(exists(out));
}

TEST_F(Faults, StandardOutputThatCannotBeWritten) {
    RunResult r = run("/bin/sh", {"-c", std::string("exec '") + LUFRAC_MERGE + "' > /dev/full"},
                      {{"LUFRAC", lu}, {"INGRID", in}, {"OUTGRID", out}}, dir.path());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "lufrac-merge: cannot write to standard output: No space left on device\n");
    r = run("/bin/sh", {"-c", std::string("exec '") + LUFRAC_MERGE + "' --help > /dev/full"}, {}, dir.path());
    EXPECT_EQ(r.status, 3);
}

// Runs the tool in DIR with ENV and standard output a pipe whose reader
// leaves: at once when LEAVE_ONCE is empty; otherwise once the file
// LEAVE_ONCE exists, the pipe having had room for the first line only, so
// that the tool waits on its second until the reader has gone.
RunResult run_to_leaving_reader(const Env& env, const std::string& dir, const std::string& leave_once) {
    TempDir io;
    const std::string err_path = io / "err";
    int p[2];
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    if (leave_once.empty()) {
        close(p[0]);
    } else {
        (void)fcntl(p[1], F_SETPIPE_SZ, 4096);
        const int room = fcntl(p[1], F_GETPIPE_SZ);
        const std::string filler(static_cast<size_t>(room) - std::strlen(" pre open out\n"), 'x');
        EXPECT_EQ(write(p[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
    }
    std::vector<std::string> envs = tool_environment(env);
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(LUFRAC_MERGE), nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        const int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(p[1], 1);
        dup2(e, 2);
        if (chdir(dir.c_str()) != 0) _exit(126);
        execve(LUFRAC_MERGE, argv, envp.data());
        _exit(127);
    }
    close(p[1]);
    if (!leave_once.empty()) {
        for (int waited = 0; !exists(leave_once) && waited < 20000; ++waited) usleep(1000);
        close(p[0]);
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    RunResult r;
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    r.err = read_file(err_path);
    return r;
}

TEST_F(Faults, ReaderOfStandardOutputThatLeavesEndsTheRunAbnormally) {
    // As in lufrac-merge | head -1: no death by SIGPIPE, but the ending of
    // a line that cannot be written, which accounts for OUTGRID once it is
    // there: before its first record, the file holds none.
    const Env files = {{"LUFRAC", lu}, {"INGRID", in}, {"OUTGRID", out}};
    RunResult r = run_to_leaving_reader(files, dir.path(), "");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "lufrac-merge: cannot write to standard output: Broken pipe\n");
    EXPECT_FALSE(exists(out)) << "the first line comes before OUTGRID";

    r = run_to_leaving_reader(files, dir.path(), out);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "lufrac-merge: cannot write to standard output: Broken pipe\n"
                     "SHUT3: OUTGRID: " + out + ": left incomplete: it holds no record, so none of its 8 variables "
                     "hold data; remove it before running again\n");
}

TEST_F(Faults, UnwritableSideFile) {
    // Only a failing SHUT3 writes the side file; the stand-in makes one fail.
    write_file(dir / "script", "file LUFRAC\nvar LUFRAC LU frac 5\nfile INGRID\nfail SHUT3\n");
    for (const std::string& value : {std::string("/dev/full"), dir / "no/dir/fort.20"}) {
        RunResult r = run(LUFRAC_MERGE_SCRIPTED, {}, {{"GRIDSCRIPT", dir / "script"}, {"FORT20", value}}, dir.path());
        EXPECT_EQ(r.status, 3) << value;
        EXPECT_NE(r.err.find("FORT20 file " + value), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find(" end "), std::string::npos) << "no end line after an abnormal ending";
    }
    // Unset, the side file is fort.20 in the working directory, named so.
    ASSERT_EQ(symlink("/dev/full", (dir / "fort.20").c_str()), 0);
    RunResult r = run(LUFRAC_MERGE_SCRIPTED, {}, {{"GRIDSCRIPT", dir / "script"}}, dir.path());
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("lufrac-merge: cannot write to fort.20: No space left on device\n"), std::string::npos)
        << r.err;
}

}  // namespace

namespace {

// ---- the run's own files are never console files --------------------------------

TEST_F(Faults, ConsoleFileNamingARunFileIsRefusedUntouched) {
    // A channel with a line to write in each case: FOR_PRINT at the first
    // progress line; FORT6 at a failure line (INGRID missing); FORT0 at the
    // grid mismatch (a LUFRAC on another grid).
    GridSpec other = lufrac_spec();
    other.ncols = 7;
    make_nc(other, dir / "other.nc");
    ASSERT_EQ(shell("ln '" + lu + "' '" + dir / "hard.nc" + "' && ln -s '" + in + "' '" + dir / "soft.nc" + "'"), 0);
    struct Case {
        const char* var;
        std::string value, lufrac, ingrid, names;
    } cases[] = {
        {"FOR_PRINT", lu, lu, in, "LUFRAC's file " + lu},
        {"FOR_PRINT", dir / "soft.nc", lu, in, "INGRID's file " + dir / "soft.nc"},
        {"FORT6", lu, lu, dir / "missing.nc", "LUFRAC's file " + lu},
        {"FORT6", dir / "hard.nc", lu, dir / "missing.nc", "LUFRAC's file " + dir / "hard.nc"},
        {"FORT0", in, dir / "other.nc", in, "INGRID's file " + in},
    };
    for (const Case& c : cases) {
        RunResult r = merge(c.lufrac, c.ingrid, out, {{c.var, c.value}});
        EXPECT_EQ(r.status, 3) << c.var << "=" << c.value;
        // Only the library's line for the missing INGRID may come before it.
        const std::string line = std::string("lufrac-merge: ") + c.var + " names " + c.names + ": not overwriting an input\n";
        EXPECT_EQ(r.err.substr(r.err.find("lufrac-merge: ")), line);
        EXPECT_FALSE(exists(out));
    }
}

TEST_F(Faults, SideFileNamingTheOutputIsRefused) {
    write_file(dir / "script", "file LUFRAC\nvar LUFRAC LU frac 5\nfile INGRID\nfail SHUT3\n");
    write_file(out, "an earlier output\n");
    RunResult r = run(LUFRAC_MERGE_SCRIPTED, {}, {{"GRIDSCRIPT", dir / "script"}, {"OUTGRID", out}, {"FORT20", out}},
                      dir.path());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "lufrac-merge: FORT20 names OUTGRID's file " + out + ": not overwriting the output\n");
    EXPECT_EQ(read_file(out), "an earlier output\n");
}

TEST_F(Faults, StandardStreamsOnARunFileAreRefusedUnwritten) {
    // As cat refuses an output that is its input: standard output or error
    // open on LUFRAC, INGRID or the file at OUTGRID's path, however it was
    // reached, takes nothing, and nothing else happens.
    write_file(dir / "earlier.nc", "an earlier output\n");
    ASSERT_EQ(shell("ln -s '" + in + "' '" + dir / "soft.nc" + "'"), 0);
    struct Case {
        std::string redirect, lufrac, outgrid;
        std::string err;  // what standard error shows
    } cases[] = {
        {"1<>'" + in + "'", lu, out, "lufrac-merge: standard output is INGRID's file " + in + ": not overwriting an input\n"},
        {">>'" + lu + "'", lu, out, "lufrac-merge: standard output is LUFRAC's file " + lu + ": not overwriting an input\n"},
        {">>'" + dir / "soft.nc" + "'", lu, out,
         "lufrac-merge: standard output is INGRID's file " + in + ": not overwriting an input\n"},
        {"1<>'" + dir / "earlier.nc" + "'", lu, dir / "earlier.nc",
         "lufrac-merge: standard output is OUTGRID's file " + dir / "earlier.nc" + ": not overwriting the output\n"},
        // Standard error is the file: there is nowhere to say it.  LUFRAC
        // missing, so that the library would have a line for it too.
        {"2>>'" + in + "'", dir / "missing.nc", out, ""},
        {"2>>'" + dir / "earlier.nc" + "'", lu, dir / "earlier.nc", ""},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> before = entries(dir.path());
        const Fingerprint l = fingerprint(lu), i = fingerprint(in), e = fingerprint(dir / "earlier.nc");
        RunResult r = run("/bin/sh", {"-c", "exec '" + std::string(LUFRAC_MERGE) + "' " + c.redirect},
                          {{"LUFRAC", c.lufrac}, {"INGRID", in}, {"OUTGRID", c.outgrid}}, dir.path());
        EXPECT_EQ(r.status, 3) << c.redirect;
        EXPECT_EQ(r.err, c.err) << c.redirect;
        EXPECT_EQ(r.out, "") << c.redirect;
        EXPECT_TRUE(fingerprint(lu) == l && fingerprint(in) == i && fingerprint(dir / "earlier.nc") == e) << c.redirect;
        EXPECT_EQ(entries(dir.path()), before) << c.redirect;
    }
}

TEST_F(Faults, ConsoleFilesNamingARunFileCreateNothing) {
    // A console file that would be OUTGRID's or an input's file is refused,
    // and one the run created for it removed: by the same path however
    // spelt, by a symbolic link to it, or as a link's target, whether the
    // run's file exists yet or not.  Otherwise the next run would meet a
    // file the tool made.
    GridSpec other = lufrac_spec();
    other.ncols = 7;
    make_nc(other, dir / "other.nc");
    ASSERT_EQ(shell("cd '" + dir.path() + "' && ln -s out.nc to-out.nc && ln -s x.nc to-x.nc && ln -s in.nc to-in.nc"),
              0);
    const std::string missing = dir / "x.nc";
    struct Case {
        const char* var;
        std::string value, lufrac, ingrid, names;
    } cases[] = {
        // OUTGRID's file, not made yet, at each channel's first line.
        {"FOR_PRINT", out, lu, in, "OUTGRID's file " + out + ": not overwriting the output"},
        {"FOR_PRINT", "./out.nc", lu, in, "OUTGRID's file ./out.nc: not overwriting the output"},
        {"FORT6", out, missing, in, "OUTGRID's file " + out + ": not overwriting the output"},
        {"FORT0", out, dir / "other.nc", in, "OUTGRID's file " + out + ": not overwriting the output"},
        {"FOR_PRINT", dir / "to-out.nc", lu, in, "OUTGRID's file " + dir / "to-out.nc" + ": not overwriting the output"},
        // A missing input, named directly or through a link either way.
        {"FORT6", missing, missing, in, "LUFRAC's file " + missing + ": not overwriting an input"},
        {"FORT6", dir / "to-x.nc", missing, in, "LUFRAC's file " + dir / "to-x.nc" + ": not overwriting an input"},
        {"FORT6", missing, dir / "to-x.nc", in, "LUFRAC's file " + missing + ": not overwriting an input"},
        // An existing input through a link, and an input given as a link
        // with the console file naming its target.
        {"FOR_PRINT", dir / "to-in.nc", lu, in, "INGRID's file " + dir / "to-in.nc" + ": not overwriting an input"},
        {"FOR_PRINT", in, lu, dir / "to-in.nc", "INGRID's file " + in + ": not overwriting an input"},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> before = entries(dir.path());
        RunResult r = merge(c.lufrac, c.ingrid, out, {{c.var, c.value}});
        EXPECT_EQ(r.status, 3) << c.var << "=" << c.value;
        // Only the library's line for the missing LUFRAC may come before it.
        const std::string line = std::string("lufrac-merge: ") + c.var + " names " + c.names + "\n";
        EXPECT_EQ(r.err.substr(std::min(r.err.size(), r.err.find("lufrac-merge: "))), line) << r.err;
        EXPECT_EQ(entries(dir.path()), before) << c.var << "=" << c.value << ": a file was created";
    }
    // The side file too, at a SHUT3 that fails (the stand-in's).
    write_file(dir / "script", "file LUFRAC\nvar LUFRAC LU frac 5\nfile INGRID\nfail SHUT3\n");
    const std::vector<std::string> before = entries(dir.path());
    RunResult r = run(LUFRAC_MERGE_SCRIPTED, {}, {{"GRIDSCRIPT", dir / "script"}, {"OUTGRID", out}, {"FORT20", "out.nc"}},
                      dir.path());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "lufrac-merge: FORT20 names OUTGRID's file out.nc: not overwriting the output\n");
    EXPECT_EQ(entries(dir.path()), before);
    // Nothing is left in the way of the run that follows.
    r = merge(lu, in, out);
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Faults, ConsoleFileGivenAsARelativeLinkElsewhereIsRefused) {
    // The link's target is read from the link's directory, not from where
    // the run is: sub/link -> out.nc is sub/out.nc, OUTGRID's file.
    ASSERT_EQ(shell("mkdir '" + dir / "sub" + "' '" + dir / "elsewhere" + "' && ln -s out.nc '" + dir / "sub/link" + "'"),
              0);
    write_file(dir / "script", "file LUFRAC\nvar LUFRAC LU frac 5\nfile INGRID\nfail SHUT3\n");
    const std::vector<std::string> sub = entries(dir / "sub"), elsewhere = entries(dir / "elsewhere");
    RunResult r = run(LUFRAC_MERGE_SCRIPTED, {},
                      {{"GRIDSCRIPT", dir / "script"}, {"OUTGRID", "../sub/out.nc"}, {"FORT20", "../sub/link"}},
                      dir / "elsewhere");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "lufrac-merge: FORT20 names OUTGRID's file ../sub/link: not overwriting the output\n");
    EXPECT_EQ(entries(dir / "sub"), sub);
    EXPECT_EQ(entries(dir / "elsewhere"), elsewhere);
}

TEST_F(Faults, ClosedStandardStreamsTakeNoFileOfTheRun) {
    if (emulated()) GTEST_SKIP() << "under a processor emulator a stream closed before the run is open in it";
    // A stream closed at start stays closed for the run: a console file or
    // an input opened later never takes its place.  A line meant for a
    // closed standard output ends the run as it always did.
    const std::string missing = dir / "missing.nc", log = dir / "r.log", print = dir / "print.log";
    struct Case {
        std::string redirect, lufrac;
        Env channels;
        int status;
        std::string log, err;  // what LOG and standard error hold
    } cases[] = {
        {">&-", missing, {{"FORT6", log}}, 3, " failure at open3 of lufrac\n",
         "OPEN3: LUFRAC: " + missing + ": No such file or directory\n"
         "lufrac-merge: cannot write to standard output: Bad file descriptor\n"},
        {">&-", lu, {{"FORT6", log}, {"FOR_PRINT", print}}, 0, "", ""},
        {"2>&-", missing, {{"FORT6", log}}, 1, " failure at open3 of lufrac\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.redirect + " LUFRAC=" + c.lufrac);
        std::remove(out.c_str());
        std::remove(log.c_str());
        Env env = {{"LUFRAC", c.lufrac}, {"INGRID", in}, {"OUTGRID", out}};
        env.insert(env.end(), c.channels.begin(), c.channels.end());
        RunResult r = run("/bin/sh", {"-c", "exec '" + std::string(LUFRAC_MERGE) + "' " + c.redirect}, env, dir.path());
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(exists(log) ? read_file(log) : "", c.log);
        EXPECT_EQ(r.err, c.err);
        if (c.status == 0) {
            EXPECT_EQ(read_file(print), " pre open out\n aft open out\n pre io ingrid\n aft io ingrid\n  pre io lufrac \n"
                                        "  aft io lufrac \n  end \n");
        }
    }
}

TEST_F(Faults, ConsoleFileThatIsTheStandInOfAClosedStreamIsThatStream) {
    if (emulated()) GTEST_SKIP() << "under a processor emulator a stream closed before the run is open in it";
    // /dev/stdout, /dev/stderr or /dev/stdin open the file that stands in
    // for a stream closed at start: the channel is then that closed stream,
    // and its first line ends the run as a line for the stream itself does.
    // /dev/null named itself takes the lines as ever.
    const std::string missing = dir / "missing.nc";
    struct Case {
        std::string redirect, lufrac;
        Env channels;
        int status;
        std::string err;
    } cases[] = {
        {">&-", lu, {}, 3, "lufrac-merge: cannot write to standard output: Bad file descriptor\n"},
        {">&-", lu, {{"FOR_PRINT", "/dev/stdout"}}, 3,
         "lufrac-merge: cannot write to FOR_PRINT file /dev/stdout: Bad file descriptor\n"},
        {">&-", lu, {{"FOR_PRINT", "/dev/fd/1"}}, 3,
         "lufrac-merge: cannot write to FOR_PRINT file /dev/fd/1: Bad file descriptor\n"},
        {">&-", missing, {{"FORT6", "/dev/stdout"}, {"FOR_PRINT", dir / "print.log"}}, 3,
         "OPEN3: LUFRAC: " + missing + ": No such file or directory\n"
         "lufrac-merge: cannot write to FORT6 file /dev/stdout: Bad file descriptor\n"},
        {"2>&-", missing, {{"FORT6", "/dev/stderr"}}, 3, ""},
        {"<&-", lu, {{"FOR_PRINT", "/dev/stdin"}}, 3,
         "lufrac-merge: cannot write to FOR_PRINT file /dev/stdin: Bad file descriptor\n"},
        {">&-", lu, {{"FOR_PRINT", "/dev/null"}}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.redirect + " " + (c.channels.empty() ? "" : c.channels[0].first + "=" + c.channels[0].second));
        std::remove(out.c_str());
        Env env = {{"LUFRAC", c.lufrac}, {"INGRID", in}, {"OUTGRID", out}};
        env.insert(env.end(), c.channels.begin(), c.channels.end());
        RunResult r = run("/bin/sh", {"-c", "exec '" + std::string(LUFRAC_MERGE) + "' " + c.redirect}, env, dir.path());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(exists(out), c.status == 0);
    }
}

TEST_F(Faults, ConsoleFileThatIsAGriddedFileIsRefusedUnwritten) {
    // A netCDF or HDF5 file is never a log, whether or not it is one of the
    // run's (a copy of INGRID, a compressed earlier output): it is refused
    // before a byte goes into it, in the words that name the run's file when
    // it shares a run file's size and time of change.
    GridSpec nc4 = lufrac_spec();
    nc4.kind = "nc4";
    make_nc(nc4, dir / "earlier4.nc");
    ASSERT_EQ(shell("cd '" + dir.path() + "' && cp in.nc copy.nc && cp -p in.nc same.nc"), 0);
    struct Case {
        std::string print, says;
    } cases[] = {
        {dir / "copy.nc", "the netCDF or HDF5 file " + dir / "copy.nc" + ": not overwriting it"},
        {dir / "earlier4.nc", "the netCDF or HDF5 file " + dir / "earlier4.nc" + ": not overwriting it"},
        {dir / "same.nc", "INGRID's file " + dir / "same.nc" + ": not overwriting an input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.print);
        const Fingerprint before = fingerprint(c.print);
        RunResult r = merge(lu, in, out, {{"FOR_PRINT", c.print}});
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, "lufrac-merge: FOR_PRINT names " + c.says + "\n");
        EXPECT_TRUE(fingerprint(c.print) == before) << "the file was written";
        EXPECT_FALSE(exists(out));
    }
}

TEST_F(Faults, ConsoleFileNamedAsAnInputInAnotherCaseIsItsOwnFile) {
    // Where names keep their case, IN.NC beside in.nc is a file of its own:
    // both are listed, and the log is written.
    write_file(dir / "IN.NC", "a log of before\n");
    RunResult r = merge(lu, in, out, {{"FOR_PRINT", dir / "IN.NC"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "IN.NC").substr(0, 14), " pre open out\n");
}

TEST_F(Faults, ConsoleFileOnStandardOutputKeepsEveryLine) {
    // FOR_PRINT names the file that standard output already writes: shared,
    // not emptied again, so the report line before the end line stays.
    RunResult r = run("/bin/sh", {"-c", "exec '" + std::string(LUFRAC_MERGE) + "' >log"},
                      {{"LUFRAC", lu}, {"INGRID", dir / "missing.nc"}, {"OUTGRID", out}, {"FOR_PRINT", "log"}},
                      dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(dir / "log"), " failure at open3 of ingrid\n  end \n");
}

#ifdef FAULTINJECT
TEST_F(Faults, PathsThatChangeBeforeTheOpenLeadNoLineIntoARunFile) {
    // A symbolic link flipped to a run's file just before its open, after
    // any look at its path: the descriptor opened is what is judged.  A
    // console file that turns out to be INGRID is refused unemptied; an
    // INGRID that turns out to be standard output's file is refused before
    // a line goes there.
    write_file(dir / "harmless", "a log of before\n");
    ASSERT_EQ(shell("cd '" + dir.path() + "' && ln -s harmless log && ln -s lu.nc in-link && cp in.nc copy.nc"), 0);
    const Fingerprint copy = fingerprint(dir / "copy.nc");
    RunResult r = merge(lu, in, out, {{"LD_PRELOAD", FAULTINJECT}, {"FOR_PRINT", dir / "log"},
                                      {"FAULT_FLIP", dir / "log:" + in}});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "lufrac-merge: FOR_PRINT names INGRID's file " + dir / "log" + ": not overwriting an input\n");
    EXPECT_EQ(read_file(dir / "harmless"), "a log of before\n");
    EXPECT_FALSE(exists(out));

    std::remove(out.c_str());
    r = run("/bin/sh", {"-c", "exec '" + std::string(LUFRAC_MERGE) + "' 1<>copy.nc"},
            {{"LUFRAC", lu}, {"INGRID", dir / "in-link"}, {"OUTGRID", out}, {"LD_PRELOAD", FAULTINJECT},
             {"FAULT_FLIP", dir / "in-link:copy.nc"}},
            dir.path());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "lufrac-merge: standard output is INGRID's file " + dir / "in-link" + ": not overwriting an input\n");
    EXPECT_TRUE(fingerprint(dir / "copy.nc") == copy);
    EXPECT_FALSE(exists(out));
}

TEST_F(Faults, NetcdfInputSwappedBetweenItsTwoOpensIsNeverMergedForIt) {
    // A netCDF-4 input is opened and judged by the library, then opened
    // again by netCDF.  Its folder swapped for another between the two
    // opens, and swapped back after netCDF's, must not merge the other
    // folder's file: netCDF opens the judged file through its descriptor's
    // own path where the system has one, and where it has not, what netCDF
    // opened is refused unless it is the judged file.
    GridSpec judged = ingrid_spec(), other = ingrid_spec();
    judged.kind = other.kind = "nc4";
    for (VarSpec& v : other.vars) v.values = {"7"};
    ASSERT_EQ(shell("mkdir '" + dir / "judged" + "' '" + dir / "other" + "'"), 0);
    make_nc(judged, dir / "judged/in.nc");
    make_nc(other, dir / "other/in.nc");
    const std::string link = dir / "now", ref = dir / "ref.nc";
    ASSERT_EQ(merge(lu, dir / "judged/in.nc", ref).status, 0);
    // netCDF and HDF5 may open the path more than once (netCDF 4.9.3 has
    // HDF5 probe it, then reads its first bytes, before HDF5 opens it for
    // good), so the swap is made at each of the first opens after the
    // library's.  Swapped back after one open, the path names the judged
    // file again for every later open and for any look at it afterwards:
    // the run either merges the judged file or is refused, and where
    // netCDF has no descriptor's path to open, the swap at HDF5's own open
    // is refused.  Never swapped back, every open from the swap on is the
    // other file's.
    const auto refused = [&](const RunResult& r) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "OPEN3: INGRID: " + link +
                             "/in.nc: the file changed while it was opened; run again once it is no longer being written\n");
        EXPECT_EQ(r.out, " failure at open3 of ingrid\n  end \n");
        EXPECT_FALSE(exists(out));
    };
    const auto merged_judged = [&](const RunResult& r) {
        EXPECT_EQ(r.status, 0) << r.err;
        for (const char* v : {"HT", "SOIL", "ZRUF"}) EXPECT_TRUE(raw_record(out, v, 0) == raw_record(ref, v, 0)) << v;
    };
    bool refused_once = false;
    for (const char* back : {"0", "1"}) {
        for (const char* at : {"2", "3", "4"}) {
            if (std::string(back) == "0" && std::string(at) != "2") continue;
            SCOPED_TRACE(std::string("FAULT_FLIP_OPEN=") + at + " FAULT_FLIP_BACK=" + back);
            std::remove(out.c_str());
            ASSERT_EQ(shell("cd '" + dir.path() + "' && ln -sfn judged now"), 0);
            // Run as merge() runs it, less its check that the link names what
            // it named before.
            RunResult r = run(LUFRAC_MERGE, {},
                              {{"LUFRAC", lu}, {"INGRID", link + "/in.nc"}, {"OUTGRID", out}, {"LD_PRELOAD", FAULTINJECT},
                               {"FAULT_FLIP", link + ":other"}, {"FAULT_FLIP_OPEN", at}, {"FAULT_FLIP_BACK", back}},
                              dir.path());
            if (HAVE_PROC_SELF_FD) {
                merged_judged(r);
            } else if (std::string(back) == "0") {
                refused(r);
            } else if (r.status == 0) {
                merged_judged(r);
            } else {
                refused(r);
                refused_once = true;
            }
        }
    }
    if (!HAVE_PROC_SELF_FD) {
        EXPECT_TRUE(refused_once) << "no swap back at HDF5's own open was refused";
    }
}
#endif

// ---- limits ---------------------------------------------------------------------

// Runs the tool under the shell's ulimit option LIMIT.
RunResult limited(const std::string& limit, const Env& env, const std::string& cwd) {
    return run("/bin/sh", {"-c", "ulimit " + limit + " && exec '" + std::string(LUFRAC_MERGE) + "'"}, env, cwd);
}

TEST_F(Faults, FileSizeLimitFailsTheWriteWithItsCause) {
    GridSpec l = lufrac_spec(), i = ingrid_spec();
    l.ncols = l.nrows = i.ncols = i.nrows = 60;
    remake_inputs(l, i);
    // 40 blocks of 512 bytes: the header and a few variables.
    RunResult r = limited("-f 40", {{"LUFRAC", lu}, {"INGRID", in}, {"OUTGRID", out}}, dir.path());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("WRITE3: OUTGRID: " + out + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("SHUT3: OUTGRID: " + out + ": left incomplete: "), std::string::npos) << r.err;
    EXPECT_EQ(r.out.substr(r.out.size() - 7), "  end \n");
}

#ifndef LUFRAC_SANITIZED  // the sanitizers' runtime reserves far more address space than this
TEST_F(Faults, NetcdfThatCannotBeLoadedForWantOfMemoryIsOutOfMemory) {
    GridSpec i = ingrid_spec();
    i.kind = "nc4";
    std::remove(in.c_str());
    make_nc(i, in);
    // 32 MiB of address space: room for the tool, not for netCDF's
    // libraries.  Not much more: the tool built with -DLUFRAC_POSIX_ONLY=ON
    // loads netCDF within 64 MiB, which then crashes on the memory it lacks.
    RunResult r = limited("-v 32768", {{"LUFRAC", lu}, {"INGRID", in}, {"OUTGRID", out}}, dir.path());
    if (r.status == 0) GTEST_SKIP() << "netCDF loads within 32 MiB here";
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.err.rfind("OPEN3: INGRID: " + in + ": out of memory: the netCDF library cannot be loaded: ", 0), 0u)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(exists(out));
}
#endif

TEST_F(Faults, RunsOnASmallStack) {
    RunResult r = limited("-s 128", {{"LUFRAC", lu}, {"INGRID", in}, {"OUTGRID", out}}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
}

// ---- every file call faulted in turn --------------------------------------------

#ifdef FAULTINJECT
class EveryCall : public Faults {
   protected:
    std::string ref = dir / "ref.nc", hit = dir / "hit";
    // What an ending says of OUTGRID when it cannot count what it holds,
    // after "OP: " or its own words: before the first record, and after.
    const std::string no_record = "OUTGRID: " + out +
                                  ": left incomplete: it holds no record, so none of its 8 variables hold data; "
                                  "remove it before running again\n";
    const std::string unfinished = "OUTGRID: " + out +
                                   ": left incomplete: its TFLAG marks which variables hold data; "
                                   "remove it before running again\n";
    RunResult ref_run;
    const std::vector<std::string> names = {"HT", "SOIL", "ZRUF", "LUFRAC_01", "LUFRAC_02",
                                            "LUFRAC_03", "LUFRAC_04", "LUFRAC_05"};
    Fingerprint lu_before, in_before;
    void SetUp() override {
        Faults::SetUp();
        ref_run = merge(lu, in, ref);
        ASSERT_EQ(ref_run.status, 0) << ref_run.err;
        lu_before = fingerprint(lu);
        in_before = fingerprint(in);
    }
    // No fault of any kind touches an input.
    void TearDown() override {
        EXPECT_TRUE(fingerprint(lu) == lu_before) << "LUFRAC was changed";
        EXPECT_TRUE(fingerprint(in) == in_before) << "INGRID was changed";
    }
    // One run with the fault KIND at call AT; false once the run made fewer calls.
    bool faulted(const char* kind, long at, RunResult& r, Env extra = {}) {
        std::remove(out.c_str());
        std::remove(hit.c_str());
        std::remove((dir / "fort.20").c_str());
        Env env = {{"LUFRAC", lu}, {"INGRID", in}, {"OUTGRID", out}, {"LD_PRELOAD", FAULTINJECT},
                   {"FAULT_KIND", kind}, {"FAULT_AT", std::to_string(at)}, {"FAULT_HIT", hit},
                   {"FAULT_ALARM", "20"}};
        env.insert(env.end(), extra.begin(), extra.end());
        r = run(LUFRAC_MERGE, {}, env, dir.path());
        return exists(hit);
    }
    // INGRID made anew as a netCDF-4 file, which netCDF reads.
    void netcdf4_ingrid() {
        GridSpec s = ingrid_spec();
        s.kind = "nc4";
        std::remove(in.c_str());
        make_nc(s, in);
        in_before = fingerprint(in);
    }
    void expect_identical(const RunResult& r) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, ref_run.out);
        EXPECT_EQ(r.err, "");
        if (r.status != 0) return;
        EXPECT_EQ(tflag(out, 0), tflag(ref, 0));
        for (const std::string& v : names) EXPECT_EQ(raw_record(out, v, 0), raw_record(ref, v, 0)) << v;
    }
    // What a failed or killed run leaves: no OUTGRID, or one that netCDF
    // opens whose TFLAG marks only data that is there, bit for bit.
    void expect_honest() {
        if (!exists(out)) return;
        int ncid, unlim;
        size_t nrecs = 0;
        ASSERT_EQ(nc_open(out.c_str(), NC_NOWRITE, &ncid), NC_NOERR) << "netCDF cannot open what was left";
        nc_inq_unlimdim(ncid, &unlim);
        nc_inq_dimlen(ncid, unlim, &nrecs);
        nc_close(ncid);
        if (nrecs == 0) return;
        std::vector<int> flags = tflag(out, 0), want = tflag(ref, 0);
        for (size_t v = 0; v < names.size(); ++v) {
            if (flags[2 * v] == NC_FILL_INT && flags[2 * v + 1] == NC_FILL_INT) continue;
            EXPECT_EQ(flags[2 * v], want[2 * v]) << names[v];
            EXPECT_EQ(flags[2 * v + 1], want[2 * v + 1]) << names[v];
            EXPECT_EQ(raw_record(out, names[v], 0), raw_record(ref, names[v], 0)) << names[v];
        }
    }
};

TEST_F(EveryCall, TransfersCutShortOrInterruptedChangeNothing) {
    for (const char* kind : {"short", "eintr"}) {
        RunResult r;
        long at = 1;
        for (; faulted(kind, at, r); ++at) {
            SCOPED_TRACE(std::string(kind) + " at call " + std::to_string(at));
            expect_identical(r);
        }
        EXPECT_GT(at, 20) << kind << ": the walk reached the tool's calls";
    }
}

TEST_F(EveryCall, HardErrorsFailNamingFileAndCause) {
    RunResult r;
    bool in_header = false;
    for (long at = 1; faulted("eio", at, r); ++at) {
        in_header |= r.err.find(": header cannot be read: Input/output error\n") != std::string::npos;
        SCOPED_TRACE("EIO at call " + std::to_string(at));
        EXPECT_EQ(r.status, 1) << r.err;
        size_t cause = r.err.find("Input/output error");
        ASSERT_NE(cause, std::string::npos) << r.err;
        std::string line = r.err.substr(0, cause);
        line = line.substr(line.rfind('\n') + 1);
        EXPECT_TRUE(line.find(lu) != std::string::npos || line.find(in) != std::string::npos ||
                    line.find(out) != std::string::npos)
            << r.err;
        expect_honest();
    }
    EXPECT_TRUE(in_header) << "an error while a header is read names its cause";
}

TEST_F(EveryCall, WritesAndReadsThatTransferNothingEndTheRun) {
    RunResult r;
    for (long at = 1; faulted("zero", at, r); ++at) {
        SCOPED_TRACE("nothing transferred from call " + std::to_string(at));
        ASSERT_LT(r.status, 128) << "killed (a run that spins is ended by an alarm)";
        if (r.status == 0) {
            expect_identical(r);  // the call was not a transfer
        } else {
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err, "");
            expect_honest();
        }
    }
}

TEST_F(EveryCall, KillAtAnyCallLeavesNoOutputOrAReadableOne) {
    for (bool unnamed : {true, false}) {
        if (unnamed && !HAVE_O_TMPFILE) continue;  // this build makes no unnamed files
        Env extra;
        if (!unnamed) extra.push_back({"FAULT_NO_TMPFILE", "1"});
        RunResult r;
        for (long at = 1; faulted("kill", at, r, extra); ++at) {
            SCOPED_TRACE(std::string(unnamed ? "" : "without unnamed files, ") + "kill at call " + std::to_string(at));
            EXPECT_EQ(r.status, 128 + SIGKILL);
            expect_honest();
            for (const std::string& t : temporaries(dir.path())) {
                EXPECT_FALSE(unnamed) << "an unnamed file left " << t;
                EXPECT_EQ(t.rfind(out + ".lufrac-merge-incomplete.", 0), 0u) << t;
                std::remove(t.c_str());
            }
        }
        RunResult whole;
        ASSERT_FALSE(faulted("none", 0, whole, extra));
        expect_identical(whole);
        EXPECT_TRUE(temporaries(dir.path()).empty());
    }
}

// netCDF crashing at any of its reads of a netCDF-4 INGRID, in the header,
// in the data after OUTGRID was made, or in its close at SHUT3, ends the run
// with a line naming the operation and the input and, once OUTGRID exists,
// the line that says it is incomplete.  A fault of ours, once netCDF is
// loaded, is ours: it takes its default action, netCDF unnamed.
TEST_F(EveryCall, NetcdfCrashingAtAnyReadIsReportedWithWhatItLeaves) {
    netcdf4_ingrid();
    const std::string failed = ": the netCDF library failed on this file (SIGSEGV); it is damaged or netCDF cannot read it\n";
    const std::string no_record = "SHUT3: " + this->no_record, unfinished = "SHUT3: " + this->unfinished;
    bool in_header = false, in_data = false, in_later_data = false, at_close = false, ours_after_netcdf = false;
    RunResult r;
    for (long at = 1; faulted("segv", at, r); ++at) {
        SCOPED_TRACE("SIGSEGV at call " + std::to_string(at));
        if (r.status == 128 + SIGSEGV) {
            // Raised outside netCDF: the signal keeps its own action.
            EXPECT_EQ(r.err.find("netCDF"), std::string::npos) << r.err;
            ours_after_netcdf |= in_header;
            continue;
        }
        EXPECT_EQ(r.status, 3) << r.err;
        if (!exists(out)) {
            EXPECT_EQ(r.err, "OPEN3: INGRID: " + in + failed);
            in_header = true;
        } else if (r.err.rfind("READ3: ", 0) == 0) {
            // Before the first WRITE3 OUTGRID holds no record; after it, one.
            EXPECT_TRUE(r.err == "READ3: INGRID: " + in + failed + no_record ||
                        r.err == "READ3: INGRID: " + in + failed + unfinished)
                << r.err;
            in_data |= r.err.find(no_record) != std::string::npos;
            in_later_data |= r.err.find(unfinished) != std::string::npos;
        } else {
            EXPECT_EQ(r.err, "SHUT3: INGRID: " + in + failed + unfinished);
            at_close = true;
        }
    }
    EXPECT_TRUE(in_header) << "no crash was met while the header was read";
    EXPECT_TRUE(in_data) << "no crash was met while the data was read";
    EXPECT_TRUE(in_later_data) << "no crash was met while the data was read after a record was written";
    EXPECT_TRUE(at_close) << "no crash was met while the input was closed";
    EXPECT_TRUE(ours_after_netcdf) << "no fault of ours was met once netCDF was loaded";
}

// What a signal during a netCDF call comes to, by where it came from: a
// fault or an abort there is netCDF failing, and so is a stack that netCDF
// overran; one that another process sent takes its own action, as it would
// anywhere.  A parent that blocked the fatal signals changes nothing, and a
// second fault while the lines are written (at the write that carries them)
// ends the run without writing them again.
TEST_F(EveryCall, SignalsDuringANetcdfCallAreToldApart) {
    netcdf4_ingrid();
    // The first call that netCDF makes.
    RunResult r;
    long first = 1;
    while (faulted("segv", first, r) && r.status != 3) ++first;
    ASSERT_EQ(r.status, 3) << "no call inside netCDF was met";
    const std::string head = "OPEN3: INGRID: " + in + ": the netCDF library failed on this file (";
    const std::string tail = "); it is damaged or netCDF cannot read it\n";
    struct Case {
        const char* kind;
        Env extra;
        bool blocked;
        int status;
        std::string err;  // "" where it must only not name netCDF, "-" where it must be empty
    } cases[] = {
        {"segv", {}, false, 3, head + "SIGSEGV" + tail},
        {"abort", {}, false, 3, head + "SIGABRT" + tail},
        {"overflow", {}, false, 3, head + "SIGSEGV" + tail},
        {"segv", {}, true, 3, head + "SIGSEGV" + tail},
        {"segv", {{"FAULT_STDERR_SEGV", "1"}}, false, 3, "-"},
        {"sent-segv", {}, false, 128 + SIGSEGV, ""},
        {"sent-abrt", {}, false, 128 + SIGABRT, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + (c.blocked ? ", fatal signals blocked by the parent" : "") +
                     (c.extra.empty() ? "" : ", standard error faults at its first write"));
        sigset_t fatal, before;
        sigemptyset(&fatal);
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaddset(&fatal, sig);
        // The tool inherits the mask through fork and exec.
        sigprocmask(c.blocked ? SIG_BLOCK : SIG_UNBLOCK, &fatal, &before);
        const bool hit = faulted(c.kind, first, r, c.extra);
        sigprocmask(SIG_SETMASK, &before, nullptr);
        ASSERT_TRUE(hit);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.err.empty()) {
            EXPECT_EQ(r.err.find("netCDF"), std::string::npos) << r.err;
        } else if (c.err == "-") {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_FALSE(exists(out));
    }
}

// Whether OUTGRID holds a record whose TFLAG marks every variable as REF's
// does: a file left whole, which no "left incomplete" line may follow.
bool whole(const std::string& out, const std::string& ref) {
    int ncid, unlim;
    size_t nrecs = 0;
    if (nc_open(out.c_str(), NC_NOWRITE, &ncid) != NC_NOERR) return false;
    nc_inq_unlimdim(ncid, &unlim);
    nc_inq_dimlen(ncid, unlim, &nrecs);
    nc_close(ncid);
    return nrecs > 0 && tflag(out, 0) == tflag(ref, 0);
}

// The lines of TEXT.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    return lines;
}

// Checks that what follows the first line of ERR, an abnormal ending's,
// accounts for OUTGRID: nothing when it was never made or is whole, else
// the library's "left incomplete" line alone.  True in that last case.
bool accounted_for(const std::string& err, const std::string& out, const std::string& ref) {
    const std::vector<std::string> lines = lines_of(err);
    if (!exists(out) || whole(out, ref)) {
        EXPECT_EQ(lines.size(), 1u) << err;
        return false;
    }
    EXPECT_EQ(lines.size(), 2u) << err;
    EXPECT_EQ(lines.back().rfind("SHUT3: OUTGRID: " + out + ": left incomplete: ", 0), 0u) << err;
    return true;
}

// A time limit's SIGTERM, an interrupt or a hang-up at any call ends the run
// as that signal does, with no temporary left; OUTGRID, once under its
// name, is left with an honest TFLAG and the line that says it was left
// incomplete, or whole.
TEST_F(EveryCall, AStopSignalAtAnyCallLeavesOutgridHonestAndSaysSo) {
    const std::string head = "lufrac-merge: stopped by ";
    for (bool unnamed : {true, false}) {
        if (unnamed && !HAVE_O_TMPFILE) continue;  // this build makes no unnamed files
        Env extra;
        if (!unnamed) extra.push_back({"FAULT_NO_TMPFILE", "1"});
        for (const StopSignal& s : kStopSignals) {
            int said[2] = {0, 0}, left_whole = 0;
            RunResult r;
            for (long at = 1; faulted(s.kind, at, r, extra); ++at) {
                SCOPED_TRACE(std::string(unnamed ? "" : "without unnamed files, ") + s.name + " at call " +
                             std::to_string(at));
                EXPECT_EQ(r.status, 128 + s.sig) << r.err;
                EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
                expect_honest();
                if (!exists(out)) {
                    EXPECT_EQ(r.err, "");
                } else if (r.err.empty()) {
                    EXPECT_TRUE(whole(out, ref)) << "an incomplete OUTGRID that no line names";
                    ++left_whole;
                } else if (r.err == head + s.name + ": " + no_record) {
                    ++said[0];
                } else {
                    EXPECT_EQ(r.err, head + s.name + ": " + unfinished);
                    ++said[1];
                }
            }
            EXPECT_GT(said[0], 0) << s.name << " before the first record";
            EXPECT_GT(said[1], 0) << s.name << " once a record is written";
            EXPECT_GT(left_whole, 0) << s.name << " once OUTGRID is complete";
        }
    }
}

TEST_F(EveryCall, AllocationsThatFailEndTheRunWithOneLine) {
    // One line says that memory ran out; once OUTGRID exists and lacks
    // data, the library's "left incomplete" line follows it, with a count
    // where one can still be made, and the file is honest.
    RunResult r;
    long at = 1;
    int accounted = 0, without_record = 0;
    for (; faulted("nomem", at, r); ++at) {
        SCOPED_TRACE("allocation " + std::to_string(at) + " fails");
        if (r.status == 0) {
            expect_identical(r);  // an allocation the C library does without
            continue;
        }
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_EQ(r.out.find(" end "), std::string::npos);
        const std::vector<std::string> lines = lines_of(r.err);
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines[0].find("out of memory"), std::string::npos) << r.err;
        if (!accounted_for(r.err, out, ref)) continue;
        expect_honest();
        ++accounted;
        without_record += lines.back() == "SHUT3: OUTGRID: " + out +
                                              ": left incomplete: it holds no record, so none of its 8 variables "
                                              "hold data; remove it before running again";
    }
    EXPECT_GT(at, 10);
    EXPECT_GT(accounted, 10) << "allocations after OUTGRID is made";
    EXPECT_GT(without_record, 0) << "an allocation before the first record";
}

TEST_F(EveryCall, AWriteThatTakesNothingFailsAsAFullDevice) {
    // The library's writes and the console's give a write that takes
    // nothing one meaning, the one a full device has.
    const std::string log = dir / "print.log";
    const std::string at_out = ": OUTGRID: " + out + ": ";
    int library = 0, console = 0;
    RunResult r;
    for (long at = 1; faulted("zero", at, r, {{"FOR_PRINT", log}}); ++at) {
        SCOPED_TRACE("nothing transferred from call " + std::to_string(at));
        for (const std::string& line : lines_of(r.err)) {
            const size_t cause = line.find(at_out);
            const bool writes = cause != std::string::npos &&
                                (line.compare(cause + at_out.size(), 8, "writing ") == 0 ||
                                 line.compare(cause + at_out.size(), 8, "marking ") == 0);
            const bool console_writes = line.rfind("lufrac-merge: cannot write to FOR_PRINT file ", 0) == 0;
            if (!writes && !console_writes) continue;
            (writes ? library : console) += 1;
            EXPECT_TRUE(line.ends_with(": No space left on device")) << line;
        }
    }
    EXPECT_GT(library, 0);
    EXPECT_GT(console, 0);
}

TEST_F(EveryCall, MemoryThatRunsOutForGoodEndsWithTheLinesMadeForIt) {
    // Every allocation fails from some point on: the first operation to meet
    // it says so, naming its file once one is known, and SHUT3 then says
    // what OUTGRID lacks in the line it made at OPEN3, which needs no memory.
    const std::string made_at_open[2] = {
        "SHUT3: OUTGRID: " + out + ": left incomplete: it holds no record, so none of its 8 variables hold data; "
            "remove it before running again",
        "SHUT3: OUTGRID: " + out + ": left incomplete: its TFLAG marks which variables hold data; "
            "remove it before running again"};
    // What the first line may be: the program's own, or an operation's on
    // a file, with its path once the operation knows it.
    std::set<std::string> said = {"lufrac-merge: out of memory: Cannot allocate memory"};
    for (const char* op : {"OPEN3", "DESC3", "READ3", "WRITE3", "SHUT3"}) {
        for (const auto& [name, path] : {std::pair{"LUFRAC", lu}, {"INGRID", in}, {"OUTGRID", out}}) {
            said.insert(std::string(op) + ": " + name + ": out of memory");
            said.insert(std::string(op) + ": " + name + ": " + path + ": out of memory");
        }
    }
    RunResult r;
    int with_record = 0, without_record = 0;
    long at = 1;
    for (; faulted("nomem-on", at, r); ++at) {
        SCOPED_TRACE("every allocation from " + std::to_string(at) + " on fails");
        EXPECT_EQ(r.status, 3) << r.err;
        const std::vector<std::string> lines = lines_of(r.err);
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(said.count(lines[0]) == 1) << r.err;
        if (!exists(out) || whole(out, ref)) {
            EXPECT_EQ(lines.size(), 1u) << r.err;
            continue;
        }
        ASSERT_EQ(lines.size(), 2u) << r.err;
        if (lines[1] == made_at_open[0]) ++without_record;
        else if (lines[1] == made_at_open[1]) ++with_record;
        else ADD_FAILURE() << r.err;
        expect_honest();
    }
    EXPECT_GT(at, 100);
    EXPECT_GT(without_record, 0) << "memory that runs out before the first record";
    EXPECT_GT(with_record, 0) << "memory that runs out once a record is written";

    // With LUFRAC unset the first operation has no path to name, with
    // memory or without.
    for (const char* kind : {"nomem-on", "none"}) {
        SCOPED_TRACE(kind);
        r = run(LUFRAC_MERGE, {},
                {{"INGRID", in}, {"OUTGRID", out}, {"LD_PRELOAD", FAULTINJECT}, {"FAULT_KIND", kind},
                 {"FAULT_AT", "1"}},
                dir.path());
        const bool memory = std::string(kind) != "none";
        EXPECT_EQ(r.status, memory ? 3 : 1);
        EXPECT_EQ(r.err, memory ? "OPEN3: LUFRAC: out of memory\n"
                                : "OPEN3: LUFRAC: environment variable LUFRAC is not set or empty; set it to the "
                                  "file's path\n");
    }
}

TEST_F(EveryCall, ConsoleLinesThatFailAccountForOutgrid) {
    // Every call faulted with FOR_PRINT a file: a progress line that cannot
    // be written after OUTGRID exists ends the run abnormally, and the
    // library then says what OUTGRID lacks, as after a failed write.
    const std::string log = dir / "print.log";
    RunResult r;
    int accounted = 0;
    for (long at = 1; faulted("eio", at, r, {{"FOR_PRINT", log}}); ++at) {
        if (r.status != 3) continue;  // a library call, as in HardErrorsFailNamingFileAndCause
        SCOPED_TRACE("EIO at call " + std::to_string(at));
        const std::vector<std::string> lines = lines_of(r.err);
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines[0] == "lufrac-merge: cannot write to FOR_PRINT file " + log + ": Input/output error" ||
                    lines[0] == "lufrac-merge: cannot open FOR_PRINT file " + log + ": Input/output error" ||
                    lines[0] == "lufrac-merge: cannot empty FOR_PRINT file " + log + ": Input/output error" ||
                    lines[0] == "lufrac-merge: cannot close a console file: Input/output error")
            << r.err;
        if (!accounted_for(r.err, out, ref)) continue;
        expect_honest();
        ++accounted;
    }
    // "aft open out", "pre io ingrid", "aft io ingrid", " pre io lufrac ".
    EXPECT_GE(accounted, 4);
}

TEST_F(Faults, AnInputRewrittenWhileItIsReadFailsTheRun) {
    // 100 x 100 cells, so that each variable is read when READ3 asks for
    // it.  At every call in turn, a read of INGRID is met by a writer that
    // writes a byte of it again in place, and then puts its times back or
    // not: the operation that read it (OPEN3 or READ3) fails, saying so, and
    // OUTGRID is accounted for as after any failed read.  Any other call
    // changes nothing.
    GridSpec l = lufrac_spec(), i = ingrid_spec();
    l.ncols = l.nrows = i.ncols = i.nrows = 100;
    remake_inputs(l, i);
    const struct timespec old[2] = {{978307200, 0}, {978307200, 0}};
    const std::string ref = dir / "ref.nc", hit = dir / "hit";
    ASSERT_EQ(utimensat(AT_FDCWD, in.c_str(), old, 0), 0);
    const RunResult whole = merge(lu, in, ref);
    ASSERT_EQ(whole.status, 0) << whole.err;
    const std::string changed = ": INGRID: " + in + ": the file changed while it was read; "
                                "run again once it is no longer being written\n";
    for (const char* times : {"moved", "kept"}) {
        SCOPED_TRACE(std::string("the times ") + times);
        int at_open = 0, at_read = 0;
        for (long at = 1;; ++at) {
            std::remove(out.c_str());
            std::remove(hit.c_str());
            ASSERT_EQ(utimensat(AT_FDCWD, in.c_str(), old, 0), 0);
            RunResult r = run(LUFRAC_MERGE, {},
                              {{"LUFRAC", lu}, {"INGRID", in}, {"OUTGRID", out}, {"LD_PRELOAD", FAULTINJECT},
                               {"FAULT_KIND", "rewrite"}, {"FAULT_REWRITE", in}, {"FAULT_REWRITE_TIMES", times},
                               {"FAULT_AT", std::to_string(at)}, {"FAULT_HIT", hit}},
                              dir.path());
            if (!exists(hit)) break;
            SCOPED_TRACE("INGRID rewritten at call " + std::to_string(at));
            if (r.status == 0) {
                EXPECT_EQ(r.out, whole.out);
                EXPECT_EQ(r.err, "");
                continue;
            }
            EXPECT_EQ(r.status, 1) << r.err;
            if (r.err == "OPEN3" + changed) {
                ++at_open;
                EXPECT_FALSE(exists(out));
            } else {
                ++at_read;
                EXPECT_EQ(r.err.rfind("READ3" + changed, 0), 0u) << r.err;
                EXPECT_NE(r.err.find("SHUT3: OUTGRID: " + out + ": left incomplete: "), std::string::npos) << r.err;
                EXPECT_EQ(r.out.find(" aft io ingrid"), std::string::npos) << r.out;
            }
        }
        EXPECT_GT(at_open, 0) << "no read of the header was met";
        EXPECT_GE(at_read, 3) << "each of INGRID's three variables is read when READ3 asks for it";
    }
    ASSERT_EQ(utimensat(AT_FDCWD, in.c_str(), old, 0), 0);
}

TEST_F(Faults, ANewFileRenamedOverAnInputWhileItIsReadLetsTheRunFinish) {
    // What mv and rsync do: at every read of INGRID in turn, a new file is
    // renamed over its path.  The file read stays as it was, whole; only its
    // link count falls, which moves its time of change.  The run reads it to
    // the end and merges it, not the newcomer.
    GridSpec l = lufrac_spec(), i = ingrid_spec(), newcomer = ingrid_spec();
    l.ncols = l.nrows = i.ncols = i.nrows = newcomer.ncols = newcomer.nrows = 100;
    for (VarSpec& v : newcomer.vars) v.values = {"7"};
    remake_inputs(l, i);
    make_nc(newcomer, dir / "newcomer.nc");
    const std::string ref = dir / "ref.nc", hit = dir / "hit", kept = dir / "kept.nc", incoming = dir / "incoming.nc";
    ASSERT_EQ(shell("cp '" + in + "' '" + kept + "'"), 0);
    const RunResult whole = merge(lu, in, ref);
    ASSERT_EQ(whole.status, 0) << whole.err;
    int replaced = 0;
    for (long at = 1;; ++at) {
        std::remove(out.c_str());
        std::remove(hit.c_str());
        ASSERT_EQ(shell("cp '" + kept + "' '" + in + "' && cp '" + dir / "newcomer.nc" + "' '" + incoming + "'"), 0);
        RunResult r = run(LUFRAC_MERGE, {},
                          {{"LUFRAC", lu}, {"INGRID", in}, {"OUTGRID", out}, {"LD_PRELOAD", FAULTINJECT},
                           {"FAULT_KIND", "replace"}, {"FAULT_REWRITE", in}, {"FAULT_REPLACE", incoming},
                           {"FAULT_AT", std::to_string(at)}, {"FAULT_HIT", hit}},
                          dir.path());
        if (!exists(hit)) break;
        if (exists(incoming)) continue;  // that call read another file
        SCOPED_TRACE("INGRID replaced at call " + std::to_string(at));
        ++replaced;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, whole.out);
        for (const char* v : {"HT", "SOIL", "ZRUF"}) EXPECT_TRUE(raw_record(out, v, 0) == raw_record(ref, v, 0)) << v;
    }
    EXPECT_GE(replaced, 4) << "the header and each of INGRID's three variables are read apart";
}

TEST_F(Faults, FailedCallsAreCountedAsTflagMarks) {
    // 64 x 64 cells, so that small variables are gathered: an error at any
    // call, the gathered writes included, leaves a line that counts what
    // TFLAG marks, never what WRITE3 returned.
    GridSpec l = lufrac_spec(), i = ingrid_spec();
    l.ncols = l.nrows = i.ncols = i.nrows = 64;
    remake_inputs(l, i);
    const std::string hit = dir / "hit";
    int lacking = 0;
    for (long at = 1;; ++at) {
        std::remove(out.c_str());
        std::remove(hit.c_str());
        RunResult r = run(LUFRAC_MERGE, {},
                          {{"LUFRAC", lu}, {"INGRID", in}, {"OUTGRID", out}, {"LD_PRELOAD", FAULTINJECT},
                           {"FAULT_KIND", "eio"}, {"FAULT_AT", std::to_string(at)}, {"FAULT_HIT", hit}},
                          dir.path());
        if (!exists(hit)) break;
        SCOPED_TRACE("EIO at call " + std::to_string(at));
        lacking += expect_count_as_tflag_marks(r.err, out) ? 1 : 0;
    }
    EXPECT_GT(lacking, 5);
}

TEST_F(Faults, FailedWriteSaysHowManyVariablesOutgridLacks) {
    // 100 x 100 cells, so that every variable goes out in writes of its own:
    // the count of the "left incomplete" line follows the write that fails.
    GridSpec l = lufrac_spec(), i = ingrid_spec();
    l.ncols = l.nrows = i.ncols = i.nrows = 100;
    remake_inputs(l, i);
    const std::string hit = dir / "hit", at_out = "WRITE3: OUTGRID: " + out + ": ";
    struct Case {
        std::string fails, says;
        bool seen = false;
    } cases[] = {
        {"marking new records in TFLAG", "it holds no record, so none of its 8 variables hold data"},
        {"writing HT", "8 of 8 variables hold no data (TFLAG marks which)"},
        {"writing LUFRAC_01", "5 of 8 variables hold no data (TFLAG marks which)"},
        {"writing LUFRAC_05", "1 of 8 variables hold no data (TFLAG marks which)"},
    };
    for (long at = 1;; ++at) {
        std::remove(out.c_str());
        std::remove(hit.c_str());
        RunResult r = run(LUFRAC_MERGE, {},
                          {{"LUFRAC", lu}, {"INGRID", in}, {"OUTGRID", out}, {"LD_PRELOAD", FAULTINJECT},
                           {"FAULT_KIND", "eio"}, {"FAULT_AT", std::to_string(at)}, {"FAULT_HIT", hit}},
                          dir.path());
        if (!exists(hit)) break;
        for (Case& c : cases) {
            if (r.err.find(at_out + c.fails + ": Input/output error\n") == std::string::npos) continue;
            c.seen = true;
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("SHUT3: OUTGRID: " + out + ": left incomplete: " + c.says +
                                 "; remove it before running again\n"),
                      std::string::npos)
                << r.err;
        }
    }
    for (const Case& c : cases) EXPECT_TRUE(c.seen) << c.fails;
}
#endif

}  // namespace

namespace {

// ---- headers that claim more than the convention reads ---------------------------

// Copies FROM to TO with attribute ATT grown by HOLE bytes (a multiple of 4)
// that lie in a hole of the file: a header that claims gigabytes, in a
// sparse file that takes none.
void grow_attribute(const std::string& from, const std::string& to, const std::string& att, unsigned long long hole) {
    std::string bytes = read_file(from);
    const Nc3Fields f = locate_nc3(bytes);
    const unsigned long long count = field_value(bytes, f.gatt_count.at(att));
    patch(bytes, f.gatt_count.at(att), count + hole);
    for (const auto& [name, begin] : f.var_begin) patch(bytes, begin, field_value(bytes, begin) + hole);
    const size_t split = f.gatt_values.at(att).offset + (count + 3) / 4 * 4;
    int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), split, 0), static_cast<ssize_t>(split));
    const size_t rest = bytes.size() - split;
    ASSERT_EQ(pwrite(fd, bytes.data() + split, rest, static_cast<off_t>(split + hole)), static_cast<ssize_t>(rest));
    close(fd);
}

TEST_F(Faults, HeadersAreReadInBoundedMemory) {
    const unsigned long long hole = 1500000000ULL;
    GridSpec i = ingrid_spec();
    i.att["NOTES"] = "\"an attribute that no reader of the convention asks for\"";
    make_nc(i, dir / "notes.nc");
    // VAR-LIST is read, so a claim beyond the convention's 2048 names is
    // refused before a byte of it is; NOTES is not read at all.
    grow_attribute(in, dir / "list.nc", "VAR-LIST", hole);
    grow_attribute(dir / "notes.nc", dir / "unused.nc", "NOTES", hole);

    // Run directly: merge() would read the inputs whole to compare them, and
    // a child started from a big process counts that process's memory too.
    RunResult r = run(LUFRAC_MERGE, {}, {{"LUFRAC", lu}, {"INGRID", dir / "list.nc"}, {"OUTGRID", out}}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "OPEN3: INGRID: " + dir / "list.nc" + ": global attribute VAR-LIST holds " +
                         std::to_string(48 + hole) +
                         " characters; the convention allows at most 32768 (2048 names of 16)\n");
    EXPECT_LT(r.max_rss_kb, 64 * 1024);

    r = run(LUFRAC_MERGE, {}, {{"LUFRAC", lu}, {"INGRID", dir / "unused.nc"}, {"OUTGRID", out}}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(r.max_rss_kb, 64 * 1024);
    EXPECT_EQ(raw_record(out, "ZRUF", 0), raw_record(in, "ZRUF", 0));
}

}  // namespace
