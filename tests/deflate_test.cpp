// lufrac-merge --deflate on real files: OUTGRID compressed (netCDF-4 of the
// classic model) holds what the plain output holds, bit for bit, reads back
// as an input, appears only whole, and the command line takes its level.
#include <gtest/gtest.h>
#include <netcdf.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform_config.h"
#include "support/support.h"

using namespace testsupport;

namespace {

// Layers of 150 x 120 cells: 72 000 bytes a float, more than the tool
// compresses on its own thread, so that the workers compress them.
GridSpec lufrac_spec(int ncats) { return merge_lufrac(ncats, 150, 120); }
GridSpec ingrid_spec() { return merge_ingrid(150, 120); }

const char* const kOutVars[] = {"TFLAG", "HT", "SOIL", "ZRUF", "LUFRAC_01", "LUFRAC_02", "LUFRAC_03"};

class Deflate : public testing::Test {
   protected:
    TempDir dir;
    std::string lu = dir / "lu.nc", in = dir / "in.nc", plain = dir / "plain.nc", out = dir / "out.nc";
    void SetUp() override {
        make_nc(lufrac_spec(3), lu);
        make_nc(ingrid_spec(), in);
    }
    RunResult merge(const std::vector<std::string>& args, const std::string& outgrid, Env extra = {},
                    const std::string& exe = LUFRAC_MERGE) {
        Env env = {{"LUFRAC", lu}, {"INGRID", in}, {"OUTGRID", outgrid}};
        env.insert(env.end(), extra.begin(), extra.end());
        return run(exe, args, env, dir.path());
    }
    // Inputs whose layers are several chunks each: 251 rows of 301 cells.
    void make_banded_inputs() {
        std::remove(lu.c_str());
        std::remove(in.c_str());
        make_nc(merge_lufrac(3, 301, 251), lu);
        make_nc(merge_ingrid(301, 251), in);
    }
    // The directory's names before a run that must make nothing.
    std::vector<std::string> before() const { return entries(dir.path()); }
    // Removes what a run left in the directory beside NAMES.
    void keep_only(const std::vector<std::string>& names) const {
        for (const std::string& name : entries(dir.path()))
            if (std::find(names.begin(), names.end(), name) == names.end()) std::remove((dir / name).c_str());
    }
};

// ncdump's text of PATH without its first line, which names the file, and
// without the creation and write stamps, which differ by the clock.
std::string dump(const std::string& path, const std::string& dir) {
    const std::string text = dir + "/dump.txt";
    if (shell("ncdump '" + path + "' | sed -e 1d -e '/:[CW]DATE = /d' -e '/:[CW]TIME = /d' > '" + text + "'") != 0)
        return "ncdump failed on " + path;
    return read_file(text);
}

#ifdef FAULTINJECT
// The first line of HDF5's own printing on TEXT (standard error), or "" if
// there is none: the heading of its error stack ("HDF5-DIAG: Error detected
// in HDF5 ..."), a frame of it ("  #000: ..."), a frame's numbers ("    major:
// ...", "    minor: ...") or another line that HDF5 prints itself ("HDF5: ...").
// Our lines are one line per diagnostic; none begins so.
std::string hdf5_line(const std::string& text) {
    for (size_t from = 0, end; from < text.size(); from = end + 1) {
        end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(from, end - from);
        const bool frame = line.size() > 3 && line.rfind("  #", 0) == 0 && std::isdigit(static_cast<unsigned char>(line[3]));
        if (line.rfind("HDF5", 0) == 0 || frame || line.rfind("    major: ", 0) == 0 || line.rfind("    minor: ", 0) == 0)
            return line;
    }
    return "";
}

// The program's line for a fault met after memory ran out inside netCDF or
// HDF5, outside any operation on a new file (then the fault's name and ")").
const std::string kFailedAfterNoMemory = "lufrac-merge: netCDF or HDF5 failed after memory ran out (";
#endif

struct Compression {
    int format = 0, shuffle = 0, deflate = 0, level = 0, storage = 0;
    std::vector<size_t> chunk;
};
Compression compression(const std::string& path, const char* var) {
    Compression c;
    int ncid, varid, ndims;
    if (nc_open(path.c_str(), NC_NOWRITE, &ncid) != NC_NOERR) return c;
    nc_inq_format(ncid, &c.format);
    nc_inq_varid(ncid, var, &varid);
    nc_inq_varndims(ncid, varid, &ndims);
    nc_inq_var_deflate(ncid, varid, &c.shuffle, &c.deflate, &c.level);
    c.chunk.resize(static_cast<size_t>(ndims));
    nc_inq_var_chunking(ncid, varid, &c.storage, c.chunk.data());
    nc_close(ncid);
    return c;
}

// ---- the same content ----------------------------------------------------------

TEST_F(Deflate, HoldsWhatThePlainOutputHoldsBitForBit) {
    RunResult r = merge({}, plain);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string plain_dump = dump(plain, dir.path());
    for (const auto& [arg, level] : {std::pair<const char*, int>{"--deflate", 1}, {"--deflate=9", 9}}) {
        std::remove(out.c_str());
        r = merge({arg}, out);
        EXPECT_EQ(r.status, 0) << arg << ": " << r.err;
        EXPECT_EQ(r.out, kSeven) << arg;
        EXPECT_EQ(r.err, "") << arg;
        EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{}) << arg;
        for (const char* var : kOutVars) {
            EXPECT_EQ(raw_record(out, var, 0), raw_record(plain, var, 0)) << arg << " " << var;
            const Compression c = compression(out, var);
            EXPECT_EQ(c.format, NC_FORMAT_NETCDF4_CLASSIC) << arg << " " << var;
            EXPECT_EQ(c.shuffle, 1) << var;
            EXPECT_EQ(c.deflate, 1) << var;
            EXPECT_EQ(c.level, level) << arg << " " << var;
            EXPECT_EQ(c.storage, NC_CHUNKED) << var;
            if (std::strcmp(var, "TFLAG") == 0)
                EXPECT_EQ(c.chunk, (std::vector<size_t>{1, 6, 2}));
            else
                EXPECT_EQ(c.chunk, (std::vector<size_t>{1, 1, 120, 150})) << var;
        }
        // Every attribute, the unlimited dimension's length and the values
        // as ncdump shows them.
        EXPECT_EQ(dump(out, dir.path()), plain_dump) << arg;
    }
}

// A layer larger than a chunk is stored in bands of rows, the last one
// filled out with zeros: of 251 rows, bands of 126 rows of floats and ints,
// of 84 of doubles.  netCDF, HDF5's own tool and the netCDF4 Python module
// (where they are installed) read back every value of the plain output.
TEST_F(Deflate, LayersInBandsOfRowsReadBackWhole) {
    make_banded_inputs();
    ASSERT_EQ(merge({}, plain).status, 0);
    RunResult r = merge({"--deflate"}, out);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* var : kOutVars) {
        EXPECT_EQ(raw_record(out, var, 0), raw_record(plain, var, 0)) << var;
        const size_t rows = std::strcmp(var, "ZRUF") == 0 ? 84 : 126;
        if (std::strcmp(var, "TFLAG") != 0) {
            EXPECT_EQ(compression(out, var).chunk, (std::vector<size_t>{1, 1, rows, 301})) << var;
        }
    }
    EXPECT_EQ(dump(out, dir.path()), dump(plain, dir.path()));

    if (shell("command -v h5dump >/dev/null") == 0) {
        for (const char* var : kOutVars) {
            const std::string raw = dir / "raw.bin";
            ASSERT_EQ(shell("h5dump -d /" + std::string(var) + " -b NATIVE -o '" + raw + "' '" + out + "' >/dev/null"), 0)
                << var;
            const std::string bytes = read_file(raw);
            const std::vector<unsigned char> want = raw_record(plain, var, 0);
            EXPECT_TRUE(bytes == std::string(want.begin(), want.end())) << var << " as h5dump reads it";
        }
    } else {
        std::printf("h5dump is not installed: HDF5's own reading is not tried\n");
    }

    // The netCDF4 module, in the first Python that has it.
    const std::string script = dir / "same.py";
    write_file(script,
               "import sys, netCDF4\n"
               "a, b = netCDF4.Dataset(sys.argv[1]), netCDF4.Dataset(sys.argv[2])\n"
               "for v in a.variables:\n"
               "    if a[v][:].tobytes() != b[v][:].tobytes(): sys.exit(v + ' differs')\n");
    bool tried = false;
    for (const char* python : {"python3", "/usr/bin/python3"}) {
        if (shell(std::string(python) + " -c 'import netCDF4' 2>/dev/null") != 0) continue;
        EXPECT_EQ(shell(std::string(python) + " '" + script + "' '" + plain + "' '" + out + "'"), 0);
        tried = true;
        break;
    }
    if (!tried) std::printf("no Python here has the netCDF4 module: its reading is not tried\n");
}

// The compressed output read back by the tool: an INGRID of no variables
// and one category make an OUTGRID of one variable, a LUFRAC of one layer.
TEST_F(Deflate, ReadsBackAsAnInput) {
    GridSpec l = lufrac_spec(1), i = ingrid_spec();
    i.vars.clear();
    std::remove(lu.c_str());
    std::remove(in.c_str());
    make_nc(l, lu);
    make_nc(i, in);
    RunResult r = merge({"--deflate"}, out);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(compression(out, "LUFRAC_01").format, NC_FORMAT_NETCDF4_CLASSIC);

    Env again = {{"LUFRAC", out}, {"INGRID", in}, {"OUTGRID", dir / "again.nc"}};
    r = run(LUFRAC_MERGE, {"--deflate=5"}, again, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kSeven);
    EXPECT_EQ(raw_record(dir / "again.nc", "LUFRAC_01", 0), raw_record(lu, "LUFRAC", 0));
    EXPECT_EQ(compression(dir / "again.nc", "LUFRAC_01").level, 5);
}

// ---- whole or absent -------------------------------------------------------------

TEST_F(Deflate, AnInputThatFailsLeavesNoOutgrid) {
    // SOIL's data of the first step was never written.
    ASSERT_TRUE(unwrite(in, 1));
    const std::vector<std::string> names = before();
    RunResult r = merge({"--deflate"}, out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, " pre open out\n aft open out\n pre io ingrid\n  end \n");
    EXPECT_EQ(r.err, "READ3: INGRID: " + in + ": variable SOIL was never written at 2026182:10000 (TFLAG holds " +
                         std::to_string(NC_FILL_INT) + ":" + std::to_string(NC_FILL_INT) +
                         ")\nSHUT3: OUTGRID: " + out +
                         ": no OUTGRID was made: 5 of 6 variables hold no data, and a compressed file is made whole "
                         "or not at all\n");
    EXPECT_EQ(entries(dir.path()), names) << "no OUTGRID, no temporary";
}

// A small tmpfs, when this process may mount one.
class SmallDisk {
   public:
    SmallDisk(const std::string& where, const char* size) : path_(where) {
        shell("mkdir -p '" + where + "'");
        if (mount("tmpfs", where.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0)
            mounted_ = true;
        else
            why_ = std::strerror(errno);
    }
    ~SmallDisk() {
        if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

   private:
    std::string path_, why_;
    bool mounted_ = false;
};

// N values of noise, as CDL: compressed, a layer of them is still most of
// its bytes.
std::vector<std::string> noise(size_t n) {
    std::vector<std::string> v;
    uint32_t x = 20261226;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        v.push_back(std::to_string((x >> 8) / 16777216.0));
    }
    return v;
}

TEST_F(Deflate, AFullDiskLeavesNothing) {
    GridSpec l = lufrac_spec(3), i = ingrid_spec();
    l.vars[0].values = noise(3 * 150 * 120);
    i.vars[0].values = noise(3 * 150 * 120);
    std::remove(lu.c_str());
    std::remove(in.c_str());
    make_nc(l, lu);
    make_nc(i, in);
    // The compressed output is some 300 kB: the disks take the header and
    // none, some or nearly all of the chunks.  On the processors the run
    // may use, the chunks are still being compressed when the transfer
    // ends; on one thread each is written in its WRITE3.
    int in_writes = 0;
    for (const char* threads : {"--threads=4", "--threads=1"})
    for (const char* size : {"64k", "160k", "256k"}) {
        SCOPED_TRACE(threads);
        SmallDisk disk(dir / "disk", size);
        if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why();
        const std::string target = dir / "disk/out.nc";
        RunResult r = merge({"--deflate", threads}, target);
        EXPECT_EQ(r.status, 1) << size;
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << size << ": " << r.err;
        EXPECT_NE(r.err.find("no OUTGRID was made"), std::string::npos) << size << ": " << r.err;
        EXPECT_EQ(r.err.find("left incomplete"), std::string::npos) << size << ": " << r.err;
        EXPECT_EQ(r.out.substr(r.out.size() - 7), "  end \n") << size;
        EXPECT_EQ(entries(dir / "disk"), std::vector<std::string>{}) << size;
        // As without --deflate: a write that fails in WRITE3 is said there,
        // once, and SHUT3 says only that no OUTGRID was made, with no line
        // in fort.20; one that fails as SHUT3 writes the last chunks is
        // SHUT3's failure, with its line.
        const bool in_write = r.err.rfind("WRITE3: ", 0) == 0;
        in_writes += in_write ? 1 : 0;
        EXPECT_EQ(exists(dir / "fort.20"), !in_write) << size << ": " << r.err;
        if (!in_write) {
            EXPECT_EQ(read_file(dir / "fort.20"), " failure at shut3\n") << size;
        }
        EXPECT_EQ(r.err.find("an earlier write failed"), std::string::npos) << size << ": " << r.err;
        std::remove((dir / "fort.20").c_str());
    }
    EXPECT_GT(in_writes, 0) << "no write failed in WRITE3";
    // A disk that takes none of the header: its line names the cause.
    SmallDisk disk(dir / "disk", "8k");
    const std::string target = dir / "disk/out.nc";
    RunResult r = merge({"--deflate"}, target);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "OPEN3: OUTGRID: " + target + ": writing the header: No space left on device; no OUTGRID was made\n");
    EXPECT_EQ(entries(dir / "disk"), std::vector<std::string>{});
}

// A header that HDF5 cannot write for a failing disk (EIO at one call after
// another): the line names the system's cause and says that no OUTGRID was
// made, and nothing is left.
TEST_F(Deflate, AHeaderThatCannotBeWrittenNamesTheCause) {
#ifndef FAULTINJECT
    GTEST_SKIP() << "the fault-injection shim is not built under the sanitizers";
#else
    const std::vector<std::string> names = before();
    const std::string hit = dir / "hit", head = "OPEN3: OUTGRID: " + out + ": ";
    int header = 0;
    for (long at = 1;; ++at) {
        SCOPED_TRACE("EIO at call " + std::to_string(at));
        keep_only(names);
        RunResult r = merge({"--deflate"}, out,
                            {{"LD_PRELOAD", FAULTINJECT}, {"FAULT_KIND", "eio"}, {"FAULT_AT", std::to_string(at)},
                             {"FAULT_HIT", hit}});
        if (!exists(hit)) break;
        std::remove(hit.c_str());
        if (r.err.rfind(head + "writing the header: ", 0) != 0 && r.err.rfind(head + "closing the header: ", 0) != 0)
            continue;
        ++header;
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.ends_with("header: Input/output error; no OUTGRID was made\n")) << r.err;
        EXPECT_EQ(entries(dir.path()), names) << r.err;
    }
    EXPECT_GT(header, 0) << "no failure was met while the header was written";
#endif
}

// The temporary's name that cannot be removed once OUTGRID has its own
// (compressed, or plain where there are no unnamed files): the file is
// made, and the run says that it has a second name, and fails.
TEST_F(Deflate, ATemporaryNameLeftBesideOutgridIsSaid) {
#ifndef FAULTINJECT
    GTEST_SKIP() << "the fault-injection shim is not built under the sanitizers";
#else
    ASSERT_EQ(merge({}, plain).status, 0);
    const std::pair<std::vector<std::string>, Env> cases[] = {{{"--deflate"}, {}},
                                                              {{}, {{"FAULT_NO_TMPFILE", "1"}}}};
    for (const auto& [args, extra] : cases) {
        SCOPED_TRACE(args.empty() ? "plain" : "compressed");
        Env env = {{"LD_PRELOAD", FAULTINJECT}, {"FAULT_REFUSE", "unlink:EACCES"}};
        env.insert(env.end(), extra.begin(), extra.end());
        RunResult r = merge(args, out, env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kSeven);
        const std::vector<std::string> left = temporaries(dir.path());
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(r.err, "SHUT3: OUTGRID: " + out + ": its temporary name " + left[0] +
                             " is left as a second name of the file (Permission denied); remove that name\n");
        EXPECT_EQ(read_file(dir / "fort.20"), " failure at shut3\n");
        for (const char* var : kOutVars) EXPECT_EQ(raw_record(out, var, 0), raw_record(plain, var, 0)) << var;
        for (const std::string& name : {out, left[0], dir / "fort.20"}) std::remove(name.c_str());
    }
#endif
}

// The file is sent to the disk while it is written, on a thread of its own,
// and once more before it is named: an error of the disk at either fails
// the run, though the system reports it to one of the two calls alone.
TEST_F(Deflate, ADiskThatFailsTheFileLeavesNothing) {
#ifndef FAULTINJECT
    GTEST_SKIP() << "the fault-injection shim is not built under the sanitizers";
#else
    const std::vector<std::string> was = before();
    for (const char* refusal : {"fdatasync:EIO", "fsync:EIO"}) {
        SCOPED_TRACE(refusal);
        RunResult r = merge({"--deflate"}, out, {{"LD_PRELOAD", FAULTINJECT}, {"FAULT_REFUSE", refusal}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "SHUT3: OUTGRID: " + out + ": writing the file to the disk: Input/output error; no OUTGRID was made\n");
        EXPECT_EQ(read_file(dir / "fort.20"), " failure at shut3\n");
        std::remove((dir / "fort.20").c_str());
        EXPECT_EQ(entries(dir.path()), was);
    }
#endif
}

TEST_F(Deflate, AnOutgridThatCannotBeNamedIsRemoved) {
#ifndef FAULTINJECT
    GTEST_SKIP() << "the fault-injection shim is not built under the sanitizers";
#else
    const std::vector<std::string> names = before();
    RunResult r = merge({"--deflate"}, out,
                        {{"LD_PRELOAD", FAULTINJECT}, {"FAULT_REFUSE", "link:EPERM,renameat2:ENOSYS"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kSeven);
    EXPECT_EQ(r.err, "SHUT3: OUTGRID: " + out +
                         ": creating the file: this file system has no hard links (Operation not permitted) and no "
                         "rename that keeps an existing file (Function not implemented), one of which a new file "
                         "needs to appear whole under its name; no OUTGRID was made\n");
    EXPECT_EQ(read_file(dir / "fort.20"), " failure at shut3\n");
    std::remove((dir / "fort.20").c_str());
    EXPECT_EQ(entries(dir.path()), names);
#endif
}

// A crash inside netCDF or HDF5 while OUTGRID is made or written: the line
// says that no OUTGRID was made, and the temporary is gone.  The fault is
// raised at one file call after another, some of them inside netCDF.
TEST_F(Deflate, ACrashInsideNetcdfLeavesNothing) {
#ifndef FAULTINJECT
    GTEST_SKIP() << "the fault-injection shim is not built under the sanitizers";
#else
    const std::vector<std::string> names = before();
    int inside = 0;
    for (int at = 20; at <= 140; at += 10) {
        // What a signal outside netCDF left (it kills the run, as any
        // crash of the program's own would) goes first.
        keep_only(names);
        RunResult r = merge({"--deflate"}, out,
                            {{"LD_PRELOAD", FAULTINJECT}, {"FAULT_KIND", "segv"}, {"FAULT_AT", std::to_string(at)}});
        if (r.status != 3) continue;  // the signal came outside netCDF, or not at all
        ++inside;
        EXPECT_NE(r.err.find(": netCDF or HDF5 failed writing this file (SIGSEGV); no OUTGRID was made: "),
                  std::string::npos) << at << ": " << r.err;
        EXPECT_EQ(entries(dir.path()), names) << at << ": " << r.err;
    }
    EXPECT_GT(inside, 0) << "no fault fell inside netCDF";
#endif
}

// A time limit's SIGTERM, an interrupt or a hang-up at any file call,
// netCDF's and HDF5's among them, ends the run as that signal does and
// leaves the whole OUTGRID or nothing; where OUTGRID was begun and is not
// made, a line says so.
TEST_F(Deflate, AStopSignalAtAnyCallLeavesNothingHalfMade) {
#ifndef FAULTINJECT
    GTEST_SKIP() << "the fault-injection shim is not built under the sanitizers";
#else
    ASSERT_EQ(merge({}, plain).status, 0);
    const std::vector<std::string> names = before();
    const std::string hit = dir / "hit";
    for (const StopSignal& s : kStopSignals) {
        const std::string not_made = std::string("lufrac-merge: stopped by ") + s.name + ": OUTGRID: " + out +
                                     ": no OUTGRID was made: a compressed file is made whole or not at all\n";
        int said = 0, made = 0;
        for (long at = 1;; ++at) {
            SCOPED_TRACE(std::string(s.name) + " at call " + std::to_string(at));
            std::remove(out.c_str());
            std::remove(hit.c_str());
            RunResult r = merge({"--deflate"}, out,
                                {{"LD_PRELOAD", FAULTINJECT}, {"FAULT_KIND", s.kind}, {"FAULT_AT", std::to_string(at)},
                                 {"FAULT_HIT", hit}, {"FAULT_ALARM", "20"}});
            if (!exists(hit)) break;
            std::remove(hit.c_str());
            EXPECT_EQ(r.status, 128 + s.sig) << r.err;
            std::vector<std::string> left = entries(dir.path());
            if (exists(out)) {
                ++made;
                EXPECT_EQ(r.err, "");
                for (const char* var : kOutVars) EXPECT_EQ(raw_record(out, var, 0), raw_record(plain, var, 0)) << var;
                left.erase(std::find(left.begin(), left.end(), "out.nc"));
            } else if (!r.err.empty()) {
                EXPECT_EQ(r.err, not_made);
                ++said;
            }
            EXPECT_EQ(left, names) << r.err;
        }
        EXPECT_GT(said, 10) << s.name;
        EXPECT_GT(made, 0) << s.name;
    }
#endif
}

// Memory that fails at one allocation after another, from the file's open
// through HDF5 on (where chunks are compressed, handed over and written):
// every run ends, with the line that says why, and leaves either the whole
// OUTGRID or nothing.
TEST_F(Deflate, MemoryThatFailsWhileWritingEndsTheRun) {
#ifndef FAULTINJECT
    GTEST_SKIP() << "the fault-injection shim is not built under the sanitizers";
#else
    ASSERT_EQ(merge({}, plain).status, 0);
    const std::vector<std::string> names = before();
    const std::string hit = dir / "hit";
    int failed = 0;
    // Every allocation of the first 500, then one in a growing stride: an
    // HDF5 that allocates far more (1.14) still ends the walk in minutes.
    long at = 1;
    for (;; at += at < 500 ? 1 : at / 50) {
        SCOPED_TRACE("allocation " + std::to_string(at) + " fails");
        keep_only(names);
        RunResult r = merge({"--deflate"}, out,
                            {{"LD_PRELOAD", FAULTINJECT}, {"FAULT_KIND", "nomem"}, {"FAULT_AT", std::to_string(at)},
                             {"FAULT_FROM", "lufrac-merge-incomplete:3"}, {"FAULT_HIT", hit},
                             {"FAULT_ALARM", "20"}});
        if (!exists(hit)) break;
        std::remove(hit.c_str());
        ASSERT_NE(r.status, 128 + SIGALRM) << "the run hung: " << r.err;
        // However the run ends, HDF5 prints nothing of its own.
        EXPECT_EQ(hdf5_line(r.err), "") << r.err;
        // HDF5 ends the process itself when some of its allocations fail
        // (exit): the temporary goes all the same.
        if (r.status == 255 && r.err.empty()) {
            EXPECT_EQ(entries(dir.path()), names) << "HDF5's exit";
            continue;
        }
        // Some of HDF5's ways out of a failed allocation free a block
        // twice, which the C library finds later and stops (abort), even
        // after the file was made: the run then ends as netCDF failing,
        // with status 3 and the program's line, OUTGRID whole or absent and
        // no temporary left.
        if (r.err.find(kFailedAfterNoMemory) != std::string::npos) {
            EXPECT_EQ(r.status, 3) << r.err;
            std::remove((dir / "fort.20").c_str());
            std::vector<std::string> left = entries(dir.path());
            if (exists(out)) {
                for (const char* var : kOutVars)
                    EXPECT_EQ(raw_record(out, var, 0), raw_record(plain, var, 0)) << var << ": " << r.err;
                left.erase(std::find(left.begin(), left.end(), "out.nc"));
            }
            EXPECT_EQ(left, names) << r.err;
            continue;
        }
        if (r.status == 0) {
            for (const char* var : kOutVars) EXPECT_EQ(raw_record(out, var, 0), raw_record(plain, var, 0)) << var;
            continue;
        }
        ++failed;
        EXPECT_TRUE(r.status == 1 || r.status == 3) << r.status << ": " << r.err;
        // The line of the operation that met the failure, on OUTGRID or on
        // an input read meanwhile; the C library may print its abort
        // before it.
        bool said = false;
        for (const char* op : {"OPEN3: ", "READ3: ", "WRITE3: ", "SHUT3: "})
            for (const char* name : {"OUTGRID: ", "INGRID: ", "LUFRAC: "}) {
                const std::string line = std::string(op) + name;
                said = said || r.err.rfind(line, 0) == 0 || r.err.find("\n" + line) != std::string::npos;
            }
        EXPECT_TRUE(said) << r.err;
        std::remove((dir / "fort.20").c_str());
        EXPECT_EQ(entries(dir.path()), names) << r.err;
    }
    EXPECT_GT(at, 50);
    EXPECT_GT(failed, 10);
#endif
}

// Memory gone for good from one allocation on, at each allocation while the
// file is written (from the temporary's third open: HDF5 writing the chunks,
// SHUT3 ending the file) and at a stride while it is created: every run ends
// with status 3, nothing left behind, and the lines made for it when the
// files were opened, which need no memory.  The first line of ours is the
// operation's that met it (or, where HDF5 crashes for want of memory, the
// crash line); once OUTGRID was begun, SHUT3's line that no OUTGRID was made
// follows.  HDF5 prints no line of its own; the C library may.  The last
// allocations, whose count varies with the threads, may be ones that the
// run does without: it then ends as without a fault.
TEST_F(Deflate, MemoryGoneForGoodEndsWithTheLinesMadeForIt) {
#ifndef FAULTINJECT
    GTEST_SKIP() << "the fault-injection shim is not built under the sanitizers";
#else
    ASSERT_EQ(merge({}, plain).status, 0);
    const std::vector<std::string> names = before();
    const std::string hit = dir / "hit";
    const std::string not_made =
        "SHUT3: OUTGRID: " + out + ": no OUTGRID was made: a compressed file is made whole or not at all";
    const std::string crashed = ": OUTGRID: " + out + ": netCDF or HDF5 failed writing this file (";
    int walked = 0, begun = 0;
    const struct {
        const char* from;
        long step;
    } walks[] = {{"lufrac-merge-incomplete:3", 1}, {"lufrac-merge-incomplete:1", 13}};
    for (const auto& w : walks) {
        for (long at = 1;; at += w.step) {
            SCOPED_TRACE(std::string("every allocation from ") + std::to_string(at) + " on fails, counted from " + w.from);
            keep_only(names);
            RunResult r = merge({"--deflate"}, out,
                                {{"LD_PRELOAD", FAULTINJECT}, {"FAULT_KIND", "nomem-on"}, {"FAULT_AT", std::to_string(at)},
                                 {"FAULT_FROM", w.from}, {"FAULT_HIT", hit}, {"FAULT_ALARM", "20"}});
            if (!exists(hit)) break;
            std::remove(hit.c_str());
            ++walked;
            EXPECT_EQ(hdf5_line(r.err), "") << r.err;
            if (r.status == 0 && r.err.empty()) {
                for (const char* var : kOutVars) EXPECT_EQ(raw_record(out, var, 0), raw_record(plain, var, 0)) << var;
                continue;
            }
            EXPECT_EQ(r.status, 3) << r.err;
            EXPECT_EQ(r.out.find(" end "), std::string::npos);
            // Our lines: an operation's on a file, or the program's.
            std::vector<std::string> ours;
            for (size_t from = 0, end; (end = r.err.find('\n', from)) != std::string::npos; from = end + 1) {
                const std::string line = r.err.substr(from, end - from);
                for (const char* op : {"OPEN3: ", "READ3: ", "WRITE3: ", "SHUT3: ", "lufrac-merge: "})
                    if (line.rfind(op, 0) == 0) ours.push_back(line);
            }
            ASSERT_FALSE(ours.empty()) << r.err;
            // The C library may find HDF5's damage to the heap after the line
            // of the operation that met the want of memory: the program's
            // line for it follows that line.
            if (ours.size() > 1 && ours[1].rfind(kFailedAfterNoMemory, 0) == 0) ours.erase(ours.begin() + 1);
            const bool crash = ours[0].find(crashed) != std::string::npos || ours[0].rfind(kFailedAfterNoMemory, 0) == 0;
            const bool memory = ours[0].ends_with(": out of memory") ||
                                ours[0] == "lufrac-merge: out of memory: Cannot allocate memory";
            EXPECT_TRUE(crash || memory) << r.err;
            if (crash || ours[0].rfind("OPEN3: OUTGRID: ", 0) == 0) {
                EXPECT_EQ(ours.size(), 1u) << r.err;
            } else {
                ++begun;
                EXPECT_EQ(ours, (std::vector<std::string>{ours[0], not_made})) << r.err;
            }
            EXPECT_EQ(entries(dir.path()), names) << r.err;
        }
    }
    EXPECT_GT(walked, 300);
    EXPECT_GT(begun, 10) << "memory gone once OUTGRID was begun";
#endif
}

// Memory that ran out inside netCDF or HDF5 leaves their heap suspect: HDF5
// (1.14, and 1.10 at times) writes into a block it has freed on its way out
// of a failed allocation, and the C library finds the damage later, outside
// any netCDF call, and aborts.  A fault from then on is netCDF failing: the
// run ends 3 with the line for it and leaves no temporary.  The fault here
// is the first write to standard error, which carries the operation's
// out-of-memory line; where memory ran out in the program's own code
// (before netCDF is loaded) the same fault takes its own action.
TEST_F(Deflate, AFaultAfterMemoryRanOutInsideNetcdfIsNetcdfs) {
#ifndef FAULTINJECT
    GTEST_SKIP() << "the fault-injection shim is not built under the sanitizers";
#else
    const std::vector<std::string> names = before();
    const struct {
        const char* where;
        Env from;
        int status;
        std::string err;
    } cases[] = {
        {"inside HDF5, opening the temporary", {{"FAULT_FROM", "lufrac-merge-incomplete:3"}}, 3,
         kFailedAfterNoMemory + "SIGSEGV)\n"},
        {"in the program, at its first allocation", {}, 128 + SIGSEGV, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("memory ran out ") + c.where);
        keep_only(names);
        Env env = {{"LD_PRELOAD", FAULTINJECT}, {"FAULT_KIND", "nomem"}, {"FAULT_AT", "1"},
                   {"FAULT_STDERR_SEGV", "1"}, {"FAULT_ALARM", "20"}};
        env.insert(env.end(), c.from.begin(), c.from.end());
        RunResult r = merge({"--deflate"}, out, env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(without_emulator_line(r.err), c.err);
        std::remove((dir / "fort.20").c_str());
        EXPECT_EQ(entries(dir.path()), names);
    }
#endif
}

// Where the system starts no thread (a limit on threads or processes), the
// calling thread compresses every chunk, and the run ends as without one.
TEST_F(Deflate, CompressesAloneWhereNoThreadStarts) {
#ifndef FAULTINJECT
    GTEST_SKIP() << "the fault-injection shim is not built under the sanitizers";
#else
    if (sysconf(_SC_NPROCESSORS_ONLN) < 2) GTEST_SKIP() << "one processor here: no thread would be started";
    ASSERT_EQ(merge({}, plain).status, 0);
    RunResult r = merge({"--deflate"}, out,
                        {{"LD_PRELOAD", FAULTINJECT}, {"FAULT_REFUSE", "pthread_create:EAGAIN"},
                         {"FAULT_ALARM", "20"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kSeven);
    EXPECT_EQ(r.err, "");
    for (const char* var : kOutVars) EXPECT_EQ(raw_record(out, var, 0), raw_record(plain, var, 0)) << var;
#endif
}

// netCDF failing to create the temporary (memory that fails at one
// allocation after another inside its create): the temporary, which the
// failed create made, goes too.
TEST_F(Deflate, ACreateThatFailsLeavesNoTemporary) {
#ifndef FAULTINJECT
    GTEST_SKIP() << "the fault-injection shim is not built under the sanitizers";
#else
    const std::vector<std::string> names = before();
    const std::string hit = dir / "hit";
    int creating = 0;
    for (long at = 1; at <= 40; ++at) {
        SCOPED_TRACE("allocation " + std::to_string(at) + " fails");
        keep_only(names);
        RunResult r = merge({"--deflate"}, out,
                            {{"LD_PRELOAD", FAULTINJECT}, {"FAULT_KIND", "nomem"}, {"FAULT_AT", std::to_string(at)},
                             {"FAULT_FROM", "lufrac-merge-incomplete:1"}, {"FAULT_HIT", hit}});
        ASSERT_TRUE(exists(hit));
        std::remove(hit.c_str());
        // HDF5 ends the process itself when some of its allocations fail.
        if (r.status == 255 && r.err.empty()) {
            EXPECT_EQ(entries(dir.path()), names) << "HDF5's exit";
            continue;
        }
        if (r.err.rfind("OPEN3: OUTGRID: " + out + ": creating the file: ", 0) != 0) continue;
        ++creating;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, " pre open out\n failure at open3 of outgrid\n  end \n");
        EXPECT_EQ(entries(dir.path()), names) << r.err;
    }
    EXPECT_GT(creating, 0) << "no allocation failed inside the create";
#endif
}

// Two compressed merges at one SOURCE_DATE_EPOCH give the same bytes.
TEST_F(Deflate, TheSameInputsGiveTheSameBytes) {
    const Env stamp = {{"SOURCE_DATE_EPOCH", "1798675200"}};
    ASSERT_EQ(merge({"--deflate"}, out, stamp).status, 0);
    ASSERT_EQ(merge({"--deflate"}, dir / "again.nc", stamp).status, 0);
    EXPECT_TRUE(read_file(out) == read_file(dir / "again.nc"));
}

TEST_F(Deflate, AnExistingOutgridIsLeftAlone) {
    write_file(out, "someone else's\n");
    const std::vector<std::string> names = before();
    RunResult r = merge({"--deflate"}, out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, " pre open out\n failure at open3 of outgrid\n  end \n");
    EXPECT_EQ(r.err, "OPEN3: OUTGRID: " + out + ": creating the file: File exists\n");
    EXPECT_EQ(read_file(out), "someone else's\n");
    EXPECT_EQ(entries(dir.path()), names);
}

// ---- where netCDF-4 cannot be written ------------------------------------------

TEST_F(Deflate, WithoutNetcdfNothingIsMade) {
    const std::vector<std::string> names = before();
    RunResult r = merge({"--deflate"}, out, {}, LUFRAC_MERGE_WITHOUT_NETCDF);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, " pre open out\n failure at open3 of outgrid\n  end \n");
    EXPECT_EQ(r.err, "OPEN3: OUTGRID: " + out +
                         ": a compressed (netCDF-4) file cannot be written here: the netCDF library cannot be loaded: "
                         NETCDF_NOT_INSTALLED_PATH ": cannot open shared object file: No such file or directory; "
                         "libnetcdf-not-installed.so.0: cannot open shared object file: No such file or directory; "
                         "no OUTGRID was made\n");
    EXPECT_EQ(entries(dir.path()), names);
    // The plain output needs no netCDF.
    r = merge({}, out, {}, LUFRAC_MERGE_WITHOUT_NETCDF);
    EXPECT_EQ(r.status, 0) << r.err;
}

// ---- the command line ------------------------------------------------------------

// --deflate=LEVEL takes a digit from 1 to 9 and --threads=N a whole number
// from 1 to 1024; anything else, and a name that only begins as theirs, is a
// bad command line, said in one line, with nothing opened.
TEST_F(Deflate, OptionValuesOutsideTheirRangesAreABadCommandLine) {
    const std::vector<std::string> names = before();
    const auto level = [](const std::string& v) {
        return "lufrac-merge: invalid compression level '" + v + "': LEVEL is 1 to 9; try 'lufrac-merge --help'\n";
    };
    const auto threads = [](const std::string& v) {
        return "lufrac-merge: invalid thread count '" + v + "': N is 1 to 1024; try 'lufrac-merge --help'\n";
    };
    const auto unexpected = [](const std::string& v) {
        return "lufrac-merge: unexpected argument '" + v + "'; try 'lufrac-merge --help'\n";
    };
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--deflate=0"}, level("0")},
        {{"--deflate=10"}, level("10")},
        {{"--deflate=x"}, level("x")},
        {{"--deflate="}, level("")},
        {{"--deflate=-1"}, level("-1")},
        {{"--deflate=1x"}, level("1x")},
        {{"--deflatex"}, unexpected("--deflatex")},
        {{"--deflate", "--threads=0"}, threads("0")},
        {{"--deflate", "--threads=1025"}, threads("1025")},
        {{"--deflate", "--threads=99999999999"}, threads("99999999999")},
        {{"--deflate", "--threads="}, threads("")},
        {{"--deflate", "--threads"}, threads("")},
        {{"--deflate", "--threads=-1"}, threads("-1")},
        {{"--deflate", "--threads=4x"}, threads("4x")},
        {{"--deflate", "--threads= 4"}, threads(" 4")},
        {{"--deflate", "--threads=+4"}, threads("+4")},
        {{"--threadsx"}, unexpected("--threadsx")},
    };
    for (const Case& c : cases) {
        RunResult r = merge(c.args, out);
        EXPECT_EQ(r.status, 2) << c.args.back();
        EXPECT_EQ(r.out, "") << c.args.back();
        EXPECT_EQ(r.err, c.err) << c.args.back();
        EXPECT_EQ(entries(dir.path()), names) << c.args.back();
    }
    RunResult r = run(LUFRAC_MERGE, {"--help"}, {}, dir.path());
    EXPECT_NE(r.out.find("\n      --deflate[=LEVEL]  write OUTGRID compressed"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n      --threads=N  compress on N threads"), std::string::npos) << r.out;
}

// --check with --deflate says what the merge would make, and makes nothing.
TEST_F(Deflate, CheckSaysTheFormat) {
    const std::vector<std::string> names = before();
    RunResult r = merge({"--check", "--deflate=3"}, out);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\nformat: netCDF-4 classic model, compressed at level 3\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", before compression\n"), std::string::npos) << r.out;
    EXPECT_EQ(entries(dir.path()), names);
}

// ---- the processors ----------------------------------------------------------------

// One thread per processor that the run may use, the calling thread among
// them (so one started fewer): the tool asks its affinity, not the
// processors online.
TEST_F(Deflate, CompressesOnTheProcessorsItMayUse) {
#ifndef FAULTINJECT
    GTEST_SKIP() << "the fault-injection shim is not built under the sanitizers";
#else
    if (!exists("/usr/bin/taskset")) GTEST_SKIP() << "no /usr/bin/taskset here";
    // Where the system tells no affinity, the processors online count.
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    const auto workers = [online](long allowed) {
        const long n = HAVE_SCHED_GETAFFINITY ? allowed : online;
        return n - 1;
    };
    ASSERT_EQ(merge({}, plain).status, 0);
    struct Case {
        const char* cpus;
        long threads;
    } cases[] = {{"0", workers(1)}, {"0-2", workers(3)}};
    for (const Case& c : cases) {
        if (online < 3 && std::strcmp(c.cpus, "0-2") == 0) continue;
        std::remove(out.c_str());
        const std::string log = dir / "threads.log";
        std::remove(log.c_str());
        RunResult r = merge({"-c", c.cpus, LUFRAC_MERGE, "--deflate"}, out,
                            {{"LD_PRELOAD", FAULTINJECT}, {"FAULT_THREADS", log}}, "/usr/bin/taskset");
        EXPECT_EQ(r.status, 0) << c.cpus << ": " << r.err;
        const std::string started = exists(log) ? read_file(log) : "";
        EXPECT_EQ(static_cast<long>(std::count(started.begin(), started.end(), '\n')), c.threads) << c.cpus;
        for (const char* var : kOutVars) EXPECT_EQ(raw_record(out, var, 0), raw_record(plain, var, 0)) << var;
        std::remove(log.c_str());
    }
#endif
}

// The threads that --check says the merge would run on: its "threads: N"
// line, or -1 without one.
long threads_said(const RunResult& r) {
    const size_t at = r.out.find("\nthreads: ");
    return at == std::string::npos ? -1 : std::atol(r.out.c_str() + at + 10);
}

// Without --threads, the processors the job may use: those it may run on,
// no more than OMP_NUM_THREADS (its first, outermost, level) or
// OMP_THREAD_LIMIT where either is a whole number of 1 or more; --threads
// overrides them all; a merge not compressed runs on one.
TEST_F(Deflate, ThreadsAreTheProcessorsTheJobMayUse) {
#ifndef FAULTINJECT
    GTEST_SKIP() << "the fault-injection shim is not built under the sanitizers";
#else
    struct Case {
        const char* name;
        std::vector<std::string> args;
        Env env;
        long threads;
    } cases[] = {
        {"the processors", {"--deflate"}, {}, 6},
        {"fewer by OMP_NUM_THREADS", {"--deflate"}, {{"OMP_NUM_THREADS", "4"}}, 4},
        {"its outermost level", {"--deflate"}, {{"OMP_NUM_THREADS", "3,2"}}, 3},
        {"never more than the processors", {"--deflate"}, {{"OMP_NUM_THREADS", "64"}}, 6},
        {"fewer by OMP_THREAD_LIMIT", {"--deflate"}, {{"OMP_NUM_THREADS", "5"}, {"OMP_THREAD_LIMIT", "2"}}, 2},
        {"OMP_NUM_THREADS of 0", {"--deflate"}, {{"OMP_NUM_THREADS", "0"}}, 6},
        {"OMP_NUM_THREADS empty", {"--deflate"}, {{"OMP_NUM_THREADS", ""}}, 6},
        {"OMP_NUM_THREADS no number", {"--deflate"}, {{"OMP_NUM_THREADS", "four"}}, 6},
        {"OMP_THREAD_LIMIT negative", {"--deflate"}, {{"OMP_THREAD_LIMIT", "-2"}}, 6},
        {"--threads over the rest", {"--deflate", "--threads=9"}, {{"OMP_NUM_THREADS", "1"}}, 9},
        {"--threads of one", {"--threads=1", "--deflate"}, {}, 1},
        {"a merge not compressed", {"--threads=4"}, {}, 1},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--check"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Env env = {{"LD_PRELOAD", FAULTINJECT}, {"FAULT_PROCESSORS", "6"}};
        env.insert(env.end(), c.env.begin(), c.env.end());
        RunResult r = merge(args, out, env);
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.out << r.err;
        EXPECT_EQ(threads_said(r), c.threads) << c.name << ": " << r.out;
        EXPECT_NE(r.out.find("\nmemory: "), std::string::npos) << c.name << ": " << r.out;
    }
#endif
}

// The CPU quota of the process's control group, or of a group above it,
// bounds the threads, rounded up; read from the unified hierarchy and from
// the older one of the cpu controller, as /proc/self/cgroup and
// /proc/self/mountinfo name them (a made-up pair here, with the groups'
// files beside them).
TEST_F(Deflate, ThreadsStayWithinTheControlGroupsQuota) {
#ifndef FAULTINJECT
    GTEST_SKIP() << "the fault-injection shim is not built under the sanitizers";
#elif !HAVE_CGROUP_QUOTA
    GTEST_SKIP() << "this build reads no control groups";
#else
    struct Case {
        const char* name;
        const char* cgroup;     // /proc/self/cgroup
        const char* mountinfo;  // /proc/self/mountinfo, FS for the groups' folder
        std::vector<std::pair<std::string, std::string>> files;  // below the groups' folder
        long threads;
    } cases[] = {
        {"unified: a quota of one and a half", "0::/job/step\n", "30 25 0:26 / FS rw,nosuid - cgroup2 cgroup2 rw\n",
         {{"job/step/cpu.max", "150000 100000\n"}}, 2},
        {"unified: a group above sets it", "0::/job/step\n", "30 25 0:26 / FS rw - cgroup2 cgroup2 rw\n",
         {{"job/step/cpu.max", "max 100000\n"}, {"job/cpu.max", "300000 100000\n"}}, 3},
        {"unified: the least of them", "0::/job/step\n", "30 25 0:26 / FS rw - cgroup2 cgroup2 rw\n",
         {{"job/step/cpu.max", "100000 100000\n"}, {"job/cpu.max", "400000 100000\n"}}, 1},
        {"unified: no quota", "0::/job\n", "30 25 0:26 / FS rw - cgroup2 cgroup2 rw\n",
         {{"job/cpu.max", "max 100000\n"}}, 6},
        {"unified: a quota beyond the processors", "0::/job\n", "30 25 0:26 / FS rw - cgroup2 cgroup2 rw\n",
         {{"job/cpu.max", "5000000 100000\n"}}, 6},
        {"unified, seen from inside a container", "0::/\n", "30 25 0:26 /outer/box FS rw - cgroup2 cgroup2 rw\n",
         {{"cpu.max", "200000 100000\n"}}, 2},
        {"unified: mounted below the group", "0::/outer/box\n", "30 25 0:26 /outer FS rw - cgroup2 cgroup2 rw\n",
         {{"box/cpu.max", "250000 100000\n"}}, 3},
        {"cpu controller: a quota of half", "5:cpu,cpuacct:/slurm/job_7\n0::/\n",
         "31 25 0:27 / FS rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n",
         {{"slurm/job_7/cpu.cfs_quota_us", "50000\n"}, {"slurm/job_7/cpu.cfs_period_us", "100000\n"}}, 1},
        {"cpu controller: no quota", "5:cpu:/slurm\n", "31 25 0:27 / FS rw - cgroup cgroup rw,cpu\n",
         {{"slurm/cpu.cfs_quota_us", "-1\n"}, {"slurm/cpu.cfs_period_us", "100000\n"}}, 6},
        {"another controller's quota counts not", "5:cpuset:/slurm\n", "31 25 0:27 / FS rw - cgroup cgroup rw,cpuset\n",
         {{"slurm/cpu.cfs_quota_us", "100000\n"}, {"slurm/cpu.cfs_period_us", "100000\n"}}, 6},
        {"files that say nothing", "0::/job\n", "30 25 0:26 / FS rw - cgroup2 cgroup2 rw\n",
         {{"job/cpu.max", "a lot\n"}}, 6},
        {"a mount point whose name holds a blank", "0::/job\n",
         "30 25 0:26 / FS/with\\040blank rw - cgroup2 cgroup2 rw\n", {{"with blank/job/cpu.max", "150000 100000\n"}}, 2},
        {"no control groups", "", "", {}, 6},
    };
    for (const Case& c : cases) {
        const std::string proc = dir / "proc", fs = dir / "groups";
        shell("rm -rf '" + proc + "' '" + fs + "' && mkdir -p '" + proc + "' '" + fs + "'");
        write_file(proc + "/cgroup", c.cgroup);
        std::string mounts = c.mountinfo;
        if (const size_t at = mounts.find("FS"); at != std::string::npos) mounts.replace(at, 2, fs);
        write_file(proc + "/mountinfo", mounts);
        for (const auto& [name, text] : c.files) {
            shell("mkdir -p \"$(dirname '" + fs + "/" + name + "')\"");
            write_file(fs + "/" + name, text);
        }
        RunResult r = merge({"--check", "--deflate"}, out,
                            {{"LD_PRELOAD", FAULTINJECT}, {"FAULT_PROCESSORS", "6"}, {"FAULT_PROC", proc}});
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.out << r.err;
        EXPECT_EQ(threads_said(r), c.threads) << c.name << ": " << r.out;
    }
#endif
}

// A real control group with a CPU quota of two and a half processors, made
// where this run may make one (as root, in a hierarchy with the cpu
// controller): the merge would run on three threads, or on the processors
// it may use where they are fewer.
TEST_F(Deflate, ThreadsStayWithinARealQuota) {
#if !HAVE_CGROUP_QUOTA
    GTEST_SKIP() << "this build reads no control groups";
#else
    if (geteuid() != 0) GTEST_SKIP() << "making a control group needs root";
    // The unified hierarchy where it has the cpu controller, else the older
    // one of the cpu controller.
    std::string group, limit;
    const std::string unified =
        exists("/sys/fs/cgroup/cgroup.controllers") ? read_file("/sys/fs/cgroup/cgroup.controllers") : "";
    if (unified.find("cpu") != std::string::npos &&
        shell("grep -qw cpu /sys/fs/cgroup/cgroup.subtree_control 2>/dev/null || "
              "echo +cpu > /sys/fs/cgroup/cgroup.subtree_control 2>/dev/null") == 0) {
        group = "/sys/fs/cgroup/lufrac-merge-test-" + std::to_string(getpid());
        limit = "echo '250000 100000' > '" + group + "/cpu.max'";
    } else if (exists("/sys/fs/cgroup/cpu/cpu.cfs_quota_us")) {
        group = "/sys/fs/cgroup/cpu/lufrac-merge-test-" + std::to_string(getpid());
        limit = "echo 100000 > '" + group + "/cpu.cfs_period_us' && echo 250000 > '" + group + "/cpu.cfs_quota_us'";
    } else {
        GTEST_SKIP() << "no hierarchy of control groups here has the cpu controller";
    }
    if (shell("mkdir '" + group + "' 2>/dev/null && " + limit + " 2>/dev/null") != 0) {
        shell("rmdir '" + group + "' 2>/dev/null");
        GTEST_SKIP() << "cannot make a control group with a CPU quota here (" << group << ")";
    }
    RunResult r = merge({"-c", "echo $$ > '" + group + "/cgroup.procs' && exec \"$0\" --check --deflate", LUFRAC_MERGE},
                        out, {}, "/bin/sh");
    // The group goes once the shell's process has ended.
    shell("rmdir '" + group + "'");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
#if HAVE_SCHED_GETAFFINITY
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) processors = CPU_COUNT(&set);
#endif
    EXPECT_EQ(threads_said(r), std::min(3L, processors)) << r.out;
#endif
}

// --threads=N starts N - 1 threads beside the calling one, which compresses
// too; whatever the count, a merge at one SOURCE_DATE_EPOCH gives the same
// bytes, its layers in several chunks each.
TEST_F(Deflate, AnyThreadCountGivesTheSameBytes) {
#ifndef FAULTINJECT
    GTEST_SKIP() << "the fault-injection shim is not built under the sanitizers";
#else
    make_banded_inputs();
    const std::string log = dir / "threads.log";
    std::string first;
    for (int n : {1, 2, 5, 16}) {
        std::remove(out.c_str());
        std::remove(log.c_str());
        RunResult r = merge({"--deflate", "--threads=" + std::to_string(n)}, out,
                            {{"LD_PRELOAD", FAULTINJECT}, {"FAULT_THREADS", log}, {"SOURCE_DATE_EPOCH", "1798675200"}});
        ASSERT_EQ(r.status, 0) << n << ": " << r.err;
        const std::string started = exists(log) ? read_file(log) : "";
        EXPECT_EQ(static_cast<long>(std::count(started.begin(), started.end(), '\n')), n - 1) << n;
        const std::string bytes = read_file(out);
        if (first.empty()) first = bytes;
        EXPECT_TRUE(bytes == first) << n << " threads give other bytes than one";
    }
#endif
}

// --check's memory line bounds what the merge would hold: more with more
// threads, each holding pieces in flight, and no less than the merge holds.
TEST_F(Deflate, CheckSaysTheMemoryTheMergeHolds) {
    long before = 0;
    for (const char* threads : {"--threads=1", "--threads=4", "--threads=64"}) {
        RunResult r = merge({"--check", "--deflate", threads}, out);
        const size_t at = r.out.find("\nmemory: ");
        ASSERT_NE(at, std::string::npos) << r.out;
        EXPECT_NE(r.out.find(" MiB\n", at), std::string::npos) << r.out;
        const long mib = std::atol(r.out.c_str() + at + 9);
        EXPECT_GT(mib, before) << threads;
        before = mib;
        std::remove(out.c_str());
        r = merge({"--deflate", threads}, out);
        ASSERT_EQ(r.status, 0) << r.err;
#ifndef LUFRAC_SANITIZED  // whose shadow memory is the sanitizers' own
        if (!emulated()) {
            EXPECT_LE(r.max_rss_kb, mib * 1024) << threads;
        }
#endif
    }
}

}  // namespace
