// The floor of lufrac-merge's design: its data path alone, with no header
// work.  Every LAYER_BYTES of each input is read, swapped into the machine's
// byte order, in 256 KiB pieces, each swapped while in the processor's
// cache, then swapped back through a scratch buffer and written to OUT,
// which is allocated at once, 1 MiB at a time; the buffers are as the
// tool's.  What
// this takes beyond cat is what reading values in their own type costs, not
// anything the tool does around it.
//   datapath LAYER_BYTES OUT IN...
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
static void swap_copy(uint32_t* d, const uint32_t* s, size_t n) {
    for (size_t i = 0; i < n; i++) d[i] = __builtin_bswap32(s[i]);
}
int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: datapath LAYER_BYTES OUT IN...\n");
        return 2;
    }
    size_t layer = strtoul(argv[1], NULL, 10);
    int out = open(argv[2], O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (out < 0) {
        perror(argv[2]);
        return 1;
    }
    off_t total = 0;
    for (int i = 3; i < argc; i++) {
        struct stat st;
        if (stat(argv[i], &st) == 0) total += st.st_size;
    }
    (void)fallocate(out, 0, 0, total);
    const size_t piece = 256 << 10, wsize = 1 << 20;
    char* buf;
    char* scratch;
    if (posix_memalign((void**)&buf, 2 << 20, layer) != 0 || posix_memalign((void**)&scratch, 4096, wsize) != 0)
        return 1;
    madvise(buf, layer / (2 << 20) * (2 << 20), MADV_HUGEPAGE);
    off_t wat = 0;
    for (int i = 3; i < argc; i++) {
        int fd = open(argv[i], O_RDONLY);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
            perror(argv[i]);
            return 1;
        }
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        for (off_t at = 0; at + (off_t)layer <= st.st_size; at += layer) {
            for (size_t d = 0; d < layer; d += piece) {
                size_t n = layer - d < piece ? layer - d : piece;
                if (pread(fd, buf + d, n, at + d) != (ssize_t)n) return 1;
                swap_copy((uint32_t*)(buf + d), (uint32_t*)(buf + d), n / 4);
            }
            for (size_t d = 0; d < layer; d += wsize) {
                size_t n = layer - d < wsize ? layer - d : wsize;
                swap_copy((uint32_t*)scratch, (uint32_t*)(buf + d), n / 4);
                if (pwrite(out, scratch, n, wat) != (ssize_t)n) return 1;
                wat += n;
            }
        }
        close(fd);
    }
    return close(out);
}
