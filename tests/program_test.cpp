// lufrac-merge itself on real files: the merged output bit for bit, the grid
// check's edge cases, the console channels, the refusals and the command line.
#include <gtest/gtest.h>
#include <netcdf.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>

#include "support/support.h"

using namespace testsupport;

namespace {

// LUFRAC with the grid's and the producer's names of its own.
GridSpec lufrac_spec(int ncats) {
    GridSpec s = merge_lufrac(ncats);
    s.att["GDNAM"] = "\"LU_GRID         \"";
    s.att["UPNAM"] = "\"LUPREP          \"";
    return s;
}

class Program : public testing::Test {
   protected:
    TempDir dir;  // first: the paths below are made from it
    std::string lu = dir / "lu.nc", in = dir / "in.nc", out = dir / "out.nc";
    Env files() const { return {{"LUFRAC", lu}, {"INGRID", in}, {"OUTGRID", out}}; }
    RunResult merge(Env extra = {}, unsigned umask_bits = 022) {
        Env env = files();
        env.insert(env.end(), extra.begin(), extra.end());
        return run(LUFRAC_MERGE, {}, env, dir.path(), umask_bits);
    }
};

std::string text_att(const std::string& path, const std::string& var, const char* att) {
    int ncid, varid;
    size_t len = 0;
    nc_open(path.c_str(), NC_NOWRITE, &ncid);
    nc_inq_varid(ncid, var.c_str(), &varid);
    nc_inq_attlen(ncid, varid, att, &len);
    std::string s(len, '\0');
    nc_get_att_text(ncid, varid, att, s.data());
    nc_close(ncid);
    return s;
}

nc_type var_type(const std::string& path, const std::string& var) {
    int ncid, varid;
    nc_type t = NC_NAT;
    nc_open(path.c_str(), NC_NOWRITE, &ncid);
    if (nc_inq_varid(ncid, var.c_str(), &varid) == NC_NOERR) nc_inq_vartype(ncid, varid, &t);
    nc_close(ncid);
    return t;
}

TEST_F(Program, CompleteRunCopiesEverythingBitForBit) {
    make_nc(lufrac_spec(12), lu);
    make_nc(merge_ingrid(), in);
    RunResult r = merge();
    EXPECT_EQ(r.out, kSeven);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(exists(dir / "fort.20"));

    for (const char* v : {"HT", "SOIL", "ZRUF"}) {
        EXPECT_EQ(raw_record(out, v, 0), raw_record(in, v, 0)) << v;
        EXPECT_EQ(var_type(out, v), var_type(in, v)) << v;
        EXPECT_EQ(text_att(out, v, "units"), text_att(in, v, "units"));
        EXPECT_EQ(text_att(out, v, "var_desc"), text_att(in, v, "var_desc"));
    }
    std::vector<unsigned char> layers = raw_record(lu, "LUFRAC", 0);
    const size_t layer_bytes = 12 * 4;
    for (int n = 1; n <= 12; ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "LUFRAC_%02d", n);
        std::vector<unsigned char> want(layers.begin() + (n - 1) * layer_bytes, layers.begin() + n * layer_bytes);
        EXPECT_EQ(raw_record(out, name, 0), want) << name;
        EXPECT_EQ(var_type(out, name), NC_FLOAT);
        EXPECT_EQ(text_att(out, name, "long_name"), std::string(name) + "       ");
        EXPECT_EQ(text_att(out, name, "units"), text_att(lu, "LUFRAC", "units"));
        EXPECT_EQ(text_att(out, name, "var_desc"), text_att(lu, "LUFRAC", "var_desc"));
    }
    // One record, at INGRID's start, for all 15 variables.
    std::vector<int> want_flags;
    for (int i = 0; i < 15; ++i) want_flags.insert(want_flags.end(), {2026182, 10000});
    EXPECT_EQ(tflag(out, 0), want_flags);
    ASSERT_EQ(shell("ncdump -h '" + out + "' > '" + dir / "h" + "'"), 0);
    std::string h = read_file(dir / "h");
    EXPECT_NE(h.find("TSTEP = UNLIMITED ; // (1 currently)"), std::string::npos);
    EXPECT_NE(h.find(":NVARS = 15 ;"), std::string::npos);
    EXPECT_NE(h.find(":UPNAM = \"FIXTURE         \" ;"), std::string::npos) << "INGRID's UPNAM";
    EXPECT_NE(h.find(":GDNAM = \"TEST_GRID       \" ;"), std::string::npos) << "INGRID's grid name";
    EXPECT_NE(h.find(":VAR-LIST = \"HT              SOIL            ZRUF            LUFRAC_01       "),
              std::string::npos);
}

TEST_F(Program, InputsOfEveryFormatMergeAlike) {
    // netCDF-3 files are read directly, netCDF-4 ones through netCDF: the
    // output must not tell them apart.
    const char* kinds[] = {"nc3", "nc5", "nc4", "nc7"};
    for (const char* lu_kind : kinds) {
        for (const char* in_kind : kinds) {
            GridSpec l = lufrac_spec(3), i = merge_ingrid();
            l.kind = lu_kind;
            i.kind = in_kind;
            for (const std::string& p : {lu, in, out}) std::remove(p.c_str());
            make_nc(l, lu);
            make_nc(i, in);
            RunResult r = merge();
            ASSERT_EQ(r.status, 0) << lu_kind << " + " << in_kind << ": " << r.err;
            for (const char* v : {"HT", "SOIL", "ZRUF"})
                EXPECT_EQ(raw_record(out, v, 0), raw_record(in, v, 0)) << v << " from " << in_kind;
            std::vector<unsigned char> layers = raw_record(lu, "LUFRAC", 0);
            EXPECT_EQ(raw_record(out, "LUFRAC_03", 0), std::vector<unsigned char>(layers.end() - 48, layers.end()))
                << "from " << lu_kind;
        }
    }
}

TEST_F(Program, LoadsNetcdfOnlyForNetcdf4Inputs) {
    // The dynamic loader lists every library it maps when LD_DEBUG=files.
    for (const char* kind : {"nc6", "nc4"}) {
        GridSpec l = lufrac_spec(3);
        l.kind = kind;
        for (const std::string& p : {lu, in, out}) std::remove(p.c_str());
        make_nc(l, lu);
        make_nc(merge_ingrid(), in);
        RunResult r = merge({{"LD_DEBUG", "files"}});
        ASSERT_EQ(r.status, 0) << kind << ": " << r.err;
        EXPECT_EQ(r.err.find("libnetcdf") != std::string::npos, std::string(kind) == "nc4") << kind;
    }
}

TEST_F(Program, HundredthCategoryIsLufrac100) {
    GridSpec l = lufrac_spec(100);
    l.ncols = l.nrows = 1;
    GridSpec i = merge_ingrid();
    i.ncols = i.nrows = 1;
    i.nrecs = 1;
    i.vars[2].values = {"1."};
    make_nc(l, lu);
    make_nc(i, in);
    RunResult r = merge();
    EXPECT_EQ(r.out, kSeven);
    EXPECT_EQ(r.err, "");
    std::vector<unsigned char> layers = raw_record(lu, "LUFRAC", 0);
    EXPECT_EQ(raw_record(out, "LUFRAC_100", 0), std::vector<unsigned char>(layers.end() - 4, layers.end()));
    EXPECT_EQ(text_att(out, "LUFRAC_100", "long_name"), "LUFRAC_100      ");
}

// ---- the grid check -------------------------------------------------------

struct GridCase {
    const char* name;
    std::map<std::string, std::string> lu_att, in_att;  // CDL overrides on each side
    const char* field;  // the field that stops the run, or "" when the check passes
    const char* lu_value = "";  // the field's value in each file, as the diagnostic shows it
    const char* in_value = "";
};
void PrintTo(const GridCase& c, std::ostream* os) { *os << c.name; }

// Header values that shape the fixture go to its spec, the rest to its
// attributes.
void apply(GridSpec& s, const std::map<std::string, std::string>& att) {
    for (const auto& [k, v] : att) {
        if (k == "NCOLS") s.ncols = std::stoi(v);
        else if (k == "NROWS") s.nrows = std::stoi(v);
        else if (k == "SDATE") s.sdate = std::stoi(v);
        else if (k == "TSTEP") s.tstep = std::stoi(v);
        else s.att[k] = v;
    }
}

class GridCheck : public Program, public testing::WithParamInterface<GridCase> {};

TEST_P(GridCheck, FirstDisagreementStopsTheRun) {
    GridSpec l = lufrac_spec(2), i = merge_ingrid();
    apply(l, GetParam().lu_att);
    apply(i, GetParam().in_att);
    make_nc(l, lu);
    make_nc(i, in);
    RunResult r = merge();
    const GridCase& c = GetParam();
    if (*c.field == '\0') {
        EXPECT_EQ(r.out, kSeven);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    } else {
        EXPECT_EQ(r.err, grid_stop(c.field, lu, c.lu_value, in, c.in_value));
        EXPECT_EQ(r.out, "") << "no end line";
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(exists(out));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fields, GridCheck,
    testing::Values(
        GridCase{"ColumnsBeforeCellSize", {{"NCOLS", "5"}, {"XCELL", "4000."}}, {}, "NCOLS3D", "5", "4"},
        GridCase{"FileType", {}, {{"FTYPE", "2"}}, "FTYPE3D", "1", "2"},
        GridCase{"Rows", {{"NROWS", "2"}}, {}, "NROWS3D", "2", "3"},
        GridCase{"Projection", {{"GDTYP", "1"}}, {}, "GDTYP3D", "1", "2"},
        // Two NaNs print alike: the diagnostic says why they differ.
        GridCase{"AlphaNaNOnBothSides", {{"P_ALP", "NaN"}}, {{"P_ALP", "NaN"}}, "P_ALP3D", "NaN",
                 "NaN; a NaN equals nothing, not even itself"},
        // Each real in the fewest digits that read back as its very bits.
        GridCase{"Beta", {{"P_BET", "45.000000000000007"}}, {}, "P_BET3D", "45.00000000000001", "45"},
        GridCase{"GammaSignedZero", {{"P_GAM", "-0."}}, {{"P_GAM", "0."}}, ""},
        GridCase{"XCentre", {{"XCENT", "-96."}}, {}, "XCENT3D", "-96", "-97"},
        GridCase{"YCentre", {}, {{"YCENT", "41."}}, "YCENT3D", "40", "41"},
        GridCase{"XOriginLastBit", {{"XORIG", "-2556000.0000000005"}}, {}, "XORIG3D", "-2556000.0000000005", "-2556000"},
        GridCase{"YOrigin", {{"YORIG", "0."}}, {}, "YORIG3D", "0", "-1728000"},
        GridCase{"XCell", {{"XCELL", "4000."}}, {}, "XCELL3D", "4000", "12000"},
        GridCase{"YCellNaN", {{"YCELL", "NaN"}}, {}, "YCELL3D", "NaN", "12000"},
        GridCase{"YCellTiny", {}, {{"YCELL", "1.e-05"}}, "YCELL3D", "12000", "1e-05"},
        GridCase{"OnlyOtherFieldsDiffer",
                 {{"GDNAM", "\"OTHER_NAME      \""}, {"TSTEP", "30000"}, {"VGTYP", "2"}, {"VGTOP", "10000.f"},
                  {"NTHIK", "0"}, {"SDATE", "2000001"}},
                 {},
                 ""}),
    [](const auto& info) { return info.param.name; });

// ---- console channels ------------------------------------------------------

TEST_F(Program, ChannelsGoWhereTheirVariablesSay) {
    make_nc(lufrac_spec(2), lu);
    make_nc(merge_ingrid(), in);
    write_file(dir / "print.log", std::string(500, 'x') + "\nold content, longer than this run's\n");
    RunResult r = merge({{"FOR_PRINT", dir / "print.log"}, {"FORT6", dir / "report.log"}}, 002);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "print.log"), kSeven) << "cut to exactly this run's lines";
    EXPECT_FALSE(exists(dir / "report.log")) << "a channel opens at its first line";
    struct stat st;
    ASSERT_EQ(stat((dir / "print.log").c_str(), &st), 0);

    // A new destination: read and write for all, as the umask allows.
    std::remove(out.c_str());
    r = merge({{"FOR_PRINT", dir / "new.log"}}, 002);
    ASSERT_EQ(stat((dir / "new.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0664u);
}

TEST_F(Program, ControlCharactersInPathsAreShownEscaped) {
    // The program's own diagnostics stay one line whatever a path holds: a
    // control character is shown as ls quotes it, and a backslash doubled
    // then; a path without one is shown as it stands.
    make_nc(lufrac_spec(2), lu);
    make_nc(merge_ingrid(), in);
    struct Case {
        std::string name, shown;
    } cases[] = {
        {"no\ndir", "no\\ndir"},
        {"tab\there\r", "tab\\there\\r"},
        {"bell\x07" "del\x7f" "\x1b", "bell\\007del\\177\\033"},
        {"back\\slash\x01", "back\\\\slash\\001"},
        {"back\\slash", "back\\slash"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const Case& c : cases) {
        RunResult r = merge({{"FOR_PRINT", dir / c.name + "/print.log"}});
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, "lufrac-merge: cannot open FOR_PRINT file " + dir / c.shown +
                             "/print.log: No such file or directory\n");
    }
    RunResult r = run(LUFRAC_MERGE, {},
                      {{"LUFRAC", lu}, {"INGRID", in}, {"OUTGRID", dir / "o\nut.nc"}, {"FOR_PRINT", dir / "o\nut.nc"}},
                      dir.path());
    EXPECT_EQ(r.err, "lufrac-merge: FOR_PRINT names OUTGRID's file " + dir / "o\\nut.nc" +
                         ": not overwriting the output\n");
    r = run(LUFRAC_MERGE, {"a\nb"}, files(), dir.path());
    EXPECT_EQ(r.err, "lufrac-merge: unexpected argument 'a\\nb'; try 'lufrac-merge --help'\n");
}

TEST_F(Program, FailureLinesKeepTheirOrderOnOneStream) {
    make_nc(lufrac_spec(2), lu);
    make_nc(merge_ingrid(), in);
    write_file(out, "already here\n");
    // Standard output of the run goes to one file (the harness's).
    RunResult r = merge();
    EXPECT_EQ(r.out, " pre open out\n failure at open3 of outgrid\n  end \n");
    EXPECT_EQ(r.err.rfind("OPEN3: OUTGRID: " + out + ": creating the file: ", 0), 0u) << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(out), "already here\n");

    r = merge({{"FORT6", dir / "report.log"}});
    EXPECT_EQ(r.out, " pre open out\n  end \n");
    EXPECT_EQ(read_file(dir / "report.log"), " failure at open3 of outgrid\n");

    // Both channels sent to one log: every line, in order, none cut away.
    r = merge({{"FORT6", dir / "both.log"}, {"FOR_PRINT", dir / "both.log"}});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(dir / "both.log"), " pre open out\n failure at open3 of outgrid\n  end \n");
    // ... and closed once: the failure's status, never a close error.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "OPEN3: OUTGRID: " + out + ": creating the file: File exists\n");
    // ... also when one of them names the file that standard output is.
    r = merge({{"FORT6", "/dev/stdout"}});
    EXPECT_EQ(r.out, " pre open out\n failure at open3 of outgrid\n  end \n");
}

TEST_F(Program, FatalStopLineGoesToFort0) {
    // The line alone goes to FORT0's file; the diagnostic that names the
    // files and values stays on standard error, a path in it escaped.
    GridSpec l = lufrac_spec(2);
    l.ncols = 5;
    make_nc(l, lu);
    const std::string odd = dir / "in\nput.nc";
    make_nc(merge_ingrid(), odd);
    RunResult r = run(LUFRAC_MERGE, {}, {{"LUFRAC", lu}, {"INGRID", odd}, {"OUTGRID", out}, {"FORT0", dir / "err.log"}},
                      dir.path());
    EXPECT_EQ(r.err, "lufrac-merge: NCOLS3D differs: LUFRAC " + lu + " has 5, INGRID " + dir / "in\\nput.nc" +
                         " has 4\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(dir / "err.log"), "NCOLS3D inconsistent\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(exists(out));
}

TEST_F(Program, SuccessfulRunLeavesAnOldSideFileAlone) {
    make_nc(lufrac_spec(2), lu);
    make_nc(merge_ingrid(), in);
    write_file(dir / "fort.20", "from another run\n");
    RunResult r = merge();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "fort.20"), "from another run\n");
}

// ---- refusals and failures on real files -------------------------------------

TEST_F(Program, InputsThatWouldBreakTheOutputAreRefused) {
    struct Case {
        const char* name;
        std::function<void(GridSpec&)> change;
        const char* line;
    } cases[] = {
        {"two layers", [](GridSpec& s) { s.nlays = 2; for (auto& v : s.vars) v.values.clear(); },
         " ingrid must have just one layer: abort\n"},
        {"category name", [](GridSpec& s) { s.vars.push_back({"LUFRAC_02", "float", "x", "earlier output", {}}); },
         " ingrid already has variable LUFRAC_02: abort\n"},
    };
    make_nc(lufrac_spec(2), lu);
    for (const Case& c : cases) {
        GridSpec i = merge_ingrid();
        c.change(i);
        std::remove(in.c_str());
        make_nc(i, in);
        RunResult r = merge();
        EXPECT_EQ(r.out, std::string(c.line) + "  end \n") << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_FALSE(exists(out)) << c.name;
    }
}

TEST_F(Program, Int64VariablesAreRefusedBeforeAnyRead) {
    // OUTGRID cannot hold int64 values: its OPEN3 refuses them, before any
    // READ3, whether they come from INGRID or from LUFRAC (the buffers are
    // sized for int, float and double alone).
    for (const bool in_lufrac : {false, true}) {
        SCOPED_TRACE(in_lufrac ? "LUFRAC" : "INGRID");
        GridSpec l = lufrac_spec(2), i = merge_ingrid();
        GridSpec& s = in_lufrac ? l : i;
        s.kind = "nc4";
        VarSpec& v = s.vars[in_lufrac ? 0 : 1];
        v.type = "int64";
        std::remove(lu.c_str());
        std::remove(in.c_str());
        make_nc(l, lu);
        make_nc(i, in);
        RunResult r = merge();
        EXPECT_EQ(r.out, " pre open out\n failure at open3 of outgrid\n  end \n");
        EXPECT_EQ(r.err, "OPEN3: OUTGRID: " + out + ": variable " + (in_lufrac ? "LUFRAC_01" : "SOIL") +
                             " has type code 10, which a 64-bit offset file cannot hold (4, 5 or 6)\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(exists(out));
    }
}

TEST_F(Program, OneVariableOnlyInLufrac) {
    GridSpec l = lufrac_spec(2);
    l.vars.push_back({"OTHER", "float", "x", "second variable", {}});
    make_nc(l, lu);
    RunResult r = merge();
    EXPECT_EQ(r.out, " lufrac input must have just one variable: abort\n  end \n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(Program, MissingInputIsReportedByTheLibraryAndTheProgram) {
    RunResult r = merge();
    EXPECT_EQ(r.out, " failure at open3 of lufrac\n  end \n");
    EXPECT_EQ(r.err, "OPEN3: LUFRAC: " + lu + ": No such file or directory\n");
    EXPECT_EQ(r.status, 1);
    r = run(LUFRAC_MERGE, {}, {}, dir.path());
    EXPECT_EQ(r.err, "OPEN3: LUFRAC: environment variable LUFRAC is not set or empty; set it to the file's path\n");
}

TEST_F(Program, UnwrittenDataStopsTheTransferAndTflagSaysWhatIsThere) {
    make_nc(lufrac_spec(2), lu);
    make_nc(merge_ingrid(), in);
    // SOIL's data of the first step was never written.
    ASSERT_TRUE(unwrite(in, 1));
    RunResult r = merge();
    EXPECT_EQ(r.out, " pre open out\n aft open out\n pre io ingrid\n  end \n");
    EXPECT_NE(r.err.find("READ3: INGRID: " + in + ": variable SOIL was never written at 2026182:10000"),
              std::string::npos) << r.err;
    EXPECT_EQ(r.status, 1);
    std::vector<int> flags = tflag(out, 0);
    EXPECT_EQ(std::vector<int>(flags.begin(), flags.begin() + 4), (std::vector<int>{2026182, 10000, NC_FILL_INT, NC_FILL_INT}));
    EXPECT_EQ(std::count(flags.begin(), flags.end(), NC_FILL_INT), 2 * 4) << "SOIL, ZRUF and the two categories";
}

// ---- inputs that other tools have touched -------------------------------------

// Global text attribute ATT of the file at PATH.
std::string global_text(const std::string& path, const char* att) {
    int ncid;
    size_t len = 0;
    nc_open(path.c_str(), NC_NOWRITE, &ncid);
    nc_inq_attlen(ncid, NC_GLOBAL, att, &len);
    std::string s(len, '\0');
    nc_get_att_text(ncid, NC_GLOBAL, att, s.data());
    nc_close(ncid);
    return s;
}

// An attribute editor's command lines before the history: a merge carries
// INGRID's first 60 lines of 80 and says once for each input what it left
// out (INGRID is described twice); --check says it as a note, no finding.
TEST_F(Program, ALongHistoryIsCarriedToItsFirstSixtyLines) {
    const std::string made = "surface fields for the test grid" + std::string(48, ' ');
    const std::string lu_history = edited_history(75, made), in_history = edited_history(120, made);
    GridSpec l = lufrac_spec(2), i = merge_ingrid();
    l.att["HISTORY"] = cdl_string(lu_history);
    i.att["HISTORY"] = cdl_string(in_history);
    make_nc(l, lu);
    make_nc(i, in);
    const auto said = [](const std::string& name, const std::string& path, const std::string& text) {
        return "OPEN3: " + name + ": " + path + ": global attribute HISTORY holds " + std::to_string(text.size()) +
               " characters, more than the 60 lines of 80 a description holds: its first 4800 are read, the older " +
               std::to_string(text.size() - 4800) + " left out\n";
    };
    RunResult r = merge();
    EXPECT_EQ(r.out, kSeven);
    EXPECT_EQ(r.err, said("LUFRAC", lu, lu_history) + said("INGRID", in, in_history));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(global_text(out, "HISTORY"), in_history.substr(0, 4800));
    EXPECT_EQ(raw_record(out, "SOIL", 0), raw_record(in, "SOIL", 0));

    r = run(LUFRAC_MERGE, {"--check"}, {{"LUFRAC", lu}, {"INGRID", in}, {"OUTGRID", dir / "other.nc"}}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, said("LUFRAC", lu, lu_history) + said("INGRID", in, in_history));
    for (const auto& [name, text] : {std::pair{"LUFRAC", lu_history}, std::pair{"INGRID", in_history}})
        EXPECT_NE(r.out.find(std::string("note: ") + name + "'s HISTORY holds " + std::to_string(text.size()) +
                             " characters, more than the 60 lines of 80 a description holds: the merge reads its "
                             "first 4800 and leaves out the older " + std::to_string(text.size() - 4800) + "\n"),
                  std::string::npos)
            << r.out;
    EXPECT_EQ(r.out.find("finding: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("result: the merge would succeed\n"), std::string::npos) << r.out;
}

// ---- command line ----------------------------------------------------------------

// TEXT with its runs of blanks and line feeds made one blank, cut at both
// ends, and without a final full stop.
std::string words_of(std::string text) {
    std::string out;
    for (char ch : text) {
        if (ch == '\n' || ch == ' ') {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += ch;
        }
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
    return out;
}

TEST(Documents, ExitStatusesMeanWhatHelpSays) {
    // --help and the manual give the statuses in one set of words, and the
    // README the beginning of each: a status changed in one place and not
    // the others fails here.
    RunResult r = run(LUFRAC_MERGE, {"--help"}, {}, "/");
    ASSERT_EQ(r.status, 0);
    std::map<int, std::string> help, manual, readme;
    const size_t from = r.out.find("Exit status:\n");
    ASSERT_NE(from, std::string::npos);
    const std::string section = r.out.substr(from, r.out.find("\n\n", from) - from);
    int status = -1;
    for (size_t at = section.find('\n') + 1, end; at < section.size(); at = end + 1) {
        end = std::min(section.find('\n', at), section.size());
        const std::string line = section.substr(at, end - at);
        if (line.size() > 2 && std::isdigit(static_cast<unsigned char>(line[2]))) status = line[2] - '0';
        help[status] += line.substr(5) + " ";
    }
    // The manual: ".TP", ".B N", then lines whose font requests are dropped.
    const std::string page = read_file(std::string(SOURCE_DIR) + "/doc/lufrac-merge.1");
    const size_t sh = page.find(".SH EXIT STATUS\n");
    ASSERT_NE(sh, std::string::npos);
    const std::string roff = page.substr(sh, page.find("\n.SH ", sh + 1) - sh);
    status = -1;
    for (size_t at = roff.find('\n') + 1, end; at < roff.size(); at = end + 1) {
        end = std::min(roff.find('\n', at), roff.size());
        std::string line = roff.substr(at, end - at);
        if (line == ".TP") continue;
        if (line.rfind(".B ", 0) == 0 && line.size() == 4 && std::isdigit(static_cast<unsigned char>(line[3]))) {
            status = line[3] - '0';
            continue;
        }
        if (line.rfind(".B ", 0) == 0) line = line.substr(3);
        for (size_t dash; (dash = line.find("\\-")) != std::string::npos;) line.erase(dash, 1);
        if (manual[status].empty()) line[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(line[0])));
        manual[status] += line + " ";
    }
    // The README: lines "- N: meaning", code marks dropped, each the
    // beginning of the meaning the manual and --help give, cut before its
    // first parenthesis, semicolon or ", ...".
    const std::string md = read_file(std::string(SOURCE_DIR) + "/README.md");
    const size_t head = md.find("## Exit status\n");
    ASSERT_NE(head, std::string::npos);
    const size_t next = md.find("\n## ", head + 1);
    for (size_t at = head, end; (at = md.find("\n- ", at)) != std::string::npos && at < next; at = end) {
        end = md.find('\n', at + 1);
        const std::string row = md.substr(at + 3, end - at - 3);
        if (row.size() < 4 || !std::isdigit(static_cast<unsigned char>(row[0])) || row.compare(1, 2, ": ") != 0)
            continue;
        std::string text = row.substr(3);
        text.erase(std::remove(text.begin(), text.end(), '`'), text.end());
        for (const char* cut : {" (", "; ", ", ..."}) text = text.substr(0, text.find(cut));
        readme[row[0] - '0'] = text;
    }
    ASSERT_EQ(help.size(), 4u) << r.out;
    for (const auto& [code, words] : help) {
        SCOPED_TRACE("status " + std::to_string(code));
        EXPECT_EQ(words_of(manual[code]), words_of(words));
        const std::string brief = words_of(readme[code]), full = words_of(words);
        EXPECT_FALSE(brief.empty());
        EXPECT_TRUE(full.rfind(brief, 0) == 0 &&
                    (full.size() == brief.size() || !std::isalnum(static_cast<unsigned char>(full[brief.size()]))))
            << "the README's \"" << brief << "\" is not the beginning of \"" << full << "\"";
    }
    EXPECT_EQ(manual.size(), help.size());
    EXPECT_EQ(readme.size(), help.size());
}

TEST_F(Program, CommandLine) {
    make_nc(lufrac_spec(2), lu);
    make_nc(merge_ingrid(), in);
    for (const char* flag : {"--help", "-h"}) {
        RunResult r = run(LUFRAC_MERGE, {flag}, files(), dir.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("Usage: LUFRAC=FILE INGRID=FILE OUTGRID=FILE lufrac-merge [--check] [--deflate[=LEVEL]]\n"
                              "                                                         [--threads=N]\n"
                              "       lufrac-merge --help | --version\n",
                              0),
                  0u);
        EXPECT_NE(r.out.find("man lufrac-merge\n"), std::string::npos) << "ends with a pointer to the manual";
        // The options come before the environment and the statuses, the
        // two of a merge on the first screen of 24 lines.
        const size_t first_screen = [&] {
            size_t at = 0;
            for (int line = 0; line < 24 && at != std::string::npos; ++line) at = r.out.find('\n', at + 1);
            return at;
        }();
        for (const char* option : {"      --check ", "      --deflate[=LEVEL] ", "      --threads=N ", "  -h, --help ",
                                   "      --version "})
            EXPECT_LT(r.out.find(option), r.out.find("Environment:\n")) << option;
        for (const char* option : {"      --check ", "      --deflate[=LEVEL] "})
            EXPECT_LT(r.out.find(option), first_screen) << option;
        EXPECT_LT(r.out.find("Environment:\n"), r.out.find("Exit status:\n"));
        for (const char* word : {"LUFRAC", "INGRID", "OUTGRID", "FOR_PRINT", "FORT6", "FORT0", "FORT20", "SOURCE_DATE_EPOCH", "--check", "Exit status"})
            EXPECT_NE(r.out.find(word), std::string::npos) << word;
        EXPECT_EQ(r.err, "");
    }
    RunResult r = run(LUFRAC_MERGE, {"--version"}, files(), dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("lufrac-merge ", 0), 0u);
    EXPECT_NE(r.out.find("\nLicensed under the Apache License, Version 2.0.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nnetCDF-4 inputs are read through " NETCDF_LOAD_PATH ", loaded only when one is opened.\n"),
              std::string::npos)
        << r.out;
    for (const char* bad : {"out.nc", "--frobnicate", "-"}) {
        r = run(LUFRAC_MERGE, {bad}, files(), dir.path());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("lufrac-merge: unexpected argument '") + bad + "'; try 'lufrac-merge --help'\n");
        EXPECT_FALSE(exists(out)) << "no file is opened";
    }
    // An existing file given as an argument gets a hint; it is not touched.
    const std::string before = read_file(in);
    r = run(LUFRAC_MERGE, {in}, files(), dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "lufrac-merge: unexpected argument '" + in +
                         "': the tool takes no file arguments; set LUFRAC, INGRID and OUTGRID to the files' paths "
                         "(try 'lufrac-merge --help')\n");
    EXPECT_EQ(read_file(in), before);
    EXPECT_FALSE(exists(out));
}

}  // namespace

namespace {

// ---- the grid check's order, NaN and signed zero in every field --------------

// The thirteen fields in the order the check compares them, each with a value
// that differs from the fixtures'.
struct GridField {
    const char* att;    // global attribute
    const char* other;  // CDL of a value that differs
    bool real;
};
const GridField kGridFields[] = {
    {"FTYPE", "2", false},        {"NCOLS", "5", false},        {"NROWS", "2", false},
    {"GDTYP", "1", false},        {"P_ALP", "30.", true},       {"P_BET", "60.", true},
    {"P_GAM", "-90.", true},      {"XCENT", "-90.", true},      {"YCENT", "35.", true},
    {"XORIG", "-2000000.", true}, {"YORIG", "-1000000.", true}, {"XCELL", "4000.", true},
    {"YCELL", "4000.", true},
};

class GridCheckOrder : public Program, public testing::WithParamInterface<size_t> {};

TEST_P(GridCheckOrder, FirstOfSeveralDifferencesIsReported) {
    // The field and every field after it differ; a real field itself holds
    // a NaN on both sides, the same bits, which agrees with nothing.  Only
    // the check's own order reports this field for every one of them.
    const size_t k = GetParam();
    std::map<std::string, std::string> lu_att, in_att;
    for (size_t j = k; j < std::size(kGridFields); ++j) {
        const GridField& f = kGridFields[j];
        if (j == k && f.real) {
            lu_att[f.att] = in_att[f.att] = "NaN";
        } else {
            lu_att[f.att] = f.other;
        }
    }
    GridSpec l = lufrac_spec(2), i = merge_ingrid();
    apply(l, std::as_const(lu_att));  // const: else the map brings in std::apply
    apply(i, std::as_const(in_att));
    make_nc(l, lu);
    make_nc(i, in);
    RunResult r = merge();
    // The line, then the diagnostic with the two values (a NaN on both
    // sides for a real field).
    const std::string field = std::string(kGridFields[k].att) + "3D";
    const std::string start = field + " inconsistent\nlufrac-merge: " + field + " differs: LUFRAC " + lu + " has ";
    if (kGridFields[k].real) {
        EXPECT_EQ(r.err, start + "NaN, INGRID " + in + " has NaN; a NaN equals nothing, not even itself\n");
    } else {
        EXPECT_EQ(r.err.substr(0, start.size()), start);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    }
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(exists(out));
}

INSTANTIATE_TEST_SUITE_P(EachField, GridCheckOrder, testing::Range(size_t{0}, std::size(kGridFields)),
                         [](const auto& info) { return std::string(kGridFields[info.param].att); });

TEST_F(Program, SignedZerosAgreeInEveryRealField) {
    // -0 against +0 in all nine real fields, either way round: the run
    // completes, and OUTGRID has INGRID's bits.
    GridSpec l = lufrac_spec(2), i = merge_ingrid();
    bool lu_negative = true;
    for (const GridField& f : kGridFields) {
        if (!f.real) continue;
        l.att[f.att] = lu_negative ? "-0." : "0.";
        i.att[f.att] = lu_negative ? "0." : "-0.";
        lu_negative = !lu_negative;
    }
    make_nc(l, lu);
    make_nc(i, in);
    RunResult r = merge();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kSeven);
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(shell("ncdump -h '" + out + "' > '" + dir / "h" + "'"), 0);
    const std::string h = read_file(dir / "h");
    EXPECT_NE(h.find(":P_ALP = 0. ;"), std::string::npos) << h;
    EXPECT_NE(h.find(":P_BET = -0. ;"), std::string::npos) << h;
}

}  // namespace

namespace {

// ---- INGRID that already holds the first category ------------------------------

TEST_F(Program, IngridHoldingTheFirstCategoryIsRefused) {
    // LUFRAC_01 as INGRID's first variable and as its last, against one
    // category and against several: the first and the last name of each list.
    struct Case {
        const char* name;
        std::vector<const char*> vars;
        int ncats;
    } cases[] = {
        {"first of INGRID, one category", {"LUFRAC_01", "HT"}, 1},
        {"last of INGRID, several categories", {"HT", "SOIL", "LUFRAC_01"}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GridSpec l = lufrac_spec(c.ncats), i = merge_ingrid();
        i.nrecs = 1;
        i.vars.clear();
        for (const char* v : c.vars) i.vars.push_back({v, "float", "x", "earlier output", {}});
        for (const std::string& p : {lu, in}) std::remove(p.c_str());
        make_nc(l, lu);
        make_nc(i, in);
        RunResult r = merge();
        EXPECT_EQ(r.out, " ingrid already has variable LUFRAC_01: abort\n  end \n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(exists(out));
    }
}

}  // namespace

namespace {

// ---- an INGRID of no variables -------------------------------------------------

TEST_F(Program, IngridWithoutVariablesGivesTheCategoriesAlone) {
    GridSpec i = merge_ingrid();
    i.vars.clear();
    make_nc(lufrac_spec(3), lu);
    make_nc(i, in);
    RunResult r = merge();
    EXPECT_EQ(r.out, kSeven);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    ASSERT_EQ(shell("ncdump -h '" + out + "' > '" + dir / "h" + "'"), 0);
    const std::string h = read_file(dir / "h");
    for (const char* want : {"VAR = 3 ;", ":NVARS = 3 ;",
                             ":VAR-LIST = \"LUFRAC_01       LUFRAC_02       LUFRAC_03       \" ;",
                             "\tint TFLAG(TSTEP, VAR, DATE-TIME) ;\n", "\tfloat LUFRAC_01(TSTEP, LAY, ROW, COL) ;\n"})
        EXPECT_NE(h.find(want), std::string::npos) << want << "\n" << h;
    size_t shaped = 0;
    for (size_t at = 0; (at = h.find("(TSTEP, LAY, ROW, COL)", at)) != std::string::npos; ++at) ++shaped;
    EXPECT_EQ(shaped, 3u) << "the categories and nothing else\n" << h;

    const std::vector<unsigned char> layers = raw_record(lu, "LUFRAC", 0);
    for (int n = 1; n <= 3; ++n) {
        const std::string name = "LUFRAC_0" + std::to_string(n);
        EXPECT_EQ(raw_record(out, name, 0),
                  std::vector<unsigned char>(layers.begin() + (n - 1) * 48, layers.begin() + n * 48)) << name;
    }
    EXPECT_EQ(tflag(out, 0), (std::vector<int>{2026182, 10000, 2026182, 10000, 2026182, 10000}));
}

}  // namespace

namespace {

// ---- small variables gathered into one write -------------------------------------

class GatheredWrites : public Program {
   protected:
    // Merges an INGRID of VARS on NCOLS x NROWS cells with three categories
    // and checks that OUTGRID holds every value bit for bit, and TFLAG every
    // entry.
    void expect_merged_bit_for_bit(int ncols, int nrows, const std::vector<VarSpec>& vars) {
        make_inputs(ncols, nrows, vars);
        expect_merged_bit_for_bit(vars);
    }
    void make_inputs(int ncols, int nrows, const std::vector<VarSpec>& vars) {
        GridSpec l = lufrac_spec(3), i = merge_ingrid();
        l.ncols = i.ncols = ncols;
        l.nrows = i.nrows = nrows;
        i.nrecs = 1;
        i.vars = vars;
        make_nc(l, lu);
        make_nc(i, in);
        sdate = i.sdate;
        stime = i.stime;
    }
    // The same for the inputs made last, with EXTRA in the environment.
    void expect_merged_bit_for_bit(const std::vector<VarSpec>& vars, Env extra = {}) {
        std::remove(out.c_str());
        RunResult r = merge(extra);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        for (const VarSpec& v : vars) EXPECT_EQ(raw_record(out, v.name, 0), raw_record(in, v.name, 0)) << v.name;
        const std::vector<unsigned char> layers = raw_record(lu, "LUFRAC", 0);
        const size_t layer_bytes = layers.size() / 3;
        for (int n = 1; n <= 3; ++n) {
            const std::string name = "LUFRAC_0" + std::to_string(n);
            EXPECT_EQ(raw_record(out, name, 0),
                      std::vector<unsigned char>(layers.begin() + (n - 1) * layer_bytes, layers.begin() + n * layer_bytes))
                << name;
        }
        std::vector<int> want_flags;
        for (size_t k = 0; k < vars.size() + 3; ++k) want_flags.insert(want_flags.end(), {sdate, stime});
        EXPECT_EQ(tflag(out, 0), want_flags);
    }
    int sdate = 0, stime = 0;
};

TEST_F(GatheredWrites, SmallVariablesApartInTheFileAreWrittenApart) {
    // Small variables that follow one another in OUTGRID go out in one
    // write; a large one between them (50 x 50 cells: the double takes
    // 20000 bytes, the float and the int 10000 each) keeps them apart.
    expect_merged_bit_for_bit(50, 50,
                              {{"HT", "float", "m", "terrain height", {}},
                               {"ZRUF", "double", "m", "roughness length", {}},
                               {"SOIL", "int", "category", "soil type", {}}});
}

TEST_F(GatheredWrites, DoubleAfterAFloatOfTwelveBytesMergesBitForBit) {
    // On 3 x 1 cells the double's values join the gathered write 12 bytes
    // in, at addresses that are not a multiple of 8.  Values that use every
    // bit: NaN, -0, the smallest subnormal.
    expect_merged_bit_for_bit(3, 1,
                              {{"HT", "float", "m", "terrain height", {"NaNf", "-0.f", "1.4e-45f"}},
                               {"ZRUF", "double", "m", "roughness length", {"NaN", "-0.", "4.9406564584124654e-324"}}});
}

// Layers larger than the library moves at a time: read in pieces and
// written in chunks, each ending inside the layer.
using LargeLayers = GatheredWrites;

TEST_F(LargeLayers, LayersOfManyPiecesMergeBitForBit) {
    // 1025 x 1024 cells: a float layer is 4 KiB more than 4 MiB, a double
    // one twice that, so both end in a part of a piece and of a chunk.
    const std::vector<VarSpec> vars = {{"HT", "float", "m", "terrain height", {}},
                                       {"ZRUF", "double", "m", "roughness length", {}}};
    make_inputs(1025, 1024, vars);
    expect_merged_bit_for_bit(vars);
}

}  // namespace
