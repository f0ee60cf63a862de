// Chunks of a compressed file made as HDF5's shuffle and deflate filters
// would make them, on the calling thread and on worker threads beside it,
// and handed back in the order they were given.
//
// A chunk is a band of whole rows of one layer, of some 256 KiB at most
// (at least one row): memory in flight is two chunks a thread, each in two
// buffers, whatever the size of a layer or the number of threads.  Which
// rows make a chunk depends on the variable's shape alone, and each chunk is
// compressed on its own, so the file is the same whatever the number of
// threads.  The workers read a chunk's values where the caller holds them,
// until release(): the calling thread copies nothing, compresses chunks
// too while it waits for the oldest, and alone writes them (netCDF and HDF5
// are not made for threads).
#ifndef LUFRAC_GRIDLIB_STORE_DEFLATE_COMPRESSOR_H
#define LUFRAC_GRIDLIB_STORE_DEFLATE_COMPRESSOR_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace gridlib {

// The rows of a chunk of a layer of NROWS rows of NCOLS values of WIDTH
// bytes, the bands as even as can be (the last filled out with zeros to a
// whole chunk, as HDF5's edge chunks are).
uint64_t band_rows(uint64_t nrows, uint64_t ncols, uint64_t width);

// One chunk on its way: its place, the caller's values (FROM, until they
// are shuffled into PACKED, filled out with zeros to BYTES), then what they
// compressed to, in PACKED.
struct Chunk {
    int varid = 0;
    uint64_t offset[4] = {};
    size_t bytes = 0, width = 4;  // of the whole chunk, and of a value
    size_t given = 0;             // the bytes of values given, the rest zeros
    const unsigned char* from = nullptr;  // the values given, while not yet shuffled
    std::unique_ptr<unsigned char[]> values, packed;
    size_t room = 0;              // of each of VALUES and PACKED
    unsigned long packed_bytes = 0;
    bool done = false;  // compressed; changed under the compressor's lock once the chunk is given
    int error = 0;  // zlib's, Z_OK when compressed
};

class Compressor {
   public:
    using Write = std::function<void(const Chunk&)>;

    // Compresses at LEVEL on THREADS threads (1 or more): this one and
    // THREADS - 1 workers, started at the first chunk that needs them; calls
    // WRITE(chunk) on this thread for each chunk compressed, in the order
    // given.  Throws std::bad_alloc where this thread's stream cannot be had.
    Compressor(int level, unsigned threads, Write write);
    ~Compressor();
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // Takes chunk OFFSET of VARID: GIVEN bytes of values of WIDTH bytes at
    // DATA, filled out with zeros to BYTES.  DATA is read until release().
    void add(int varid, const uint64_t offset[4], const void* data, size_t given, size_t bytes, size_t width);

    // Returns once no chunk given reads the caller's values any more.
    void release();

    // Writes every chunk given.
    void drain();

    // Has a worker run JOB before its next chunk: work that waits for
    // something other than a processor, e.g. the disk, made beside the
    // chunks without a thread of its own.  A job asked for while one waits
    // takes its place.  False, and JOB not run, where there are no workers.
    bool aside(std::function<void()> job);

    // The most memory a compressor on THREADS threads holds for chunks of
    // at most CHUNK_BYTES: its chunks in flight and zlib's state on each
    // thread.
    static uint64_t memory(uint64_t chunk_bytes, unsigned threads);

   private:
    struct Stream;
    void write_oldest();
    bool have_workers();
    void start_workers();
    void work(Stream& stream);
    void compress_waiting(Stream& stream, std::unique_lock<std::mutex>& lock);

    const int level_;
    const unsigned workers_;
    const Write write_;
    std::vector<Chunk> chunks_;
    std::vector<Chunk*> free_;     // to be given; this thread's alone
    std::deque<Chunk*> in_order_;  // given and not yet written, oldest first
    std::deque<Chunk*> waiting_;   // for a thread to compress it
    size_t lent_ = 0;              // chunks whose values are still the caller's
    std::vector<std::thread> threads_;  // each with its own stream
    std::unique_ptr<Stream> stream_;  // this thread's, for the chunks it compresses
    std::mutex mutex_;
    std::condition_variable work_, done_;
    bool stop_ = false;
    bool tried_ = false;  // to start the workers
    std::function<void()> aside_;  // the job for a worker, or none
};

}  // namespace gridlib

#endif
