// The chunks of a compressed file, compressed on several threads (see
// compressor.h).
#include "store/deflate/compressor.h"

#include <pthread.h>
#include <signal.h>
#include <zlib.h>

#include "platform_config.h"
#include "sys/failure.h"
#if HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

namespace gridlib {
namespace {

// What a chunk holds at most, but for one row that is larger.  Small enough
// that two chunks a thread, each in two buffers, are a few MiB even on many
// threads; large enough that a chunk restarts zlib's history (32 KiB) and
// costs HDF5 an index entry seldom.
constexpr uint64_t kChunkBytes = uint64_t{256} << 10;

// Chunks of at most this many bytes are compressed by the calling thread
// itself: handing them to a worker costs more than compressing them.
constexpr size_t kInlineBytes = size_t{64} << 10;

// A thread's state for compressing at any level from 1 to 9, with room to
// spare: libdeflate's (656 KiB measured at levels 2 to 9, with 1.14), or
// zlib's with its default window and memory (a 32 KiB window twice, two
// tables of 32 Ki entries, the pending output).
constexpr uint64_t kStreamBytes = HAVE_LIBDEFLATE ? uint64_t{1} << 20 : uint64_t{288} << 10;

// HDF5's shuffle filter: the bytes of N values of WIDTH bytes each, byte J
// of value I moved to J * N + I, so that the bytes of each significance lie
// together (the high bytes of small numbers are mostly alike).  Values from
// GIVEN on are zeros.
void shuffle(const unsigned char* in, size_t given, size_t n, size_t width, unsigned char* out) {
    if (width == 4) {
        unsigned char *o0 = out, *o1 = out + n, *o2 = out + 2 * n, *o3 = out + 3 * n;
        for (size_t i = 0; i < given; ++i) {
            o0[i] = in[4 * i];
            o1[i] = in[4 * i + 1];
            o2[i] = in[4 * i + 2];
            o3[i] = in[4 * i + 3];
        }
    } else {
        for (size_t j = 0; j < width; ++j)
            for (size_t i = 0; i < given; ++i) out[j * n + i] = in[i * width + j];
    }
    if (given < n)
        for (size_t j = 0; j < width; ++j) std::memset(out + j * n + given, 0, n - given);
}

// C's values shuffled into C.packed, where they are still the caller's.
void shuffle_in(Chunk& c) {
    if (c.from != nullptr) shuffle(c.from, c.given / c.width, c.bytes / c.width, c.width, c.packed.get());
    c.from = nullptr;
}

// Grows each of C's buffers to hold N bytes, without keeping what they held.
void make_room(Chunk& c, size_t n) {
    if (c.room >= n) return;
    c.values.reset();
    c.packed.reset();
    c.room = 0;
    c.values.reset(new unsigned char[n]);
    c.packed.reset(new unsigned char[n]);
    c.room = n;
}

}  // namespace

uint64_t band_rows(uint64_t nrows, uint64_t ncols, uint64_t width) {
    const uint64_t row = std::max<uint64_t>(ncols * width, 1);
    const uint64_t most = std::max<uint64_t>(kChunkBytes / row, 1);
    if (nrows <= most) return std::max<uint64_t>(nrows, 1);
    const uint64_t bands = (nrows + most - 1) / most;
    return (nrows + bands - 1) / bands;
}

// One thread's compressor, made once for all its chunks; its constructor
// throws std::bad_alloc where its memory cannot be had.  bound(N) is the
// room that N bytes may compress to; deflate() compresses C.packed into
// C.values, setting C.error (zlib's) and C.packed_bytes.
#if HAVE_LIBDEFLATE
// libdeflate's, in the zlib format that HDF5's deflate filter reads.
struct Compressor::Stream {
    libdeflate_compressor* made;

    explicit Stream(int level) : made(libdeflate_alloc_compressor(level)) {
        if (made == nullptr) throw std::bad_alloc();
    }
    ~Stream() { libdeflate_free_compressor(made); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    size_t bound(size_t n) const {
        return std::max<size_t>(compressBound(static_cast<uLong>(n)), libdeflate_zlib_compress_bound(made, n));
    }
    void deflate(Chunk& c) {
        const size_t n = libdeflate_zlib_compress(made, c.packed.get(), c.bytes, c.values.get(), c.room);
        c.error = n == 0 ? Z_BUF_ERROR : Z_OK;
        c.packed_bytes = n;
    }
    void pack(Chunk& c);
};
#else
// zlib's stream, reset for each chunk: the same bytes as compress2 makes
// (the default window and memory, one call to the end), without allocating
// its state again for every chunk.
struct Compressor::Stream {
    z_stream z{};

    explicit Stream(int level) {
        const int made = deflateInit(&z, level);
        if (made == Z_MEM_ERROR) throw std::bad_alloc();
        if (made != Z_OK) fail(std::string("starting zlib: ") + zError(made));
    }
    ~Stream() { (void)deflateEnd(&z); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    size_t bound(size_t n) const { return compressBound(static_cast<uLong>(n)); }
    void deflate(Chunk& c) {
        (void)deflateReset(&z);
        z.next_in = c.packed.get();
        z.avail_in = static_cast<uInt>(c.bytes);
        z.next_out = c.values.get();
        z.avail_out = static_cast<uInt>(std::min<size_t>(c.room, UINT_MAX));
        const int st = ::deflate(&z, Z_FINISH);
        c.error = st == Z_STREAM_END ? Z_OK : st == Z_OK ? Z_BUF_ERROR : st;
        c.packed_bytes = z.total_out;
    }
    void pack(Chunk& c);
};
#endif

// Compresses C: shuffled into C.packed, compressed from there into
// C.values, which then become C.packed.
void Compressor::Stream::pack(Chunk& c) {
    shuffle_in(c);
    deflate(c);
    std::swap(c.values, c.packed);
}

Compressor::Compressor(int level, unsigned threads, Write write)
    : level_(level), workers_(threads > 1 ? threads - 1 : 0), write_(std::move(write)),
      stream_(std::make_unique<Stream>(level)) {
    chunks_.resize(workers_ == 0 ? 1 : 2 * (static_cast<size_t>(workers_) + 1));
    for (Chunk& c : chunks_) free_.push_back(&c);
}

Compressor::~Compressor() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
}

uint64_t Compressor::memory(uint64_t chunk_bytes, unsigned threads) {
    const uint64_t chunks = threads > 1 ? 2 * uint64_t{threads} : 1;
    // What a chunk compresses to at most, a little more than its bytes, as
    // either library bounds it.
    const uint64_t room = chunk_bytes + chunk_bytes / 256 + 4096;
    return chunks * 2 * room + uint64_t{threads} * kStreamBytes;
}

void Compressor::add(int varid, const uint64_t offset[4], const void* data, size_t given, size_t bytes,
                     size_t width) {
    while (free_.empty()) write_oldest();
    const bool here = bytes <= kInlineBytes || !have_workers();
    // Everything the chunk needs is in place before it is given: a failure
    // on the way leaves it free, and nobody waits for it.
    Chunk* c = free_.back();
    // Room for the values and for what they compress to, which may be a
    // little more.
    make_room(*c, stream_->bound(bytes));
    c->varid = varid;
    std::copy_n(offset, 4, c->offset);
    c->bytes = bytes;
    c->given = given;
    c->width = width;
    c->from = static_cast<const unsigned char*>(data);
    if (here) {
        stream_->pack(*c);
        in_order_.push_back(c);
        c->done = true;
    } else {
        in_order_.push_back(c);
        try {
            std::lock_guard<std::mutex> lock(mutex_);
            waiting_.push_back(c);
            ++lent_;
            c->done = false;
        } catch (...) {
            in_order_.pop_back();
            throw;
        }
    }
    free_.pop_back();
    if (!here) work_.notify_one();
}

// Meanwhile this thread shuffles the newest of the chunks that wait, which
// a worker would come to last.
void Compressor::release() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (lent_ > 0) {
        const auto newest =
            std::find_if(waiting_.rbegin(), waiting_.rend(), [](const Chunk* c) { return c->from != nullptr; });
        if (newest == waiting_.rend()) {
            done_.wait(lock);
            continue;
        }
        Chunk* c = *newest;
        waiting_.erase(std::next(newest).base());
        lock.unlock();
        shuffle_in(*c);
        lock.lock();
        --lent_;
        waiting_.push_back(c);
        work_.notify_one();
    }
}

void Compressor::drain() {
    while (!in_order_.empty()) write_oldest();
}

// Writes the oldest chunk given, once it is compressed; meanwhile this
// thread compresses the chunks that wait for a thread.
void Compressor::write_oldest() {
    Chunk* c = in_order_.front();
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!c->done) {
            if (waiting_.empty())
                done_.wait(lock);
            else
                compress_waiting(*stream_, lock);
        }
    }
    in_order_.pop_front();
    free_.push_back(c);
    write_(*c);
}

// Whether there are workers to take chunks, started at the first chunk
// that needs them.  Where the system starts none (a limit on threads or
// processes), the chunks are compressed on this thread; the workers that
// did start are kept.
bool Compressor::have_workers() {
    if (workers_ == 0) return false;
    if (!tried_) {
        start_workers();
        tried_ = true;
    }
    return !threads_.empty();
}

// The workers take no signal: every signal goes to the calling thread,
// where the program's handling expects it.  Each worker's stream is made
// here, so that memory that cannot be had for one fails the chunk that
// starts them, as it would on this thread.
void Compressor::start_workers() {
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
        threads_.reserve(workers_);
        while (threads_.size() < workers_)
            threads_.emplace_back([this, stream = std::make_unique<Stream>(level_)] { work(*stream); });
    } catch (const std::system_error&) {
        // A thread the system would not start: those started do the work.
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

bool Compressor::aside(std::function<void()> job) {
    if (!have_workers()) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        aside_ = std::move(job);
    }
    work_.notify_one();
    return true;
}

void Compressor::work(Stream& stream) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return stop_ || aside_ || !waiting_.empty(); });
        if (stop_) return;
        if (aside_) {
            const std::function<void()> job = std::exchange(aside_, nullptr);
            lock.unlock();
            job();
            lock.lock();
            continue;
        }
        compress_waiting(stream, lock);
        done_.notify_all();
    }
}

// Compresses the oldest chunk that waits for a thread, on STREAM, with
// LOCK let go meanwhile; the caller's values are let go of once shuffled.
void Compressor::compress_waiting(Stream& stream, std::unique_lock<std::mutex>& lock) {
    Chunk* c = waiting_.front();
    waiting_.pop_front();
    if (c->from != nullptr) {
        lock.unlock();
        shuffle_in(*c);
        lock.lock();
        if (--lent_ == 0) done_.notify_all();
    }
    lock.unlock();
    stream.pack(*c);
    lock.lock();
    c->done = true;
}

}  // namespace gridlib
