// New files written compressed: netCDF-4 of the classic model, every
// variable chunked a layer at a time (TFLAG a record at a time) with HDF5's
// shuffle and deflate filters.
//
// netCDF defines the file from its schema, as the 64-bit offset writer
// writes it (dimensions, attributes, variables, in that order), each
// variable's chunking and filters, and no fill.  netCDF would then compress every chunk
// on the one thread that calls it, which is several times slower than
// reading and writing the data; so the file is closed and opened again
// through the HDF5 beneath netCDF, and each chunk is handed to HDF5 already
// compressed (its direct chunk write), exactly as its two filters would
// have made it: the shuffle, then zlib's compress2 at the level.  The
// chunks are compressed on every processor the process may use, by worker
// threads, while the calling thread goes on reading; that thread alone
// calls netCDF and HDF5, which are not made for threads, and writes the
// chunks in the order they were given, so that the same inputs give the
// same file.  A few layers per worker are held at a time, at most.
//
// The file is made under a temporary name beside its own
// (platform.h's temporary_name) and given its name only when it is closed
// complete: a compressed file half written cannot be read at all.  One that
// is not complete is removed instead, and so is the temporary when netCDF or
// HDF5 crash; only a kill leaves it.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "sys/ending.h"
#include "sys/failure.h"
#include "sys/platform.h"
#include "store/storage.h"
#include "store/netcdf/hdf5_calls.h"
#include "store/netcdf/netcdf_calls.h"

namespace gridlib {
namespace {

// Layers of at most this many bytes are compressed by the calling thread
// itself: handing them to a worker costs more than compressing them.
constexpr size_t kInlineBytes = size_t{64} << 10;

// What netCDF and HDF5 hold while a compressed file is written, at most
// (their caches and the file's structure), as measured (bench/RESULTS.md).
constexpr uint64_t kLibraryBytes = uint64_t{16} << 20;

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

// HDF5's shuffle filter: the bytes of N values of WIDTH bytes each, byte J
// of value I moved to J * N + I, so that the bytes of each significance lie
// together (the high bytes of small numbers are mostly alike).
void shuffle(const unsigned char* in, unsigned char* out, size_t n, size_t width) {
    if (width == 4) {
        unsigned char *o0 = out, *o1 = out + n, *o2 = out + 2 * n, *o3 = out + 3 * n;
        for (size_t i = 0; i < n; ++i) {
            o0[i] = in[4 * i];
            o1[i] = in[4 * i + 1];
            o2[i] = in[4 * i + 2];
            o3[i] = in[4 * i + 3];
        }
        return;
    }
    for (size_t j = 0; j < width; ++j)
        for (size_t i = 0; i < n; ++i) out[j * n + i] = in[i * width + j];
}

// One chunk on its way: its place, and the values as given, then what they
// compressed to, in the same room.
struct Chunk {
    int varid = 0;
    hdf5::hsize_t offset[4] = {};
    size_t bytes = 0, width = 4;
    std::unique_ptr<unsigned char[]> data;
    size_t room = 0;
    unsigned long packed = 0;  // bytes of DATA compressed
    // Changed under the compressor's lock once the chunk is given.
    enum class State { Free, Waiting, Working, Done } state = State::Free;
    int error = Z_OK;  // of compress2
};

// Compresses CHUNK's values in place, shuffled into SCRATCH (room of
// CHUNK.bytes at least) on their way; sets CHUNK.error.
void compress_chunk(Chunk& c, unsigned char* scratch, int level) {
    shuffle(c.data.get(), scratch, c.bytes / c.width, c.width);
    uLongf packed = c.room;
    c.error = compress2(c.data.get(), &packed, scratch, static_cast<uLong>(c.bytes), level);
    c.packed = packed;
}

// Grows BUF of ROOM bytes to hold N, without keeping what it held.
void make_room(std::unique_ptr<unsigned char[]>& buf, size_t& room, size_t n) {
    if (room >= n) return;
    buf.reset();
    room = 0;
    buf.reset(new unsigned char[n]);
    room = n;
}

// The worker threads and the chunks in flight, in the order given.
class Compressor {
   public:
    Compressor(int level, unsigned workers) : level_(level), workers_(workers) {
        chunks_.resize(workers == 0 ? 1 : 2 * static_cast<size_t>(workers));
        for (Chunk& c : chunks_) free_.push_back(&c);
    }
    ~Compressor() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        work_.notify_all();
        for (std::thread& t : threads_) t.join();
    }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // Takes BYTES of values of WIDTH bytes at DATA for chunk OFFSET of
    // VARID; WRITE(chunk) is called for each chunk once it is compressed,
    // in the order given, on this thread.
    template <typename Write>
    void add(int varid, const hdf5::hsize_t offset[4], const void* data, size_t bytes, size_t width, Write write) {
        while (free_.empty()) write_oldest(write);
        const bool here = bytes <= kInlineBytes || !have_workers();
        // Everything the chunk needs is in place before it is given: a
        // failure on the way leaves it free, and nobody waits for it.
        Chunk* c = free_.back();
        // Room for the values and for what they compress to, which may be
        // a little more.
        make_room(c->data, c->room, compressBound(static_cast<uLong>(bytes)));
        if (here) make_room(scratch_, scratch_room_, bytes);
        std::memcpy(c->data.get(), data, bytes);
        c->varid = varid;
        std::copy_n(offset, 4, c->offset);
        c->bytes = bytes;
        c->width = width;
        if (here) compress_chunk(*c, scratch_.get(), level_);
        in_order_.push_back(c);
        if (here) {
            c->state = Chunk::State::Done;
        } else {
            try {
                std::lock_guard<std::mutex> lock(mutex_);
                waiting_.push_back(c);
                c->state = Chunk::State::Waiting;
            } catch (...) {
                in_order_.pop_back();
                throw;
            }
        }
        free_.pop_back();
        if (!here) work_.notify_one();
    }

    // Writes every chunk given.
    template <typename Write>
    void drain(Write write) {
        while (!in_order_.empty()) write_oldest(write);
    }

   private:
    template <typename Write>
    void write_oldest(Write write) {
        Chunk* c = in_order_.front();
        {
            std::unique_lock<std::mutex> lock(mutex_);
            done_.wait(lock, [c] { return c->state == Chunk::State::Done; });
        }
        in_order_.pop_front();
        c->state = Chunk::State::Free;
        free_.push_back(c);
        write(*c);
    }

    // Whether there are workers to take chunks, started at the first
    // chunk that needs them.  Where the system starts none (a limit on
    // threads or processes), the chunks are compressed on this thread; the
    // workers that did start are kept.
    bool have_workers() {
        if (workers_ == 0) return false;
        if (!tried_) {
            start_workers();
            tried_ = true;
        }
        return !threads_.empty();
    }

    // The workers take no signal: every signal goes to the calling thread,
    // where the program's handling expects it.
    void start_workers() {
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        try {
            threads_.reserve(workers_);
            while (threads_.size() < workers_) threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            // A thread the system would not start: those started do the work.
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
            throw;
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }

    void work() {
        std::unique_ptr<unsigned char[]> scratch;
        size_t room = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            work_.wait(lock, [this] { return stop_ || !waiting_.empty(); });
            if (stop_) return;
            Chunk* c = waiting_.front();
            waiting_.pop_front();
            c->state = Chunk::State::Working;
            lock.unlock();
            try {
                make_room(scratch, room, c->bytes);
                compress_chunk(*c, scratch.get(), level_);
            } catch (const std::bad_alloc&) {
                c->error = Z_MEM_ERROR;
            }
            lock.lock();
            c->state = Chunk::State::Done;
            done_.notify_all();
        }
    }

    const int level_;
    const unsigned workers_;
    std::vector<Chunk> chunks_;
    std::vector<Chunk*> free_;     // to be given; this thread's alone
    std::deque<Chunk*> in_order_;  // given and not yet written, oldest first
    std::deque<Chunk*> waiting_;   // for a worker
    std::vector<std::thread> threads_;
    std::unique_ptr<unsigned char[]> scratch_;  // this thread's, for the chunks it compresses
    size_t scratch_room_ = 0;
    std::mutex mutex_;
    std::condition_variable work_, done_;
    bool stop_ = false;
    bool tried_ = false;  // to start the workers
};

// An HDF5 call, counted as a call into netCDF, whose crash lines cover it;
// errno is cleared first, so that a failure can name the system's cause.
template <typename F, typename... Args>
auto h5(F f, Args... args) {
    const InNetcdf running;
    errno = 0;
    return f(args...);
}

// Fails with WHAT and the cause of a call that failed: the system's, where
// the call met one (it was cleared before), else netCDF's STATUS.  Memory
// that ran out is a want of memory, whoever met it.
[[noreturn]] void failed(const std::string& what, int status) {
    const int err = errno;
    if (err == ENOMEM) throw NoMemory{what};
    fail(what + ": " + (err != 0 ? std::strerror(err) : nc_strerror(status)));
}

// A netCDF call that defines the file.
template <typename Call>
void check(Call call, const std::string& what) {
    errno = 0;
    const int status = call();
    if (status != NC_NOERR) failed(what, status);
}

// Attribute A of VARID (or of the file) through netCDF.
void put_att(int ncid, int varid, const Schema::Att& a) {
    check(
        [&] {
            switch (a.type) {
                case kInt: return nc_put_att_int(ncid, varid, a.name, NC_INT, a.count, static_cast<const int*>(a.values));
                case kFloat:
                    return nc_put_att_float(ncid, varid, a.name, NC_FLOAT, a.count, static_cast<const float*>(a.values));
                case kDouble:
                    return nc_put_att_double(ncid, varid, a.name, NC_DOUBLE, a.count,
                                             static_cast<const double*>(a.values));
                case kChar: return nc_put_att_text(ncid, varid, a.name, a.count, static_cast<const char*>(a.values));
            }
            return NC_EBADTYPE;
        },
        std::string("defining attribute ") + a.name);
}

// The values a chunk of variable V of SCHEMA holds: one record, and of a
// variable of layers (four dimensions) one layer.
uint64_t chunk_values(const Schema& schema, const Schema::Var& v) {
    uint64_t values = 1;
    for (uint32_t d = v.ndims < 4 ? 1 : 2; d < v.ndims; ++d)
        values *= schema.dims[static_cast<size_t>(schema.dim_ids[v.first_dim + d])].length;
    return values;
}

// Refuses a variable of SCHEMA whose chunk HDF5 could not hold.
void check_chunks(const Schema& schema) {
    for (const Schema::Var& v : schema.vars)
        if (chunk_values(schema, v) * type_width(static_cast<uint64_t>(v.type)) > kMaxChunkBytes)
            fail("a layer of " + v.name + " is 4 GiB or more, more than a chunk of a compressed file holds");
}

// A variable as the writer sees it: its dataset, the lengths of its
// dimensions after the records, and its chunks: one record, and of a
// variable of layers (four dimensions) one layer.
struct Shape {
    std::string name;
    std::vector<hdf5::hsize_t> extent;  // TO records, then the fixed dimensions
    size_t chunk_values = 1;            // values a chunk holds
    hdf5::hid_t dataset = -1;
};

class Netcdf4Writer final : public Writer {
   public:
    Netcdf4Writer(const std::string& path, const std::string& lname, const Schema& schema, int level)
        : path_(path), not_made_("; no " + lname + " was made"), level_(level), entry_(new_file_entry),
          compressor_(level, workers()) {
        note_whole(entry_);
        check_chunks(schema);
        for (const Schema::Var& v : schema.vars) {
            Shape shape;
            shape.name = v.name;
            shape.extent.push_back(0);
            for (uint32_t d = 1; d < v.ndims; ++d)
                shape.extent.push_back(schema.dims[static_cast<size_t>(schema.dim_ids[v.first_dim + d])].length);
            shape.chunk_values = static_cast<size_t>(chunk_values(schema, v));
            shapes_.push_back(std::move(shape));
        }
        for (const Schema::Dim& d : schema.dims)
            if (d.length == 0) unlimited_ = d.name;
        h5_ = available(not_made_);
        check_name_free(path_);
        try {
            define(schema);
            open_datasets(schema);
        } catch (const Failure& e) {
            abandon();
            fail(e.cause.ends_with(not_made_) ? e.cause : e.cause + not_made_);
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
        const Shape& shape = shapes_[static_cast<size_t>(varid)];
        const auto* bytes = static_cast<const unsigned char*>(buffer);
        const size_t chunk_bytes = shape.chunk_values * width;
        for (size_t l = 0; l < nvalues / shape.chunk_values; ++l) {
            const hdf5::hsize_t offset[4] = {rec, l, 0, 0};
            compressor_.add(varid, offset, bytes + l * chunk_bytes, chunk_bytes, width,
                            [this](const Chunk& c) { write_chunk(c); });
        }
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
            for (size_t rec = 0; rec < nrecs_ && tflag_ >= 0; ++rec) {
                const hdf5::hsize_t offset[4] = {rec, 0, 0, 0};
                compressor_.add(tflag_, offset, &flags_[rec * nflags_ * 2], nflags_ * 8, 4,
                                [this](const Chunk& c) { write_chunk(c); });
            }
            drain();
            close_datasets(true);
            const hdf5::hid_t file = file_;
            file_ = -1;
            if (h5(h5_->H5Fclose, file) < 0) broken("closing the file");
            on_disk();
            // Under its name, complete: what is left to say is only that
            // its temporary's name stayed too.
            why = name_temporary(temp_, path_);
            forget_temporary();
            return Made::kWhole;
        } catch (const Failure& e) {
            abandon();
            // Said once, of the logical name.
            std::string cause = e.cause;
            const std::string made = "; no file was made";
            if (cause.size() > made.size() && cause.compare(cause.size() - made.size(), made.size(), made) == 0)
                cause.resize(cause.size() - made.size());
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
        close_datasets(false);
        if (file_ >= 0) (void)h5(h5_->H5Fclose, file_);
        file_ = -1;
        if (ncid_ >= 0) (void)nc_close(ncid_);
        ncid_ = -1;
    }

   private:
    void drain() {
        usable();
        compressor_.drain([this](const Chunk& c) { write_chunk(c); });
    }

    // The threads beside this one, which compresses too.
    static unsigned workers() { return threads() - 1; }

   public:
    // HDF5's calls, where netCDF writes netCDF-4 and its HDF5 takes chunks
    // already compressed.
    static const hdf5::Functions* available(const std::string& not_made) {
        std::string why;
        if (netcdf_if_loadable(why) == nullptr) unavailable(why, not_made);
        const hdf5::Functions* h = hdf5::functions(why);
        if (h == nullptr) unavailable(why, not_made);
        return h;
    }
    [[noreturn]] static void unavailable(const std::string& why, const std::string& not_made) {
        fail("a compressed (netCDF-4) file cannot be written here: " + why + not_made);
    }

   private:

    // Creates the temporary and defines the file in it through netCDF.
    void define(const Schema& schema) {
        for (int tries = 1;; ++tries) {
            // Named for a crash before netCDF creates it: a crash inside
            // nc_create can leave it made.
            temp_ = temporary_name(path_);
            struct stat taken;
            if (lstat(temp_.c_str(), &taken) == 0 && tries < 100) continue;
            remember_temporary();
            const int st = nc_create(temp_.c_str(), NC_NETCDF4 | NC_CLASSIC_MODEL | NC_NOCLOBBER, &ncid_);
            if (st == NC_NOERR) break;
            // The name was free just before: a file under it now is one
            // that this failed create made, and it goes.
            if (st != NC_EEXIST) (void)unlink(temp_.c_str());
            forget_temporary();
            if (st == NC_ENOTBUILT)
                unavailable(std::string("the netCDF library (") + nc_inq_libvers() + ") was built without netCDF-4",
                            not_made_);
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
        std::vector<size_t> lengths;
        for (const Schema::Dim& d : schema.dims) {
            int id;
            check([&] { return nc_def_dim(ncid_, d.name.c_str(), d.length == 0 ? NC_UNLIMITED : d.length, &id); },
                  "defining dimension " + d.name);
            lengths.push_back(static_cast<size_t>(d.length));
        }
        for (uint32_t i = 0; i < schema.ngatts; ++i) put_att(ncid_, NC_GLOBAL, schema.atts[i]);
        for (const Schema::Var& v : schema.vars) {
            const int* dims = &schema.dim_ids[v.first_dim];
            std::vector<size_t> chunk;
            for (uint32_t d = 0; d < v.ndims; ++d)
                chunk.push_back(d == 0 || (d == 1 && v.ndims == 4) ? 1 : lengths[static_cast<size_t>(dims[d])]);
            const std::string what = "defining variable " + v.name;
            int varid;
            check([&] { return nc_def_var(ncid_, v.name.c_str(), v.type, static_cast<int>(v.ndims), dims, &varid); },
                  what);
            check([&] { return nc_def_var_chunking(ncid_, varid, NC_CHUNKED, chunk.data()); }, what);
            check([&] { return nc_def_var_deflate(ncid_, varid, 1, 1, level_); }, what);
            for (uint32_t a = v.first_att; a < v.first_att + v.natts; ++a) put_att(ncid_, varid, schema.atts[a]);
        }
        check([&] { return nc_enddef(ncid_); }, "writing the header");
        const int ncid = ncid_;
        ncid_ = -1;
        check([&] { return nc_close(ncid); }, "closing the header");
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
        if (h5(h5_->H5Dwrite_chunk, shape.dataset, hdf5::kDefault, 0u, c.offset, static_cast<size_t>(c.packed),
               static_cast<const void*>(c.data.get())) < 0)
            broken("writing the compressed data of " + shape.name);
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
        const int fd = open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || fsync(fd) != 0) {
            const int err = errno;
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

    // The temporary in the ending record, for the run's ending to remove:
    // named before netCDF creates it, since a crash inside nc_create can
    // leave it made.
    void remember_temporary() {
        note_made(entry_, 0, 0);
        note_temporary(entry_, temp_.c_str());
    }
    void forget_temporary() {
        note_temporary(entry_, nullptr);
        temp_.clear();
    }

    std::string path_, temp_;
    std::string not_made_;  // what a failure's cause ends with
    int level_;
    ENDFILE3* entry_;  // the file's in the ending record, or null
    const hdf5::Functions* h5_ = nullptr;
    int ncid_ = -1;
    hdf5::hid_t file_ = -1, records_ = -1;
    uint64_t dev_ = 0, ino_ = 0;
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
    uint64_t layer = 0, flags = 0;
    for (const Schema::Var& v : schema.vars) {
        const uint64_t values = chunk_values(schema, v);
        layer = std::max(layer, values * type_width(static_cast<uint64_t>(v.type)));
        if (&v == &schema.vars.front()) flags = values * 4;
    }
    const uint64_t workers = threads - 1;
    const uint64_t chunks = workers == 0 ? 1 : 2 * workers;
    return chunks * compressBound(static_cast<uLong>(layer)) + (workers + 1) * layer + flags + kLibraryBytes;
}

std::unique_ptr<Writer> netcdf4_create(const std::string& path, const std::string& lname, const Schema& schema,
                                       int level) {
    return std::make_unique<Netcdf4Writer>(path, lname, schema, level);
}

void netcdf4_check(const Schema& schema, const std::string& lname) {
    check_chunks(schema);
    (void)Netcdf4Writer::available("; no " + lname + " was made");
}

}  // namespace gridlib
