// Data of netCDF-3 files, read and written at the offsets of their layout
// in pieces of 512 KiB (reads) or 1 MiB (writes).  Values are
// big-endian on disk and are swapped in place after a read and through a
// bounded scratch buffer on the way out, so the caller's buffer is never
// touched by a write.
#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "nc3data.h"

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

// Copies N values of WIDTH bytes from SRC to DST (which may be SRC) with
// their byte order reversed, on hosts whose order is not the file's.  Plain
// loops over whole words, which the compiler turns into vector shuffles: this
// runs over every byte the tool moves.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define LUFRAC_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define LUFRAC_VECTOR_CLONES
#endif

template <typename T>
LUFRAC_VECTOR_CLONES void swap_words(T* dst, const T* src, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if constexpr (sizeof(T) == 4) dst[i] = __builtin_bswap32(src[i]);
        else dst[i] = __builtin_bswap64(src[i]);
    }
}

void swap_copy(void* dst, const void* src, size_t n, size_t width) {
    if constexpr (std::endian::native == std::endian::big) {
        if (dst != src) std::memcpy(dst, src, n * width);
        return;
    }
    if (width == 4) swap_words(static_cast<uint32_t*>(dst), static_cast<const uint32_t*>(src), n);
    else if (width == 8) swap_words(static_cast<uint64_t*>(dst), static_cast<const uint64_t*>(src), n);
}

void swap_bytes(void* p, size_t n, size_t width) { swap_copy(p, p, n, width); }

u64 flag_offset(const GridFile& f, size_t k, int v) {
    return f.tflag_place->begin + k * f.tflag_place->step + static_cast<u64>(v) * 8;
}

}  // namespace

void pread_full(int fd, void* buf, size_t n, u64 offset, const std::string& what) {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        ssize_t got = pread(fd, p, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail(what + ": " + std::strerror(errno));
        if (got == 0) fail(what + ": the file ends before its data");
        p += got;
        n -= static_cast<size_t>(got);
        offset += static_cast<u64>(got);
    }
}

size_t pread_upto(int fd, void* buf, size_t n, u64 offset, const std::string& what) {
    auto* p = static_cast<unsigned char*>(buf);
    size_t done = 0;
    while (done < n) {
        ssize_t got = pread(fd, p + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail(what + ": " + std::strerror(errno));
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

void pwrite_full(int fd, const void* buf, size_t n, u64 offset, const std::string& what) {
    auto* p = static_cast<const unsigned char*>(buf);
    while (n > 0) {
        ssize_t put = pwrite(fd, p, n, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) fail(what + ": " + std::strerror(errno));
        // Nothing taken and no error: trying again would spin forever.
        if (put == 0) fail(what + ": the system took none of the data");
        p += put;
        n -= static_cast<size_t>(put);
        offset += static_cast<u64>(put);
    }
}

void prepare_data_access(GridFile& f, bool writable) {
    const Nc3Layout& layout = *f.layout;
    const BDESC3_T& b = f.desc->b;
    f.places.clear();
    for (int v = 0; v < b.NVARS3D; ++v) {
        std::string name = trimmed(f.desc->c.VNAME3D[v], NAMLEN3);
        const Nc3Var* place = layout.find(name);
        if (place == nullptr) fail("variable " + name + " is not in the file's header");
        f.places.push_back(place);
    }
    if (f.tflag >= 0) {
        const Nc3Var* place = layout.find("TFLAG");
        if (place == nullptr) fail("variable TFLAG is not in the file's header");
        f.tflag_place = place;
    }
    if (writable) {
        f.scratch.reset(static_cast<unsigned char*>(std::aligned_alloc(kPage, kScratchBytes)));
        if (!f.scratch) throw std::bad_alloc();
        f.scratch_bytes = kScratchBytes;
    }
}

void nc3_read_flag(const GridFile& f, size_t k, int v, int flag[2]) {
    pread_full(f.fd, flag, 8, flag_offset(f, k, v), "reading TFLAG");
    swap_bytes(flag, 2, 4);
}

void nc3_read(const GridFile& f, int v, size_t k, u64 skip, size_t nvalues, size_t width, void* buffer,
              const std::string& what) {
    const Nc3Var& p = *f.places[static_cast<size_t>(v)];
    auto* dst = static_cast<unsigned char*>(buffer);
    const u64 at = p.begin + k * p.step + skip;
    const size_t per_piece = kReadPieceBytes / width;
    for (size_t done = 0; done < nvalues;) {
        size_t n = std::min(per_piece, nvalues - done);
        pread_full(f.fd, dst + done * width, n * width, at + done * width, what);
        swap_bytes(dst + done * width, n, width);
        done += n;
    }
}

void nc3_write(GridFile& f, int v, size_t k, size_t nvalues, size_t width, const void* buffer,
               const std::string& what) {
    const Nc3Var& p = *f.places[static_cast<size_t>(v)];
    auto* src = static_cast<const unsigned char*>(buffer);
    u64 at = p.begin + k * p.step;
    size_t per_chunk = f.scratch_bytes / width;
    for (size_t done = 0; done < nvalues;) {
        size_t n = std::min(per_chunk, nvalues - done);
        swap_copy(f.scratch.get(), src + done * width, n, width);
        pwrite_full(f.fd, f.scratch.get(), n * width, at + done * width, what);
        done += n;
    }
}

void nc3_write_flag(GridFile& f, size_t k, int v, const int flag[2]) {
    int be[2] = {flag[0], flag[1]};
    swap_bytes(be, 2, 4);
    pwrite_full(f.fd, be, 8, flag_offset(f, k, v), "writing TFLAG");
}

void nc3_add_records(GridFile& f, size_t nrecs, int nflags, int fill) {
    // Every TFLAG entry of the new records says "not written".
    std::vector<int> unset(static_cast<size_t>(nflags) * 2, fill);
    swap_bytes(unset.data(), unset.size(), 4);
    for (size_t r = f.nrecs; r < nrecs; ++r)
        pwrite_full(f.fd, unset.data(), unset.size() * 4, f.tflag_place->begin + r * f.tflag_place->step,
                    "marking new records in TFLAG");
    // The file reaches to the end of its last record, as readers expect; the
    // data not yet written reads as zeros (and TFLAG says it is not there).
    u64 size = f.layout->needed(nrecs);
    if (ftruncate(f.fd, static_cast<off_t>(size)) != 0)
        fail(std::string("extending the file: ") + std::strerror(errno));
    // The record count in the header, big-endian after the magic number: 4
    // bytes, or 8 in the 64-bit data format.
    const int width = f.layout->version == 5 ? 8 : 4;
    unsigned char count[8];
    for (int i = 0; i < width; ++i) count[i] = static_cast<unsigned char>(static_cast<u64>(nrecs) >> (8 * (width - 1 - i)));
    pwrite_full(f.fd, count, static_cast<size_t>(width), 4, "writing the record count");
    f.nrecs = nrecs;
}

}  // namespace gridlib
