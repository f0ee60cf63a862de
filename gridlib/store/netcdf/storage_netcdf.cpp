// Inputs read through netCDF: those that are not netCDF-3 (netCDF-4, stored
// through HDF5).  netCDF is loaded at the first of these (netcdf_calls.h).
#include "hdf5_calls.h"
#include "netcdf_calls.h"
#include "sys/failure.h"
#include "store/storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace gridlib {
namespace {

void check_nc(int status, const std::string& what) {
    if (status != NC_NOERR) fail(what + ": " + nc_strerror(status));
}

// The files that HDF5 holds open now, by its identifiers.
std::vector<hdf5::hid_t> hdf5_files(const hdf5::Functions& h) {
    const InNetcdf running;
    const hdf5::ssize_t n = h.H5Fget_obj_count(hdf5::kAllFiles, hdf5::kFileObjects);
    std::vector<hdf5::hid_t> ids(n > 0 ? static_cast<size_t>(n) : 0);
    const hdf5::ssize_t got = ids.empty() ? 0 : h.H5Fget_obj_ids(hdf5::kAllFiles, hdf5::kFileObjects, ids.size(), ids.data());
    ids.resize(got > 0 ? std::min(ids.size(), static_cast<size_t>(got)) : 0);
    return ids;
}

class NetcdfReader final : public Reader {
   public:
    explicit NetcdfReader(const std::string& path) {
        // The file HDF5 opened beneath netCDF is the one of HDF5's files
        // that was not open before; its descriptor says which file it is.
        (void)netcdf();
        std::string why;
        const hdf5::Functions* h = hdf5::functions(why);
        const std::vector<hdf5::hid_t> before = h != nullptr ? hdf5_files(*h) : std::vector<hdf5::hid_t>();
        check_nc(nc_open(path.c_str(), NC_NOWRITE, &ncid_), "opening");
        if (h == nullptr) return;
        for (hdf5::hid_t id : hdf5_files(*h)) {
            void* handle = nullptr;
            struct stat st;
            if (std::find(before.begin(), before.end(), id) != before.end()) continue;
            const InNetcdf running;
            if (h->H5Fget_vfd_handle(id, hdf5::kDefault, &handle) >= 0 && handle != nullptr &&
                fstat(*static_cast<const int*>(handle), &st) == 0) {
                dev_ = st.st_dev;
                ino_ = st.st_ino;
            }
        }
    }
    ~NetcdfReader() override {
        // Still open only when the open that made it failed, within that
        // same operation.
        if (ncid_ >= 0) (void)nc_close(ncid_);
        if (fd_ >= 0) (void)::close(fd_);
    }

    bool att(int varid, const std::string& name, int& type, uint64_t& count) const override {
        size_t len;
        int st = nc_inq_att(ncid_, id(varid), name.c_str(), &type, &len);
        if (st == NC_ENOTATT) return false;
        check_nc(st, "attribute " + name);
        count = len;
        return true;
    }
    // netCDF stores every value of an attribute, however few are asked for:
    // one longer than N is read into room of its own and its first N kept.
    // GET is netCDF's call that reads them all.
    template <typename T, typename Get>
    void first_values(int varid, const std::string& name, uint64_t n, T* out, Get get) const {
        size_t len;
        const std::string what = "attribute " + name;
        check_nc(nc_inq_att(ncid_, id(varid), name.c_str(), nullptr, &len), what);
        if (len <= n) {
            check_nc(get(ncid_, id(varid), name.c_str(), out), what);
            return;
        }
        std::vector<T> all(len);
        check_nc(get(ncid_, id(varid), name.c_str(), all.data()), what);
        std::copy_n(all.data(), static_cast<size_t>(n), out);
    }
    void att_doubles(int varid, const std::string& name, uint64_t n, double* out) const override {
        first_values(varid, name, n, out, [](auto... a) { return nc_get_att_double(a...); });
    }
    void att_floats(int varid, const std::string& name, uint64_t n, float* out) const override {
        first_values(varid, name, n, out, [](auto... a) { return nc_get_att_float(a...); });
    }
    void att_text(int varid, const std::string& name, uint64_t n, std::string& out) const override {
        int type = NC_CHAR;
        uint64_t count = 0;
        if (!att(varid, name, type, count)) fail("attribute " + name + " is missing");
        if (type == NC_STRING) {
            std::vector<char*> strings(static_cast<size_t>(count), nullptr);
            check_nc(nc_get_att_string(ncid_, id(varid), name.c_str(), strings.data()), "attribute " + name);
            out = strings[0] ? strings[0] : "";
            nc_free_string(strings.size(), strings.data());
            return;
        }
        out.assign(static_cast<size_t>(std::max(n, count)), '\0');
        check_nc(nc_get_att_text(ncid_, id(varid), name.c_str(), out.data()), "attribute " + name);
        out.resize(static_cast<size_t>(n));
    }
    bool dim(const std::string& name, int& id_out, uint64_t& length) const override {
        int st = nc_inq_dimid(ncid_, name.c_str(), &id_out);
        if (st == NC_EBADDIM) return false;
        check_nc(st, "dimension " + name);
        size_t len;
        check_nc(nc_inq_dimlen(ncid_, id_out, &len), "dimension " + name);
        length = len;
        return true;
    }
    bool var(const std::string& name, int& varid) const override {
        int st = nc_inq_varid(ncid_, name.c_str(), &varid);
        if (st == NC_ENOTVAR) return false;
        check_nc(st, "variable " + name);
        return true;
    }
    void var_shape(int varid, int& type, std::vector<int>& dims) const override {
        int ndims;
        check_nc(nc_inq_var(ncid_, varid, nullptr, nullptr, &ndims, nullptr, nullptr), "variable shape");
        dims.assign(static_cast<size_t>(ndims), -1);
        check_nc(nc_inq_var(ncid_, varid, nullptr, &type, nullptr, dims.data(), nullptr), "variable shape");
    }

    void read_layers(int varid, size_t rec, size_t first_layer, size_t nlayers, size_t, size_t, void* buffer,
                     const std::string& what) override {
        // Gridded variables are (TSTEP, LAY, ROW, COL): the rows and columns
        // of a layer are read whole, so their split does not matter.
        size_t start[4] = {rec, first_layer, 0, 0};
        size_t count[4] = {1, nlayers, 0, 0};
        int dims[4];
        check_nc(nc_inq_var(ncid_, varid, nullptr, nullptr, nullptr, dims, nullptr), what);
        check_nc(nc_inq_dimlen(ncid_, dims[2], &count[2]), what);
        check_nc(nc_inq_dimlen(ncid_, dims[3], &count[3]), what);
        check_nc(nc_get_vara(ncid_, varid, start, count, buffer), what);
    }
    void read_flags(int tflag, size_t rec, int v, int n, int* flags) override {
        size_t start[3] = {rec, static_cast<size_t>(v), 0}, count[3] = {1, static_cast<size_t>(n), 2};
        check_nc(nc_get_vara(ncid_, tflag, start, count, flags), "reading TFLAG");
    }
    // The file that HDF5 opened for netCDF (false where HDF5 cannot say).
    bool identify(uint64_t& dev, uint64_t& ino) const override {
        dev = dev_;
        ino = ino_;
        return ino_ != 0;
    }

    bool status(struct stat& st) const override { return fstat(fd_, &st) == 0; }

    std::string close() override {
        const int st = nc_close(std::exchange(ncid_, -1));
        std::string why = st == NC_NOERR ? "" : std::string("closing: ") + nc_strerror(st);
        if (::close(std::exchange(fd_, -1)) != 0 && why.empty())
            why = std::string("closing: ") + std::strerror(errno);
        return why;
    }

    int fd_ = -1;  // on the file judged, for its status

   private:
    static int id(int varid) { return varid == kGlobal ? NC_GLOBAL : varid; }
    int ncid_ = -1;
    uint64_t dev_ = 0, ino_ = 0;
};

}  // namespace

std::unique_ptr<Reader> netcdf_storage(const std::string& path, int fd) {
    auto reader = std::make_unique<NetcdfReader>(path);
    reader->fd_ = fd;
    return reader;
}

}  // namespace gridlib
