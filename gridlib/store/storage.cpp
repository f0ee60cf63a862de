// Which reader or writer serves a file (see storage.h).
#include "storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include "samefile3.h"
#include "sys/failure.h"
#include "sys/platform.h"

namespace gridlib {

std::unique_ptr<Reader> open_storage(int fd, const struct stat& judged, const std::string& path) {
    if (std::unique_ptr<Reader> s = nc3_open(fd, judged)) return s;
    // netCDF opens the file again, by a path: it must read the file that FD
    // is on, which was judged, and not one put in its place.  FD's own path
    // opens that very file, where the system has one (and /proc is there);
    // else netCDF has the file's path.  Either way the file that netCDF
    // opened, where it can say, else the file at the path after its open,
    // is compared with FD, kept open meanwhile so that no other file can
    // take its identity.
    struct stat via;
    char own[64];
    const bool reopened =
        DESCRIPTOR_PATH3(fd, own, sizeof own) && stat(own, &via) == 0 && SAME_FILE3(via, judged);
    std::unique_ptr<Reader> s;
    try {
        s = netcdf_storage(reopened ? std::string(own) : path, fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
    uint64_t dev, ino;
    const bool same = s->identify(dev, ino) ? SAME_FILE3(judged, dev, ino)
                                            : reopened || (stat(path.c_str(), &via) == 0 && SAME_FILE3(via, judged));
    if (!same)
        fail("the file changed while it was opened; run again once it is no longer being written");
    return s;
}

std::unique_ptr<Writer> create_storage(const std::string& path, const std::string& lname, const Schema& schema,
                                       int level) {
    if (level > 0) return netcdf4_create(path, lname, schema, level);
    return nc3_create(path, schema);
}

uint64_t created_memory(const Schema& schema, int level, unsigned& threads) {
    threads = level > 0 ? gridlib::threads() : 1;
    return level > 0 ? netcdf4_memory(schema, threads) : nc3_memory();
}

uint64_t created_size(const Schema& schema, int level, const std::string& lname) {
    // A compressed file's size before compression.
    if (level > 0) netcdf4_check(schema, lname);
    return nc3_created_size(schema);
}

}  // namespace gridlib
