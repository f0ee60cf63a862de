// Many merges at once, as a job array or `xargs -P` runs them: eight runs
// side by side in one working directory, each on its own pair of files and
// with its own side file, make exactly what each makes when it runs alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/support.h"

using namespace testsupport;

namespace {

constexpr int kRuns = 8;

// Pair K of a set of distinct pairs: K + 2 categories, K + 1 variables of
// INGRID, and a date of its own, on one grid of 100 x 80 cells.
GridSpec lufrac_of(int k) {
    GridSpec s;
    s.ncols = 100;
    s.nrows = 80;
    s.nlays = k + 2;
    s.sdate = 0;
    s.vars = {{"LUFRAC", "float", "fraction", "land-use fraction", {}}};
    return s;
}

GridSpec ingrid_of(int k) {
    GridSpec s;
    s.ncols = 100;
    s.nrows = 80;
    s.sdate = 2026001 + k;
    s.stime = 10000 * k;
    const char* types[] = {"float", "int", "double"};
    for (int v = 0; v <= k; ++v)
        s.vars.push_back({"V" + std::to_string(v), types[v % 3], "m", "variable " + std::to_string(v), {}});
    return s;
}

// A file's bytes with the times of its making and writing (CDATE, CTIME,
// WDATE, WTIME) blanked: what two runs of one merge have in common.
std::string without_stamps(const std::string& path) {
    std::string bytes = read_file(path);
    Nc3Fields f = locate_nc3(bytes);
    for (const char* stamp : {"CDATE", "CTIME", "WDATE", "WTIME"}) patch(bytes, f.gatt_values.at(stamp), 0);
    return bytes;
}

struct Mode {
    const char* name;
    Env extra;  // added to every run's environment
};
void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

class ManyMerges : public testing::TestWithParam<Mode> {
   protected:
    TempDir dir;
    Env env_of(int k, const std::string& out) const {
        const std::string n = std::to_string(k);
        Env env = {{"LUFRAC", dir / ("lu" + n + ".nc")}, {"INGRID", dir / ("in" + n + ".nc")},
                   {"OUTGRID", out}, {"FORT20", dir / ("fort20." + n)}, {"FOR_PRINT", dir / ("log." + n)}};
        env.insert(env.end(), GetParam().extra.begin(), GetParam().extra.end());
        return env;
    }
};

TEST_P(ManyMerges, SideBySideInOneDirectoryEachMakesWhatItMakesAlone) {
    std::vector<std::string> alone(kRuns);
    for (int k = 0; k < kRuns; ++k) {
        const std::string n = std::to_string(k);
        make_nc(lufrac_of(k), dir / ("lu" + n + ".nc"));
        make_nc(ingrid_of(k), dir / ("in" + n + ".nc"));
        // Alone, in a working directory of its own.
        TempDir own;
        const std::string out = own / "out.nc";
        RunResult r = run(LUFRAC_MERGE, {}, env_of(k, out), own.path());
        ASSERT_EQ(r.status, 0) << "run " << k << " alone: " << r.err;
        alone[k] = without_stamps(out);
    }
    for (int k = 1; k < kRuns; ++k) ASSERT_NE(alone[k], alone[k - 1]) << "the pairs are distinct";

    std::vector<Started> started;
    for (int k = 0; k < kRuns; ++k)
        started.push_back(start(LUFRAC_MERGE, {}, env_of(k, dir / ("out" + std::to_string(k) + ".nc")), dir.path()));
    for (int k = 0; k < kRuns; ++k) {
        SCOPED_TRACE("run " + std::to_string(k));
        const std::string n = std::to_string(k);
        RunResult r = finish(started[k]);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(dir / ("log." + n)), kSeven) << "each log holds its own run's lines";
        EXPECT_FALSE(exists(dir / ("fort20." + n))) << "a clean run leaves no side file";
        EXPECT_TRUE(without_stamps(dir / ("out" + n + ".nc")) == alone[k]) << "output differs from the run alone";
    }
    EXPECT_FALSE(exists(dir / "fort.20"));
    // Nothing but the inputs, their CDL, the outputs and the logs is left.
    EXPECT_EQ(shell("test $(ls '" + dir.path() + "' | wc -l) -eq " + std::to_string(6 * kRuns)), 0);
}

std::vector<Mode> modes() {
    std::vector<Mode> m = {{"UnnamedFiles", {}}};
#ifdef FAULTINJECT
    // As on a network file system: each header is first written under a
    // name of its own beside OUTGRID, all of them in one directory.
    m.push_back({"NamedTemporaries", {{"LD_PRELOAD", FAULTINJECT}, {"FAULT_NO_TMPFILE", "1"}}});
#endif
    return m;
}

INSTANTIATE_TEST_SUITE_P(Files, ManyMerges, testing::ValuesIn(modes()),
                         [](const testing::TestParamInfo<Mode>& p) { return std::string(p.param.name); });

}  // namespace
