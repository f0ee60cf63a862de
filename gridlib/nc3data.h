// Direct data access for netCDF-3 files (see nc3data.cpp).
#ifndef LUFRAC_GRIDLIB_NC3DATA_H
#define LUFRAC_GRIDLIB_NC3DATA_H

#include "internal.h"

namespace gridlib {

// Whole reads and writes at OFFSET, resumed after a short count or a signal;
// WHAT and the system's reason name a failure.
void pread_full(int fd, void* buf, size_t n, u64 offset, const std::string& what);
// Reads N bytes at OFFSET, or as many as the file holds there; returns how
// many.  An error fails naming WHAT and its cause.
size_t pread_upto(int fd, void* buf, size_t n, u64 offset, const std::string& what);
void pwrite_full(int fd, const void* buf, size_t n, u64 offset, const std::string& what);

// Reads NVALUES values of WIDTH bytes of listed variable V at record K,
// SKIP bytes into the record, into BUFFER in native byte order.
void nc3_read(const GridFile& f, int v, size_t k, u64 skip, size_t nvalues, size_t width, void* buffer,
              const std::string& what);

// Writes all of variable V's record K from BUFFER.
void nc3_write(GridFile& f, int v, size_t k, size_t nvalues, size_t width, const void* buffer,
               const std::string& what);

// TFLAG entry of variable V at record K.
void nc3_read_flag(const GridFile& f, size_t k, int v, int flag[2]);
void nc3_write_flag(GridFile& f, size_t k, int v, const int flag[2]);

// Grows the file to NRECS records whose NFLAGS TFLAG entries all hold FILL.
void nc3_add_records(GridFile& f, size_t nrecs, int nflags, int fill);

}  // namespace gridlib

#endif
