// New files written compressed: netCDF-4 of the classic model, every
// variable chunked in bands of rows of a layer (TFLAG a record at a time)
// with HDF5's shuffle and deflate filters.
//
// netCDF defines the file from its schema, as the 64-bit offset writer
// writes it (dimensions, attributes, variables, in that order), each
// variable's chunking and filters, and no fill.  netCDF would then compress every chunk
// on the one thread that calls it, which is several times slower than
// reading and writing the data; so the file is closed and opened again
// through the HDF5 beneath netCDF, and each chunk is handed to HDF5 already
// compressed (its direct chunk write), exactly as its two filters would
// have made it, by the threads of compressor.h.
//
// The file is made under a temporary name beside its own
// (platform.h's temporary_name) and given its name only when it is closed
// complete: a compressed file half written cannot be read at all.  One that
// is not complete is removed instead, and the run's ending removes the
// temporary when netCDF or HDF5 crash or a signal stops the run; only
// SIGKILL leaves it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "sys/ending.h"
#include "sys/failure.h"
#include "sys/platform.h"
#include "store/storage.h"
#include "store/deflate/compressor.h"
#include "store/netcdf/hdf5_calls.h"
#include "store/netcdf/netcdf_calls.h"

namespace gridlib {
namespace {

// What netCDF and HDF5 hold while a compressed file is written, at most:
// their own, and for each variable (its definition, its open dataset and
// the caches of both), with room to spare over what was measured
// (bench/RESULTS.md: some 75 KiB a variable with HDF5 1.10).
constexpr uint64_t kLibraryBytes = uint64_t{16} << 20;
constexpr uint64_t kVariableBytes = uint64_t{96} << 10;

// After the first chunk written and every so many bytes of chunks after it
// the file is sent to the disk (Flusher), so that its fsync at the end
// waits for little.
constexpr uint64_t kWritebackBytes = uint64_t{16} << 20;

// HDF5 holds a chunk of less than 4 GiB.
constexpr uint64_t kMaxChunkBytes = (uint64_t{1} << 32) - 1;

// The name netCDF gives the HDF5 dataset of variable NAME of SCHEMA: a
// variable named as a dimension that is not that dimension's coordinate
// (none of ours is) is stored under a prefix.
std::string dataset_name(const Schema& schema, const std::string& name) {
    for (const Schema::Dim& d : schema.dims)
        if (name == d.name) return "_nc4_non_coord_" + name;
    return name;
}

// An HDF5 call, counted as a call into netCDF, whose crash lines cover it
// and which leaves errno as the call met it (netcdf_calls.h).
template <typename F, typename... Args>
auto h5(F f, Args... args) {
    const InNetcdf running;
    return f(args...);
}

// A netCDF call that defines the file.  Its failure names WHAT and the
// cause: the system's, where the call met one, else netCDF's.  Memory that
// ran out is a want of memory, whoever met it.
template <typename Call>
void check(Call call, const std::string& what) {
    const int status = call();
    if (status == NC_NOERR) return;
    const int err = errno;
    if (err == ENOMEM) throw NoMemory{what};
    fail(what + ": " + (err != 0 ? std::strerror(err) : nc_strerror(status)));
}

// Attribute A of VARID (or of the file) through netCDF, its values passed
// in its own type (the schema's types are netCDF's).
void put_att(int ncid, int varid, const Schema::Att& a) {
    check([&] { return nc_put_att(ncid, varid, a.name, a.type, a.count, a.values); },
          std::string("defining attribute ") + a.name);
}

// The lengths of the dimensions of variable V of SCHEMA, no records first.
std::vector<uint64_t> extent(const Schema& schema, const Schema::Var& v) {
    std::vector<uint64_t> lengths(v.ndims, 0);
    for (uint32_t d = 1; d < v.ndims; ++d)
        lengths[d] = schema.dims[static_cast<size_t>(schema.dim_ids[v.first_dim + d])].length;
    return lengths;
}

// The lengths of a chunk of variable V of SCHEMA: of a variable of layers
// (four dimensions: records, layers, rows, columns) a band of rows of one
// layer (compressor.h), of any other one record.
std::vector<uint64_t> chunk_lengths(const Schema& schema, const Schema::Var& v) {
    std::vector<uint64_t> chunk = extent(schema, v);
    if (!chunk.empty()) chunk[0] = 1;
    if (v.ndims == 4) {
        chunk[1] = 1;
        chunk[2] = band_rows(chunk[2], chunk[3], type_width(static_cast<uint64_t>(v.type)));
    }
    return chunk;
}

uint64_t chunk_bytes(const Schema::Var& v, const std::vector<uint64_t>& chunk) {
    uint64_t values = 1;
    for (uint64_t n : chunk) values *= n;
    return values * type_width(static_cast<uint64_t>(v.type));
}

// Refuses a variable of SCHEMA whose chunk HDF5 could not hold.
void check_chunks(const Schema& schema) {
    for (const Schema::Var& v : schema.vars)
        if (chunk_bytes(v, chunk_lengths(schema, v)) > kMaxChunkBytes)
            fail("a row of " + v.name + " is 4 GiB or more, more than a chunk of a compressed file holds");
}

// The temporary sent to the disk while it is written, by a worker of the
// compressor between two chunks: a disk beneath a virtual machine or a
// network file system takes long over the fsync of a whole file, and that
// wait came at the end of the run, when nothing else is left to do
// (bench/RESULTS.md).  The first error of the disk is kept for the file's
// own fsync to report: the system reports it to one of the two alone.
class Flusher {
   public:
    // Asks for a send; false where one asked for has not begun (it sends
    // what is written by then).
    bool ask() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (waiting_) return false;
        waiting_ = true;
        return true;
    }
    // The send asked for will not be made.
    void forget() {
        std::lock_guard<std::mutex> lock(mutex_);
        waiting_ = false;
    }

    // Sends FD's file to the disk, as asked, on the calling thread.
    void send(int fd) noexcept {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            waiting_ = false;
            ++sending_;
        }
        const int err = fdatasync(fd) == 0 ? 0 : errno;
        std::lock_guard<std::mutex> lock(mutex_);
        if (error_ == 0) error_ = err;
        --sending_;
        sent_.notify_all();
    }

    // Waits for the sends asked for; the first error they met, 0 where none.
    int stop() noexcept {
        std::unique_lock<std::mutex> lock(mutex_);
        sent_.wait(lock, [this] { return !waiting_ && sending_ == 0; });
        return error_;
    }

   private:
    std::mutex mutex_;
    std::condition_variable sent_;
    bool waiting_ = false;
    int sending_ = 0, error_ = 0;
};

// A variable as the writer sees it: its dataset, the lengths of its
// dimensions and of its chunks.
struct Shape {
    std::string name;
    std::vector<hdf5::hsize_t> extent;  // the records written, then the fixed dimensions
    std::vector<uint64_t> chunk;        // chunk_lengths()
    hdf5::hid_t dataset = -1;
};

[[noreturn]] void unavailable(const std::string& why, const std::string& not_made) {
    fail("a compressed (netCDF-4) file cannot be written here: " + why + not_made);
}

// HDF5's calls, where netCDF writes netCDF-4 and its HDF5 takes chunks
// already compressed.
const hdf5::Functions* available(const std::string& not_made) {
    std::string why;
    const hdf5::Functions* h = hdf5::functions(why);
    if (h == nullptr) unavailable(why, not_made);
    return h;
}

class Netcdf4Writer final : public Writer {
   public:
    Netcdf4Writer(const std::string& path, const std::string& lname, const Schema& schema, int level)
        : path_(path),
          not_made_("; no " + lname + " was made"),
          entry_(new_file_entry),
          compressor_(level, threads(), [this](const Chunk& c) { write_chunk(c); }) {
        note_whole(entry_);
        check_chunks(schema);
        for (const Schema::Var& v : schema.vars)
            shapes_.push_back({v.name, extent(schema, v), chunk_lengths(schema, v)});
        for (const Schema::Dim& d : schema.dims)
            if (d.length == 0) unlimited_ = d.name;
        h5_ = available(not_made_);
        check_name_free(path_);
        try {
            define(schema, level);
            open_datasets(schema);
        } catch (const Failure& e) {
            abandon();
            fail(e.cause + not_made_);
        } catch (const NoMemory& e) {
            abandon();
            throw NoMemory{e.cause + not_made_};
        } catch (...) {
            abandon();
            throw;
        }
    }
    ~Netcdf4Writer() override { abandon(); }

    Made unfinished() const noexcept override { return Made::kNothing; }
    // The temporary's, which its name links to at the end.
    bool identify(uint64_t& dev, uint64_t& ino) const override {
        dev = dev_;
        ino = ino_;
        return ino_ != 0;
    }

    Reader& read_back() override { fail("a compressed file being written is not read"); }

    // TFLAG is held here until the file is closed: all of it, of every
    // record, as one variable of its chunks (NFLAGS entries a record).
    void read_flags(int, size_t rec, int n, int* flags) override {
        std::copy_n(&flags_[rec * nflags_ * 2], 2 * static_cast<size_t>(n), flags);
    }
    void write_flag(int, size_t rec, int v, const int flag[2]) override {
        std::copy_n(flag, 2, &flags_[(rec * nflags_ + static_cast<size_t>(v)) * 2]);
    }

    void write_values(int varid, size_t rec, size_t nvalues, size_t width, const void* buffer,
                      const std::string&) override {
        usable();
        // The compressor reads BUFFER, which is the caller's again on return
        // however this ends.
        try {
            give(varid, rec, nvalues, width, static_cast<const unsigned char*>(buffer));
        } catch (...) {
            compressor_.release();
            throw;
        }
        compressor_.release();
    }
    // A chunk that cannot be written leaves the file unfinished.  After a
    // write that failed, which the operation that met it has said, nothing
    // is handed out: the file is unfinished, and its end says so, as after
    // a failed write of a file that is not compressed.
    void flush() override {
        if (!failure_.empty()) return;
        try {
            drain();
        } catch (const Failure& e) {
            abandon();
            fail(e.cause + not_made_);
        }
    }
    void add_records(int tflag, size_t, size_t to, int nflags, int fill) override {
        usable();
        tflag_ = tflag;
        nflags_ = static_cast<size_t>(nflags);
        flags_.resize(to * nflags_ * 2, fill);
        for (Shape& shape : shapes_) {
            shape.extent[0] = to;
            if (h5(h5_->H5Dset_extent, shape.dataset, shape.extent.data()) < 0)
                broken("adding a record to " + shape.name);
        }
        const hdf5::hsize_t records[1] = {to};
        if (h5(h5_->H5Dset_extent, records_, records) < 0) broken("adding a record to " + unlimited_);
        nrecs_ = to;
    }

    // The file complete: its data, then its TFLAG, out; closed, on the disk,
    // and given its name.  Not complete, it is removed.
    Made commit(bool complete, std::string& why) override {
        if (!complete || temp_.empty()) {
            abandon();
            return Made::kNothing;
        }
        try {
            drain();
            for (size_t rec = 0; rec < nrecs_ && tflag_ >= 0; ++rec)
                write_values(tflag_, rec, nflags_ * 2, 4, &flags_[rec * nflags_ * 2], "TFLAG");
            drain();
            close_datasets(true);
            if (h5(h5_->H5Fclose, std::exchange(file_, -1)) < 0) broken("closing the file");
            on_disk();
            // Under its name, complete: what is left to say is only that
            // its temporary's name stayed too.
            why = name_temporary(temp_, path_);
            forget_temporary();
            return Made::kWhole;
        } catch (const Failure& e) {
            abandon();
            // Said once, of the logical name.
            const std::string made = "; no file was made";
            std::string cause = e.cause;
            if (cause.size() > made.size() && cause.ends_with(made)) cause.resize(cause.size() - made.size());
            why = cause + not_made_;
            return Made::kNothing;
        }
    }

    // Everything made so far removed, the temporary first, so that even a
    // failure to close leaves nothing.
    void abandon() noexcept override {
        if (temp_.empty()) return;
        (void)unlink(temp_.c_str());
        forget_temporary();
        (void)flusher_.stop();
        if (disk_fd_ >= 0) (void)::close(std::exchange(disk_fd_, -1));
        close_datasets(false);
        if (file_ >= 0) (void)h5(h5_->H5Fclose, std::exchange(file_, -1));
        if (ncid_ >= 0) (void)nc_close(std::exchange(ncid_, -1));
    }

   private:
    // The values of record REC of VARID to the compressor: each layer in
    // bands of rows, the last filled out to a whole band.
    void give(int varid, size_t rec, size_t nvalues, size_t width, const unsigned char* bytes) {
        const Shape& shape = shapes_[static_cast<size_t>(varid)];
        if (shape.chunk.size() != 4) {
            const hdf5::hsize_t offset[4] = {rec, 0, 0, 0};
            compressor_.add(varid, offset, bytes, nvalues * width, nvalues * width, width);
            return;
        }
        const size_t rows = static_cast<size_t>(shape.extent[2]), row_bytes = static_cast<size_t>(shape.extent[3]) * width;
        const size_t band = static_cast<size_t>(shape.chunk[2]);
        for (size_t l = 0; l < nvalues / (rows * shape.extent[3]); ++l)
            for (size_t r = 0; r < rows; r += band) {
                const hdf5::hsize_t offset[4] = {rec, l, r, 0};
                compressor_.add(varid, offset, bytes + (l * rows + r) * row_bytes, std::min(band, rows - r) * row_bytes,
                                band * row_bytes, width);
            }
    }

    void drain() {
        usable();
        compressor_.drain();
    }

    // Creates the temporary and defines the file in it through netCDF,
    // compressed at LEVEL.
    void define(const Schema& schema, int level) {
        for (int tries = 1;; ++tries) {
            temp_ = temporary_name(path_);
            struct stat taken;
            if (lstat(temp_.c_str(), &taken) == 0 && tries < 100) continue;
            // In the ending record, for the run's ending to remove, before
            // netCDF creates it: a crash inside nc_create can leave it made.
            note_made(entry_, 0, 0);
            note_temporary(entry_, temp_.c_str());
            const int st = nc_create(temp_.c_str(), NC_NETCDF4 | NC_CLASSIC_MODEL | NC_NOCLOBBER, &ncid_);
            if (st == NC_NOERR) break;
            // The name was free just before: a file under it now is one
            // that this failed create made, and it goes.
            if (st != NC_EEXIST) (void)unlink(temp_.c_str());
            forget_temporary();
            if (st == NC_ENOTBUILT)
                unavailable(std::string("the netCDF library (") + nc_inq_libvers() + ") was built without netCDF-4",
                            "");
            if (st != NC_EEXIST || tries == 100) fail(std::string("creating the file: ") + nc_strerror(st));
        }
        struct stat st;
        if (stat(temp_.c_str(), &st) == 0) {
            dev_ = static_cast<uint64_t>(st.st_dev);
            ino_ = static_cast<uint64_t>(st.st_ino);
            note_made(entry_, dev_, ino_);
        }
        int old_mode;
        check([&] { return nc_set_fill(ncid_, NC_NOFILL, &old_mode); }, "setting no fill");
        for (const Schema::Dim& d : schema.dims) {
            int id;
            check([&] { return nc_def_dim(ncid_, d.name.c_str(), d.length == 0 ? NC_UNLIMITED : d.length, &id); },
                  "defining dimension " + d.name);
        }
        for (uint32_t i = 0; i < schema.ngatts; ++i) put_att(ncid_, NC_GLOBAL, schema.atts[i]);
        for (const Schema::Var& v : schema.vars) {
            const int* dims = &schema.dim_ids[v.first_dim];
            std::vector<size_t> chunk;
            for (uint64_t n : chunk_lengths(schema, v)) chunk.push_back(static_cast<size_t>(n));
            const std::string what = "defining variable " + v.name;
            int varid;
            check([&] { return nc_def_var(ncid_, v.name.c_str(), v.type, static_cast<int>(v.ndims), dims, &varid); },
                  what);
            check([&] { return nc_def_var_chunking(ncid_, varid, NC_CHUNKED, chunk.data()); }, what);
            check([&] { return nc_def_var_deflate(ncid_, varid, 1, 1, level); }, what);
            for (uint32_t a = v.first_att; a < v.first_att + v.natts; ++a) put_att(ncid_, varid, schema.atts[a]);
        }
        check([&] { return nc_enddef(ncid_); }, "writing the header");
        check([&] { return nc_close(std::exchange(ncid_, -1)); }, "closing the header");
    }

    // The file opened again through HDF5, and each variable's dataset.
    void open_datasets(const Schema& schema) {
        (void)h5(h5_->H5Eset_auto2, hdf5::kDefault, nullptr, nullptr);
        file_ = h5(h5_->H5Fopen, temp_.c_str(), hdf5::kReadWrite, hdf5::kDefault);
        if (file_ < 0) broken("opening the file through HDF5");
        for (Shape& shape : shapes_) {
            shape.dataset = h5(h5_->H5Dopen2, file_, dataset_name(schema, shape.name).c_str(), hdf5::kDefault);
            if (shape.dataset < 0) broken("opening the data of " + shape.name + " through HDF5");
        }
        // The unlimited dimension's own dataset, whose length netCDF reads.
        records_ = h5(h5_->H5Dopen2, file_, unlimited_.c_str(), hdf5::kDefault);
        if (records_ < 0) broken("opening dimension " + unlimited_ + " through HDF5");
    }

    void write_chunk(const Chunk& c) {
        if (c.error == Z_MEM_ERROR) throw std::bad_alloc();
        const Shape& shape = shapes_[static_cast<size_t>(c.varid)];
        if (c.error != Z_OK) broken("compressing " + shape.name + ": " + zError(c.error), false);
        // Filter mask 0: both of the variable's filters were applied.
        if (h5(h5_->H5Dwrite_chunk, shape.dataset, hdf5::kDefault, 0u, c.offset, static_cast<size_t>(c.packed_bytes),
               static_cast<const void*>(c.packed.get())) < 0)
            broken("writing the compressed data of " + shape.name);
        unsent_ += c.packed_bytes;
        if (unsent_ >= kWritebackBytes) {
            unsent_ = 0;
            if (disk_fd_ < 0) disk_fd_ = open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
            // Alone on this thread, the file waits for its fsync.
            const int fd = disk_fd_;
            if (fd >= 0 && flusher_.ask() && !compressor_.aside([this, fd] { flusher_.send(fd); })) flusher_.forget();
        }
    }

    void close_datasets(bool checked) {
        bool ok = true;
        for (Shape& shape : shapes_) {
            if (shape.dataset >= 0 && h5(h5_->H5Dclose, shape.dataset) < 0) ok = false;
            shape.dataset = -1;
        }
        if (records_ >= 0 && h5(h5_->H5Dclose, records_) < 0) ok = false;
        records_ = -1;
        if (checked && !ok) broken("closing the data");
    }

    // The closed file's bytes on the disk before it has a name, so that a
    // crash of the system cannot show it under its name incomplete.
    void on_disk() {
        const int sent = flusher_.stop();
        const int fd = disk_fd_ >= 0 ? disk_fd_ : open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
        disk_fd_ = -1;
        if (fd < 0 || fsync(fd) != 0 || sent != 0) {
            const int err = fd < 0 || sent == 0 ? errno : sent;
            if (fd >= 0) (void)::close(fd);
            fail(std::string("writing the file to the disk: ") + std::strerror(err));
        }
        (void)::close(fd);
    }

    // Fails with WHAT, and the system's error where there is one; the file
    // is unusable from here on.
    [[noreturn]] void broken(const std::string& what, bool with_errno = true) {
        const int err = errno;
        failure_ = what + (with_errno && err != 0 ? std::string(": ") + std::strerror(err) : std::string());
        if (with_errno && err == ENOMEM) throw NoMemory{what};
        fail(failure_);
    }
    void usable() const {
        if (!failure_.empty()) fail("an earlier write failed (" + failure_ + ")");
    }

    void forget_temporary() {
        note_temporary(entry_, nullptr);
        temp_.clear();
    }

    std::string path_, temp_;
    std::string not_made_;  // what a failure's cause ends with
    ENDFILE3* entry_;  // the file's in the ending record, or null
    const hdf5::Functions* h5_ = nullptr;
    int ncid_ = -1;
    hdf5::hid_t file_ = -1, records_ = -1;
    uint64_t dev_ = 0, ino_ = 0;
    int disk_fd_ = -1;       // the temporary, read only, for sending it to the disk
    uint64_t unsent_ = kWritebackBytes;  // bytes of chunks written since it was last sent
    Flusher flusher_;        // stopped before DISK_FD_ is closed
    std::string unlimited_;      // the records' dimension
    std::vector<Shape> shapes_;  // by netCDF variable id
    int tflag_ = -1;
    size_t nflags_ = 1, nrecs_ = 0;
    std::vector<int> flags_;  // TFLAG, all records
    std::string failure_;
    Compressor compressor_;
};

}  // namespace

uint64_t netcdf4_memory(const Schema& schema, unsigned threads) {
    // The largest chunk, and TFLAG (the first variable, a chunk a record:
    // the one record of a new file) held whole.
    uint64_t largest = 0, flags = 0;
    for (const Schema::Var& v : schema.vars) {
        const uint64_t bytes = chunk_bytes(v, chunk_lengths(schema, v));
        largest = std::max(largest, bytes);
        if (&v == &schema.vars.front()) flags = bytes;
    }
    return Compressor::memory(largest, threads) + flags + kLibraryBytes + schema.vars.size() * kVariableBytes;
}

std::unique_ptr<Writer> netcdf4_create(const std::string& path, const std::string& lname, const Schema& schema,
                                       int level) {
    return std::make_unique<Netcdf4Writer>(path, lname, schema, level);
}

void netcdf4_check(const Schema& schema, const std::string& lname) {
    check_chunks(schema);
    (void)available("; no " + lname + " was made");
}

}  // namespace gridlib
