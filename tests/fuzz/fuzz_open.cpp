// libFuzzer target: a mutated file handed to OPEN3 and DESC3 and, when it
// opens, READ3 of every variable at the file's start.  Whatever the bytes,
// the library must answer true or false, never crash or read out of bounds.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fdesc3.h"
#include "iodecl3.h"

namespace {

const std::string& input_path() {
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        std::string p = std::string(dir && *dir ? dir : "/tmp") + "/lufrac-fuzz-" + std::to_string(getpid()) + ".nc";
        setenv("FUZZGRID", p.c_str(), 1);
        return p;
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = input_path();
    std::FILE* fp = std::fopen(path.c_str(), "wb");
    if (fp == nullptr) return 0;
    std::fwrite(data, 1, size, fp);
    std::fclose(fp);

    // Diagnostics are expected by the thousand; keep them out of the log.
    std::FILE* saved = stderr;
    stderr = std::fopen("/dev/null", "w");
    const int32_t status = FSREAD3;
    if (OK3(OPEN3("FUZZGRID", &status, "FUZZER         ", 8, 16)) && OK3(DESC3("FUZZGRID", 8))) {
        const BDESC3_T b = BDESC3;
        // One layer of the grid in the widest type; skip absurd grids, which
        // would only measure the allocator.
        uint64_t cells = static_cast<uint64_t>(b.NCOLS3D > 0 ? b.NCOLS3D : 0) * (b.NROWS3D > 0 ? b.NROWS3D : 0);
        if (cells <= (uint64_t{1} << 20)) {
            std::vector<double> buffer(cells > 0 ? cells : 1);
            for (int v = 0; v < b.NVARS3D && v < MXVARS3; ++v) {
                const int32_t layer = 1;
                (void)READ3("FUZZGRID", CDESC3.VNAME3D[v], &layer, &b.SDATE3D, &b.STIME3D, buffer.data(), 8, 16);
            }
        }
    }
    (void)SHUT3();
    std::fclose(stderr);
    stderr = saved;
    return 0;
}
