// netCDF-3 files read and written by the library itself.  The header of the
// classic, 64-bit offset and 64-bit data formats is documented and simple,
// and the data of a variable lies at a known offset: going through netCDF
// would load its whole dependency set (HDF5, curl, TLS: some forty shared
// libraries) on every run, which costs more than the header is worth, and
// its buffered data path reads and writes much of the data several times.
//
// Data moves at the offsets of the layout, reads in pieces of 512 KiB and
// writes through a 1 MiB scratch buffer.  Values are big-endian on disk and
// are swapped in place after a read and through the scratch buffer on the
// way out, so the caller's buffer is never touched by a write.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "fileio.h"
#include "nc3format.h"
#include "storage.h"

namespace gridlib {
namespace {

// Bytes swapped through the scratch buffer at a time.  The buffer starts on
// a page: copying into the page cache from an address off a cache line runs
// at a fraction of the speed (measured: over three times slower).
constexpr size_t kScratchBytes = size_t{1} << 20;
constexpr size_t kPage = 4096;

// Bytes read at a time: each piece is swapped in place while it is still in
// the processor's cache (512 KiB, a core's second-level cache here), instead
// of after the whole layer has gone out to memory and must come back.
constexpr size_t kReadPieceBytes = size_t{512} << 10;

class Nc3Storage final : public Storage {
   public:
    Nc3Storage(int fd, Nc3Layout layout, bool writable) : fd_(fd), lay_(std::move(layout)) {
        if (writable) {
            scratch_.reset(static_cast<unsigned char*>(std::aligned_alloc(kPage, kScratchBytes)));
            if (!scratch_) throw std::bad_alloc();
        } else {
            // The data is read front to back: let the kernel read ahead far.
            (void)posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
        }
    }
    ~Nc3Storage() override {
        if (fd_ >= 0) ::close(fd_);
    }

    bool att(int varid, const std::string& name, int& type, u64& count) const override {
        const Nc3Attr* a = lay_.attribute(varid, name);
        if (a == nullptr) return false;
        type = a->type;
        count = a->count;
        return true;
    }
    void att_ints(int varid, const std::string& name, u64 n, int32_t* out) const override {
        const Nc3Attr& a = *lay_.attribute(varid, name);
        const unsigned w = type_width(static_cast<u64>(a.type));
        const std::string bytes = values(a, n);
        for (u64 i = 0; i < n; ++i) {
            // Sign-extend the narrower integer types.
            const unsigned shift = 64 - 8 * w;
            const u64 u = load_be(reinterpret_cast<const unsigned char*>(bytes.data()) + i * w, w);
            out[i] = static_cast<int32_t>(static_cast<int64_t>(u << shift) >> shift);
        }
    }
    void att_doubles(int varid, const std::string& name, u64 n, double* out) const override {
        const Nc3Attr& a = *lay_.attribute(varid, name);
        const std::string bytes = values(a, n);
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
        for (u64 i = 0; i < n; ++i)
            out[i] = a.type == 6 ? std::bit_cast<double>(load_be(p + 8 * i, 8))
                                 : std::bit_cast<float>(static_cast<uint32_t>(load_be(p + 4 * i, 4)));
    }
    void att_floats(int varid, const std::string& name, u64 n, float* out) const override {
        const Nc3Attr& a = *lay_.attribute(varid, name);
        const std::string bytes = values(a, n);
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
        for (u64 i = 0; i < n; ++i)
            out[i] = a.type == 5 ? std::bit_cast<float>(static_cast<uint32_t>(load_be(p + 4 * i, 4)))
                                 : static_cast<float>(std::bit_cast<double>(load_be(p + 8 * i, 8)));
    }
    std::string att_text(int varid, const std::string& name, u64 n) const override {
        return values(*lay_.attribute(varid, name), n);
    }
    bool dim(const std::string& name, int& id, u64& length) const override {
        id = lay_.dimension(name);
        if (id < 0) return false;
        const Nc3Dim& d = lay_.dims[static_cast<size_t>(id)];
        length = d.length == 0 ? lay_.records : d.length;
        return true;
    }
    bool var(const std::string& name, int& varid) const override {
        varid = lay_.variable(name);
        return varid >= 0;
    }
    void var_shape(int varid, int& type, std::vector<int>& dims) const override {
        const Nc3Var& v = lay_.vars[static_cast<size_t>(varid)];
        type = v.type;
        dims = v.dims;
    }

    void read_layers(int varid, size_t rec, size_t first_layer, size_t nlayers, size_t layer_values, size_t width,
                     void* buffer, const std::string& what) override {
        const Nc3Var& p = lay_.vars[static_cast<size_t>(varid)];
        auto* dst = static_cast<unsigned char*>(buffer);
        const size_t nvalues = nlayers * layer_values;
        const u64 at = p.begin + rec * p.step + first_layer * layer_values * width;
        const size_t per_piece = kReadPieceBytes / width;
        for (size_t done = 0; done < nvalues;) {
            size_t n = std::min(per_piece, nvalues - done);
            pread_full(fd_, dst + done * width, n * width, at + done * width, what);
            swap_in_place(dst + done * width, n, width);
            done += n;
        }
        // What is read next lies most often right behind: the next layer, or
        // the next variable of the record.  Asking for it now keeps a disk
        // read in flight while this one is written out.
        (void)posix_fadvise(fd_, static_cast<off_t>(at + nvalues * width), static_cast<off_t>(nvalues * width),
                            POSIX_FADV_WILLNEED);
    }
    void read_flag(int tflag, size_t rec, int v, int flag[2]) override {
        pread_full(fd_, flag, 8, flag_offset(tflag, rec, v), "reading TFLAG");
        swap_in_place(flag, 2, 4);
    }
    void write_values(int varid, size_t rec, size_t nvalues, size_t width, const void* buffer,
                      const std::string& what) override {
        const Nc3Var& p = lay_.vars[static_cast<size_t>(varid)];
        auto* src = static_cast<const unsigned char*>(buffer);
        const u64 at = p.begin + rec * p.step;
        const size_t per_chunk = kScratchBytes / width;
        for (size_t done = 0; done < nvalues;) {
            size_t n = std::min(per_chunk, nvalues - done);
            swap_copy(scratch_.get(), src + done * width, n, width);
            pwrite_full(fd_, scratch_.get(), n * width, at + done * width, what);
            done += n;
        }
    }
    void write_flag(int tflag, size_t rec, int v, const int flag[2]) override {
        int be[2] = {flag[0], flag[1]};
        swap_in_place(be, 2, 4);
        pwrite_full(fd_, be, 8, flag_offset(tflag, rec, v), "writing TFLAG");
    }
    void add_records(int tflag, size_t from, size_t to, int nflags, int fill) override {
        // Every TFLAG entry of the new records says "not written" before the
        // file grows to hold them, and the header counts them last: a file
        // cut off at any point says no more than it holds.
        std::vector<int> unset(static_cast<size_t>(nflags) * 2, fill);
        swap_in_place(unset.data(), unset.size(), 4);
        const Nc3Var& t = lay_.vars[static_cast<size_t>(tflag)];
        for (size_t r = from; r < to; ++r)
            pwrite_full(fd_, unset.data(), unset.size() * 4, t.begin + r * t.step, "marking new records in TFLAG");
        // The file reaches to the end of its last record, as readers expect.
        // The new bytes are allocated at once where the file system can:
        // that spares it the work for each new block as the data arrives.
        // Where it cannot (or the disk has not room for all of it), the file
        // is extended as a sparse one, and a full disk then fails the write
        // that meets it, with every earlier variable intact.
        const u64 old_size = lay_.needed(from), size = lay_.needed(to);
        if (size > old_size &&
            fallocate(fd_, 0, static_cast<off_t>(old_size), static_cast<off_t>(size - old_size)) != 0) {
            const int err = errno;
            const bool cannot = err == EOPNOTSUPP || err == ENOSYS || err == EINVAL || err == ENOSPC || err == EDQUOT;
            if (!cannot || ftruncate(fd_, static_cast<off_t>(size)) != 0)
                fail(std::string("extending the file: ") + std::strerror(cannot ? errno : err));
        }
        unsigned char count[8];
        store_be(count, static_cast<u64>(to), lay_.count_width());
        pwrite_full(fd_, count, lay_.count_width(), 4, "writing the record count");
    }

    void check_complete() const override { check_nc3_length(lay_); }

    std::string close() override {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) return std::string("closing: ") + std::strerror(errno);
        return {};
    }

   private:
    // The first N values of A, as the file holds them.
    std::string values(const Nc3Attr& a, u64 n) const {
        std::string bytes(static_cast<size_t>(n * type_width(static_cast<u64>(a.type))), '\0');
        pread_full(fd_, bytes.data(), bytes.size(), a.offset, "reading attribute " + a.name);
        return bytes;
    }
    u64 flag_offset(int tflag, size_t rec, int v) const {
        const Nc3Var& t = lay_.vars[static_cast<size_t>(tflag)];
        return t.begin + rec * t.step + static_cast<u64>(v) * 8;
    }

    struct FreeScratch {
        void operator()(unsigned char* p) const { std::free(p); }
    };
    int fd_;
    Nc3Layout lay_;
    // Byte-swapped data on its way out, page-aligned (new files only).
    std::unique_ptr<unsigned char[], FreeScratch> scratch_;
};

}  // namespace

std::unique_ptr<Storage> nc3_storage(int fd, Nc3Layout layout, bool writable) {
    return std::make_unique<Nc3Storage>(fd, std::move(layout), writable);
}

std::unique_ptr<Storage> open_storage(int fd, const std::string& path) {
    bool nc3;
    try {
        nc3 = is_nc3(fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (!nc3) {
        ::close(fd);
        return netcdf_storage(path);
    }
    std::unique_ptr<Nc3Storage> s;
    try {
        Nc3Layout lay = parse_nc3(fd);
        lay_out_nc3(lay);
        validate_nc3(lay);
        s = std::make_unique<Nc3Storage>(fd, std::move(lay), false);
    } catch (...) {
        ::close(fd);
        throw;
    }
    return s;
}

}  // namespace gridlib
