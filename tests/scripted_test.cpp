// The real program on the scripted stand-in for the library: every branch of
// the run, what is and is not called after each failure, and the record as
// each OPEN3 sees it.
#include <gtest/gtest.h>

#include <sstream>

#include "support/support.h"

using namespace testsupport;

namespace {

// LUFRAC of two categories starting elsewhen than INGRID, whose three
// variables are float, int and double.
const char kBase[] =
    "upnam INITIAL\n"
    "file LUFRAC UPNAM3D=LUPREP NLAYS3D=2 SDATE3D=2020001 STIME3D=120000\n"
    "var LUFRAC LUFRAC fraction 5\n"
    "file INGRID UPNAM3D=GRIDPREP SDATE3D=2026182 STIME3D=10000\n"
    "var INGRID A m 5\n"
    "var INGRID B K 4\n"
    "var INGRID C Pa 6\n";

// What one run leaves behind, copied into strings by run_scripted, so a test can look at it after
// the run's own directory has gone out of scope.
struct Scripted {
    RunResult r;
    std::string log;
    std::string side;  // fort.20 in the working directory, or "(none)"
};

// Each call gets a directory of its own, which is also the working directory of the run, so a side
// file written under the relative name fort.20 lands where it is looked for afterwards. The env
// parameter is taken by value because the script and log paths are appended to it here; the
// caller's list stays as it was.
Scripted run_scripted(const std::string& script, Env env = {}, const std::vector<std::string>& args = {}) {
    TempDir dir;
    write_file(dir / "script", script);
    env.push_back({"GRIDSCRIPT", dir / "script"});
    env.push_back({"GRIDLOG", dir / "log"});
    Scripted s;
    s.r = run(LUFRAC_MERGE_SCRIPTED, args, env, dir.path());
    s.log = read_file(dir / "log");
    s.side = exists(dir / "fort.20") ? read_file(dir / "fort.20") : "(none)";
    return s;
}

// The log is compared whole, so one extra, lost or reordered call fails the test. The bracket
// after OPEN3 shows the UPNAM3D left by the DESC3 before it: INITIAL for LUFRAC, then LUPREP from
// LUFRAC's header, then GRIDPREP from INGRID's. NVARS3D is INGRID's three variables plus two
// categories. Each READ3 uses its own file's start, while each WRITE3 uses INGRID's: layer 2 of
// LUFRAC is read at 2020001 120000 and written as LUFRAC_02 at 2026182 10000.
TEST(Scripted, CompleteRunCallsTheLibraryInOrder) {
    Scripted s = run_scripted(kBase);
    EXPECT_EQ(s.r.out, kSeven);
    EXPECT_EQ(s.r.err, "");
    EXPECT_EQ(s.r.status, 0);
    EXPECT_EQ(s.side, "(none)");
    EXPECT_EQ(s.log,
              "INIT3\n"
              "OPEN3 LUFRAC 1 [INITIAL         ]\n"
              "DESC3 LUFRAC\n"
              "OPEN3 INGRID 1 [LUPREP          ]\n"
              "DESC3 INGRID\n"
              "DESC3 INGRID\n"
              "OPEN3 OUTGRID 3 [GRIDPREP        ]\n"
              "  NVARS3D=5 NLAYS3D=1\n"
              "  VAR [A               ][m               ][description of A] 5\n"
              "  VAR [B               ][K               ][description of B] 4\n"
              "  VAR [C               ][Pa              ][description of C] 6\n"
              "  VAR [LUFRAC_01       ][fraction        ][description of LUFRAC] 5\n"
              "  VAR [LUFRAC_02       ][fraction        ][description of LUFRAC] 5\n"
              "READ3 INGRID [A               ] 1 2026182 10000\n"
              "WRITE3 OUTGRID [A               ] 2026182 10000\n"
              "READ3 INGRID [B               ] 1 2026182 10000\n"
              "WRITE3 OUTGRID [B               ] 2026182 10000\n"
              "READ3 INGRID [C               ] 1 2026182 10000\n"
              "WRITE3 OUTGRID [C               ] 2026182 10000\n"
              "READ3 LUFRAC [LUFRAC          ] 1 2020001 120000\n"
              "WRITE3 OUTGRID [LUFRAC_01       ] 2026182 10000\n"
              "READ3 LUFRAC [LUFRAC          ] 2 2020001 120000\n"
              "WRITE3 OUTGRID [LUFRAC_02       ] 2026182 10000\n"
              "SHUT3\n");
}

// The option with a value passes that value on, here 4; the option without one gives level 1, as
// the log of the refused run shows.
TEST(Scripted, DeflateSetsItsLevelOnceJustBeforeOutgridIsMade) {
    Scripted s = run_scripted(kBase, {}, {"--deflate=4"});
    EXPECT_EQ(s.r.status, 0) << s.r.out;
    EXPECT_EQ(s.r.out, kSeven);
    // Searching for three adjacent calls as one string pins the place of DEFLATE3: after the last
    // header read and directly before OUTGRID is opened.
    EXPECT_NE(s.log.find("DESC3 INGRID\nDEFLATE3 4\nOPEN3 OUTGRID 3 "), std::string::npos) << s.log;
    // The first and the last occurrence being the same means there is just one. Two failed
    // searches would compare equal as well, but the check before this one rules that out.
    EXPECT_EQ(s.log.find("DEFLATE3"), s.log.rfind("DEFLATE3")) << s.log;

    // A level that the library refuses makes nothing.
    Scripted refused = run_scripted(std::string(kBase) + "fail DEFLATE3\n", {}, {"--deflate"});
    EXPECT_EQ(refused.r.status, 1);
    // A refused level is reported in the words of a failed OPEN3 of OUTGRID, after the line that
    // announces the opening, so standard output alone does not tell the two apart.
    EXPECT_EQ(refused.r.out, " pre open out\n failure at open3 of outgrid\n  end \n");
    EXPECT_NE(refused.log.find("DESC3 INGRID\nDEFLATE3 1 -> false\nSHUT3\n"), std::string::npos) << refused.log;
}

// One way for the run to fail: the script lines that bring it about and what must then be seen.
// The log is given as a tail, so a row spells out just the calls around the failure and the SHUT3
// that must follow.
struct Branch {
    const char* name;
    std::string script;     // added to kBase
    std::string out;        // standard output
    std::string log_tail;   // the log from the last OPEN3/DESC3 that matters on
};
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Branch. Without it a failing case would be printed as raw bytes instead of by name.
void PrintTo(const Branch& b, std::ostream* os) { *os << b.name; }

class FailureBranch : public testing::TestWithParam<Branch> {};

// What the rows share: status 1, nothing on standard error, no side file, and a log that ends as
// the row says.
TEST_P(FailureBranch, ReportsAndShutsDown) {
    const Branch& b = GetParam();
    Scripted s = run_scripted(kBase + b.script);
    EXPECT_EQ(s.r.out, b.out);
    EXPECT_EQ(s.r.err, "");
    EXPECT_EQ(s.r.status, 1);
    EXPECT_EQ(s.side, "(none)");
    // This must stop the test, not just record a failure: with a log shorter than the tail the
    // unsigned subtraction below would wrap round and substr would throw.
    ASSERT_GE(s.log.size(), b.log_tail.size()) << s.log;
    EXPECT_EQ(s.log.substr(s.log.size() - b.log_tail.size()), b.log_tail) << s.log;
}

// A number at the end of a fail line picks the call that fails. WRITE3 OUTGRID 4 is the first
// category, because A, B and C are written before it. A later file or var line for the same file
// adds to what kBase says. The row with category names already in INGRID declares LUFRAC_02 before
// LUFRAC_01 and expects 02 in the message, so INGRID's own order decides which is reported. The
// lambda makes the test names from the name field, which must therefore be unique and hold no
// spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Steps, FailureBranch,
    testing::Values(
        Branch{"OpenLufrac", "fail OPEN3 LUFRAC\n", " failure at open3 of lufrac\n  end \n",
               "INIT3\nOPEN3 LUFRAC 1 [INITIAL         ] -> false\nSHUT3\n"},
        Branch{"DescLufrac", "fail DESC3 LUFRAC\n", " failure to read stacks header\n  end \n",
               "OPEN3 LUFRAC 1 [INITIAL         ]\nDESC3 LUFRAC -> false\nSHUT3\n"},
        Branch{"LufracNoVariable", "file LUFRAC NVARS3D=0\n",
               " lufrac input must have just one variable: abort\n  end \n", "DESC3 LUFRAC\nSHUT3\n"},
        Branch{"LufracTwoVariables", "var LUFRAC OTHER x 5\n",
               " lufrac input must have just one variable: abort\n  end \n", "DESC3 LUFRAC\nSHUT3\n"},
        Branch{"OpenIngrid", "fail OPEN3 INGRID\n", " failure at open3 of ingrid\n  end \n",
               "DESC3 LUFRAC\nOPEN3 INGRID 1 [LUPREP          ] -> false\nSHUT3\n"},
        Branch{"DescIngrid", "fail DESC3 INGRID 1\n", " failure to read inline ingrid\n  end \n",
               "OPEN3 INGRID 1 [LUPREP          ]\nDESC3 INGRID -> false\nSHUT3\n"},
        Branch{"SecondDescIngrid", "fail DESC3 INGRID 2\n", " failure to read inline ingrid\n  end \n",
               "DESC3 INGRID\nDESC3 INGRID -> false\nSHUT3\n"},
        Branch{"OpenOutgrid", "fail OPEN3 OUTGRID\n", " pre open out\n failure at open3 of outgrid\n  end \n",
               "DESC3 INGRID\nOPEN3 OUTGRID 3 [GRIDPREP        ] -> false\nSHUT3\n"},
        Branch{"ReadThirdIngridVariable", "fail READ3 INGRID 3\n",
               " pre open out\n aft open out\n pre io ingrid\n  end \n",
               "WRITE3 OUTGRID [B               ] 2026182 10000\n"
               "READ3 INGRID [C               ] 1 2026182 10000 -> false\nSHUT3\n"},
        Branch{"WriteFirstCategory", "fail WRITE3 OUTGRID 4\n",
               " pre open out\n aft open out\n pre io ingrid\n aft io ingrid\n  pre io lufrac \n  end \n",
               "WRITE3 OUTGRID [C               ] 2026182 10000\n"
               "READ3 LUFRAC [LUFRAC          ] 1 2020001 120000\n"
               "WRITE3 OUTGRID [LUFRAC_01       ] 2026182 10000 -> false\nSHUT3\n"},
        Branch{"IngridOfTwoLayers", "file INGRID NLAYS3D=2\n",
               " ingrid must have just one layer: abort\n  end \n", "DESC3 INGRID\nSHUT3\n"},
        Branch{"IngridHasCategoryName", "var INGRID LUFRAC_02 x 5\nvar INGRID LUFRAC_01 x 5\n",
               " ingrid already has variable LUFRAC_02: abort\n  end \n", "DESC3 INGRID\nSHUT3\n"}),
    [](const auto& info) { return info.param.name; });

// Compare with a plain failure of the same call: for OPEN3 of LUFRAC, fail gives a failure line,
// the end line and status 1, while nomem gives empty output and status 3.
TEST(Scripted, MemoryThatRunsOutInTheLibraryEndsTheRunAbnormally) {
    // The library has said it: the program writes no line of its own, lets
    // SHUT3 account for OUTGRID (unless SHUT3 was where it ran out), and ends
    // with status 3 and no end line.
    const struct {
        const char* script;
        const char* out;
        // In the SHUT3 row the tail runs from the last WRITE3 to the refused SHUT3, which shows
        // that SHUT3 is not tried a second time.
        const char* log_tail;
    } cases[] = {
        {"nomem OPEN3 LUFRAC\n", "", "OPEN3 LUFRAC 1 [INITIAL         ] -> false\nSHUT3\n"},
        {"nomem DESC3 INGRID 2\n", "", "DESC3 INGRID -> false\nSHUT3\n"},
        {"nomem READ3 INGRID 2\n", " pre open out\n aft open out\n pre io ingrid\n",
         "READ3 INGRID [B               ] 1 2026182 10000 -> false\nSHUT3\n"},
        {"nomem WRITE3 OUTGRID 4\n", " pre open out\n aft open out\n pre io ingrid\n aft io ingrid\n  pre io lufrac \n",
         "WRITE3 OUTGRID [LUFRAC_01       ] 2026182 10000 -> false\nSHUT3\n"},
        {"nomem SHUT3\n", " pre open out\n aft open out\n pre io ingrid\n aft io ingrid\n  pre io lufrac \n  aft io lufrac \n",
         "WRITE3 OUTGRID [LUFRAC_02       ] 2026182 10000\nSHUT3 -> false\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // The conversion to std::string is needed, since two character arrays cannot be joined
        // with a plus sign.
        Scripted s = run_scripted(kBase + std::string(c.script));
        EXPECT_EQ(s.r.status, 3);
        EXPECT_EQ(s.r.out, c.out);
        EXPECT_EQ(s.r.err, "");
        // This matters most for the SHUT3 row: a plain failure of SHUT3 does write the side file,
        // running out of memory there does not.
        EXPECT_EQ(s.side, "(none)");
        const std::string tail = c.log_tail;
        ASSERT_GE(s.log.size(), tail.size()) << s.log;
        EXPECT_EQ(s.log.substr(s.log.size() - tail.size()), tail) << s.log;
    }
}

// Standard output is the same as for a complete run, so a failed shutdown shows just in the status
// and in the side file.
TEST(Scripted, ShutdownFailureWritesTheSideFile) {
    Scripted s = run_scripted(std::string(kBase) + "fail SHUT3\n");
    EXPECT_EQ(s.r.out, kSeven);
    EXPECT_EQ(s.r.status, 1);
    EXPECT_EQ(s.side, " failure at shut3\n");

    TempDir elsewhere;
    // The old content is longer than the new line, so a file that was appended to, or overwritten
    // without being cut short, would fail the comparison.
    write_file(elsewhere / "side", "an older, longer content of the side file\n");
    // FORT20 names another path for the side file; fort.20 in the working directory must then not
    // appear.
    s = run_scripted(std::string(kBase) + "fail SHUT3\n", {{"FORT20", elsewhere / "side"}});
    EXPECT_EQ(s.side, "(none)");
    EXPECT_EQ(read_file(elsewhere / "side"), " failure at shut3\n");
    EXPECT_EQ(s.r.status, 1);
}

TEST(Scripted, GridMismatchIsAFatalStop) {
    // The script sets XCELL3D too, yet the expected text speaks of NCOLS3D alone and the run stops
    // there.
    Scripted s = run_scripted(std::string(kBase) + "file INGRID NCOLS3D=4 XCELL3D=1\n");
    EXPECT_EQ(s.r.err, "NCOLS3D inconsistent\nlufrac-merge: NCOLS3D differs: LUFRAC has 3, INGRID has 4\n");
    EXPECT_EQ(s.r.out, "");
    EXPECT_EQ(s.r.status, 1);
    // Thirteen is the length of the expected line with its newline, so the log must end with that
    // DESC3. Other failures end with SHUT3 and an end line; this one has neither.
    EXPECT_EQ(s.log.substr(s.log.size() - 13), "DESC3 INGRID\n") << "no SHUT3 after the fatal stop";
}

TEST(Scripted, EmptyLoopsStillWriteEveryLine) {
    // No categories: " pre io lufrac " is followed at once by " aft io lufrac ".
    Scripted s = run_scripted(std::string(kBase) + "file LUFRAC NLAYS3D=0\n");
    EXPECT_EQ(s.r.out, kSeven);
    EXPECT_EQ(s.r.status, 0);
    EXPECT_EQ(s.log.find("READ3 LUFRAC"), std::string::npos);
    // Three INGRID variables and no categories make 3, and the output still has one layer although
    // LUFRAC has none.
    EXPECT_NE(s.log.find("  NVARS3D=3 NLAYS3D=1\n"), std::string::npos);

    // No INGRID variables: the categories stand from entry 1.
    s = run_scripted(
        "file LUFRAC NLAYS3D=1\nvar LUFRAC LU frac 5\nfile INGRID\n");
    EXPECT_EQ(s.r.out, kSeven);
    EXPECT_EQ(s.r.status, 0);
    // The VAR line follows the header line directly, so the category is the first entry. Its unit
    // comes from the LUFRAC variable, its name does not: the variable is called LU here.
    EXPECT_NE(s.log.find("  NVARS3D=1 NLAYS3D=1\n  VAR [LUFRAC_01       ][frac            ]"), std::string::npos)
        << s.log;
    EXPECT_EQ(s.log.find("READ3 INGRID"), std::string::npos);
}

// The number in a category name has at least two digits and grows to three at 100. The names are
// blank-padded to 16 characters, so LUFRAC_100 has one blank fewer than LUFRAC_99.
TEST(Scripted, CategoryNames) {
    Scripted s = run_scripted("file LUFRAC NLAYS3D=100\nvar LUFRAC LU frac 5\nfile INGRID\nvar INGRID A m 5\n");
    EXPECT_EQ(s.r.status, 0);
    EXPECT_EQ(s.r.err, "") << "no conversion report for the hundredth";
    for (const char* name : {"[LUFRAC_01       ]", "[LUFRAC_09       ]", "[LUFRAC_10       ]",
                             "[LUFRAC_12       ]", "[LUFRAC_99       ]", "[LUFRAC_100      ]"})
        EXPECT_NE(s.log.find(std::string("  VAR ") + name), std::string::npos) << name;
    // The source is read under its own variable name, with the category number as the layer.
    EXPECT_NE(s.log.find("READ3 LUFRAC [LU              ] 100 "), std::string::npos);
}

TEST(Scripted, OutputOfMoreThan2048VariablesIsRefused) {
    // Builds a script with the given number of INGRID variables, V1 onwards, and two categories,
    // so the output has two variables more than the argument.
    auto script = [](int ingrid_vars) {
        std::ostringstream o;
        o << "file LUFRAC NLAYS3D=2\nvar LUFRAC LU frac 5\nfile INGRID\n";
        for (int i = 1; i <= ingrid_vars; ++i) o << "var INGRID V" << i << " m 5\n";
        return o.str();
    };
    // 2047 and 2 make 2049, one too many, and the run must end before OUTGRID is opened. Below,
    // 2046 and 2 make exactly 2048, which is accepted.
    Scripted s = run_scripted(script(2047));
    EXPECT_EQ(s.r.out, " output would have 2049 variables, more than 2048: abort\n  end \n");
    EXPECT_EQ(s.r.status, 1);
    EXPECT_EQ(s.log.find("OPEN3 OUTGRID"), std::string::npos);

    s = run_scripted(script(2046));
    EXPECT_EQ(s.r.out, kSeven);
    EXPECT_NE(s.log.find("  VAR [LUFRAC_02       ]"), std::string::npos);
}

// Both faults are in the script. Two layers alone would give the one-layer message on standard
// output; the grid type is compared first, so that message does not appear.
TEST(Scripted, GridCheckComesBeforeTheOutputChecks) {
    Scripted s = run_scripted(std::string(kBase) + "file INGRID NLAYS3D=2 GDTYP3D=5\n");
    EXPECT_EQ(s.r.err, "GDTYP3D inconsistent\nlufrac-merge: GDTYP3D differs: LUFRAC has 2, INGRID has 5\n");
    EXPECT_EQ(s.r.out, "");
}

TEST(Scripted, CheckAsksTheLibraryAndMakesNothing) {
    // Every failure the library can report before the transfer, each found
    // by the check in the merge's words; and a check calls neither OPEN3 of
    // OUTGRID nor READ3 nor WRITE3, but asks of every layer the merge reads.
    TempDir out;
    // OUTGRID points into a directory that nothing else writes to, so the last check of the test
    // can show that it is still empty.
    const Env env = {{"OUTGRID", out / "out.nc"}};
    Scripted s = run_scripted(kBase, env, {"--check"});
    EXPECT_EQ(s.r.status, 0) << s.r.out;
    // The five HASDATA3 calls have the same variables, layers, dates and order as the five READ3
    // calls of a complete merge.
    EXPECT_EQ(s.log,
              "INIT3\n"
              "OPEN3 LUFRAC 1 [INITIAL         ]\n"
              "DESC3 LUFRAC\n"
              "OPEN3 INGRID 1 [LUPREP          ]\n"
              "DESC3 INGRID\n"
              "DESC3 INGRID\n"
              "NEWSIZE3 OUTGRID 120\n"
              "NEWPLACE3 OUTGRID\n"
              "HASDATA3 INGRID [A               ] 1 2026182 10000\n"
              "HASDATA3 INGRID [B               ] 1 2026182 10000\n"
              "HASDATA3 INGRID [C               ] 1 2026182 10000\n"
              "HASDATA3 LUFRAC [LUFRAC          ] 1 2020001 120000\n"
              "HASDATA3 LUFRAC [LUFRAC          ] 2 2020001 120000\n"
              "SHUT3\n");
    // The size in the report is the one that NEWSIZE3 was asked about.
    EXPECT_NE(s.r.out.find("\nbytes: 120\n"), std::string::npos) << s.r.out;
    EXPECT_EQ(s.side, "(none)");

    // A script line without its newline, which the loop adds, and the finding expected in the
    // report.
    struct Case {
        const char* fail;
        const char* finding;
    } cases[] = {
        {"fail DESC3 LUFRAC", "finding: failure to read stacks header\n"},
        {"fail DESC3 INGRID 1", "finding: failure to read inline ingrid\n"},
        {"fail DESC3 INGRID 2", "finding: failure to read inline ingrid\n"},
        {"fail NEWSIZE3", "finding: failure at open3 of outgrid\n"},
        {"fail NEWPLACE3", "finding: failure at open3 of outgrid\n"},
        {"fail HASDATA3 INGRID 2", "finding: the merge cannot read INGRID's B at 2026182:10000\n"},
    };
    for (const Case& c : cases) {
        s = run_scripted(std::string(kBase) + c.fail + "\n", env, {"--check"});
        EXPECT_EQ(s.r.status, 1) << c.fail;
        EXPECT_NE(s.r.out.find(c.finding), std::string::npos) << c.fail << "\n" << s.r.out;
        // The count is part of the expected text: one failing call must give one finding, not a
        // string of later ones that follow from it.
        EXPECT_NE(s.r.out.find("result: the merge would fail: 1 finding\n"), std::string::npos) << c.fail << "\n" << s.r.out;
    }
    // Checked after the loop, so it covers the passing check and the six failing ones together.
    EXPECT_TRUE(entries(out.path()).empty());
}

}  // namespace
