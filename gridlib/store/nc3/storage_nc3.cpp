// netCDF-3 files read and written by the library itself.  The header of the
// classic, 64-bit offset and 64-bit data formats is documented and simple,
// and the data of a variable lies at a known offset: going through netCDF
// would load its whole dependency set (HDF5, curl, TLS and theirs) on every
// run, which costs more than the header is worth, and its buffered data
// path reads and writes much of the data several times.
//
// Data moves at the offsets of the layout, big-endian on disk.  Small
// transfers (a variable of a small grid, a TFLAG entry, an attribute) would
// cost a system call each, thousands for a file of thousands of variables:
// Window, FlagRow and Outbox gather them, and every write goes through
// put(), which makes the window drop whatever the write changes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "nc3format.h"
#include "sys/platform.h"
#include "store/storage.h"

namespace gridlib {
namespace {

// Bytes swapped through the scratch buffer, and so written, at a time: the
// kernel takes a new file's page cache in pieces as large as each write, at
// about the same cost each, so larger writes cost it less (measured:
// bench/RESULTS.md).
constexpr size_t kScratchBytes = size_t{1} << 20;

// Bytes of a large read read at a time, each piece swapped while it is still
// in the processor's cache, not after the whole layer has gone out to memory
// (measured: bench/RESULTS.md).
constexpr size_t kReadPieceBytes = size_t{256} << 10;

// Transfers of at most this many bytes go through the read window or are
// gathered for writing; the window holds this many bytes of the file.
constexpr size_t kSmallBytes = size_t{16} << 10;
constexpr size_t kWindowBytes = size_t{256} << 10;

// Small reads of a file, served from one window of up to kWindowBytes of it
// read at once.
class Window {
   public:
    // N bytes at AT into DST; when the window does not hold them, it is read
    // from FD first, never past END (the file's size when opened), and true
    // is returned.  NAMED() says what is read, when it fails.
    template <typename Named>
    bool read(int fd, void* dst, size_t n, u64 at, u64 end, Named named) {
        const bool reads = at < at_ || at + n > at_ + len_;
        if (reads) {
            bytes_.resize(static_cast<size_t>(std::max<u64>(n, std::min<u64>(kWindowBytes, end - std::min(at, end)))));
            len_ = 0;  // a read that fails leaves nothing held
            len_ = pread_upto(fd, bytes_.data(), bytes_.size(), at, named());
            at_ = at;
            if (len_ < n) fail(named() + ": the file ends before its data");
        }
        std::memcpy(dst, bytes_.data() + (at - at_), n);
        return reads;
    }
    // Drops what the window holds when the N bytes at AT change.
    void forget_overlap(u64 at, size_t n) {
        if (at < at_ + len_ && at_ < at + n) len_ = 0;
    }

   private:
    std::vector<unsigned char> bytes_;
    u64 at_ = 0;
    size_t len_ = 0;  // bytes held from AT_
};

// An input's TFLAG entries of one record, in the machine's order, read at
// once (a record has at most 2048 of them): one read, not one a variable.
// An input is never written, so what is read stays true.
class FlagRow {
   public:
    // Entries V to V + N - 1 of record REC, whose ENTRIES entries lie at AT;
    // true when it read them from FD.
    bool read(int fd, size_t rec, u64 at, size_t entries, int v, int n, int* out) {
        const bool reads = rec_ != rec;
        if (reads) {
            rec_ = kNone;  // a read that fails leaves nothing held
            flags_.assign(entries * 2, 0);
            pread_full(fd, flags_.data(), entries * 8, at, "reading TFLAG");
            swap_in_place(flags_.data(), entries * 2, 4);
            rec_ = rec;
        }
        std::memcpy(out, flags_.data() + 2 * static_cast<size_t>(v), static_cast<size_t>(n) * 8);
        return reads;
    }

   private:
    static constexpr size_t kNone = ~size_t{0};
    std::vector<int> flags_;
    size_t rec_ = kNone;  // the record flags_ holds, or kNone
};

// A new file's writes on their way out, through one page-aligned scratch
// buffer: each piece of a large write is swapped into it and written (the
// caller's buffer is never touched), and small writes of consecutive
// variables are gathered in it and go out together, each variable's TFLAG
// entry after its data.
class Outbox {
   public:
    // Writes go to the file open on FD, whose small reads WINDOW serves.
    Outbox(const int& fd, Window& window)
        : fd_(fd),
          window_(window),
          scratch_(static_cast<unsigned char*>(std::aligned_alloc(kPage, kScratchBytes))) {
        if (!scratch_) throw std::bad_alloc();
    }

    // The one way bytes go into the file: the window drops what they change.
    void put(const void* data, size_t n, u64 at, const std::string& what) {
        window_.forget_overlap(at, n);
        pwrite_full(fd_, data, n, at, what);
    }

    // Writes N values of WIDTH bytes from SRC at AT.
    void write(const unsigned char* src, size_t n, size_t width, u64 at, const std::string& what) {
        const size_t bytes = n * width;
        // A small variable joins the gathered writes when it follows them
        // in the file and there is room.
        if (gathered_ > 0 && (at != gathered_at_ + gathered_ || gathered_ + bytes > kScratchBytes)) flush();
        if (bytes <= kSmallBytes) {
            if (gathered_ == 0) gathered_at_ = at;
            swap_copy(scratch_.get() + gathered_, src, n, width);
            gathered_ += bytes;
            gathered_what_ = what;
            return;
        }
        flush();
        const size_t per_chunk = kScratchBytes / width;
        for (size_t done = 0; done < n;) {
            const size_t k = std::min(per_chunk, n - done);
            swap_copy(scratch_.get(), src + done * width, k, width);
            put(scratch_.get(), k * width, at + done * width, what);
            done += k;
        }
    }
    // Whether a TFLAG entry written now waits for data gathered before it.
    bool holding() const { return gathered_ > 0; }
    // Holds the TFLAG entry FLAG, which lies at AT, until the data gathered
    // before it is out.  The data gathered is of consecutive variables of
    // one record, so their entries lie side by side from the first one's.
    void hold_flag(u64 at, const int flag[2]) {
        if (flags_.empty()) flags_at_ = at;
        flags_.insert(flags_.end(), {flag[0], flag[1]});
    }
    // Hands everything held to put(): the data, then the TFLAG entries.
    // Nothing stays held, even when put() fails.
    void flush() {
        if (gathered_ == 0) return;
        const size_t n = gathered_;
        gathered_ = 0;
        std::vector<int> flags = std::move(flags_);
        flags_.clear();
        put(scratch_.get(), n, gathered_at_, gathered_what_);
        if (flags.empty()) return;
        swap_in_place(flags.data(), flags.size(), 4);
        put(flags.data(), flags.size() * 4, flags_at_, "writing TFLAG");
    }

   private:
    const int& fd_;  // the file's, -1 once it is closed
    Window& window_;
    struct FreeScratch {
        void operator()(unsigned char* p) const { std::free(p); }
    };
    std::unique_ptr<unsigned char[], FreeScratch> scratch_;
    // GATHERED_ bytes in scratch_ for the file from GATHERED_AT_.
    size_t gathered_ = 0;
    u64 gathered_at_ = 0;
    std::string gathered_what_;
    // The TFLAG entries that wait for them, from FLAGS_AT_ on.
    std::vector<int> flags_;
    u64 flags_at_ = 0;
};

// An input, or a new file (which can be read back while it is made).
class Nc3File final : public Reader, public Writer {
   public:
    // An input open on FD.
    Nc3File(int fd, Nc3Layout layout) : fd_(fd), lay_(std::move(layout)) {
        // The data is read front to back: let the kernel read ahead far.
        (void)posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    // A new file at PATH that begins with HEADER, made once all else is in
    // place, so that nothing can fail after it exists.
    Nc3File(const std::string& path, const std::string& header, Nc3Layout layout)
        : lay_(std::move(layout)), out_(std::make_unique<Outbox>(fd_, window_)) {
        fd_ = create_whole(path, header, left_);
    }
    ~Nc3File() override {
        if (fd_ >= 0) ::close(fd_);
    }

    bool att(int varid, const std::string& name, int& type, uint64_t& count) const override {
        const Nc3Attr* a = lay_.attribute(varid, name);
        if (a == nullptr) return false;
        type = a->type;
        count = a->count;
        return true;
    }
    void att_doubles(int varid, const std::string& name, uint64_t n, double* out) const override {
        numbers(varid, name, n, out);
    }
    void att_floats(int varid, const std::string& name, uint64_t n, float* out) const override {
        numbers(varid, name, n, out);
    }
    // The first N values of a number attribute as T: narrower integers
    // sign-extended, a float widened or kept bit for bit (a signalling NaN
    // stays one).
    template <typename T>
    void numbers(int varid, const std::string& name, uint64_t n, T* out) const {
        const Nc3Attr& a = *lay_.attribute(varid, name);
        const auto* p = reinterpret_cast<const unsigned char*>(values(a, n, att_bytes_).data());
        const unsigned w = type_width(static_cast<u64>(a.type)), shift = 64 - 8 * w;
        for (u64 i = 0; i < n; ++i) {
            const u64 bits = load_be(p + w * i, w);
            if (a.type == kDouble) out[i] = static_cast<T>(std::bit_cast<double>(bits));
            else if (a.type == kFloat) out[i] = static_cast<T>(std::bit_cast<float>(static_cast<uint32_t>(bits)));
            else out[i] = static_cast<T>(static_cast<int64_t>(bits << shift) >> shift);
        }
    }
    void att_text(int varid, const std::string& name, uint64_t n, std::string& out) const override {
        values(*lay_.attribute(varid, name), n, out);
    }
    bool dim(const std::string& name, int& id, uint64_t& length) const override {
        for (const Nc3Dim& d : lay_.dims) {
            if (d.name != name) continue;
            id = static_cast<int>(&d - lay_.dims.data());
            length = d.length == 0 ? lay_.records : d.length;
            return true;
        }
        return false;
    }
    bool var(const std::string& name, int& varid) const override {
        varid = lay_.var_index.find(name);
        return varid >= 0;
    }
    void var_shape(int varid, int& type, std::vector<int>& dims) const override {
        const Nc3Var& v = lay_.vars[static_cast<size_t>(varid)];
        type = v.type;
        const std::span<const int> ids = lay_.dims_of(v);
        dims.assign(ids.begin(), ids.end());
    }

    void read_layers(int varid, size_t rec, size_t first_layer, size_t nlayers, size_t layer_values, size_t width,
                     void* buffer, const std::string& what) override {
        flush();  // a new file read back: what it was given comes back
        const Nc3Var& p = lay_.vars[static_cast<size_t>(varid)];
        auto* dst = static_cast<unsigned char*>(buffer);
        const size_t nvalues = nlayers * layer_values;
        const u64 at = p.begin + rec * p.step + first_layer * layer_values * width;
        if (nvalues * width <= kSmallBytes) {
            read_bytes(dst, nvalues * width, at, what);
            swap_in_place(dst, nvalues, width);
            return;
        }
        ++reads_;
        const size_t per_piece = kReadPieceBytes / width;
        for (size_t done = 0; done < nvalues;) {
            const size_t k = std::min(per_piece, nvalues - done);
            pread_full(fd_, dst + done * width, k * width, at + done * width, what);
            swap_in_place(dst + done * width, k, width);
            done += k;
        }
    }
    void read_flags(int tflag, size_t rec, int n, int* flags) override { read_flags(tflag, rec, 0, n, flags); }
    void read_flags(int tflag, size_t rec, int v, int n, int* flags) override {
        flush();
        const Nc3Var& t = lay_.vars[static_cast<size_t>(tflag)];
        const size_t entries = static_cast<size_t>((t.record ? t.bytes : t.step) / 8);
        // A new file's entries change with every write: they are read as
        // they stand, straight into the caller's room, since they are read
        // back to count what it holds, maybe once memory has run out.
        if (!out_ && entries * 8 <= kWindowBytes && static_cast<size_t>(v + n) <= entries) {
            reads_ += flag_row_.read(fd_, rec, flag_offset(tflag, rec, 0), entries, v, n, flags) ? 1 : 0;
            return;
        }
        ++reads_;
        pread_full(fd_, flags, static_cast<size_t>(n) * 8, flag_offset(tflag, rec, v), "reading TFLAG");
        swap_in_place(flags, static_cast<size_t>(n) * 2, 4);
    }
    void write_values(int varid, size_t rec, size_t nvalues, size_t width, const void* buffer,
                      const std::string& what) override {
        const Nc3Var& p = lay_.vars[static_cast<size_t>(varid)];
        out_->write(static_cast<const unsigned char*>(buffer), nvalues, width, p.begin + rec * p.step, what);
    }
    void write_flag(int tflag, size_t rec, int v, const int flag[2]) override {
        // The entry of a variable whose data is still gathered waits for it.
        if (out_->holding()) return out_->hold_flag(flag_offset(tflag, rec, v), flag);
        int be[2] = {flag[0], flag[1]};
        swap_in_place(be, 2, 4);
        out_->put(be, 8, flag_offset(tflag, rec, v), "writing TFLAG");
    }
    void flush() override {
        if (out_) out_->flush();
    }
    void add_records(int tflag, size_t from, size_t to, int nflags, int fill) override {
        flush();
        // Every TFLAG entry of the new records says "not written" before the
        // file grows to hold them, and the header counts them last: a file
        // cut off at any point says no more than it holds.
        std::vector<int> unset(static_cast<size_t>(nflags) * 2, fill);
        swap_in_place(unset.data(), unset.size(), 4);
        const Nc3Var& t = lay_.vars[static_cast<size_t>(tflag)];
        for (size_t r = from; r < to; ++r)
            out_->put(unset.data(), unset.size() * 4, t.begin + r * t.step, "marking new records in TFLAG");
        // The file reaches to the end of its last record, as readers expect.
        // The new bytes are allocated at once where the file system can:
        // that spares it the work for each new block as the data arrives.
        // Where it cannot (or the disk has not room for all of it), the file
        // is extended as a sparse one, and a full disk then fails the write
        // that meets it, with every earlier variable intact.
        const u64 old_size = lay_.needed(from), size = lay_.needed(to);
        if (size > old_size &&
            allocate_space(fd_, static_cast<off_t>(old_size), static_cast<off_t>(size - old_size)) != 0) {
            const int err = errno;
            const bool cannot = err == EOPNOTSUPP || err == ENOSYS || err == EINVAL || err == ENOSPC || err == EDQUOT;
            if (!cannot || ftruncate(fd_, static_cast<off_t>(size)) != 0)
                fail(std::string("extending the file: ") + std::strerror(cannot ? errno : err));
        }
        unsigned char count[8];
        store_be(count, static_cast<u64>(to), lay_.count_width());
        out_->put(count, lay_.count_width(), 4, "writing the record count");
    }

    void check_complete() const override {
        const u64 need = lay_.needed(lay_.records);
        if (need > lay_.size)
            fail("file holds " + std::to_string(lay_.size) + " bytes but its header needs at least " +
                 std::to_string(need) + ": it was cut short");
    }

    uint64_t file_reads() const override { return reads_; }
    bool status(struct stat& st) const override { return fstat(fd_, &st) == 0; }

    Reader& read_back() override { return *this; }
    // A file cut short stays as it is, its TFLAG marking what it holds.
    Made commit(bool complete, std::string& why) override {
        why = close();
        return complete ? Made::kWhole : Made::kPart;
    }
    void abandon() noexcept override {
        if (fd_ >= 0) (void)::close(fd_);
        fd_ = -1;
    }
    Made unfinished() const noexcept override { return Made::kPart; }

    bool identify(uint64_t& dev, uint64_t& ino) const override {
        struct stat st;
        if (!status(st)) return false;
        dev = st.st_dev;
        ino = st.st_ino;
        return true;
    }

    std::string close() override {
        std::string why;
        try {
            flush();
        } catch (const Failure& e) {
            why = e.cause;
        }
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && why.empty()) why = std::string("closing: ") + std::strerror(errno);
        if (!left_.empty()) why += (why.empty() ? "" : "; ") + left_;
        return why;
    }

   private:
    // The first N values of A, as the file holds them, in OUT.
    const std::string& values(const Nc3Attr& a, u64 n, std::string& out) const {
        out.resize(static_cast<size_t>(n * type_width(static_cast<u64>(a.type))));
        read_bytes(out.data(), out.size(), a.offset, "reading attribute", &a.name);
        return out;
    }
    // N bytes at AT: a small read from the window, a large one straight
    // from the file.  WHAT (and the name OF, when given) says what is read,
    // when it fails.
    void read_bytes(void* dst, size_t n, u64 at, const std::string& what, const std::string* of = nullptr) const {
        const auto named = [&] { return of ? what + " " + *of : what; };
        if (n > kSmallBytes) {
            ++reads_;
            return pread_full(fd_, dst, n, at, named());
        }
        reads_ += window_.read(fd_, dst, n, at, lay_.size, named) ? 1 : 0;
    }
    u64 flag_offset(int tflag, size_t rec, int v) const {
        const Nc3Var& t = lay_.vars[static_cast<size_t>(tflag)];
        return t.begin + rec * t.step + static_cast<u64>(v) * 8;
    }

    int fd_ = -1;
    Nc3Layout lay_;
    mutable Window window_;
    mutable std::string att_bytes_;  // the last number attribute's values, reused
    FlagRow flag_row_;               // an input's
    std::unique_ptr<Outbox> out_;    // a new file's
    std::string left_;               // what making it left that its close must say (create_whole's)
    mutable uint64_t reads_ = 0;     // reads of the file so far (file_reads)
};

}  // namespace

std::unique_ptr<Reader> nc3_open(int fd, const struct stat& st) {
    try {
        Nc3Layout lay;
        lay.size = static_cast<u64>(st.st_size);
        if (!parse_nc3(fd, lay)) return nullptr;
        lay_out_nc3(lay);
        return std::make_unique<Nc3File>(fd, std::move(lay));
    } catch (...) {
        ::close(fd);
        throw;
    }
}

// The writer's scratch buffer, and the window that reads its TFLAG.
uint64_t nc3_memory() { return kScratchBytes + kWindowBytes; }

uint64_t nc3_created_size(const Schema& schema) {
    Nc3Layout layout;
    (void)nc3_header(schema, layout);
    return layout.needed(1);
}

std::unique_ptr<Writer> nc3_create(const std::string& path, const Schema& schema) {
    Nc3Layout layout;
    const std::string header = nc3_header(schema, layout);
    // An existing file, or a symbolic link even when dangling, is refused
    // without being opened or followed.
    return std::make_unique<Nc3File>(path, header, std::move(layout));
}

}  // namespace gridlib
