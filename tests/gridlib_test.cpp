// The gridded-file library on real netCDF files: what it writes reads back
// bit for bit, files from an independent writer (ncgen) read right, what it
// writes looks right from outside (ncdump), and every refusal says why.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netcdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include "fdesc3.h"
#include "iodecl3.h"
#include "store/storage.h"
#include "support/support.h"

using namespace testsupport;

namespace {

std::string field(const char* f, size_t width) { return std::string(f, width); }
std::string padded(const std::string& s, size_t width) {
    std::string out = s;
    out.resize(width, ' ');
    return out;
}
void set_field(char* f, size_t width, const std::string& s) {
    std::memcpy(f, padded(s, width).data(), width);
}

bool open3(const char* lname, int32_t status, const char* pgname = "TESTPROG        ") {
    return OK3(OPEN3(lname, &status, pgname, static_cast<int64_t>(std::strlen(lname)), 16));
}
bool desc3(const char* lname) { return OK3(DESC3(lname, static_cast<int64_t>(std::strlen(lname)))); }
bool read3(const char* lname, const std::string& var, int32_t layer, int32_t date, int32_t time,
           void* buf) {
    std::string v = padded(var, 16);
    return OK3(READ3(lname, v.data(), &layer, &date, &time, buf,
                     static_cast<int64_t>(std::strlen(lname)), 16));
}
bool write3(const char* lname, const std::string& var, int32_t date, int32_t time, const void* buf) {
    std::string v = padded(var, 16);
    return OK3(WRITE3(lname, v.data(), &date, &time, buf, static_cast<int64_t>(std::strlen(lname)), 16));
}

// Describes a new gridded file in the record: variables I (int), F (float)
// and D (double) on a 5 x 4 grid.
void describe_new(int nlays, int tstep) {
    std::memset(&BDESC3, 0, sizeof BDESC3);
    std::memset(&CDESC3, ' ', sizeof CDESC3);
    BDESC3.P_ALP3D = 33.0;
    BDESC3.P_BET3D = 45.0;
    BDESC3.P_GAM3D = -97.0;
    BDESC3.XCENT3D = -97.0;
    BDESC3.YCENT3D = 40.0;
    BDESC3.XORIG3D = std::nextafter(-2556000.0, 0.0);
    BDESC3.YORIG3D = -1728000.0;
    BDESC3.XCELL3D = 12000.0;
    BDESC3.YCELL3D = 12000.0;
    BDESC3.FTYPE3D = 1;
    BDESC3.SDATE3D = 2026182;
    BDESC3.STIME3D = 60000;
    BDESC3.TSTEP3D = tstep;
    BDESC3.NVARS3D = 3;
    BDESC3.NCOLS3D = 5;
    BDESC3.NROWS3D = 4;
    BDESC3.NLAYS3D = nlays;
    BDESC3.NTHIK3D = 1;
    BDESC3.GDTYP3D = 2;
    BDESC3.VGTYP3D = 7;
    BDESC3.VGTOP3D = 5000.0f;
    for (int l = 0; l <= nlays; ++l) BDESC3.VGLVS3D[l] = 1.0f - 0.1f * static_cast<float>(l);
    set_field(CDESC3.GDNAM3D, 16, "GRID_5X4");
    set_field(CDESC3.EXECN3D, 80, "exec id");
    set_field(CDESC3.FDESC3D[0], 80, "first line");
    set_field(CDESC3.FDESC3D[2], 80, "third line, after a blank one");
    const char* names[3] = {"I", "F", "D"};
    const int32_t types[3] = {M3INT, M3REAL, M3DBLE};
    for (int v = 0; v < 3; ++v) {
        set_field(CDESC3.VNAME3D[v], 16, names[v]);
        set_field(CDESC3.UNITS3D[v], 16, std::string("unit ") + names[v]);
        set_field(CDESC3.VDESC3D[v], 80, std::string("description of ") + names[v]);
        BDESC3.VTYPE3D[v] = types[v];
    }
    // A name of exactly 16 characters and a description of exactly 80.
    set_field(CDESC3.UNITS3D[1], 16, "0123456789ABCDEF");
    set_field(CDESC3.VDESC3D[2], 80, std::string(80, 'x'));
}

// Data for variable V at record R: values that use every bit (NaN payloads,
// negative zero, subnormals), nlays * 20 values of the variable's width.
std::vector<unsigned char> pattern(int v, int r, int nlays) {
    size_t width = v == 2 ? 8 : 4;
    std::vector<unsigned char> bytes(static_cast<size_t>(nlays) * 20 * width);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>((i * 37 + static_cast<size_t>(v) * 11 + static_cast<size_t>(r) * 101) & 0xFF);
    return bytes;
}

class GridLib : public testing::Test {
   protected:
    void SetUp() override { (void)SHUT3(); }
    void TearDown() override {
        (void)SHUT3();
        for (const char* n : {"GRIDA", "GRIDB", "SOURCE_DATE_EPOCH"}) unsetenv(n);
    }
    void bind(const char* lname, const std::string& path) { setenv(lname, path.c_str(), 1); }

    // Runs CALL with standard error captured; returns what it printed.
    std::string stderr_of(const std::function<void()>& call) {
        testing::internal::CaptureStderr();
        call();
        return testing::internal::GetCapturedStderr();
    }
    TempDir dir;
};

// ---- written files read back -------------------------------------------

struct RoundTrip {
    int nlays, tstep;
};
void PrintTo(const RoundTrip& r, std::ostream* os) { *os << r.nlays << " layers, time step " << r.tstep; }

// The size of a netCDF-3 file of the records it holds, as netCDF lays them
// out: the last record variable's begin, plus a record size per further
// record, plus its own size.
uintmax_t raw_size_netcdf_expects(const std::string& path) {
    int ncid, nvars, unlimited;
    size_t nrecs = 0;
    nc_open(path.c_str(), NC_NOWRITE, &ncid);
    nc_inq(ncid, nullptr, &nvars, nullptr, &unlimited);
    nc_inq_dimlen(ncid, unlimited, &nrecs);
    uintmax_t recsize = 0, last = 0;
    for (int v = 0; v < nvars; ++v) {
        int ndims, dims[NC_MAX_VAR_DIMS];
        nc_type t;
        size_t width;
        nc_inq_var(ncid, v, nullptr, &t, &ndims, dims, nullptr);
        nc_inq_type(ncid, t, nullptr, &width);
        uintmax_t bytes = width;
        for (int d = 1; d < ndims; ++d) {
            size_t len;
            nc_inq_dimlen(ncid, dims[d], &len);
            bytes *= len;
        }
        recsize += (bytes + 3) / 4 * 4;
        last = bytes;
    }
    // Our variables start on a page after the header; the data of the first
    // record begins at the first page boundary past it.
    std::string header = read_file(path);
    Nc3Fields f = locate_nc3(header);
    uintmax_t last_begin = 0;
    for (const auto& [name, field] : f.var_begin) last_begin = std::max<uintmax_t>(last_begin, field_value(header, field));
    nc_close(ncid);
    return nrecs == 0 ? 0 : last_begin + (nrecs - 1) * recsize + last;
}

class WrittenFile : public GridLib, public testing::WithParamInterface<RoundTrip> {};

TEST_P(WrittenFile, ReadsBackBitForBit) {
    const int nlays = GetParam().nlays, tstep = GetParam().tstep;
    const int nrecs = tstep == 0 ? 1 : 3;
    bind("GRIDA", dir / "new.nc");
    describe_new(nlays, tstep);
    const BDESC3_T wantb = BDESC3;
    const CDESC3_T wantc = CDESC3;
    std::string err = stderr_of([&] {
        ASSERT_TRUE(open3("GRIDA", FSNEW3));
        for (int r = 0; r < nrecs; ++r)
            for (int v = 0; v < 3; ++v) {
                auto data = pattern(v, r, nlays);
                ASSERT_TRUE(write3("GRIDA", std::string(1, "IFD"[v]), 2026182, step_time(60000, tstep, r), data.data()));
            }
        ASSERT_TRUE(OK3(SHUT3()));
        ASSERT_TRUE(open3("GRIDA", FSREAD3));
        ASSERT_TRUE(desc3("GRIDA"));
    });
    EXPECT_EQ(err, "") << "a successful call prints nothing";

    // Header: every field as described, but the stamps and the record count.
    BDESC3_T gotb = BDESC3;
    EXPECT_EQ(gotb.MXREC3D, nrecs);
    EXPECT_EQ(field(CDESC3.UPNAM3D, 16), padded("TESTPROG", 16));
    EXPECT_GT(gotb.CDATE3D, 2026000);
    gotb.CDATE3D = wantb.CDATE3D;
    gotb.CTIME3D = wantb.CTIME3D;
    gotb.WDATE3D = wantb.WDATE3D;
    gotb.WTIME3D = wantb.WTIME3D;
    gotb.MXREC3D = wantb.MXREC3D;
    EXPECT_EQ(std::memcmp(&gotb, &wantb, sizeof gotb), 0);
    CDESC3_T gotc = CDESC3;
    std::memcpy(gotc.UPNAM3D, wantc.UPNAM3D, 16);
    EXPECT_EQ(std::memcmp(&gotc, &wantc, sizeof gotc), 0);

    // Every record as netCDF itself reads it: the file is laid out where
    // netCDF expects each record to be.
    for (int r = 0; r < nrecs; ++r)
        for (int v = 0; v < 3; ++v)
            EXPECT_EQ(raw_record(dir / "new.nc", std::string(1, "IFD"[v]), static_cast<size_t>(r)), pattern(v, r, nlays))
                << "IFD"[v] << " record " << r;
    EXPECT_EQ(std::filesystem::file_size(dir / "new.nc"),
              raw_size_netcdf_expects(dir / "new.nc")) << "the file ends where its last record does";

    // Data, all layers and each layer alone, bit for bit.
    for (int r = 0; r < nrecs; ++r)
        for (int v = 0; v < 3; ++v) {
            auto want = pattern(v, r, nlays);
            std::vector<unsigned char> got(want.size(), 0xEE);
            const std::string name(1, "IFD"[v]);
            ASSERT_TRUE(read3("GRIDA", name, ALLAYS3, 2026182, step_time(60000, tstep, r), got.data()));
            EXPECT_EQ(got, want) << name << " record " << r;
            size_t layer_bytes = want.size() / static_cast<size_t>(nlays);
            for (int l = 1; l <= nlays; ++l) {
                std::vector<unsigned char> one(layer_bytes, 0xEE);
                ASSERT_TRUE(read3("GRIDA", name, l, 2026182, step_time(60000, tstep, r), one.data()));
                EXPECT_EQ(0, std::memcmp(one.data(), want.data() + (l - 1) * layer_bytes, layer_bytes));
            }
        }
}

INSTANTIATE_TEST_SUITE_P(Shapes, WrittenFile,
                         testing::Values(RoundTrip{1, 0}, RoundTrip{3, 0}, RoundTrip{1, 10000},
                                         RoundTrip{3, 13000}),
                         [](const auto& info) {
                             return "lays" + std::to_string(info.param.nlays) + "_tstep" +
                                    std::to_string(info.param.tstep);
                         });

TEST_F(GridLib, WrittenFileLooksRightFromOutside) {
    bind("GRIDA", dir / "new.nc");
    describe_new(2, 10000);
    ASSERT_TRUE(open3("GRIDA", FSNEW3));
    ASSERT_TRUE(OK3(SHUT3()));
    ASSERT_EQ(shell("ncdump -h '" + dir / "new.nc" + "' > '" + dir / "h.txt" + "'"), 0);
    std::string h = read_file(dir / "h.txt");
    for (const char* want : {
             "TSTEP = UNLIMITED ; // (0 currently)", "DATE-TIME = 2 ;", "LAY = 2 ;", "VAR = 3 ;",
             "ROW = 4 ;", "COL = 5 ;", "int TFLAG(TSTEP, VAR, DATE-TIME) ;",
             "TFLAG:units = \"<YYYYDDD,HHMMSS>\" ;", "TFLAG:long_name = \"TFLAG           \" ;",
             "TFLAG:var_desc = \"Timestep-valid flags:  (1) YYYYDDD or (2) HHMMSS                                \" ;",
             "int I(TSTEP, LAY, ROW, COL) ;", "float F(TSTEP, LAY, ROW, COL) ;",
             "double D(TSTEP, LAY, ROW, COL) ;", "I:long_name = \"I               \" ;",
             "F:units = \"0123456789ABCDEF\" ;", ":FTYPE = 1 ;", ":SDATE = 2026182 ;",
             ":STIME = 60000 ;", ":TSTEP = 10000 ;", ":NLAYS = 2 ;", ":NVARS = 3 ;",
             ":P_ALP = 33. ;", ":VGTOP = 5000.f ;", ":VGLVLS = 1.f, 0.9f, 0.8f ;",
             ":GDNAM = \"GRID_5X4        \" ;", ":UPNAM = \"TESTPROG        \" ;",
             ":VAR-LIST = \"I               F               D               \" ;"}) {
        EXPECT_NE(h.find(want), std::string::npos) << want << "\n" << h;
    }
    // The global attributes stand in the convention's order.
    const char* order[] = {":EXEC_ID", ":FTYPE", ":CDATE", ":CTIME", ":WDATE", ":WTIME", ":SDATE",
                           ":STIME", ":TSTEP", ":NTHIK", ":NCOLS", ":NROWS", ":NLAYS", ":NVARS",
                           ":GDTYP", ":P_ALP", ":P_BET", ":P_GAM", ":XCENT", ":YCENT", ":XORIG",
                           ":YORIG", ":XCELL", ":YCELL", ":VGTYP", ":VGTOP", ":VGLVLS", ":GDNAM",
                           ":UPNAM", ":VAR-LIST", ":FILEDESC", ":HISTORY"};
    size_t at = 0;
    for (const char* a : order) {
        size_t next = h.find(std::string("\t\t") + a + " = ", at);
        ASSERT_NE(next, std::string::npos) << a << " missing or out of order";
        at = next;
    }
    int ncid, format;
    ASSERT_EQ(nc_open((dir / "new.nc").c_str(), NC_NOWRITE, &ncid), NC_NOERR);
    nc_inq_format(ncid, &format);
    nc_close(ncid);
    EXPECT_EQ(format, NC_FORMAT_64BIT_OFFSET);
}

// netCDF itself, given the definitions of a new file (dimensions, attributes
// and variables in their order, no prefill, records aligned on a page),
// writes the same bytes.
void copy_definitions_with_netcdf(const std::string& from, const std::string& to) {
    int in, out, ndims, nvars, ngatts, unlimited;
    ASSERT_EQ(nc_open(from.c_str(), NC_NOWRITE, &in), NC_NOERR);
    ASSERT_EQ(nc_create(to.c_str(), NC_64BIT_OFFSET | NC_NOCLOBBER, &out), NC_NOERR);
    nc_set_fill(out, NC_NOFILL, nullptr);
    nc_inq(in, &ndims, &nvars, &ngatts, &unlimited);
    for (int d = 0; d < ndims; ++d) {
        char name[NC_MAX_NAME + 1];
        size_t len;
        nc_inq_dim(in, d, name, &len);
        int id;
        ASSERT_EQ(nc_def_dim(out, name, d == unlimited ? NC_UNLIMITED : len, &id), NC_NOERR);
    }
    auto copy_atts = [&](int varid, int natts) {
        for (int a = 0; a < natts; ++a) {
            char name[NC_MAX_NAME + 1];
            nc_inq_attname(in, varid, a, name);
            ASSERT_EQ(nc_copy_att(in, varid, name, out, varid), NC_NOERR) << name;
        }
    };
    copy_atts(NC_GLOBAL, ngatts);
    for (int v = 0; v < nvars; ++v) {
        char name[NC_MAX_NAME + 1];
        nc_type type;
        int vdims[NC_MAX_VAR_DIMS], vndims, natts, id;
        nc_inq_var(in, v, name, &type, &vndims, vdims, &natts);
        ASSERT_EQ(nc_def_var(out, name, type, vndims, vdims, &id), NC_NOERR);
        copy_atts(v, natts);
    }
    // Records start on a page boundary.
    ASSERT_EQ(nc__enddef(out, 0, 4, 0, 4096), NC_NOERR);
    ASSERT_EQ(nc_close(out), NC_NOERR);
    nc_close(in);
}

TEST_F(GridLib, NewFileHeaderIsTheOneNetcdfWrites) {
    // Three variables; none; one whose time step holds more than 4 GiB, which
    // the format allows for the last variable only.
    struct Case {
        int nvars, ncols;
    } cases[] = {{3, 5}, {0, 5}, {1, 40000}};
    for (const Case& c : cases) {
        const int nvars = c.nvars;
        std::remove((dir / "new.nc").c_str());
        std::remove((dir / "netcdf.nc").c_str());
        bind("GRIDA", dir / "new.nc");
        describe_new(2, 10000);
        BDESC3.NVARS3D = nvars;
        BDESC3.NCOLS3D = BDESC3.NROWS3D = c.ncols;
        ASSERT_TRUE(open3("GRIDA", FSNEW3));
        ASSERT_TRUE(OK3(SHUT3()));
        copy_definitions_with_netcdf(dir / "new.nc", dir / "netcdf.nc");
        std::string ours = read_file(dir / "new.nc"), theirs = read_file(dir / "netcdf.nc");
        EXPECT_EQ(ours.size(), theirs.size()) << nvars << " variables";
        EXPECT_TRUE(ours == theirs) << nvars << " variables";
    }
}

TEST_F(GridLib, FullVariableListRoundTrips) {
    // 2048 variables, the last with a name of all 16 characters.
    bind("GRIDA", dir / "wide.nc");
    describe_new(1, 0);
    BDESC3.NVARS3D = MXVARS3;
    for (int v = 0; v < MXVARS3; ++v) {
        std::string name = "V";  // appended, not "V" + ...: GCC 12 warns falsely at -O3
        name += std::to_string(v);
        set_field(CDESC3.VNAME3D[v], 16, v == MXVARS3 - 1 ? std::string("LAST567890123456") : name);
        BDESC3.VTYPE3D[v] = M3REAL;
    }
    ASSERT_TRUE(open3("GRIDA", FSNEW3));
    std::vector<float> data(20, 1.5f);
    ASSERT_TRUE(write3("GRIDA", "LAST567890123456", 2026182, 60000, data.data()));
    ASSERT_TRUE(OK3(SHUT3()));
    std::memset(&CDESC3, ' ', sizeof CDESC3);
    ASSERT_TRUE(open3("GRIDA", FSREAD3));
    ASSERT_TRUE(desc3("GRIDA"));
    EXPECT_EQ(BDESC3.NVARS3D, MXVARS3);
    EXPECT_EQ(field(CDESC3.VNAME3D[0], 16), padded("V0", 16));
    EXPECT_EQ(field(CDESC3.VNAME3D[MXVARS3 - 1], 16), "LAST567890123456");
    std::vector<float> got(20);
    EXPECT_TRUE(read3("GRIDA", "LAST567890123456", 1, 2026182, 60000, got.data()));
    EXPECT_EQ(got, data);
}

TEST_F(GridLib, NewRecordsMarkUnwrittenVariables) {
    bind("GRIDA", dir / "new.nc");
    describe_new(1, 10000);
    ASSERT_TRUE(open3("GRIDA", FSNEW3));
    auto data = pattern(1, 0, 1);
    // Only F, and only at the second step: the first record is all unwritten.
    ASSERT_TRUE(write3("GRIDA", "F", 2026182, 70000, data.data()));
    ASSERT_TRUE(OK3(SHUT3()));
    EXPECT_EQ(tflag(dir / "new.nc", 0), std::vector<int>(6, NC_FILL_INT));
    EXPECT_EQ(tflag(dir / "new.nc", 1),
              (std::vector<int>{NC_FILL_INT, NC_FILL_INT, 2026182, 70000, NC_FILL_INT, NC_FILL_INT}));
    ASSERT_TRUE(open3("GRIDA", FSREAD3));
    std::vector<unsigned char> got(data.size());
    EXPECT_TRUE(read3("GRIDA", "F", 1, 2026182, 70000, got.data()));
    EXPECT_EQ(got, data);
    std::string err = stderr_of([&] { EXPECT_FALSE(read3("GRIDA", "I", 1, 2026182, 70000, got.data())); });
    EXPECT_NE(err.find("READ3: GRIDA: " + dir / "new.nc" + ": variable I was never written at 2026182:70000"),
              std::string::npos) << err;
    err = stderr_of([&] { EXPECT_FALSE(read3("GRIDA", "F", 1, 2026182, 60000, got.data())); });
    EXPECT_NE(err.find("variable F was never written"), std::string::npos) << err;

    // The question a check asks: what READ3 would find, with no data read.
    const auto has = [](const char* var, int32_t layer, int32_t date, int32_t time) {
        const std::string v = padded(var, 16);
        return OK3(HASDATA3("GRIDA", v.data(), &layer, &date, &time, 5, 16));
    };
    err = stderr_of([&] { EXPECT_TRUE(has("F", 1, 2026182, 70000)); });
    EXPECT_EQ(err, "");
    err = stderr_of([&] { EXPECT_FALSE(has("I", 1, 2026182, 70000)); });
    EXPECT_EQ(err, "HASDATA3: GRIDA: " + dir / "new.nc" + ": variable I was never written at 2026182:70000 (TFLAG holds " +
                       std::to_string(NC_FILL_INT) + ":" + std::to_string(NC_FILL_INT) + ")\n");
    err = stderr_of([&] { EXPECT_FALSE(has("F", 2, 2026182, 70000)); });
    EXPECT_NE(err.find("layer 2 of F is out of range 1 to 1"), std::string::npos) << err;
    err = stderr_of([&] { EXPECT_FALSE(has("F", 1, 2026182, 80000)); });
    EXPECT_NE(err.find("2026182:80000 is past the file's last record"), std::string::npos) << err;
}

TEST_F(GridLib, NewFileSizeIsTheSizeOfTheFileMade) {
    // One time step of every variable, layers of several sizes and a
    // time-stepped file; the question leaves the record as it found it.
    for (int nlays : {1, 3}) {
        for (int tstep : {0, 10000}) {
            SCOPED_TRACE(std::to_string(nlays) + " layers, step " + std::to_string(tstep));
            describe_new(nlays, tstep);
            const BDESC3_T before = BDESC3;
            int64_t bytes = -1;
            ASSERT_TRUE(OK3(NEWSIZE3("GRIDA", &bytes, 5)));
            EXPECT_EQ(std::memcmp(&before, &BDESC3, sizeof before), 0);
            const std::string path = dir / ("new" + std::to_string(nlays) + "-" + std::to_string(tstep) + ".nc");
            bind("GRIDA", path);
            ASSERT_TRUE(open3("GRIDA", FSNEW3));
            for (int v = 0; v < 3; ++v)
                ASSERT_TRUE(write3("GRIDA", std::string(1, "IFD"[v]), 2026182, 60000, pattern(v, 0, nlays).data()));
            ASSERT_TRUE(OK3(SHUT3()));
            EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(path)), bytes);
        }
    }
}

// ---- files from an independent writer ------------------------------------

GridSpec three_vars() {
    GridSpec s;
    s.nlays = 2;
    s.vars = {{"T2", "float", "K", "temperature at 2 m", {}},
              {"LU", "int", "category", "dominant land use", {}},
              {"Z0", "double", "m", "roughness length", {}}};
    return s;
}

// A TFLAG read that fails leaves nothing behind: the record asked again is
// read again, and fails again, rather than answered from entries that were
// never read (a time-independent file would take them as written).
TEST_F(GridLib, FailedTflagReadIsReadAgainNotRemembered) {
    const GridSpec s = three_vars();
    const std::string path = dir / "in.nc";
    make_nc(s, path);
    const std::string bytes = read_file(path);
    const unsigned long long tflag_at = field_value(bytes, locate_nc3(bytes).var_begin.at("TFLAG"));
    bind("GRIDA", path);
    ASSERT_TRUE(open3("GRIDA", FSREAD3));
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(tflag_at + 4)), 0);
    const std::string v = padded("T2", 16);
    const int32_t layer = 1, date = s.sdate, time = s.stime;
    for (int ask = 1; ask <= 2; ++ask) {
        const std::string err =
            stderr_of([&] { EXPECT_FALSE(OK3(HASDATA3("GRIDA", v.data(), &layer, &date, &time, 5, 16))); });
        EXPECT_NE(err.find("reading TFLAG"), std::string::npos) << "ask " << ask << ": " << err;
    }
}

struct Foreign {
    const char* name;
    std::function<void(GridSpec&)> change;
};
void PrintTo(const Foreign& f, std::ostream* os) { *os << f.name; }

class ForeignFile : public GridLib, public testing::WithParamInterface<Foreign> {};

TEST_P(ForeignFile, ReadsRight) {
    GridSpec s = three_vars();
    GetParam().change(s);
    make_nc(s, dir / "in.nc");
    bind("GRIDA", dir / "in.nc");
    std::string err = stderr_of([&] {
        ASSERT_TRUE(open3("GRIDA", FSREAD3));
        ASSERT_TRUE(desc3("GRIDA"));
    });
    ASSERT_EQ(err, "");
    EXPECT_EQ(BDESC3.NVARS3D, 3);
    EXPECT_EQ(BDESC3.NLAYS3D, 2);
    EXPECT_EQ(BDESC3.NCOLS3D, 4);
    EXPECT_EQ(BDESC3.NROWS3D, 3);
    EXPECT_EQ(BDESC3.MXREC3D, s.nrecs);
    EXPECT_EQ(BDESC3.XORIG3D, -2556000.0);
    EXPECT_EQ(field(CDESC3.GDNAM3D, 16), padded("TEST_GRID", 16));
    EXPECT_EQ(field(CDESC3.VNAME3D[0], 16), padded("T2", 16));
    EXPECT_EQ(field(CDESC3.UNITS3D[1], 16), padded("category", 16));
    EXPECT_EQ(field(CDESC3.VDESC3D[2], 80), padded("roughness length", 80));
    EXPECT_EQ(field(CDESC3.VNAME3D[3], 16), std::string(16, ' ')) << "blanks beyond the list";
    EXPECT_EQ((std::vector<int>(BDESC3.VTYPE3D, BDESC3.VTYPE3D + 4)), (std::vector<int>{5, 4, 6, 0}));

    for (int r = 0; r < s.nrecs; ++r) {
        float t2[12];
        int lu[12];
        double z0[24];
        ASSERT_TRUE(read3("GRIDA", "T2", 2, s.sdate, step_time(s.stime, s.tstep, r), t2));
        ASSERT_TRUE(read3("GRIDA", "LU", 1, s.sdate, step_time(s.stime, s.tstep, r), lu));
        ASSERT_TRUE(read3("GRIDA", "Z0", ALLAYS3, s.sdate, step_time(s.stime, s.tstep, r), z0));
        for (int c = 0; c < 12; ++c) {
            EXPECT_EQ(t2[c], static_cast<float>(gen_value(0, r, 1, c) + 0.25));
            EXPECT_EQ(lu[c], static_cast<int>(gen_value(1, r, 0, c)));
            EXPECT_EQ(z0[12 + c], gen_value(2, r, 1, c) + 0.25);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Writers, ForeignFile,
    testing::Values(
        Foreign{"Classic", [](GridSpec& s) { s.kind = "nc3"; }},
        Foreign{"Offset64", [](GridSpec&) {}},
        Foreign{"Data64", [](GridSpec& s) { s.kind = "nc5"; }},
        Foreign{"NetCDF4", [](GridSpec& s) { s.kind = "nc4"; }},
        Foreign{"NetCDF4Classic", [](GridSpec& s) { s.kind = "nc7"; }},
        Foreign{"FixedTstep", [](GridSpec& s) { s.unlimited = false; s.nrecs = 3; s.tstep = 10000; }},
        Foreign{"TimeSteps", [](GridSpec& s) { s.nrecs = 4; s.tstep = 3000; s.stime = 120000; }},
        Foreign{"ShortTextAndNoDescriptions", [](GridSpec& s) {
            s.att["GDNAM"] = "\"TEST_GRID\"";
            s.att["VAR-LIST"] = "\"T2              LU              Z0\"";
            s.att["FILEDESC"] = "";
            s.att["HISTORY"] = "";
        }},
        Foreign{"ExtraAttributesAndVariables", [](GridSpec& s) {
            s.att["Conventions"] = "\"CF-1.0\"";
            s.att["CONVENTION_VERSION"] = "\"test\"";
            s.extra_vars = "\tfloat LAT(ROW, COL) ;\n\t\tLAT:units = \"degrees_north\" ;\n";
            s.extra_data = " LAT = 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 ;\n";
        }},
        Foreign{"FloatProjectionAttributes", [](GridSpec& s) { s.att["XCELL"] = "12000.f"; s.att["YCELL"] = "12000.f"; }}),
    [](const auto& info) { return info.param.name; });

TEST_F(GridLib, AnInputRewrittenBetweenReadsFailsTheReadThatFollows) {
    // The same bytes written again in place, as a writer that rewrites the
    // file while it is read: the data may be neither the old nor the new,
    // so a READ3 that reads the file after the change fails and says so.
    // One served from what was read before the change gives those values:
    // the look after that read found the file unchanged.  The netCDF-3
    // storage holds a small file whole after its first read; netCDF's own
    // caches are not known, so every READ3 of a netCDF-4 file looks.
    for (const char* kind : {"nc3", "nc4"}) {
        SCOPED_TRACE(kind);
        GridSpec s = three_vars();
        s.kind = kind;
        const std::string path = dir / (std::string(kind) + ".nc");
        make_nc(s, path);
        const std::string bytes = read_file(path);
        // Last changed long ago, so that the rewrite shows in the times
        // whatever their granularity.
        const struct timespec old[2] = {{978307200, 0}, {978307200, 0}};
        const auto rewrite = [&] {
            ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
            const int fd = open(path.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
            close(fd);
        };
        const std::string changed =
            "READ3: GRIDA: " + path + ": the file changed while it was read; run again once it is no longer being written\n";
        bind("GRIDA", path);
        float t2[12];

        // Changed before any data was read: the first READ3 reads the file.
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
        ASSERT_TRUE(open3("GRIDA", FSREAD3));
        rewrite();
        EXPECT_EQ(stderr_of([&] { EXPECT_FALSE(read3("GRIDA", "T2", 1, s.sdate, s.stime, t2)); }), changed);
        (void)SHUT3();

        // Changed between two reads.
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
        ASSERT_TRUE(open3("GRIDA", FSREAD3));
        ASSERT_TRUE(read3("GRIDA", "T2", 1, s.sdate, s.stime, t2));
        rewrite();
        if (std::string(kind) == "nc4") {
            EXPECT_EQ(stderr_of([&] { EXPECT_FALSE(read3("GRIDA", "T2", 2, s.sdate, s.stime, t2)); }), changed);
        } else {
            EXPECT_EQ(stderr_of([&] { EXPECT_TRUE(read3("GRIDA", "T2", 2, s.sdate, s.stime, t2)); }), "");
            for (int c = 0; c < 12; ++c) EXPECT_EQ(t2[c], static_cast<float>(gen_value(0, 0, 1, c) + 0.25)) << c;
        }
        EXPECT_EQ(read_file(path), bytes);
        (void)SHUT3();
    }
}

TEST_F(GridLib, ReadsInt64VariablesOfFormatsThatHoldThem) {
    // ncgen writes int64 as int in the 64-bit data format; nccopy does not.
    GridSpec s = three_vars();
    s.kind = "nc4";
    s.vars[1].type = "int64";
    make_nc(s, dir / "in4.nc");
    ASSERT_EQ(shell("nccopy -k cdf5 '" + dir / "in4.nc" + "' '" + dir / "in5.nc" + "'"), 0);
    for (const char* kind : {"in5.nc", "in4.nc"}) {
        bind("GRIDA", dir / kind);
        ASSERT_TRUE(open3("GRIDA", FSREAD3)) << kind;
        ASSERT_TRUE(desc3("GRIDA"));
        EXPECT_EQ(BDESC3.VTYPE3D[1], M3INT8) << kind;
        int64_t lu[24];
        ASSERT_TRUE(read3("GRIDA", "LU", ALLAYS3, s.sdate, s.stime, lu));
        for (int c = 0; c < 12; ++c) EXPECT_EQ(lu[12 + c], static_cast<int64_t>(gen_value(1, 0, 1, c))) << kind;
        ASSERT_TRUE(OK3(SHUT3()));
    }
}

TEST_F(GridLib, NarrowIntegerAttributesReadAsInt) {
    // short and byte attributes, negative ones sign-extended, from the
    // library's own netCDF-3 reader and from netCDF's.
    for (const char* kind : {"nc3", "nc6", "nc5", "nc4"}) {
        GridSpec s = three_vars();
        s.kind = kind;
        s.att["NTHIK"] = "-2s";
        s.att["GDTYP"] = "-7b";
        s.att["NCOLS"] = "4s";
        std::remove((dir / "in.nc").c_str());
        make_nc(s, dir / "in.nc");
        bind("GRIDA", dir / "in.nc");
        ASSERT_TRUE(open3("GRIDA", FSREAD3)) << kind;
        ASSERT_TRUE(desc3("GRIDA"));
        EXPECT_EQ(BDESC3.NTHIK3D, -2) << kind;
        EXPECT_EQ(BDESC3.GDTYP3D, -7) << kind;
        EXPECT_EQ(BDESC3.NCOLS3D, 4) << kind;
        ASSERT_TRUE(OK3(SHUT3()));
    }
}

TEST_F(GridLib, StreamedFileHoldsTheRecordsItsLengthGives) {
    // A writer that streams leaves the record count at all ones: 4 bytes of
    // them, or 8 in the 64-bit data format.
    for (const char* kind : {"nc6", "nc5"}) {
        GridSpec s = three_vars();
        s.kind = kind;
        s.nrecs = 2;
        s.tstep = 10000;
        std::remove((dir / "in.nc").c_str());
        make_nc(s, dir / "in.nc");
        std::string bytes = read_file(dir / "in.nc");
        patch(bytes, locate_nc3(bytes).numrecs, ~0ULL);
        write_file(dir / "in.nc", bytes);
        bind("GRIDA", dir / "in.nc");
        ASSERT_TRUE(open3("GRIDA", FSREAD3)) << kind;
        ASSERT_TRUE(desc3("GRIDA"));
        EXPECT_EQ(BDESC3.MXREC3D, 2) << kind;
        int lu[12];
        ASSERT_TRUE(read3("GRIDA", "LU", 1, s.sdate, step_time(s.stime, s.tstep, 1), lu));
        EXPECT_EQ(lu[5], static_cast<int>(gen_value(1, 1, 0, 5)));
        ASSERT_TRUE(OK3(SHUT3()));
    }
}

TEST_F(GridLib, ReadsNulEndedTextAndReorderedDimensions) {
    // CDL cannot say either, so the files are edited with netCDF's own API.
    for (const char* kind : {"nc6", "nc4"}) {
        GridSpec n = three_vars();
        n.kind = kind;
        std::remove((dir / "nul.nc").c_str());
        make_nc(n, dir / "nul.nc");
        int ncid;
        ASSERT_EQ(nc_open((dir / "nul.nc").c_str(), NC_WRITE, &ncid), NC_NOERR);
        nc_redef(ncid);
        const char gdnam[] = "NUL_GRID\0garbage";
        nc_put_att_text(ncid, NC_GLOBAL, "GDNAM", sizeof gdnam, gdnam);
        const char units[] = "K\0\0\0\0";
        int varid;
        nc_inq_varid(ncid, "T2", &varid);
        nc_put_att_text(ncid, varid, "units", sizeof units, units);
        ASSERT_EQ(nc_close(ncid), NC_NOERR);
        bind("GRIDA", dir / "nul.nc");
        ASSERT_TRUE(open3("GRIDA", FSREAD3)) << kind;
        ASSERT_TRUE(desc3("GRIDA"));
        EXPECT_EQ(field(CDESC3.GDNAM3D, 16), padded("NUL_GRID", 16)) << kind;
        EXPECT_EQ(field(CDESC3.UNITS3D[0], 16), padded("K", 16)) << kind;
        ASSERT_TRUE(OK3(SHUT3()));
    }
    GridSpec s = three_vars();

    // Dimensions defined COL first: a reader must find them by name.
    std::string cdl = to_cdl(s);
    size_t a = cdl.find("dimensions:\n") + 12, b = cdl.find("variables:");
    cdl.replace(a, b - a,
                "\tCOL = 4 ;\n\tROW = 3 ;\n\tDATE-TIME = 2 ;\n\tVAR = 3 ;\n\tLAY = 2 ;\n\tTSTEP = UNLIMITED ;\n");
    write_file(dir / "reordered.cdl", cdl);
    ASSERT_EQ(shell("ncgen -k nc6 -o '" + dir / "reordered.nc" + "' '" + dir / "reordered.cdl" + "'"), 0);

    bind("GRIDB", dir / "reordered.nc");
    ASSERT_TRUE(open3("GRIDB", FSREAD3));
    ASSERT_TRUE(desc3("GRIDB"));
    float t2[12];
    ASSERT_TRUE(read3("GRIDB", "T2", 1, s.sdate, s.stime, t2));
    EXPECT_EQ(t2[11], static_cast<float>(gen_value(0, 0, 0, 11) + 0.25));
}

TEST_F(GridLib, OtherFileTypesDescribeButHoldNoData) {
    GridSpec s = three_vars();
    s.att["FTYPE"] = "2";
    make_nc(s, dir / "bnd.nc");
    bind("GRIDA", dir / "bnd.nc");
    ASSERT_TRUE(open3("GRIDA", FSREAD3));
    ASSERT_TRUE(desc3("GRIDA"));
    EXPECT_EQ(BDESC3.FTYPE3D, 2);
    float buf[24];
    std::string err = stderr_of([&] { EXPECT_FALSE(read3("GRIDA", "T2", 1, s.sdate, s.stime, buf)); });
    EXPECT_NE(err.find("only gridded files (FTYPE 1)"), std::string::npos) << err;
}

// ---- refusals -------------------------------------------------------------

struct Refusal {
    const char* name;
    std::function<void(GridSpec&)> change;
    const char* cause;
};
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class RefusedHeader : public GridLib, public testing::WithParamInterface<Refusal> {};

TEST_P(RefusedHeader, OpenFailsNamingTheCheck) {
    GridSpec s = three_vars();
    GetParam().change(s);
    make_nc(s, dir / "bad.nc");
    bind("GRIDA", dir / "bad.nc");
    const BDESC3_T before = BDESC3;
    std::string err = stderr_of([&] { EXPECT_FALSE(open3("GRIDA", FSREAD3)); });
    EXPECT_EQ(err, "OPEN3: GRIDA: " + dir / "bad.nc" + ": " + GetParam().cause + "\n");
    EXPECT_EQ(std::memcmp(&before, &BDESC3, sizeof before), 0) << "the record is untouched";
    err = stderr_of([&] { EXPECT_FALSE(desc3("GRIDA")); });
    EXPECT_EQ(err, "DESC3: GRIDA: file is not open\n");
}

INSTANTIATE_TEST_SUITE_P(
    Checks, RefusedHeader,
    testing::Values(
        Refusal{"NvarsAgainstVarList", [](GridSpec& s) { s.att["NVARS"] = "2"; },
                "NVARS is 2 but VAR-LIST holds 3 names; VAR-LIST holds 48 characters: 3 names of 16 (each name is "
                "a field of 16 characters, padded with blanks)"},
        // Names one blank apart: the list is read as fields of 16.
        Refusal{"VarListOneBlankApart", [](GridSpec& s) { s.att["VAR-LIST"] = "\"T2 LU Z0\""; },
                "NVARS is 3 but VAR-LIST holds 1 names; VAR-LIST holds 8 characters: 0.5 names of 16 (each name is "
                "a field of 16 characters, padded with blanks)"},
        Refusal{"VarListOneBlankApartPastAField",
                [](GridSpec& s) { s.att["VAR-LIST"] = "\"T2 LU Z0 T2 LU Z0 T2\""; },
                "NVARS is 3 but VAR-LIST holds 2 names; VAR-LIST holds 20 characters: 1.2 names of 16 (each name is "
                "a field of 16 characters, padded with blanks)"},
        Refusal{"ListedVariableMissing",
                [](GridSpec& s) { s.att["VAR-LIST"] = "\"T2              LU              NOPE            \""; },
                "variable NOPE of VAR-LIST is not in the file"},
        Refusal{"NameListedTwice",
                [](GridSpec& s) { s.att["VAR-LIST"] = "\"T2              LU              T2              \""; },
                "VAR-LIST names T2 twice"},
        Refusal{"ShortVariable", [](GridSpec& s) { s.vars[1].type = "short"; },
                "variable LU is short, which gridded files do not carry (int, float, double or int64)"},
        Refusal{"CharVariable", [](GridSpec& s) { s.vars[1].type = "char"; s.vars[1].values = {"\"abcdefghijklmnopqrstuvwx\""}; },
                "variable LU is char, which gridded files do not carry (int, float, double or int64)"},
        Refusal{"ColumnsAgainstDimension", [](GridSpec& s) { s.att["NCOLS"] = "5"; },
                "NCOLS is 5 but dimension COL has length 4"},
        Refusal{"LayersAgainstDimension", [](GridSpec& s) { s.att["NLAYS"] = "1"; s.att["VGLVLS"] = "1.f, 0.f"; },
                "NLAYS is 1 but dimension LAY has length 2"},
        Refusal{"NotGriddedShape",
                [](GridSpec& s) {
                    s.extra_vars = "\tfloat FLAT(TSTEP, ROW, COL) ;\n";
                    s.extra_data = " FLAT = 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 ;\n";
                    s.att["VAR-LIST"] = "\"T2              LU              FLAT            \"";
                },
                "variable FLAT is not shaped (TSTEP, LAY, ROW, COL)"},
        Refusal{"TooManyVariables", [](GridSpec& s) { s.att["NVARS"] = "2049"; },
                "NVARS is 2049; a file holds 0 to 2048 variables"},
        Refusal{"NegativeTimeStep", [](GridSpec& s) { s.tstep = -10000; },
                "negative time step -10000 is not supported"},
        Refusal{"TooManyLayers", [](GridSpec& s) { s.att["NLAYS"] = "101"; },
                "NLAYS is 101; a file holds 0 to 100 layers"},
        Refusal{"LevelsTooShort", [](GridSpec& s) { s.att["VGLVLS"] = "1.f, 0.5f"; },
                "VGLVLS has 2 values but NLAYS 2 needs 3"},
        Refusal{"TflagNotInt", [](GridSpec& s) { s.tflag_type = "float"; },
                "variable TFLAG is not int (TSTEP, VAR, DATE-TIME)"},
        Refusal{"MissingAttribute", [](GridSpec& s) { s.att["GDTYP"] = ""; },
                "global attribute GDTYP is missing"},
        Refusal{"RealWhereIntBelongs", [](GridSpec& s) { s.att["NROWS"] = "3."; },
                "global attribute NROWS is double, not int"},
        Refusal{"TextWhereRealBelongs", [](GridSpec& s) { s.att["P_ALP"] = "\"33\""; },
                "global attribute P_ALP is char, not real"},
        Refusal{"TwoValuesForOne", [](GridSpec& s) { s.att["SDATE"] = "2026182, 2026183"; },
                "global attribute SDATE has 2 values, not 1"}),
    [](const auto& info) { return info.param.name; });

// ---- description lines past the 60 of 80 -----------------------------------

// A FILEDESC or HISTORY longer than the description holds: its first 60
// lines of 80 are read, the rest is said once, at the open, and asked.
struct LongLines {
    const char* name;
    const char* kind;  // ncgen -k
    const char* att;
    std::string text;
};
void PrintTo(const LongLines& c, std::ostream* os) { *os << c.name; }

class LongDescription : public GridLib, public testing::WithParamInterface<LongLines> {};

TEST_P(LongDescription, FirstSixtyLinesAreReadAndTheRestSaidOnce) {
    const LongLines& c = GetParam();
    GridSpec s = three_vars();
    s.kind = c.kind;
    s.att[c.att] = cdl_string(c.text);
    const std::string path = dir / "long.nc";
    make_nc(s, path);
    bind("GRIDA", path);
    const size_t room = 60 * 80, left = c.text.size() > room ? c.text.size() - room : 0;
    std::string err = stderr_of([&] { EXPECT_TRUE(open3("GRIDA", FSREAD3)); });
    if (left == 0)
        EXPECT_EQ(err, "");
    else
        EXPECT_EQ(err, "OPEN3: GRIDA: " + path + ": global attribute " + c.att + " holds " +
                           std::to_string(c.text.size()) +
                           " characters, more than the 60 lines of 80 a description holds: its first 4800 are "
                           "read, the older " + std::to_string(left) + " left out\n");
    err = stderr_of([&] {
        EXPECT_TRUE(open3("GRIDA", FSREAD3));
        EXPECT_TRUE(desc3("GRIDA"));
    });
    EXPECT_EQ(err, "") << "said once";
    const bool history = std::string(c.att) == "HISTORY";
    std::string kept = c.text.substr(0, room);
    kept.resize(room, ' ');
    EXPECT_EQ(std::string(history ? CDESC3.UPDSC3D[0] : CDESC3.FDESC3D[0], room), kept);
    int64_t fdesc = -1, hist = -1;
    EXPECT_TRUE(OK3(LEFTOUT3("GRIDA", &fdesc, &hist, 5)));
    EXPECT_EQ(history ? hist : fdesc, static_cast<int64_t>(left));
    EXPECT_EQ(history ? fdesc : hist, 0);
}

const std::string kMadeWith = "surface fields for the test grid" + std::string(48, ' ');

INSTANTIATE_TEST_SUITE_P(
    Texts, LongDescription,
    testing::Values(LongLines{"HistoryAfterNinetyEdits", "nc6", "HISTORY", edited_history(90, kMadeWith)},
                    LongLines{"FiledescAfterNinetyEdits", "nc6", "FILEDESC", edited_history(90, kMadeWith)},
                    LongLines{"HistoryAfterNinetyEditsNetcdf4", "nc4", "HISTORY", edited_history(90, kMadeWith)},
                    LongLines{"HistoryOfSixtyLinesExactly", "nc6", "HISTORY", std::string(60 * 80, 'h')},
                    LongLines{"HistoryOneCharacterPast", "nc6", "HISTORY", std::string(60 * 80 + 1, 'h')},
                    LongLines{"FiledescAFewEditsWhole", "nc6", "FILEDESC", edited_history(5, kMadeWith)}),
    [](const auto& info) { return info.param.name; });

TEST_F(GridLib, OpenRefusesWhatIsNoGridFile) {
    write_file(dir / "empty.nc", "");
    write_file(dir / "text.nc", "this is not a netCDF file\n");
    ASSERT_EQ(shell("mkdir '" + dir / "adir" + "'"), 0);
    ASSERT_EQ(shell("printf 'netcdf x {\\ndimensions: d = 2 ;\\nvariables: int v(d) ;\\ndata: v = 1, 2 ;\\n}\\n' > '" +
                    dir / "plain.cdl" + "' && ncgen -o '" + dir / "plain.nc" + "' '" + dir / "plain.cdl" + "'"), 0);
    struct Case {
        std::string value, cause;
    } cases[] = {
        {dir / "missing.nc", dir / "missing.nc: No such file or directory"},
        {dir / "adir", dir / "adir: is a directory, not a netCDF file"},
        {dir / "empty.nc", dir / "empty.nc: opening: "},
        {dir / "text.nc", dir / "text.nc: opening: "},
        {dir / "plain.nc", dir / "plain.nc: global attribute FTYPE is missing"},
    };
    for (const Case& c : cases) {
        bind("GRIDA", c.value);
        std::string err = stderr_of([&] { EXPECT_FALSE(open3("GRIDA", FSREAD3)) << c.value; });
        EXPECT_EQ(err.rfind("OPEN3: GRIDA: " + c.cause, 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    unsetenv("GRIDA");
    std::string err = stderr_of([&] { EXPECT_FALSE(open3("GRIDA", FSREAD3)); });
    EXPECT_EQ(err, "OPEN3: GRIDA: environment variable GRIDA is not set or empty; set it to the file's path\n");
    setenv("GRIDA", "", 1);
    err = stderr_of([&] { EXPECT_FALSE(open3("GRIDA", FSREAD3)); });
    EXPECT_NE(err.find("environment variable GRIDA is not set or empty"), std::string::npos);
}

TEST_F(GridLib, NewFileNeverReplacesAnExistingOne) {
    write_file(dir / "old.nc", "precious bytes\n");
    ASSERT_EQ(shell("touch -d '2020-01-01 00:00' '" + dir / "old.nc" + "'"), 0);
    ASSERT_EQ(shell("ln -s '" + dir / "nowhere.nc" + "' '" + dir / "dangling.nc" + "'"), 0);
    describe_new(1, 0);
    for (const char* name : {"old.nc", "dangling.nc"}) {
        bind("GRIDA", dir / name);
        std::string err = stderr_of([&] { EXPECT_FALSE(open3("GRIDA", FSNEW3)); });
        EXPECT_EQ(err.rfind("OPEN3: GRIDA: " + dir / name + ": creating the file: ", 0), 0u) << err;
    }
    EXPECT_EQ(read_file(dir / "old.nc"), "precious bytes\n");
    EXPECT_EQ(shell("test \"$(stat -c %Y '" + dir / "old.nc" + "')\" = \"$(date -d '2020-01-01 00:00' +%s)\""), 0);
    EXPECT_FALSE(exists(dir / "nowhere.nc")) << "nothing created through the link";
}

TEST_F(GridLib, NewFileRefusesADescriptionItCannotStore) {
    struct Case {
        const char* name;
        std::function<void()> change;
        const char* cause;
    } cases[] = {
        {"int64", [] { BDESC3.VTYPE3D[1] = M3INT8; },
         "variable F has type code 10, which a 64-bit offset file cannot hold (4, 5 or 6)"},
        {"duplicate", [] { set_field(CDESC3.VNAME3D[2], 16, "I"); }, "variable list names I twice"},
        {"blank", [] { set_field(CDESC3.VNAME3D[0], 16, ""); }, "variable 1 has a blank name"},
        {"layers", [] { BDESC3.NLAYS3D = 101; }, "NLAYS is 101; a gridded file has 1 to 100 layers"},
        {"variables", [] { BDESC3.NVARS3D = 2049; }, "NVARS is 2049; a file holds 0 to 2048 variables"},
        {"negative step", [] { BDESC3.TSTEP3D = -10000; }, "negative time step -10000 is not supported"},
        {"huge", [] { BDESC3.NCOLS3D = BDESC3.NROWS3D = INT32_MAX; }, "variable I is too large for a file"},
        {"over 4 GiB", [] { BDESC3.NCOLS3D = BDESC3.NROWS3D = 40000; },
         "variable I holds 6400000000 bytes per time step; a 64-bit offset file allows more than 4 GiB only in its last variable"},
        {"type", [] { BDESC3.FTYPE3D = 2; }, "file type 2: only gridded files (FTYPE 1) are created"},
        {"slash", [] { set_field(CDESC3.VNAME3D[0], 16, "A/B"); }, "variable A/B: not a valid netCDF name"},
        {"leading blank", [] { set_field(CDESC3.VNAME3D[0], 16, " AB"); }, "variable  AB: not a valid netCDF name"},
        {"control", [] { set_field(CDESC3.VNAME3D[0], 16, "A\tB"); }, "variable A\tB: not a valid netCDF name"},
    };
    for (const Case& c : cases) {
        describe_new(1, 0);
        c.change();
        bind("GRIDA", dir / "new.nc");
        // The question a check asks refuses it alike, with no file named.
        int64_t bytes = -1;
        std::string err = stderr_of([&] { EXPECT_FALSE(OK3(NEWSIZE3("GRIDA", &bytes, 5))) << c.name; });
        EXPECT_EQ(err.rfind(std::string("NEWSIZE3: GRIDA: ") + c.cause, 0), 0u) << err;
        err = stderr_of([&] { EXPECT_FALSE(open3("GRIDA", FSNEW3)) << c.name; });
        EXPECT_EQ(err.rfind(std::string("OPEN3: GRIDA: ") + dir / "new.nc" + ": " + c.cause, 0), 0u) << err;
        EXPECT_FALSE(exists(dir / "new.nc")) << c.name << ": a failed create leaves nothing";
    }
}

TEST_F(GridLib, NewCompressedFileRefusesARowNoChunkHolds) {
    // A chunk is a band of whole rows: a row of 2^30 floats, 4 GiB, is
    // more than HDF5's chunks hold, for the last variable too, which a
    // 64-bit offset file would allow.  (A layer of 6.4e9 bytes in rows of
    // 160 000 is taken: see NewSizeOfACompressedFileOfLargeLayers.)
    for (int nvars : {1, 2}) {
        describe_new(1, 0);
        BDESC3.NVARS3D = nvars;
        BDESC3.NCOLS3D = 1 << 30;
        BDESC3.NROWS3D = 1;
        bind("GRIDA", dir / "new.nc");
        const int32_t level = 1, plain = 0;
        ASSERT_TRUE(OK3(DEFLATE3(&level)));
        const std::string cause = "a row of I is 4 GiB or more, more than a chunk of a compressed file holds";
        int64_t bytes = -1;
        std::string err = stderr_of([&] { EXPECT_FALSE(OK3(NEWSIZE3("GRIDA", &bytes, 5))); });
        EXPECT_EQ(err, "NEWSIZE3: GRIDA: " + cause + "\n") << nvars;
        err = stderr_of([&] { EXPECT_FALSE(open3("GRIDA", FSNEW3)); });
        EXPECT_EQ(err, "OPEN3: GRIDA: " + dir / "new.nc" + ": " + cause + "\n") << nvars;
        EXPECT_FALSE(exists(dir / "new.nc"));
        ASSERT_TRUE(OK3(DEFLATE3(&plain)));
    }
}

// Layers of 6.4e9 bytes, more than a chunk holds, are chunks of some rows
// each: a compressed file of them is taken.
TEST_F(GridLib, NewSizeOfACompressedFileOfLargeLayers) {
    describe_new(1, 0);
    BDESC3.NVARS3D = 1;
    BDESC3.NCOLS3D = BDESC3.NROWS3D = 40000;
    bind("GRIDA", dir / "new.nc");
    const int32_t level = 1, plain = 0;
    ASSERT_TRUE(OK3(DEFLATE3(&level)));
    int64_t bytes = -1;
    EXPECT_TRUE(OK3(NEWSIZE3("GRIDA", &bytes, 5)));
    EXPECT_GT(bytes, int64_t{6400000000});
    ASSERT_TRUE(OK3(DEFLATE3(&plain)));
}

TEST_F(GridLib, NewPlaceIsTriedLeavingNothing) {
    write_file(dir / "old.nc", "an earlier file\n");
    struct Case {
        std::string path, cause;  // "" where a new file can go there
    } cases[] = {
        {dir / "new.nc", ""},
        {dir / "old.nc", "creating the file: File exists"},
        {dir / "no/new.nc", "creating the file: its directory " + dir / "no" + " cannot take a new file: No such file or directory"},
    };
    for (const Case& c : cases) {
        bind("GRIDA", c.path);
        LOGICAL3 folded = 1;
        const std::string err = stderr_of([&] { EXPECT_EQ(OK3(NEWPLACE3("GRIDA", &folded, 5)), c.cause.empty()); });
        EXPECT_EQ(err, c.cause.empty() ? "" : "NEWPLACE3: GRIDA: " + c.path + ": " + c.cause + "\n");
        EXPECT_FALSE(OK3(folded)) << "this file system tells case apart";
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"old.nc"}) << c.path;
    }
}

TEST_F(GridLib, NewFileRefusesAMalformedSourceDateEpoch) {
    // A program that did not check the value first gets no file stamped
    // with some other moment than the one meant.
    describe_new(1, 0);
    bind("GRIDA", dir / "new.nc");
    setenv("SOURCE_DATE_EPOCH", "1700000000.5", 1);
    std::string err = stderr_of([&] { EXPECT_FALSE(open3("GRIDA", FSNEW3)); });
    EXPECT_EQ(err, "OPEN3: GRIDA: " + dir / "new.nc" + ": SOURCE_DATE_EPOCH is '1700000000.5', not a count of seconds "
                   "since 1970-01-01 00:00:00 UTC (decimal digits alone, at most 253402300799, 9999-12-31 23:59:59)\n");
    EXPECT_FALSE(exists(dir / "new.nc"));
}

TEST_F(GridLib, DataCallsRefuseWhatNamesNothing) {
    GridSpec s = three_vars();
    s.tstep = 10000;
    s.nrecs = 2;
    make_nc(s, dir / "in.nc");
    bind("GRIDA", dir / "in.nc");
    ASSERT_TRUE(open3("GRIDA", FSREAD3));
    float buf[24];
    struct Case {
        const char* lname;
        const char* var;
        int layer, date, time;
        const char* cause;
    } cases[] = {
        {"GRIDB", "T2", 1, 2026182, 0, "GRIDB: file is not open"},
        {"GRIDA", "NOPE", 1, 2026182, 0, "variable NOPE is not in the file"},
        {"GRIDA", "T2", 0, 2026182, 0, "layer 0 of T2 is out of range 1 to 2"},
        {"GRIDA", "T2", 3, 2026182, 0, "layer 3 of T2 is out of range 1 to 2"},
        {"GRIDA", "T2", 1, 2026182, 3000, "2026182:3000 is not a time step of the file (start 2026182:0, step 10000)"},
        {"GRIDA", "T2", 1, 2026181, 230000, "2026181:230000 is not a time step of the file"},
        {"GRIDA", "T2", 1, 2026182, 20000, "2026182:20000 is past the file's last record"},
        {"GRIDA", "T2", 1, 2026400, 0, "2026400:0 is no valid date and time"},
    };
    for (const Case& c : cases) {
        std::string err = stderr_of([&] { EXPECT_FALSE(read3(c.lname, c.var, c.layer, c.date, c.time, buf)); });
        EXPECT_NE(err.find(std::string("READ3: ") + c.lname + ": "), std::string::npos) << err;
        EXPECT_NE(err.find(c.cause), std::string::npos) << err;
    }
    std::string err = stderr_of([&] { EXPECT_FALSE(write3("GRIDA", "T2", 2026182, 0, buf)); });
    EXPECT_EQ(err, "WRITE3: GRIDA: " + dir / "in.nc" + ": file is open for reading only\n");
}

}  // namespace

namespace {

// Inputs on which the fuzzer once found a fault: each must open, describe
// and read without one, whatever the answers.
TEST_F(GridLib, FuzzerFindingsStayFixed) {
    std::filesystem::path regressions = std::filesystem::path(SOURCE_DIR) / "tests/fuzz/regressions";
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(regressions)) {
        ++seen;
        std::string copy = dir / "input.nc";
        std::filesystem::copy_file(entry.path(), copy, std::filesystem::copy_options::overwrite_existing);
        bind("GRIDA", copy);
        testing::internal::CaptureStderr();
        if (open3("GRIDA", FSREAD3) && desc3("GRIDA")) {
            const BDESC3_T b = BDESC3;
            std::vector<double> buf(static_cast<size_t>(std::max(1, b.NCOLS3D)) * std::max(1, b.NROWS3D));
            for (int v = 0; v < b.NVARS3D; ++v)
                read3("GRIDA", field(CDESC3.VNAME3D[v], 16), 1, b.SDATE3D, b.STIME3D, buf.data());
        }
        (void)SHUT3();
        testing::internal::GetCapturedStderr();
    }
    EXPECT_GT(seen, 0);
}

}  // namespace

namespace {

// ---- headers as other writers make them, and damaged ones ------------------

TEST_F(GridLib, ValidFilesThatNeedTheFormatsFinerRules) {
    struct Case {
        const char* name;
        std::function<void(GridSpec&)> change;
    } cases[] = {
        // A second unlimited dimension with no records, two variables on it:
        // records that do not exist take no bytes.
        {"empty record dimension", [](GridSpec& s) {
             s.unlimited = false;
             s.extra_dims = "\tREC = UNLIMITED ;\n";
             s.extra_vars = "\tint r1(REC) ;\n\tint r2(REC) ;\n";
         }},
        // A lone record variable is not padded to four bytes: its records
        // of 6 bytes lie 6 bytes apart.
        {"lone record variable", [](GridSpec& s) {
             s.unlimited = false;
             s.extra_dims = "\tREC = UNLIMITED ;\n\tTHREE = 3 ;\n";
             s.extra_vars = "\tshort s(REC, THREE) ;\n";
             s.extra_data = " s = 1, 2, 3, 4, 5, 6, 7, 8, 9 ;\n";
         }},
    };
    for (const Case& c : cases)
        for (const char* kind : {"nc3", "nc6", "nc5"}) {
            GridSpec s = three_vars();
            s.kind = kind;
            c.change(s);
            std::remove((dir / "in.nc").c_str());
            make_nc(s, dir / "in.nc");
            bind("GRIDA", dir / "in.nc");
            std::string err = stderr_of([&] {
                EXPECT_TRUE(open3("GRIDA", FSREAD3)) << c.name << ", " << kind;
                float t2[12];
                EXPECT_TRUE(read3("GRIDA", "T2", 2, s.sdate, s.stime, t2));
                EXPECT_EQ(t2[7], static_cast<float>(gen_value(0, 0, 1, 7) + 0.25));
            });
            EXPECT_EQ(err, "") << c.name << ", " << kind;
            (void)SHUT3();
        }
}

// The bits of float X.
uint32_t bits_of(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

TEST_F(GridLib, FloatHeaderValuesPassBitForBit) {
    // A signalling NaN in VGTOP and in VGLVLS comes out as it went in, read
    // and written: no value passes through another type.
    GridSpec s = three_vars();
    make_nc(s, dir / "in.nc");
    std::string bytes = read_file(dir / "in.nc");
    Nc3Fields f = locate_nc3(bytes);
    const uint32_t snan = 0x7F800001u, other = 0xFFBFFFFFu;
    patch(bytes, f.gatt_values.at("VGTOP"), snan);
    patch(bytes, f.gatt_values.at("VGLVLS"), other);
    write_file(dir / "in.nc", bytes);
    bind("GRIDA", dir / "in.nc");
    ASSERT_TRUE(open3("GRIDA", FSREAD3));
    ASSERT_TRUE(desc3("GRIDA"));
    EXPECT_EQ(bits_of(BDESC3.VGTOP3D), snan);
    EXPECT_EQ(bits_of(BDESC3.VGLVS3D[0]), other);
    bind("GRIDB", dir / "new.nc");
    ASSERT_TRUE(open3("GRIDB", FSNEW3));
    ASSERT_TRUE(OK3(SHUT3()));
    int ncid;
    float vgtop = 0, levels[3] = {};
    ASSERT_EQ(nc_open((dir / "new.nc").c_str(), NC_NOWRITE, &ncid), NC_NOERR);
    nc_get_att_float(ncid, NC_GLOBAL, "VGTOP", &vgtop);
    nc_get_att_float(ncid, NC_GLOBAL, "VGLVLS", levels);
    nc_close(ncid);
    EXPECT_EQ(bits_of(vgtop), snan);
    EXPECT_EQ(bits_of(levels[0]), other);
}

struct Damage {
    const char* name;
    const char* kind;  // ncgen -k
    std::function<void(std::string&, const Nc3Fields&)> change;
    const char* cause;  // start of the diagnostic's cause
    bool coordinates = true;  // the file holds LAT and LON besides the gridded variables
};
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class DamagedHeader : public GridLib, public testing::WithParamInterface<Damage> {};

TEST_P(DamagedHeader, IsRefusedSayingWhatIsWrong) {
    GridSpec s = three_vars();
    s.kind = GetParam().kind;
    if (GetParam().coordinates) {
        s.extra_vars = "\tfloat LAT(ROW, COL) ;\n\tdouble LON(ROW, COL) ;\n";
        s.extra_data = " LAT = 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 ;\n LON = 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 ;\n";
    }
    make_nc(s, dir / "bad.nc");
    std::string bytes = read_file(dir / "bad.nc");
    GetParam().change(bytes, locate_nc3(bytes));
    write_file(dir / "bad.nc", bytes);
    bind("GRIDA", dir / "bad.nc");
    std::string err = stderr_of([&] { EXPECT_FALSE(open3("GRIDA", FSREAD3)); });
    const std::string want = "OPEN3: GRIDA: " + dir / "bad.nc" + ": " + GetParam().cause;
    EXPECT_EQ(err.rfind(want, 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Headers, DamagedHeader,
    testing::Values(
        Damage{"DataAtZero", "nc6", [](std::string& b, const Nc3Fields& f) { patch(b, f.var_begin.at("T2"), 0); },
               "header is damaged: variable T2's data begins at 0, inside the header (which ends at "},
        Damage{"DataInHeader", "nc3", [](std::string& b, const Nc3Fields& f) { patch(b, f.var_begin.at("LAT"), 100); },
               "header is damaged: variable LAT's data begins at 100, inside the header"},
        Damage{"LonOnLat", "nc6",
               [](std::string& b, const Nc3Fields& f) {
                   patch(b, f.var_begin.at("LON"), field_value(b, f.var_begin.at("LAT")));
               },
               "header is damaged: variable LON's data begins at "},
        Damage{"TflagOnData", "nc5",
               [](std::string& b, const Nc3Fields& f) {
                   const Nc3Field& t2 = f.var_begin.at("T2");
                   b.replace(f.var_begin.at("TFLAG").offset, 8, b.substr(t2.offset, 8));
               },
               "header is damaged: variable T2's data begins at "},
        Damage{"Int64InClassic", "nc3", [](std::string& b, const Nc3Fields& f) { patch(b, f.var_type.at("LU"), 10); },
               "header is damaged: variable LU has type 10 (int64), which only 64-bit data files hold"},
        Damage{"Uint64InOffset64", "nc6", [](std::string& b, const Nc3Fields& f) { patch(b, f.var_type.at("Z0"), 11); },
               "header is damaged: variable Z0 has type 11 (uint64), which only 64-bit data files hold"},
        Damage{"UnknownType", "nc5", [](std::string& b, const Nc3Fields& f) { patch(b, f.var_type.at("T2"), 12); },
               "header is damaged: variable T2 has the unknown type 12"},
        Damage{"DimensionBeyondFormat", "nc6",
               [](std::string& b, const Nc3Fields& f) { patch(b, f.dim_length.at("COL"), 0x80000000ULL); },
               "header is damaged: dimension COL has length 2147483648; this format allows at most 2147483647"},
        Damage{"TwoUnlimited", "nc6", [](std::string& b, const Nc3Fields& f) { patch(b, f.dim_length.at("COL"), 0); },
               "header is damaged: dimensions TSTEP and COL are both unlimited"},
        Damage{"RecordsBeyondAnyFile", "nc5",
               [](std::string& b, const Nc3Fields& f) { patch(b, f.numrecs, 1ULL << 61); },
               "header is damaged: 2305843009213693952 records of "},
        Damage{"MillionsOfDimensions", "nc6", [](std::string& b, const Nc3Fields& f) { patch(b, f.ndims, 1ULL << 27); },
               "header is damaged: it lists 134217728 dimensions; at most 1024 are read"},
        Damage{"TwoVariablesOneName", "nc6",
               [](std::string& b, const Nc3Fields&) {
                   const std::string lon("\0\0\0\3LON", 7);
                   b.replace(b.find(lon), lon.size(), std::string("\0\0\0\3LAT", 7));
               },
               "header is damaged: two variables are named LAT"},
        Damage{"TooManyVariables", "nc3", [](std::string& b, const Nc3Fields& f) { patch(b, f.nvars, 100000); },
               "header is damaged: it lists 100000 variables; at most 8192 are read"},
        // A huge ROW is a damaged header, not a cut file: T2's record
        // would reach over the variable after it.
        Damage{"HugeRowLength", "nc6",
               [](std::string& b, const Nc3Fields& f) { patch(b, f.dim_length.at("ROW"), 0x7FFFFFFF); },
               "header is damaged: variable LU's data begins at 2040, inside variable T2's (which ends at 68719478648)",
               false}),
    [](const auto& info) { return info.param.name; });

TEST_F(GridLib, TimeIndependentDataNeverWrittenIsNotRead) {
    // netCDF's prefill leaves TFLAG at its int fill value where nothing was
    // written; a time-independent file has no date to compare, so the sign
    // alone says whether the data is there.
    GridSpec s = three_vars();
    make_nc(s, dir / "in.nc");
    ASSERT_TRUE(unwrite(dir / "in.nc", 1));
    bind("GRIDA", dir / "in.nc");
    ASSERT_TRUE(open3("GRIDA", FSREAD3));
    float buf[24];
    EXPECT_TRUE(read3("GRIDA", "T2", 1, 1999001, 123456, buf)) << "any date names the one record";
    std::string err = stderr_of([&] { EXPECT_FALSE(read3("GRIDA", "LU", 1, s.sdate, s.stime, buf)); });
    EXPECT_NE(err.find("variable LU was never written at"), std::string::npos) << err;
}

}  // namespace

namespace {

// A new file read while it is still open.  A plain one gives back what it
// was given, though small variables are gathered before they go out.  A
// compressed one, whose data goes out as chunks no read can find before its
// close, refuses the read and the question whether it would find data; it
// is made whole all the same.
TEST_F(GridLib, NewFileReadsBackWhatItWasGivenWhileStillOpen) {
    for (const int32_t level : {0, 1}) {
        SCOPED_TRACE(level == 0 ? "plain" : "compressed");
        bind("GRIDA", dir / ("new" + std::to_string(level) + ".nc"));
        describe_new(1, 0);
        ASSERT_TRUE(OK3(DEFLATE3(&level)));
        const bool opened = open3("GRIDA", FSNEW3);
        const int32_t plain = 0;
        ASSERT_TRUE(OK3(DEFLATE3(&plain)));
        ASSERT_TRUE(opened);
        for (int v = 0; v < 3; ++v) {
            auto data = pattern(v, 0, 1);
            ASSERT_TRUE(write3("GRIDA", std::string(1, "IFD"[v]), 2026182, 60000, data.data()));
        }
        for (int status : {FSNEW3, FSREAD3}) {
            if (status == FSREAD3) {
                ASSERT_TRUE(open3("GRIDA", FSREAD3));
            }
            for (int v = 0; v < 3; ++v) {
                const std::string var(1, "IFD"[v]);
                auto want = pattern(v, 0, 1);
                std::vector<unsigned char> got(want.size(), 0xEE);
                if (level == 0 || status == FSREAD3) {
                    ASSERT_TRUE(read3("GRIDA", var, 1, 2026182, 60000, got.data())) << var;
                    EXPECT_EQ(got, want) << var;
                    continue;
                }
                const std::string name = padded(var, 16);
                const int32_t layer = 1, date = 2026182, time = 60000;
                const std::string err = stderr_of([&] {
                    EXPECT_FALSE(read3("GRIDA", var, 1, 2026182, 60000, got.data()));
                    EXPECT_FALSE(OK3(HASDATA3("GRIDA", name.data(), &layer, &date, &time, 5, 16)));
                });
                const std::string cause = ": a compressed file being written is not read\n";
                EXPECT_EQ(err, "READ3: GRIDA: " + dir / "new1.nc" + cause + "HASDATA3: GRIDA: " + dir / "new1.nc" + cause);
            }
            ASSERT_TRUE(OK3(SHUT3()));
        }
    }
}

TEST_F(GridLib, InputCutShortWhileOpenFailsItsReadNamingTheCause) {
    // Another program cuts the input short after it was opened, inside a
    // layer of many pieces: on a page boundary 3 MiB in, and 10 bytes
    // before the layer's end, inside its last page.  Either way the read
    // fails as a read of a short file does, and the process lives on.
    GridSpec s;
    s.ncols = 1100;
    s.nrows = 1000;
    s.vars = {{"T2", "float", "K", "temperature at 2 m", {}}};
    make_nc(s, dir / "whole.nc");
    const std::string whole = read_file(dir / "whole.nc");
    const size_t begin = field_value(whole, locate_nc3(whole).var_begin.at("T2"));
    const size_t page_inside = (begin + (3u << 20)) / 4096 * 4096;
    const size_t end = begin + 1100 * 1000 * 4;
    for (size_t cut : {page_inside, end - 10}) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const std::string path = dir / "cut.nc";
        write_file(path, whole);
        bind("GRIDA", path);
        ASSERT_TRUE(open3("GRIDA", FSREAD3));
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(cut)), 0);
        std::vector<float> buf(1100 * 1000);
        std::string err = stderr_of([&] { EXPECT_FALSE(read3("GRIDA", "T2", 1, 2026182, 0, buf.data())); });
        EXPECT_EQ(err, "READ3: GRIDA: " + path + ": reading T2: the file ends before its data\n");
        ASSERT_TRUE(OK3(SHUT3()));
    }
}

TEST_F(GridLib, ValuesOfEightBytesAtAddressesOfFour) {
    // A float variable of 3 x 1 cells, then a double: gathered for one
    // write, the double's values follow 12 bytes of the float's.  And a
    // caller's buffer need not be aligned for the values it holds.  Both
    // must pass bit for bit (where the processor faults on such accesses,
    // or the sanitizer build refuses them, they would not pass at all).
    bind("GRIDA", dir / "new.nc");
    describe_new(1, 0);
    BDESC3.NVARS3D = 2;
    BDESC3.NCOLS3D = 3;
    BDESC3.NROWS3D = 1;
    set_field(CDESC3.VNAME3D[0], 16, "F");
    set_field(CDESC3.VNAME3D[1], 16, "D");
    BDESC3.VTYPE3D[0] = M3REAL;
    BDESC3.VTYPE3D[1] = M3DBLE;
    std::vector<unsigned char> f(12), d(4 + 24);
    for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<unsigned char>(i * 37 + 5);
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<unsigned char>(i * 53 + 11);
    ASSERT_TRUE(open3("GRIDA", FSNEW3));
    ASSERT_TRUE(write3("GRIDA", "F", 2026182, 60000, f.data()));
    ASSERT_TRUE(write3("GRIDA", "D", 2026182, 60000, d.data() + 4));
    ASSERT_TRUE(OK3(SHUT3()));

    const std::vector<unsigned char> want_d(d.begin() + 4, d.end());
    EXPECT_EQ(raw_record(dir / "new.nc", "F", 0), f);
    EXPECT_EQ(raw_record(dir / "new.nc", "D", 0), want_d);
    ASSERT_TRUE(open3("GRIDA", FSREAD3));
    std::vector<unsigned char> got(4 + 24, 0xEE);
    ASSERT_TRUE(read3("GRIDA", "D", 1, 2026182, 60000, got.data() + 4));
    EXPECT_EQ(std::vector<unsigned char>(got.begin() + 4, got.end()), want_d);
}

}  // namespace

// ---- the storage seam --------------------------------------------------

// Asked for the first N values of an attribute that holds more, each storage
// writes those N and nothing past them (netCDF itself hands out every value).
TEST_F(GridLib, StorageGivesTheFirstValuesAskedForAndNoMore) {
    for (const char* kind : {"nc6", "nc4"}) {
        SCOPED_TRACE(kind);
        GridSpec s;
        s.kind = kind;
        s.vars = {{"T2", "float", "K", "temperature", {}}};
        s.att["LONG_I"] = "1, 2, 3, 4, 5";
        s.att["LONG_D"] = "1.5, 2.5, 3.5, 4.5, 5.5";
        s.att["LONG_F"] = "1.5f, 2.5f, 3.5f, 4.5f, 5.5f";
        s.att["LONG_T"] = "\"abcdefgh\"";
        const std::string path = dir / (std::string(kind) + ".nc");
        make_nc(s, path);
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        struct stat status;
        ASSERT_EQ(fstat(fd, &status), 0);
        const std::unique_ptr<gridlib::Reader> st = gridlib::open_storage(fd, status, path);
        constexpr int kGuard = -7;
        double ints[4] = {kGuard, kGuard, kGuard, kGuard};
        st->att_doubles(gridlib::kGlobal, "LONG_I", 2, ints);
        EXPECT_EQ(std::vector<double>(ints, ints + 4), (std::vector<double>{1, 2, kGuard, kGuard}));
        double doubles[4] = {kGuard, kGuard, kGuard, kGuard};
        st->att_doubles(gridlib::kGlobal, "LONG_D", 2, doubles);
        EXPECT_EQ(std::vector<double>(doubles, doubles + 4), (std::vector<double>{1.5, 2.5, kGuard, kGuard}));
        float floats[4] = {kGuard, kGuard, kGuard, kGuard};
        st->att_floats(gridlib::kGlobal, "LONG_F", 2, floats);
        EXPECT_EQ(std::vector<float>(floats, floats + 4), (std::vector<float>{1.5f, 2.5f, kGuard, kGuard}));
        std::string text;
        st->att_text(gridlib::kGlobal, "LONG_T", 3, text);
        EXPECT_EQ(text, "abc");
        EXPECT_EQ(st->close(), "");
    }
}

// A new file read back through the storage after each write of one small
// variable sees that write, not what an earlier read of the same bytes
// brought into memory.
TEST_F(GridLib, StorageReadsBackEachWriteOverTheLast) {
    gridlib::Schema schema;
    const int t = schema.dim("TSTEP", 0), x = schema.dim("X", 4);
    schema.var("V", gridlib::kFloat, {t, x});
    const std::unique_ptr<gridlib::Writer> st =
        gridlib::create_storage(dir / "new.nc", "NEW", schema, 0);
    for (float round : {1.f, 2.f, 3.f}) {
        const std::vector<float> values = {round, -round, round / 2, 0.f};
        std::vector<float> got(4, -1.f);
        st->write_values(0, 0, 4, 4, values.data(), "writing V");
        st->read_back().read_layers(0, 0, 0, 1, 4, 4, got.data(), "reading V");
        EXPECT_EQ(got, values) << "round " << round;
    }
    std::string why;
    EXPECT_EQ(st->commit(true, why), gridlib::Made::kWhole);
    EXPECT_EQ(why, "");
}

// A new file made through the seam from a schema whose lists are empty (no
// dimensions, no attributes of the file or of its one variable, a scalar)
// and from one whose lists are not: netCDF reads back what each defines.
TEST_F(GridLib, NewFileOfAnySchemaReadsBackThroughNetcdf) {
    const int32_t counts[2] = {7, -8};
    const float level = 0.5f;
    gridlib::Schema empty, full;
    empty.var("S", gridlib::kInt, {});
    const int x = full.dim("X", 2);
    full.att("COUNTS", gridlib::kInt, counts, 2);
    full.var("V", gridlib::kFloat, {x});
    full.att("LEVEL", gridlib::kFloat, &level, 1);
    full.text("units", "m");
    for (const gridlib::Schema* schema : {&empty, &full}) {
        const bool is_empty = schema == &empty;
        SCOPED_TRACE(is_empty ? "empty lists" : "full lists");
        const std::string path = dir / (is_empty ? "empty.nc" : "full.nc");
        std::unique_ptr<gridlib::Writer> st =
            gridlib::create_storage(path, "NEW", *schema, 0);
        std::string why;
        EXPECT_EQ(st->commit(true, why), gridlib::Made::kWhole);
        EXPECT_EQ(why, "");
        int ncid, ndims, nvars, ngatts, unlimited;
        ASSERT_EQ(nc_open(path.c_str(), NC_NOWRITE, &ncid), NC_NOERR);
        ASSERT_EQ(nc_inq(ncid, &ndims, &nvars, &ngatts, &unlimited), NC_NOERR);
        EXPECT_EQ(ndims, is_empty ? 0 : 1);
        EXPECT_EQ(nvars, 1);
        EXPECT_EQ(ngatts, is_empty ? 0 : 1);
        int natts;
        ASSERT_EQ(nc_inq_varnatts(ncid, 0, &natts), NC_NOERR);
        EXPECT_EQ(natts, is_empty ? 0 : 2);
        if (!is_empty) {
            int32_t got[2];
            ASSERT_EQ(nc_get_att_int(ncid, NC_GLOBAL, "COUNTS", got), NC_NOERR);
            EXPECT_EQ(std::vector<int32_t>(got, got + 2), (std::vector<int32_t>{7, -8}));
            char units[2] = {};
            ASSERT_EQ(nc_get_att_text(ncid, 0, "units", units), NC_NOERR);
            EXPECT_EQ(units[0], 'm');
        }
        nc_close(ncid);
        // An empty list is written as absent (two zero words), as netCDF
        // writes it: here the dimensions' and the file's attributes'.
        if (is_empty) {
            EXPECT_EQ(read_file(path).substr(8, 16), std::string(16, '\0'));
        }
    }
}

namespace {

// ---- header edges, against netCDF reading the same bytes --------------------

INSTANTIATE_TEST_SUITE_P(
    Edges, DamagedHeader,
    testing::Values(
        // The last record variable may end no further than its record; past
        // it, its data would lie under the next record's first variable.
        Damage{"RecordVariablePastItsRecord", "nc6",
               [](std::string& b, const Nc3Fields& f) {
                   patch(b, f.var_begin.at("Z0"), field_value(b, f.var_begin.at("Z0")) + 4);
               },
               "header is damaged: variable Z0 reaches past the end of its record ("}),
    [](const auto& info) { return info.param.name; });

TEST_F(GridLib, HeaderListsAreTakenOrRefusedAsNetcdfTakesThem) {
    // A list of no entries is "absent", tagged 0 by netCDF's writer but
    // taken whatever its tag; a list of entries must carry its own tag.
    // LAT has no attributes: its attribute list is the absent one.  Dimension
    // ids run from 0 to the number of dimensions less one.
    struct Case {
        const char* name;
        std::function<void(std::string&, const Nc3Fields&)> change;
        const char* cause;  // after "header is damaged: "; null: the file is taken
    } cases[] = {
        {"absent list tagged as attributes", [](std::string& b, const Nc3Fields& f) { patch(b, f.var_att_tag.at("LAT"), 0x0C); }, nullptr},
        {"absent list tagged as variables", [](std::string& b, const Nc3Fields& f) { patch(b, f.var_att_tag.at("LAT"), 0x0B); }, nullptr},
        {"absent list with a stray tag", [](std::string& b, const Nc3Fields& f) { patch(b, f.var_att_tag.at("LAT"), 0xFFFFFFFF); }, nullptr},
        {"dimensions tagged absent", [](std::string& b, const Nc3Fields& f) { patch(b, f.dim_tag, 0); }, "the dimension list has tag 0"},
        {"file's attributes tagged absent", [](std::string& b, const Nc3Fields& f) { patch(b, f.gatt_tag, 0); }, "the attribute list has tag 0"},
        {"variables tagged absent", [](std::string& b, const Nc3Fields& f) { patch(b, f.var_tag, 0); }, "the variable list has tag 0"},
        {"TFLAG's attributes tagged absent", [](std::string& b, const Nc3Fields& f) { patch(b, f.var_att_tag.at("TFLAG"), 0); }, "the attribute list has tag 0"},
        {"dimensions tagged as variables", [](std::string& b, const Nc3Fields& f) { patch(b, f.dim_tag, 0x0B); }, "the dimension list has tag 11"},
        {"dimension id of the count", [](std::string& b, const Nc3Fields& f) { patch(b, f.var_dimid.at("LAT"), f.dim_length.size()); }, "variable LAT names dimension 6 of 6"},
    };
    for (const char* kind : {"nc3", "nc5"})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + kind);
            GridSpec s = three_vars();
            s.kind = kind;
            s.extra_vars = "\tfloat LAT(ROW, COL) ;\n";
            s.extra_data = " LAT = 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 ;\n";
            std::remove((dir / "edge.nc").c_str());
            make_nc(s, dir / "edge.nc");
            std::string bytes = read_file(dir / "edge.nc");
            c.change(bytes, locate_nc3(bytes));
            write_file(dir / "edge.nc", bytes);

            const bool taken = c.cause == nullptr;
            int ncid;
            const int status = nc_open((dir / "edge.nc").c_str(), NC_NOWRITE, &ncid);
            if (status == NC_NOERR) nc_close(ncid);
            EXPECT_EQ(status == NC_NOERR, taken) << "netCDF: " << nc_strerror(status);

            bind("GRIDA", dir / "edge.nc");
            float t2[12] = {};
            std::string err = stderr_of([&] {
                EXPECT_EQ(open3("GRIDA", FSREAD3), taken);
                if (taken) {
                    EXPECT_TRUE(read3("GRIDA", "T2", 2, s.sdate, s.stime, t2));
                }
            });
            if (taken) {
                EXPECT_EQ(err, "");
                EXPECT_EQ(t2[7], static_cast<float>(gen_value(0, 0, 1, 7) + 0.25));
            } else {
                EXPECT_EQ(err, "OPEN3: GRIDA: " + dir / "edge.nc" + ": header is damaged: " + c.cause + "\n");
            }
            (void)SHUT3();
        }
}

}  // namespace

namespace {

TEST_F(GridLib, TflagWithItsDimensionsInAnotherOrderIsRefused) {
    // Same dimensions, same number of values: only the order says that the
    // entries of a record are (VAR, DATE-TIME) pairs.  TSTEP is fixed so that
    // it may stand anywhere in the classic format too.
    for (const char* dims : {"TSTEP, DATE-TIME, VAR", "VAR, TSTEP, DATE-TIME", "DATE-TIME, VAR, TSTEP"})
        for (const char* kind : {"nc6", "nc4"}) {
            SCOPED_TRACE(std::string(dims) + ", " + kind);
            GridSpec s = three_vars();
            s.unlimited = false;
            std::string cdl = to_cdl(s);
            const std::string decl = "TFLAG(TSTEP, VAR, DATE-TIME)";
            cdl.replace(cdl.find(decl), decl.size(), std::string("TFLAG(") + dims + ")");
            write_file(dir / "t.cdl", cdl);
            std::remove((dir / "t.nc").c_str());
            ASSERT_EQ(shell(std::string("ncgen -k ") + kind + " -o '" + dir / "t.nc" + "' '" + dir / "t.cdl" + "'"), 0);
            bind("GRIDA", dir / "t.nc");
            std::string err = stderr_of([&] { EXPECT_FALSE(open3("GRIDA", FSREAD3)); });
            EXPECT_EQ(err, "OPEN3: GRIDA: " + dir / "t.nc" + ": variable TFLAG is not int (TSTEP, VAR, DATE-TIME)\n");
            (void)SHUT3();
        }
}

}  // namespace

namespace {

// Describes a new file of N float variables, V0, V1, ...
void describe_floats(int n) {
    describe_new(1, 0);
    BDESC3.NVARS3D = n;
    for (int v = 0; v < n; ++v) {
        std::string name = "V";
        name += std::to_string(v);
        set_field(CDESC3.VNAME3D[v], 16, name);
        BDESC3.VTYPE3D[v] = M3REAL;
    }
}

TEST_F(GridLib, UnknownNameInAFullTableIsRefusedAtOnce) {
    // Names are found through tables sized for the names they hold: a
    // lookup of a name that is not there must meet an empty slot, however
    // many names there are.  Checked on the three tables, each holding the
    // number of names it is sized for: the new file's list (WRITE3), the
    // list read back (READ3), and the file's own variables, TFLAG and the
    // listed ones, where the header is checked against VAR-LIST.  Each runs
    // in a child that an alarm ends, so that a lookup that goes round for
    // ever fails the test instead of hanging it.
    for (int n : {15, 16, MXVARS3}) {
        SCOPED_TRACE(std::to_string(n) + " variables");
        const std::string path = dir / ("v" + std::to_string(n) + ".nc");
        bind("GRIDA", path);
        describe_floats(n);
        EXPECT_EXIT(
            {
                alarm(10);
                std::vector<float> buf(20, 1.5f);
                const bool made = open3("GRIDA", FSNEW3);
                const bool wrote = write3("GRIDA", "NOPE", 2026182, 60000, buf.data());
                (void)SHUT3();
                const bool opened = open3("GRIDA", FSREAD3);
                const bool read = read3("GRIDA", "NOPE", 1, 2026182, 60000, buf.data());
                _exit(made && !wrote && opened && !read ? 0 : 1);
            },
            testing::ExitedWithCode(0), "WRITE3: GRIDA: .*: variable NOPE is not in the file\n.*"
                                        "READ3: GRIDA: .*: variable NOPE is not in the file\n");

        // The last listed variable renamed in the file, not in VAR-LIST.
        std::string bytes = read_file(path);
        const std::string last = "V" + std::to_string(n - 1);
        const std::string entry = std::string("\0\0\0", 3) + static_cast<char>(last.size()) + last;
        const size_t at = bytes.find(entry);
        ASSERT_NE(at, std::string::npos);
        bytes[at + 4] = 'W';
        write_file(path, bytes);
        EXPECT_EXIT(
            {
                alarm(10);
                _exit(open3("GRIDA", FSREAD3) ? 1 : 0);
            },
            testing::ExitedWithCode(0), "OPEN3: GRIDA: .*: variable " + last + " of VAR-LIST is not in the file\n");
    }
}

}  // namespace

namespace {

TEST_F(GridLib, SmallWritesApartInTheFileGoOutApart) {
    // Small writes are gathered into one while each follows the last in the
    // file.  Written here out of the file's order: the second record first
    // (which makes both), then I and D of the first with F between them
    // unwritten, the second record's I with its TFLAG entries between, and F
    // of each record last, going back.  netCDF must read every value where
    // it belongs.
    const std::string path = dir / "new.nc";
    bind("GRIDA", path);
    describe_new(1, 10000);
    ASSERT_TRUE(open3("GRIDA", FSNEW3));
    const struct {
        int v, r;
    } order[] = {{2, 1}, {0, 0}, {2, 0}, {0, 1}, {1, 1}, {1, 0}};
    for (const auto& w : order) {
        const auto data = pattern(w.v, w.r, 1);
        ASSERT_TRUE(write3("GRIDA", std::string(1, "IFD"[w.v]), 2026182, step_time(60000, 10000, w.r), data.data()));
    }
    ASSERT_TRUE(OK3(SHUT3()));
    for (int r = 0; r < 2; ++r) {
        for (int v = 0; v < 3; ++v)
            EXPECT_EQ(raw_record(path, std::string(1, "IFD"[v]), static_cast<size_t>(r)), pattern(v, r, 1))
                << "IFD"[v] << " record " << r;
        const int time = step_time(60000, 10000, r);
        EXPECT_EQ(tflag(path, static_cast<size_t>(r)), (std::vector<int>{2026182, time, 2026182, time, 2026182, time}));
    }
}

}  // namespace
