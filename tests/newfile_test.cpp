// OUTGRID made where some way of making a file whole is missing: on real
// FUSE file systems where this machine can mount one (bindfs: no unnamed
// files, no rename that keeps an existing file; fusefat: no hard links
// either), without /proc where a mount namespace can be had, and with the
// calls refused by fault injection into the real binary.  Each run merges, or refuses in one line that says what the file
// system lacks, and leaves no temporary behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "platform_config.h"
#include "support/support.h"

using namespace testsupport;

namespace {

const std::string kFailedOpen = " pre open out\n failure at open3 of outgrid\n  end \n";
const char* const kVars[] = {"HT", "ZRUF", "LUFRAC_01", "LUFRAC_02"};

// The refusal where neither a hard link nor a rename that keeps an existing
// file can be had; LINK and RENAME are the system's words for each refusal.
std::string lacks(const std::string& link, const std::string& rename) {
    return "creating the file: this file system has no hard links (" + link +
           ") and no rename that keeps an existing file (" + rename +
           "), one of which a new file needs to appear whole under its name; no file was made";
}
// What the rename is refused with where the build has none.
const std::string kNoRename = HAVE_RENAMEAT2 ? "Invalid argument" : "Function not implemented";

class NewOutput : public testing::Test {
   protected:
    TempDir dir;
    std::string lu = dir / "lu.nc", in = dir / "in.nc", ref = dir / "ref.nc";
    void SetUp() override {
        GridSpec l, i;
        l.nlays = 2;
        l.vars = {{"LUFRAC", "float", "fraction", "land-use fraction", {}}};
        i.vars = {{"HT", "float", "m", "terrain height", {}}, {"ZRUF", "double", "m", "roughness length", {}}};
        make_nc(l, lu);
        make_nc(i, in);
        RunResult r = merge(ref);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    RunResult merge(const std::string& out, Env extra = {}) {
        Env env = {{"LUFRAC", lu}, {"INGRID", in}, {"OUTGRID", out}};
        env.insert(env.end(), extra.begin(), extra.end());
        return run(LUFRAC_MERGE, {}, env, dir.path());
    }
    // OUT holds what the reference run wrote, with the mode that a plain
    // create gives under the run's umask (022).
    void expect_merged(const RunResult& r, const std::string& out) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        struct stat st;
        ASSERT_EQ(stat(out.c_str(), &st), 0) << out;
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(tflag(out, 0), tflag(ref, 0));
        for (const char* v : kVars) EXPECT_EQ(raw_record(out, v, 0), raw_record(ref, v, 0)) << v;
    }
    void expect_refused(const RunResult& r, const std::string& out, const std::string& cause) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kFailedOpen);
        EXPECT_EQ(r.err, "OPEN3: OUTGRID: " + out + ": " + cause + "\n");
        EXPECT_FALSE(exists(out));
    }
};

// OUTGRID names of several lengths, up to the 255 bytes a name may have
// here: the temporary's name, 31 bytes longer, must still fit.  The last
// would be cut inside a two-byte character.
std::vector<std::string> long_names() {
    std::string accents = "x";
    while (accents.size() < 255) accents += "\xC3\xA9";  // e acute
    return {"out.nc", std::string(221, 'o') + ".nc", std::string(240, 'o') + ".nc", std::string(252, 'o') + ".nc",
            accents};
}

// ---- real file systems -----------------------------------------------------------

// A FUSE file system mounted by COMMAND on WHERE for one test, where this
// machine allows it (a FUSE device, the command installed, the right to
// mount).
class FuseMount {
   public:
    FuseMount(const std::string& command, const std::string& where) : where_(where) {
        mkdir(where.c_str(), 0755);
        struct stat below, mounted;
        stat(where.c_str(), &below);
        const std::string log = where + ".log";
        const int status = shell(command + " >'" + log + "' 2>&1 </dev/null");
        if (status == 0 && stat(where.c_str(), &mounted) == 0 && mounted.st_dev != below.st_dev) {
            mounted_ = true;
            return;
        }
        // The command's last line says why ("bindfs: not found", say; fusefat
        // fails with status 0).
        std::string said = read_file(log);
        while (!said.empty() && said.back() == '\n') said.pop_back();
        why_ = said.empty() ? "exit status " + std::to_string(status) : said.substr(said.rfind('\n') + 1);
    }
    ~FuseMount() {
        if (mounted_)
            shell("fusermount3 -uz '" + where_ + "' 2>/dev/null || fusermount -uz '" + where_ +
                  "' 2>/dev/null || umount -l '" + where_ + "'");
    }
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

   private:
    std::string where_, why_;
    bool mounted_ = false;
};

// The command that mounts a new 8 MiB FAT image IMAGE on WHERE through FUSE.
// mkfs.vfat lies in sbin, which an ordinary user's PATH may lack.
std::string fat_mount(const std::string& image, const std::string& where) {
    return "truncate -s 8M '" + image + "' && PATH=\"$PATH:/usr/sbin:/sbin\" mkfs.vfat '" + image +
           "' >/dev/null && fusefat -o rw+ '" + image + "' '" + where + "'";
}

TEST_F(NewOutput, BindfsWithoutUnnamedFilesMergesUnderLongNames) {
    ASSERT_EQ(shell("mkdir '" + dir / "below" + "'"), 0);
    FuseMount fs("bindfs '" + dir / "below" + "' '" + dir / "fs" + "'", dir / "fs");
    if (!fs.mounted()) GTEST_SKIP() << "cannot mount bindfs here: " << fs.why();
    for (const std::string& name : long_names()) {
        SCOPED_TRACE(std::to_string(name.size()) + "-byte name");
        const std::string out = dir / "fs/" + name;
        expect_merged(merge(out), out);
        EXPECT_EQ(temporaries(dir / "fs"), std::vector<std::string>{});
        std::remove(out.c_str());
    }
}

TEST_F(NewOutput, BindfsRefusingModeChangesMerges) {
    ASSERT_EQ(shell("mkdir '" + dir / "below" + "'"), 0);
    FuseMount fs("bindfs --chmod-deny '" + dir / "below" + "' '" + dir / "fs" + "'", dir / "fs");
    if (!fs.mounted()) GTEST_SKIP() << "cannot mount bindfs here: " << fs.why();
    const std::string probe = dir / "fs/probe";
    ASSERT_EQ(shell("touch '" + probe + "' && ! chmod 600 '" + probe + "' 2>/dev/null && rm '" + probe + "'"), 0)
        << "the mount refuses mode changes";
    const std::string out = dir / "fs/out.nc";
    expect_merged(merge(out), out);
    EXPECT_EQ(temporaries(dir / "fs"), std::vector<std::string>{});
}

TEST_F(NewOutput, FatWithoutHardLinksRefusesNamingTheLack) {
    FuseMount fs(fat_mount(dir / "fat.img", dir / "fs"), dir / "fs");
    if (!fs.mounted()) GTEST_SKIP() << "cannot mount a FAT image here: " << fs.why();
    const std::string out = dir / "fs/out.nc";
    const std::string cause = lacks("Operation not permitted", kNoRename);
    // The check tries it as the merge would, and leaves nothing.
    RunResult r = run(LUFRAC_MERGE, {"--check"}, {{"LUFRAC", lu}, {"INGRID", in}, {"OUTGRID", out}}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("finding: failure at open3 of outgrid\n", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "NEWPLACE3: OUTGRID: " + out + ": " + cause + "\n");
    EXPECT_EQ(entries(dir / "fs"), std::vector<std::string>{});
    expect_refused(merge(out), out, cause);
    EXPECT_EQ(temporaries(dir / "fs"), std::vector<std::string>{});
}

TEST_F(NewOutput, ConsoleFileThatIsARunFileUnderAnotherCaseIsRefused) {
    // FAT ignores case, and through FUSE it gives each spelling its own
    // inode number.  A console file that the run creates as OUT.NC is known
    // as OUTGRID's by its appearing as out.nc with it, and goes again; one
    // that exists is known by beginning as a netCDF file does, whatever the
    // case of its name or of its directory's.
    FuseMount fs(fat_mount(dir / "fat.img", dir / "fs"), dir / "fs");
    if (!fs.mounted()) GTEST_SKIP() << "cannot mount a FAT image here: " << fs.why();
    const std::string fat_in = dir / "fs/in.nc", sub_in = dir / "fs/sub/in.nc", earlier = dir / "fs/earlier.nc";
    ASSERT_EQ(shell("mkdir '" + dir / "fs/sub" + "' && cp '" + in + "' '" + fat_in + "' && cp '" + in + "' '" + sub_in +
                    "' && cp '" + lu + "' '" + earlier + "'"),
              0);
    const std::string in_bytes = read_file(fat_in), earlier_bytes = read_file(earlier);
    struct Case {
        std::string ingrid, outgrid, print, names;
    } cases[] = {
        {in, dir / "fs/out.nc", dir / "fs/OUT.NC", "OUTGRID's file " + dir / "fs/OUT.NC" + ": not overwriting the output"},
        {fat_in, dir / "out.nc", dir / "fs/IN.NC", "INGRID's file " + dir / "fs/IN.NC" + ": not overwriting an input"},
        {sub_in, dir / "out.nc", dir / "fs/SUB/in.nc",
         "INGRID's file " + dir / "fs/SUB/in.nc" + ": not overwriting an input"},
        {in, earlier, dir / "fs/Earlier.NC",
         "OUTGRID's file " + dir / "fs/Earlier.NC" + ": not overwriting the output"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.print);
        const Env env = {{"LUFRAC", lu}, {"INGRID", c.ingrid}, {"OUTGRID", c.outgrid}, {"FOR_PRINT", c.print}};
        // The check finds it, though neither name exists yet in the first.
        RunResult r = run(LUFRAC_MERGE, {"--check"}, env, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("finding: FOR_PRINT names " + c.names + "\n"), std::string::npos) << r.out;
        EXPECT_EQ(entries(dir / "fs"), (std::vector<std::string>{"earlier.nc", "in.nc", "sub"}));

        r = run(LUFRAC_MERGE, {}, env, dir.path());
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, "lufrac-merge: FOR_PRINT names " + c.names + "\n");
        EXPECT_EQ(entries(dir / "fs"), (std::vector<std::string>{"earlier.nc", "in.nc", "sub"}));
        EXPECT_EQ(entries(dir / "fs/sub"), std::vector<std::string>{"in.nc"});
        EXPECT_TRUE(read_file(fat_in) == in_bytes) << "INGRID was written";
        EXPECT_TRUE(read_file(sub_in) == in_bytes) << "INGRID in a folder was written";
        EXPECT_TRUE(read_file(earlier) == earlier_bytes) << "the earlier output was written";
        EXPECT_FALSE(exists(dir / "out.nc"));
    }
}

TEST_F(NewOutput, ConsoleFileThatIsARunFileThroughAMirrorIsRefused) {
    // A FUSE mirror of the inputs' folder shows each file under the same
    // inode number on another device.  A console file that names a run's
    // file through it is known by beginning as a netCDF or HDF5 file does,
    // in the merge and in the check alike; one the run creates through it
    // by the run file's appearing with it.
    ASSERT_EQ(shell("mkdir '" + dir / "below" + "'"), 0);
    FuseMount fs("bindfs '" + dir / "below" + "' '" + dir / "fs" + "'", dir / "fs");
    if (!fs.mounted()) GTEST_SKIP() << "cannot mount bindfs here: " << fs.why();
    GridSpec i4;
    i4.kind = "nc4";
    i4.vars = {{"HT", "float", "m", "terrain height", {}}};
    make_nc(i4, dir / "below/in4.nc");
    ASSERT_EQ(shell("cp '" + in + "' '" + lu + "' '" + dir / "below" + "'"), 0);
    const std::string below = dir / "below/", mirror = dir / "fs/";
    struct Case {
        const char* var;
        std::string value, lufrac, ingrid, names;
    } cases[] = {
        {"FOR_PRINT", mirror + "in.nc", lu, below + "in.nc", "INGRID's file " + mirror + "in.nc: not overwriting an input"},
        {"FOR_PRINT", mirror + "in4.nc", lu, below + "in4.nc",
         "INGRID's file " + mirror + "in4.nc: not overwriting an input"},
        {"FORT6", mirror + "lu.nc", below + "lu.nc", dir / "missing.nc",
         "LUFRAC's file " + mirror + "lu.nc: not overwriting an input"},
        {"FOR_PRINT", mirror + "out.nc", lu, in, "OUTGRID's file " + mirror + "out.nc: not overwriting the output"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.var) + "=" + c.value);
        const std::string lu_bytes = read_file(c.lufrac), in_bytes = exists(c.ingrid) ? read_file(c.ingrid) : "";
        const std::vector<std::string> before = entries(dir / "below");
        const Env env = {{"LUFRAC", c.lufrac}, {"INGRID", c.ingrid}, {"OUTGRID", below + "out.nc"}, {c.var, c.value}};
        RunResult r = run(LUFRAC_MERGE, {}, env, dir.path());
        EXPECT_EQ(r.status, 3);
        const std::string line = std::string(c.var) + " names " + c.names;
        EXPECT_EQ(r.err.substr(std::min(r.err.size(), r.err.find("lufrac-merge: "))), "lufrac-merge: " + line + "\n");
        EXPECT_TRUE(read_file(c.lufrac) == lu_bytes) << "LUFRAC was written";
        EXPECT_TRUE((exists(c.ingrid) ? read_file(c.ingrid) : "") == in_bytes) << "INGRID was written";
        EXPECT_EQ(entries(dir / "below"), before);

        // A new entry the check can judge by its path alone, which is
        // another here.
        if (c.value == mirror + "out.nc") continue;
        r = run(LUFRAC_MERGE, {"--check"}, env, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("finding: " + line + "\n"), std::string::npos) << r.out;
    }
}

TEST_F(NewOutput, WithoutProcMergesThroughTheNamedTemporary) {
    // /proc unmounted in a mount namespace of the run's own, where this
    // process may make one: the unnamed file cannot be linked.
#ifdef LUFRAC_SANITIZED
    GTEST_SKIP() << "the sanitizers' runtime cannot run without /proc";
#endif
    const std::string unshare = "/usr/bin/unshare";
    if (!exists(unshare) || shell(unshare + " -m sh -c 'umount -l /proc' 2>/dev/null") != 0)
        GTEST_SKIP() << "cannot unmount /proc in a mount namespace of its own here";
    const std::string out = dir / "out.nc";
    RunResult r = run(unshare, {"-m", "sh", "-c", "umount -l /proc && exec \"$0\"", LUFRAC_MERGE},
                      {{"LUFRAC", lu}, {"INGRID", in}, {"OUTGRID", out}}, dir.path());
    expect_merged(r, out);
    EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
}

// ---- refusals injected -------------------------------------------------------------

#ifdef FAULTINJECT
Env refusing(const std::string& calls) { return {{"LD_PRELOAD", FAULTINJECT}, {"FAULT_REFUSE", calls}}; }

TEST_F(NewOutput, RefusedWaysFallBackOrAreNamed) {
    // Unnamed files refused as file systems and kernels refuse them, the
    // link through /proc refused as where /proc is not mounted or the file
    // system has no hard links, the named temporary's link and rename
    // refused, and the mode change that the named temporary no longer
    // needs.  An empty cause: the run merges.
    const std::string no_rename_yet = HAVE_RENAMEAT2 ? "" : lacks("Operation not permitted", kNoRename);
    const std::string directory_denied =
        "creating the file: its directory " + dir.path() + " cannot take a new file: Permission denied";
    struct Case {
        const char* refuse;
        std::string cause;
    } cases[] = {
        {"tmpfile:EOPNOTSUPP", ""},
        {"tmpfile:EISDIR", ""},
        {"tmpfile:EINVAL", ""},
        {"linkat:ENOENT", ""},
        {"linkat:EPERM", ""},
        {"fchmod:EPERM", ""},
        {"tmpfile:EOPNOTSUPP,fchmod:EPERM", ""},
        {"tmpfile:EOPNOTSUPP,link:EPERM", no_rename_yet},
        {"linkat:EPERM,link:EPERM", no_rename_yet},
        {"tmpfile:EOPNOTSUPP,link:EPERM,renameat2:EINVAL", lacks("Operation not permitted", kNoRename)},
        {"tmpfile:EOPNOTSUPP,link:EOPNOTSUPP,renameat2:ENOSYS",
         lacks("Operation not supported", "Function not implemented")},
        {"tmpfile:EOPNOTSUPP,link:EPERM,renameat2:EACCES",
         HAVE_RENAMEAT2 ? directory_denied : lacks("Operation not permitted", kNoRename)},
        {"tmpfile:EOPNOTSUPP,link:EACCES", directory_denied},
    };
    const std::string out = dir / "out.nc";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refuse);
        std::remove(out.c_str());
        RunResult r = merge(out, refusing(c.refuse));
        if (c.cause.empty())
            expect_merged(r, out);
        else
            expect_refused(r, out, c.cause);
        EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
    }
}

TEST_F(NewOutput, TemporaryNamesFitWhereTheOutputsFit) {
    for (const std::string& name : long_names()) {
        SCOPED_TRACE(std::to_string(name.size()) + "-byte name");
        const std::string out = dir / name;
        std::remove(out.c_str());
        expect_merged(merge(out, refusing("tmpfile:EOPNOTSUPP")), out);
        EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});

        // The temporary that a kill leaves: OUTGRID's name, cut between
        // characters where both would not fit, then what it is.
        std::remove(out.c_str());
        const std::string hit = dir / "hit";
        std::vector<std::string> left;
        for (int at = 1; left.empty() && at < 100; ++at) {
            Env env = refusing("tmpfile:EOPNOTSUPP");
            env.insert(env.end(), {{"FAULT_KIND", "kill"}, {"FAULT_AT", std::to_string(at)}, {"FAULT_HIT", hit}});
            merge(out, env);
            left = temporaries(dir.path());
        }
        ASSERT_EQ(left.size(), 1u);
        const std::string temp = std::filesystem::path(left[0]).filename();
        std::remove(left[0].c_str());
        ASSERT_LE(temp.size(), 255u) << temp;
        const size_t stem = temp.size() - 31;
        EXPECT_EQ(temp.substr(stem, 25), ".lufrac-merge-incomplete.") << temp;
        EXPECT_EQ(temp.substr(0, stem), name.substr(0, stem));
        EXPECT_EQ(stem, std::min<size_t>(name.size(), name.size() == 255 && name[0] == 'x' ? 223 : 224));
    }
}
#endif

}  // namespace
