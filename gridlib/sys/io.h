// Whole reads and writes of a file at an offset: every transfer is resumed
// after a short count or a signal, and ends whole or in a Failure that names
// what was being done and the system's reason.
#ifndef LUFRAC_GRIDLIB_IO_H
#define LUFRAC_GRIDLIB_IO_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace gridlib {

// Reads N bytes at OFFSET; a file that ends first is a failure.
void pread_full(int fd, void* buf, size_t n, uint64_t offset, const std::string& what);

// Reads N bytes at OFFSET, or as many as the file holds there; returns how
// many.
size_t pread_upto(int fd, void* buf, size_t n, uint64_t offset, const std::string& what);

// Writes N bytes at OFFSET (see fullwrite3.h).
void pwrite_full(int fd, const void* buf, size_t n, uint64_t offset, const std::string& what);

}  // namespace gridlib

#endif
