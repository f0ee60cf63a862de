// Which reader or writer serves a file (see storage.h).
#include "storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include "sys/failure.h"

namespace gridlib {

std::unique_ptr<Reader> open_storage(int fd, const std::string& path) {
    if (std::unique_ptr<Reader> s = nc3_open(fd)) return s;
    // netCDF opens the file again by its path: what it opened must be the
    // file that FD is on, which was judged, and not one put in its place.
    struct stat judged;
    const bool known = fstat(fd, &judged) == 0;
    ::close(fd);
    std::unique_ptr<Reader> s = netcdf_storage(path);
    struct stat now;
    if (known && (stat(path.c_str(), &now) != 0 || now.st_dev != judged.st_dev || now.st_ino != judged.st_ino))
        fail("the file changed while it was opened; run again once it is no longer being written");
    return s;
}

std::unique_ptr<Writer> create_storage(const std::string& path, const std::string& lname, const Schema& schema,
                                       OutputFormat format, int level) {
    switch (format) {
        case OutputFormat::kOffset64: break;
        case OutputFormat::kDeflated: return netcdf4_create(path, lname, schema, level);
    }
    return nc3_create(path, schema);
}

uint64_t created_size(const Schema& schema, OutputFormat, uint64_t records) {
    // A compressed file holds at most the same, less what compression saves.
    return nc3_created_size(schema, records);
}

}  // namespace gridlib
