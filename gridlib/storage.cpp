// Which storage serves a file (see storage.h).
#include "storage.h"

#include <unistd.h>

namespace gridlib {

std::unique_ptr<Storage> open_storage(int fd, const std::string& path) {
    // A null result leaves FD open and still this function's to close; netCDF is then given the
    // path, not the descriptor.
    if (std::unique_ptr<Storage> s = nc3_open(fd)) return s;
    ::close(fd);
    return netcdf_storage(path);
}

std::unique_ptr<Storage> create_storage(const std::string& path, const std::string& lname, const Schema& schema,
                                        OutputFormat format, int level) {
    switch (format) {
        // Leaves the switch for nc3_create below, where LNAME and LEVEL play no part.
        case OutputFormat::kOffset64: break;
        case OutputFormat::kDeflated: return netcdf4_create(path, lname, schema, level);
    }
    return nc3_create(path, schema);
}

uint64_t created_size(const Schema& schema, OutputFormat format, uint64_t records) {
    switch (format) {
        case OutputFormat::kOffset64: break;
        case OutputFormat::kDeflated: break;  // at most the same, less what compression saves
    }
    // Both formats get the uncompressed size, so for kDeflated the result is an estimate that does
    // not depend on the compression level.
    return nc3_created_size(schema, records);
}

}  // namespace gridlib
