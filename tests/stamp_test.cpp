// The new file's creation and write stamps: the moment SOURCE_DATE_EPOCH
// names, so that merges of the same inputs give the same bytes; now where
// it is unset; a malformed value refused before anything is opened.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <ctime>

#include "support/support.h"

using namespace testsupport;

namespace {

class Stamps : public testing::Test {
   protected:
    TempDir dir;
    std::string lu = dir / "lu.nc", in = dir / "in.nc";
    void SetUp() override {
        GridSpec l, i;
        l.nlays = 2;
        l.vars = {{"LUFRAC", "float", "fraction", "land-use fraction", {}}};
        i.vars = {{"HT", "float", "m", "terrain height", {}}};
        make_nc(l, lu);
        make_nc(i, in);
    }
    RunResult merge(const std::string& out, const Env& extra) {
        Env env = {{"LUFRAC", lu}, {"INGRID", in}, {"OUTGRID", out}};
        env.insert(env.end(), extra.begin(), extra.end());
        return run(LUFRAC_MERGE, {}, env, dir.path());
    }
};

// CDATE, CTIME, WDATE and WTIME of the file at PATH.
std::vector<int> stamps(const std::string& path) {
    int ncid;
    std::vector<int> v;
    if (nc_open(path.c_str(), NC_NOWRITE, &ncid) != NC_NOERR) return v;
    for (const char* att : {"CDATE", "CTIME", "WDATE", "WTIME"}) {
        int x = -1;
        nc_get_att_int(ncid, NC_GLOBAL, att, &x);
        v.push_back(x);
    }
    nc_close(ncid);
    return v;
}

int today() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    return (tm.tm_year + 1900) * 1000 + tm.tm_yday + 1;
}

TEST_F(Stamps, AreTheMomentSourceDateEpochNames) {
    struct Case {
        const char* value;
        int date, time;
    } cases[] = {
        {"0", 1970001, 0},
        {"951782400", 2000060, 0},  // 29 February of a leap century
        {"1700000000", 2023318, 221320},
        {"0001700000000", 2023318, 221320},  // leading zeros are still that number
        {"4107542399", 2100059, 235959},  // 2100 is no leap year
        {"4107542400", 2100060, 0},
        {"253402300799", 9999365, 235959},  // the last second of year 9999
    };
    for (const Case& c : cases) {
        const std::string out = dir / (std::string("out-") + c.value + ".nc");
        RunResult r = merge(out, {{"SOURCE_DATE_EPOCH", c.value}});
        ASSERT_EQ(r.status, 0) << c.value << ": " << r.err;
        EXPECT_EQ(stamps(out), (std::vector<int>{c.date, c.time, c.date, c.time})) << c.value;
    }
}

TEST_F(Stamps, TwoMergesOfTheSameInputsAreTheSameBytes) {
    const Env epoch = {{"SOURCE_DATE_EPOCH", "1700000000"}};
    ASSERT_EQ(merge(dir / "a.nc", epoch).status, 0);
    ASSERT_EQ(merge(dir / "b.nc", epoch).status, 0);
    EXPECT_EQ(shell("cmp '" + dir / "a.nc" + "' '" + dir / "b.nc" + "'"), 0);
}

TEST_F(Stamps, UnsetOrEmptyIsNow) {
    for (const Env& env : {Env{}, Env{{"SOURCE_DATE_EPOCH", ""}}}) {
        const std::string out = dir / (env.empty() ? "unset.nc" : "empty.nc");
        const int before = today();
        RunResult r = merge(out, env);
        const int after = today();
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<int> s = stamps(out);
        ASSERT_EQ(s.size(), 4u);
        EXPECT_TRUE(s[0] == before || s[0] == after) << s[0];
        EXPECT_EQ(s[0], s[2]);
        EXPECT_EQ(s[1], s[3]);
    }
}

TEST_F(Stamps, MalformedValueIsRefusedBeforeAnythingIsOpened) {
    const char* values[] = {"abc", "-1", "+1", " 1", "1 ", "1.5", "1e9", "0x10", "12a",
                            "253402300800",                 // year 10000
                            "99999999999999999999999999",  // beyond any integer
                            "18446744073709551617"};       // 2^64 + 1, which wraps to 1
    const std::vector<std::string> before = entries(dir.path());
    for (const char* v : values) {
        RunResult r = merge(dir / "out.nc", {{"SOURCE_DATE_EPOCH", v}, {"FOR_PRINT", dir / "print.log"},
                                            {"FORT6", dir / "report.log"}});
        EXPECT_EQ(r.status, 1) << v;
        EXPECT_EQ(r.out, "") << v;
        EXPECT_EQ(r.err, std::string("lufrac-merge: SOURCE_DATE_EPOCH is '") + v +
                             "', not a count of seconds since 1970-01-01 00:00:00 UTC (decimal digits alone, at "
                             "most 253402300799, 9999-12-31 23:59:59); nothing was opened\n")
            << v;
        EXPECT_EQ(entries(dir.path()), before) << v << ": nothing created";
    }
    // A control character in the value is shown escaped, on one line.
    RunResult r = merge(dir / "out.nc", {{"SOURCE_DATE_EPOCH", "1\n2"}});
    EXPECT_EQ(r.err.rfind("lufrac-merge: SOURCE_DATE_EPOCH is '1\\n2', ", 0), 0u) << r.err;
}

}  // namespace
