// lufrac-merge --check on real files: every refusal of the merge found
// without making anything, the ones a merge meets only once OUTGRID exists,
// and what the merge would make.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>

#include "support/support.h"

using namespace testsupport;

namespace {

// Two layers of the single variable become two category variables, LUFRAC_01 and LUFRAC_02, in the
// merge's output. Grid and time are left at GridSpec's defaults, so they agree with ingrid_spec()
// until a test changes one side.
GridSpec lufrac_spec() {
    GridSpec s;
    s.nlays = 2;
    s.vars = {{"LUFRAC", "float", "fraction", "land-use fraction", {}}};
    return s;
}

// The order of the variables matters: a test spoils SOIL by its zero-based index, unwrite(t.in,
// 1), and the expected list of output variables begins HT SOIL. One is float and one int, so both
// types go through the merge.
GridSpec ingrid_spec() {
    GridSpec s;
    s.vars = {{"HT", "float", "m", "terrain height", {}}, {"SOIL", "int", "category", "soil type", {}}};
    return s;
}

// The search resumes behind the inserted text, so a replacement that itself holds the searched
// word is not replaced again and the loop ends. The searched text must not be empty: an empty one
// is found at every position, and the loop would never end.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
    return s;
}

// The inputs of one case in a directory of their own, the check and the
// merge run on them.
struct Tried {
    // Must stay the first member: members are initialised in the order they are declared, and the
    // three paths below are built from it. It is also destroyed last.
    TempDir dir;
    std::string lu = dir / "lu.nc", in = dir / "in.nc", out = dir / "out.nc";
    // OUTGRID stays last, since the case that unsets it simply pops the last entry. Tests add
    // further variables behind these three.
    Env env() const { return {{"LUFRAC", lu}, {"INGRID", in}, {"OUTGRID", out}}; }
    // The arguments are taken by value, so that --check can be put in front of them without
    // changing the caller's list; the same list is then handed to merge().
    RunResult check(const Env& e, std::vector<std::string> args = {}, const std::string& exe = LUFRAC_MERGE) const {
        args.insert(args.begin(), "--check");
        return run(exe, args, e, dir.path());
    }
    RunResult merge(const Env& e, const std::vector<std::string>& args = {},
                    const std::string& exe = LUFRAC_MERGE) const {
        return run(exe, args, e, dir.path());
    }
};

// The findings among the check's lines.
std::vector<std::string> findings(const std::string& out) {
    // Lines with another prefix, such as notes and the result, are passed over. The order of the
    // output is kept, which lets tests compare whole lists; the 9 cut off is the length of the
    // prefix with its colon and space.
    std::vector<std::string> found;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("finding: ", 0) == 0) found.push_back(line.substr(9));
    return found;
}

// Every failure the merge can meet, tried with the check and then with the
// merge: the check finds it, makes nothing, and says the merge's cause.
TEST(Check, FindsEveryRefusalOfTheMergeWithoutMakingAnything) {
    // One row of the table. The loop below applies inputs before the files are made and setting
    // after, so the first can alter the grids and the second can remove, overwrite or add files.
    // The texts are looked for in standard output and standard error together.
    struct Case {
        const char* name;
        std::function<void(GridSpec& l, GridSpec& i)> inputs;           // changes to the inputs
        std::function<void(Tried& t, Env& env)> setting;                // to the directory and environment
        std::string merge_says;  // in the merge's lines; DIR stands for the directory
        std::string finding;     // the check's line, after "finding: "
        // Left empty, the finding itself is the text that both programs must print. It is filled
        // in where the merge words the failure differently from the finding, or where a diagnostic
        // line is to be checked as well.
        std::string both_say = "";  // the cause, in the lines of both (when not the finding)
        std::vector<std::string> args = {};
        std::string exe = LUFRAC_MERGE;
    };
    const auto none = [](GridSpec&, GridSpec&) {};
    const auto as_is = [](Tried&, Env&) {};
    // Builds a setting that gives one environment variable a value. DIR can only be filled in when
    // the setting runs, because each case gets its directory then; the value is captured by copy,
    // since the returned function outlives this call.
    const auto set = [](const char* var, std::string value) {
        return [var, value](Tried& t, Env& env) {
            // An entry already there, as OUTGRID is from env(), goes first, so that the name
            // stands in the environment once.
            std::erase_if(env, [var](const auto& kv) { return kv.first == var; });
            env.push_back({var, replaced(value, "DIR", t.dir.path())});
        };
    };
    const Case cases[] = {
        {"LUFRAC missing", none, [](Tried& t, Env&) { std::remove(t.lu.c_str()); }, " failure at open3 of lufrac\n",
         "failure at open3 of lufrac", "OPEN3: LUFRAC: DIR/lu.nc: No such file or directory\n"},
        {"LUFRAC no netCDF file", none, [](Tried& t, Env&) { write_file(t.lu, "not netCDF\n"); },
         " failure at open3 of lufrac\n", "failure at open3 of lufrac"},
        {"LUFRAC of two variables", [](GridSpec& l, GridSpec&) { l.vars.push_back({"OTHER", "float", "x", "y", {}}); },
         as_is, " lufrac input must have just one variable: abort\n", "lufrac input must have just one variable: abort"},
        {"INGRID missing", none, [](Tried& t, Env&) { std::remove(t.in.c_str()); }, " failure at open3 of ingrid\n",
         "failure at open3 of ingrid"},
        {"grid", [](GridSpec& l, GridSpec&) { l.ncols = 5; }, as_is, "NCOLS3D inconsistent\n", "NCOLS3D inconsistent",
         "lufrac-merge: NCOLS3D differs: LUFRAC DIR/lu.nc has 5, INGRID DIR/in.nc has 4\n"},
        {"INGRID of two layers", [](GridSpec&, GridSpec& i) { i.nlays = 2; }, as_is,
         " ingrid must have just one layer: abort\n", "ingrid must have just one layer: abort"},
        {"INGRID holding a category",
         [](GridSpec&, GridSpec& i) { i.vars.push_back({"LUFRAC_02", "float", "x", "earlier output", {}}); }, as_is,
         " ingrid already has variable LUFRAC_02: abort\n", "ingrid already has variable LUFRAC_02: abort"},
        {"too many variables",
         [](GridSpec& l, GridSpec& i) {
             // One cell for each variable keeps the file small, and both grids must shrink alike
             // or the grid comparison would add a finding of its own.
             l.ncols = l.nrows = i.ncols = i.nrows = 1;
             i.vars.clear();
             // 2047 variables of INGRID and the two layers of LUFRAC make 2049, one more than the
             // limit of 2048 named in the expected message.
             for (int v = 0; v < 2047; ++v) i.vars.push_back({"V" + std::to_string(v), "float", "m", "v", {"1.f"}});
         },
         [](Tried&, Env&) {}, " output would have 2049 variables, more than 2048: abort\n",
         "output would have 2049 variables, more than 2048: abort"},
        {"description OUTGRID cannot have",
         [](GridSpec& l, GridSpec& i) { l.att["FTYPE"] = i.att["FTYPE"] = "2"; }, as_is,
         " failure at open3 of outgrid\n", "failure at open3 of outgrid"},
        {"OUTGRID exists", none, [](Tried& t, Env&) { write_file(t.out, "precious\n");},
         " failure at open3 of outgrid\n",
         "failure at open3 of outgrid: DIR/out.nc exists, and a merge never replaces a file", " failure at open3 of outgrid"},
        {"OUTGRID a dangling link", none, [](Tried& t, Env&) { symlink("nowhere.nc", t.out.c_str());},
         " failure at open3 of outgrid\n",
         "failure at open3 of outgrid: DIR/out.nc exists, and a merge never replaces a file", " failure at open3 of outgrid"},
        {"OUTGRID unset", none, [](Tried&, Env& env) { env.pop_back(); }, " failure at open3 of outgrid\n",
         "failure at open3 of outgrid: OUTGRID is not set or empty; set it to the new file's path", "failure at open3 of outgrid"},
        {"OUTGRID's directory missing", none, set("OUTGRID", "DIR/no/out.nc"),
         "creating the file: its directory DIR/no cannot take a new file: No such file or directory\n",
         "failure at open3 of outgrid: its directory DIR/no cannot take a new file: No such file or directory",
         "its directory DIR/no cannot take a new file: No such file or directory"},
        {"OUTGRID under a file", none, set("OUTGRID", "DIR/in.nc/out.nc"), " failure at open3 of outgrid\n",
         "failure at open3 of outgrid: its directory DIR/in.nc cannot take a new file: Not a directory",
         "its directory DIR/in.nc cannot take a new file: Not a directory"},
        {"SOURCE_DATE_EPOCH", none, set("SOURCE_DATE_EPOCH", "1.5"),
         "lufrac-merge: SOURCE_DATE_EPOCH is '1.5', not a count of seconds since 1970-01-01 00:00:00 UTC",
         "SOURCE_DATE_EPOCH is '1.5', not a count of seconds since 1970-01-01 00:00:00 UTC (decimal digits alone, "
         "at most 253402300799, 9999-12-31 23:59:59)"},
        {"console file that is INGRID", none, set("FOR_PRINT", "DIR/in.nc"),
         "lufrac-merge: FOR_PRINT names INGRID's file DIR/in.nc: not overwriting an input\n",
         "FOR_PRINT names INGRID's file DIR/in.nc: not overwriting an input"},
        {"console file that would be OUTGRID",  // a link to OUTGRID's path, not made yet
         none,
         [](Tried& t, Env& env) {
             // The target is relative, so it resolves in the link's own directory and means t.out.
             // Nothing exists there yet, so the two names can only be matched by following the
             // link, not by comparing existing files.
             symlink("out.nc", (t.dir / "print.log").c_str());
             env.push_back({"FOR_PRINT", t.dir / "print.log"});
         },
         "lufrac-merge: FOR_PRINT names OUTGRID's file DIR/print.log: not overwriting the output\n",
         "FOR_PRINT names OUTGRID's file DIR/print.log: not overwriting the output"},
        {"console file that cannot be created", none, set("FOR_PRINT", "DIR/no/print.log"),
         "lufrac-merge: cannot open FOR_PRINT file DIR/no/print.log: No such file or directory\n",
         "cannot open FOR_PRINT file DIR/no/print.log: No such file or directory"},
        // A channel that only a merge that fails writes, where it fails.
        {"report output that cannot be created", none,
         [](Tried& t, Env& env) {
             // Without INGRID the merge is bound to fail, and so it needs FORT6. In a merge that
             // succeeds, an unusable FORT6 is worth only a note, as SucceedsWhereTheMergeSucceeds
             // shows.
             std::remove(t.in.c_str());
             env.push_back({"FORT6", t.dir / "no/report.log"});
         },
         "lufrac-merge: cannot open FORT6 file DIR/no/report.log: No such file or directory\n",
         "cannot open FORT6 file DIR/no/report.log: No such file or directory"},
        {"console file that takes no line", none, set("FOR_PRINT", "/dev/full"),
         "lufrac-merge: cannot write to FOR_PRINT file /dev/full: No space left on device\n",
         "cannot write to FOR_PRINT file /dev/full: No space left on device"},
        // Under --deflate.
        {"netCDF that cannot be loaded", none, as_is, " failure at open3 of outgrid\n", "failure at open3 of outgrid",
         ": a compressed (netCDF-4) file cannot be written here: the netCDF library cannot be loaded: ",
         {"--deflate"}, LUFRAC_MERGE_WITHOUT_NETCDF},
        // Met by a merge only in READ3, with OUTGRID half made.
        {"INGRID variable never written", none, [](Tried& t, Env&) { ASSERT_TRUE(unwrite(t.in, 1)); },
         "READ3: INGRID: DIR/in.nc: variable SOIL was never written at 2026182:0",
         "the merge cannot read INGRID's SOIL at 2026182:0", "INGRID: DIR/in.nc: variable SOIL was never written at 2026182:0"},
        {"LUFRAC never written", none, [](Tried& t, Env&) { ASSERT_TRUE(unwrite(t.lu, 0)); },
         "READ3: LUFRAC: DIR/lu.nc: variable LUFRAC was never written at 2026182:0",
         "the merge cannot read LUFRAC's LUFRAC at 2026182:0",
         "LUFRAC: DIR/lu.nc: variable LUFRAC was never written at 2026182:0"},
    };
    // Each case runs in a fresh directory: specs altered, inputs made, setting applied, listing
    // taken, check run, merge run. The check has to come first, since a merge may leave files
    // behind that would alter what the check sees.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tried t;
        GridSpec l = lufrac_spec(), i = ingrid_spec();
        c.inputs(l, i);
        make_nc(l, t.lu);
        make_nc(i, t.in);
        Env env = t.env();
        c.setting(t, env);
        // Taken after the setting has run, so files that it made or removed count as the starting
        // state and only what the check itself does can show as a difference.
        const std::vector<std::string> before = entries(t.dir.path());

        const std::string both = replaced(c.both_say.empty() ? c.finding : c.both_say, "DIR", t.dir.path());
        RunResult r = t.check(env, c.args, c.exe);
        EXPECT_EQ(r.status, 1);
        const std::vector<std::string> found = findings(r.out);
        const std::string want = replaced(c.finding, "DIR", t.dir.path());
        // The finding need only be among those found, because a case can rightly have more than
        // one: the FORT6 case also lacks its INGRID.
        EXPECT_NE(std::find(found.begin(), found.end(), want), found.end()) << want << "\nin\n" << r.out;
        // Taken from the last "result: " to the end of the output, so nothing may follow that
        // line. The count in it must equal the number of finding lines printed, with the singular
        // for exactly one.
        EXPECT_EQ(r.out.substr(r.out.rfind("result: ")), "result: the merge would fail: " + std::to_string(found.size()) +
                                                               (found.size() == 1 ? " finding\n" : " findings\n"));
        EXPECT_NE((r.out + r.err).find(both), std::string::npos) << both << "\nin\n" << r.out << r.err;
        EXPECT_EQ(entries(t.dir.path()), before) << "the check made nothing";

        // The merge refuses the same, in the words the finding takes up.
        r = t.merge(env, c.args, c.exe);
        // Only failure is asked for, not a certain status: the cases do not all end alike, and a
        // console file that cannot be written gives 3 in ConsoleLinesNeedRoomToo, where other
        // refusals give 1.
        EXPECT_NE(r.status, 0);
        EXPECT_NE((r.out + r.err).find(replaced(c.merge_says, "DIR", t.dir.path())), std::string::npos)
            << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(both), std::string::npos) << both << "\nin\n" << r.out << r.err;
    }
}

// Three grid fields differ here, and the check must go on past the first, while the merge stops
// there. The lists are compared whole, so a missing, extra or misplaced field fails the test.
TEST(Check, ReportsEveryGridFieldThatDiffersInTheMergesOrder) {
    Tried t;
    GridSpec l = lufrac_spec(), i = ingrid_spec();
    l.nrows = 2;
    l.att["YCELL"] = "4000.";
    // The same NaN in both files still counts as a difference, since NaN compares unequal to
    // itself; the diagnostic expected below says so.
    l.att["P_ALP"] = i.att["P_ALP"] = "NaN";
    // The name differs between the files, yet no finding for it is expected: the comparison of the
    // lists below would fail if one appeared.
    l.att["GDNAM"] = "\"OTHER_NAME      \"";  // no grid field
    make_nc(l, t.lu);
    make_nc(i, t.in);
    RunResult r = t.check(t.env());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(findings(r.out),
              (std::vector<std::string>{"NROWS3D inconsistent", "P_ALP3D inconsistent", "YCELL3D inconsistent"}));
    // Each with the merge's diagnostic, both files and both values; the
    // merge stops at the first.
    const std::string first = grid_stop("NROWS3D", t.lu, "2", t.in, "3");
    // The merge's text opens with a line that the check does not put on standard error, so
    // everything up to the first newline is cut off. What remains is the NROWS3D diagnostic,
    // followed by the other two in the order of the findings.
    EXPECT_EQ(r.err, first.substr(first.find('\n') + 1) +
                         "lufrac-merge: P_ALP3D differs: LUFRAC " + t.lu + " has NaN, INGRID " + t.in +
                         " has NaN; a NaN equals nothing, not even itself\n" +
                         "lufrac-merge: YCELL3D differs: LUFRAC " + t.lu + " has 4000, INGRID " + t.in + " has 12000\n");
    r = t.merge(t.env());
    EXPECT_EQ(r.err, first);
}

// The check must look at INGRID even when LUFRAC has already failed, so that a user sees both
// problems in one run instead of meeting the second after mending the first.
TEST(Check, FindsEachInputsRefusalsWhateverBecameOfTheOther) {
    // INGRID's second layer fails the merge once LUFRAC is mended.
    struct Case {
        const char* name;
        std::function<void(Tried& t)> spoil;
        std::string lufrac_finding;
    } cases[] = {
        {"LUFRAC missing", [](Tried& t) { std::remove(t.lu.c_str()); }, "failure at open3 of lufrac"},
        {"LUFRAC of two variables",
         [](Tried& t) {
             GridSpec l = lufrac_spec();
             l.vars.push_back({"OTHER", "float", "x", "y", {}});
             make_nc(l, t.lu);
         },
         "lufrac input must have just one variable: abort"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tried t;
        GridSpec i = ingrid_spec();
        i.nlays = 2;
        make_nc(i, t.in);
        // No LUFRAC file has been made up to here, so the first case leaves it missing and the
        // second writes the one with two variables.
        c.spoil(t);
        RunResult r = t.check(t.env());
        EXPECT_EQ(r.status, 1);
        // Compared whole and in order: LUFRAC's finding, then INGRID's, and no grid finding drawn
        // from an input that was refused.
        EXPECT_EQ(findings(r.out), (std::vector<std::string>{c.lufrac_finding, "ingrid must have just one layer: abort"}))
            << r.out;

        // With a sound LUFRAC in place the merge gets past it and stops at INGRID's second layer,
        // which proves that the check's other finding was a real one.
        make_nc(lufrac_spec(), t.lu);
        r = t.merge(t.env());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, " ingrid must have just one layer: abort\n  end \n");
    }
}

// Settings in which the merge succeeds: the check says so, and the merge
// then does.
TEST(Check, SucceedsWhereTheMergeSucceeds) {
    struct Case {
        const char* name;
        std::function<void(Tried& t, Env& env)> setting;
        std::vector<std::string> args = {};
        // Empty means that the case asks nothing about notes; it does not assert that there are
        // none.
        std::string note = "";  // what the check says of it, after "note: "; DIR stands for the directory
    } cases[] = {
        {"as it stands", [](Tried&, Env&) {}},
        // Channels that only a merge that fails writes.
        {"side file that cannot be created", [](Tried& t, Env& env) { env.push_back({"FORT20", t.dir / "no/fort.20"}); },
         {}, "cannot open FORT20 file DIR/no/fort.20: No such file or directory (only a merge that fails writes there)"},
        {"report output that is INGRID", [](Tried& t, Env& env) { env.push_back({"FORT6", t.in}); }, {},
         "FORT6 names INGRID's file DIR/in.nc: not overwriting an input (only a merge that fails writes there)"},
        {"compressed", [](Tried&, Env&) {}, {"--deflate=5"}},
        // The lines of a merge that succeeds never go there.
        {"report output that takes no line", [](Tried&, Env& env) { env.push_back({"FORT6", "/dev/full"}); }},
        {"every console file one new file",
         [](Tried& t, Env& env) {
             // Four channels share one path that does not exist yet. Sharing a file among console
             // channels is allowed, unlike sharing one with an input or with OUTGRID.
             for (const char* var : {"FOR_PRINT", "FORT6", "FORT0", "FORT20"}) env.push_back({var, t.dir / "run.log"});
         }},
        // Where names of another case are other names.
        {"console file OUTGRID's name in capitals",
         [](Tried& t, Env& env) { env.push_back({"FOR_PRINT", t.dir / "OUT.NC"}); }},
        {"console file an earlier log", [](Tried& t, Env& env) {
             // The log already has 10000 bytes in it: an earlier console file may be reused, where
             // an existing OUTGRID is refused.
             write_file(t.dir / "earlier.log", std::string(10000, 'x'));
             env.push_back({"FOR_PRINT", t.dir / "earlier.log"});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tried t;
        // The inputs are made before the setting runs, and the listing is taken after it, so that
        // a log made by the setting is part of the starting state.
        make_nc(lufrac_spec(), t.lu);
        make_nc(ingrid_spec(), t.in);
        Env env = t.env();
        c.setting(t, env);
        const std::vector<std::string> before = entries(t.dir.path());
        RunResult r = t.check(env, c.args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(findings(r.out), std::vector<std::string>{});
        // The search is tied to position 0, so the note has to be the very first line of the
        // check's output.
        if (!c.note.empty()) {
            EXPECT_EQ(r.out.rfind("note: " + replaced(c.note, "DIR", t.dir.path()) + "\n", 0), 0u) << r.out;
        }
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(entries(t.dir.path()), before) << "the check made nothing";
        r = t.merge(env, c.args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(exists(t.out));
    }
}

TEST(Check, SaysWhatTheMergeWouldMakeAndMakesNothing) {
    Tried t;
    make_nc(lufrac_spec(), t.lu);
    make_nc(ingrid_spec(), t.in);
    const std::vector<std::string> before = entries(t.dir.path());
    // Console files named, none of which the check creates.
    Env env = t.env();
    for (const char* var : {"FOR_PRINT", "FORT6", "FORT0", "FORT20"}) env.push_back({var, t.dir / "console.log"});
    RunResult r = t.check(env);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(entries(t.dir.path()), before);
    // Everything up to the byte count is known in advance. The count is read from the output
    // instead and held against the real file below, so the test does not depend on how large the
    // header is.
    const std::string head = "OUTGRID: " + t.out +
                             "\n"
                             "format: netCDF 64-bit offset\n"
                             "grid: 4 columns, 3 rows, 1 layer, cells 12000 x 12000 from -2556000, -1728000\n"
                             "time: one time step, 2026182:0\n"
                             "variables: 4, 2 of INGRID and 2 categories: HT SOIL LUFRAC_01 LUFRAC_02\n"
                             "bytes: ";
    // Has to be an ASSERT: the lines below cut the output at this length, and with a shorter
    // output substr would throw.
    ASSERT_EQ(r.out.substr(0, head.size()), head) << r.out;
    const std::string bytes = r.out.substr(head.size(), r.out.find('\n', head.size()) - head.size());
    // Then the threads and the memory that the merge would take.
    const std::string rest = r.out.substr(head.size() + bytes.size());
    // Only the number of MiB between these two texts varies. The size test below asks for at least
    // one character there, which also keeps the two matches from overlapping.
    const std::string threads = "\nthreads: 1\nmemory: ", tail = " MiB\nresult: the merge would succeed\n";
    ASSERT_EQ(rest.substr(0, threads.size()), threads) << r.out;
    ASSERT_GT(rest.size(), threads.size() + tail.size()) << r.out;
    EXPECT_EQ(rest.substr(rest.size() - tail.size()), tail) << r.out;
    // atol stops at the blank before MiB. The value goes unused in a build under the sanitizers,
    // hence the attribute.
    [[maybe_unused]] const long mib = std::atol(rest.c_str() + threads.size());

    // The merge then makes a file of that size, and holds no more memory
    // than said.
    r = t.merge(t.env());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::to_string(std::filesystem::file_size(t.out)), bytes);
#ifndef LUFRAC_SANITIZED  // whose shadow memory is the sanitizers' own
    if (!emulated()) {
        // The peak is counted in units of 1024 bytes, so the MiB are multiplied by 1024. The
        // figure in the check is an upper bound, not an exact forecast.
        EXPECT_LE(r.max_rss_kb, mib * 1024);
    }
#endif
}

TEST(Check, FileSystemTooSmallForOutgrid) {
    Tried t;
    SmallDisk disk(t.dir / "disk", "64k");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why();
    // 100 x 100 cells: 40 000 bytes a variable, four of them.
    GridSpec l = lufrac_spec(), i = ingrid_spec();
    // Four variables of 40 000 bytes are 160 000, and the header comes on top, so the needed size
    // begins with 16 whatever the header takes. That is far above the 65536 bytes of the disk.
    l.ncols = l.nrows = i.ncols = i.nrows = 100;
    make_nc(l, t.lu);
    make_nc(i, t.in);
    // Only OUTGRID lies on the small disk; the inputs stay outside and take none of its room.
    // OUTGRID is last here too, because its path is replaced through env.back() further down.
    Env env = {{"LUFRAC", t.lu}, {"INGRID", t.in}, {"OUTGRID", t.dir / "disk/out.nc"}};
    RunResult r = t.check(env);
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> found = findings(r.out);
    ASSERT_EQ(found.size(), 1u) << r.out;
    EXPECT_EQ(found[0].rfind("OUTGRID needs 16", 0), 0u) << found[0];
    EXPECT_NE(found[0].find(" bytes; its file system has 65536 free"), std::string::npos) << found[0];
    EXPECT_TRUE(entries(t.dir / "disk").empty());
    // Which the merge meets only once OUTGRID exists.
    r = t.merge(env);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;

    // Compressed, the size before compression is a note: values that are
    // mostly zeros take a small part of it.
    std::remove((t.dir / "disk/out.nc").c_str());
    // LUFRAC's variable gets 100 x 100 x 2 = 20 000 zeros and each of INGRID's 10 000, one for
    // each cell of each layer. Values this uniform compress to well under the disk's size.
    for (GridSpec* spec : {&l, &i})
        for (VarSpec& v : spec->vars) v.values.assign(static_cast<size_t>(100 * 100 * spec->nlays), "0");
    make_nc(l, t.lu);
    make_nc(i, t.in);
    r = t.check(env, {"--deflate"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(findings(r.out), std::vector<std::string>{});
    // The same shortage that was a finding without compression is now a note, and the status is 0,
    // since the size before compression does not decide whether the file fits.
    EXPECT_EQ(r.out.rfind("note: OUTGRID holds 16", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(" bytes before compression and its file system has 65536 free: whether the compressed file "
                         "fits is known only once it is made\n"),
              std::string::npos)
        << r.out;
    r = t.merge(env, {"--deflate"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(t.dir / "disk/out.nc"));

    // A file system that takes no new file at all.
    SmallDisk readonly(t.dir / "ro", "64k", MS_RDONLY);
    // An ASSERT and not a skip: the first mount worked, so mounting is possible here and a failure
    // now is a real one.
    ASSERT_TRUE(readonly.mounted()) << readonly.why();
    env.back().second = t.dir / "ro/out.nc";
    r = t.check(env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(findings(r.out), std::vector<std::string>{"failure at open3 of outgrid: its directory " + t.dir / "ro" +
                                                        " cannot take a new file: Read-only file system"});
}

TEST(Check, AStopSignalAtAnyCallLeavesNothing) {
#ifndef FAULTINJECT
    GTEST_SKIP() << "the fault-injection shim is not built under the sanitizers";
#else
    // The check tries OUTGRID's directory with a file it removes at once: a
    // time limit that ends the check there leaves no file behind.
    Tried t;
    make_nc(lufrac_spec(), t.lu);
    make_nc(ingrid_spec(), t.in);
    const std::vector<std::string> before = entries(t.dir.path());
    // The marker file lies in a directory of its own, or it would show up in the listing that must
    // stay unchanged.
    TempDir elsewhere;
    const std::string hit = elsewhere / "hit";
    int stopped = 0;
    // The loop has no fixed end: each round sends the signal one call later, and the first round
    // whose number lies beyond the check's last call leaves no marker and breaks out. A marker
    // left over would hide that, so it is removed after each round.
    for (long at = 1;; ++at) {
        SCOPED_TRACE("SIGTERM at call " + std::to_string(at));
        Env env = t.env();
        env.insert(env.end(), {{"LD_PRELOAD", FAULTINJECT}, {"FAULT_KIND", "sent-term"}, {"FAULT_AT", std::to_string(at)},
                               {"FAULT_HIT", hit}, {"FAULT_ALARM", "20"}});
        RunResult r = t.check(env);
        if (!exists(hit)) break;
        std::remove(hit.c_str());
        // 128 + SIGTERM is 143, the status for a run ended by the signal. Other statuses are not
        // counted but their listing is still compared.
        if (r.status == 128 + SIGTERM) ++stopped;
        EXPECT_EQ(entries(t.dir.path()), before) << r.out << r.err;
    }
    // Guards against a test that passes without testing: if the signal seldom ended the check, the
    // unchanged listings would prove little.
    EXPECT_GT(stopped, 5);
#endif
}

TEST(Check, ConsoleLinesNeedRoomToo) {
    Tried t;
    make_nc(lufrac_spec(), t.lu);
    make_nc(ingrid_spec(), t.in);
    // A file system that is full: the default output's first line fails.
    SmallDisk full(t.dir / "full", "64k");
    if (!full.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << full.why();
    // 15 blocks of 4096 bytes are 61440, and the one of earlier.log makes 65536, all of the 64k. A
    // new log can then get a name there but no room for its first line.
    ASSERT_EQ(shell("dd if=/dev/zero of='" + t.dir / "full/filler" + "' bs=4096 count=15 2>/dev/null && "
                    "dd if=/dev/zero of='" + t.dir / "full/earlier.log" + "' bs=4096 count=1 2>/dev/null"),
              0);
    Env env = t.env();
    env.push_back({"FOR_PRINT", t.dir / "full/print.log"});
    RunResult r = t.check(env);
    EXPECT_EQ(r.status, 1);
    // The same words serve as the check's finding and, behind the program's name, as the merge's
    // only line on standard error.
    const std::string cannot = "cannot write to FOR_PRINT file " + t.dir / "full/print.log" + ": No space left on device";
    EXPECT_EQ(findings(r.out), std::vector<std::string>{cannot});
    r = t.merge(env);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "lufrac-merge: " + cannot + "\n");
    // The console file fails before OUTGRID is begun, so no half-made output is left.
    EXPECT_FALSE(exists(t.out));
    // An earlier log there is emptied first, which makes its room.
    env.back().second = t.dir / "full/earlier.log";
    r = t.check(env);
    EXPECT_EQ(r.status, 0) << r.out;
    r = t.merge(env);
    EXPECT_EQ(r.status, 0) << r.err;
    // Compared whole, so none of the zeros that filled the earlier log may remain.
    EXPECT_EQ(read_file(t.dir / "full/earlier.log"), kSeven);

    // OUTGRID (4320 bytes: two blocks) and the log on a file system of two
    // blocks, which holds either but not both.
    SmallDisk both(t.dir / "both", "8k");
    ASSERT_TRUE(both.mounted()) << both.why();
    // Without a log OUTGRID fits exactly: 4320 bytes take two blocks of 4096, which is all 8192.
    env = {{"LUFRAC", t.lu}, {"INGRID", t.in}, {"OUTGRID", t.dir / "both/out.nc"}};
    r = t.check(env);
    EXPECT_EQ(r.status, 0) << r.out;
    env.push_back({"FOR_PRINT", t.dir / "both/print.log"});
    r = t.check(env);
    EXPECT_EQ(r.status, 1);
    // Each file would fit alone, so only a check that adds up what lands on the same file system
    // finds this. The log's one block brings the need to three blocks, 12288 bytes, against 8192
    // free.
    EXPECT_EQ(findings(r.out), std::vector<std::string>{"OUTGRID needs 4320 bytes and the FOR_PRINT file 4096; their "
                                                        "file system has 8192 free"});
    r = t.merge(env);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
}

}  // namespace
