// Test helper: maps a UIO block by name the way the tools do and tells which
// device node it got, so the search rules can be checked on fixture trees.
//   uio_probe NAME [LEN]   -> "uioN" (the node that was opened) or "none"
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "uio.h"

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    int fd = uio_open(argv[1]);
    if (fd < 0) {
        std::puts("none");
    } else {
        char link[PATH_MAX] = {};
        std::string self = "/proc/self/fd/" + std::to_string(fd);
        ssize_t n = readlink(self.c_str(), link, sizeof(link) - 1);
        std::string node = n > 0 ? std::string(link, static_cast<std::size_t>(n)) : "?";
        std::printf("%s\n", node.substr(node.rfind('/') + 1).c_str());
        close(fd);
    }

    // Map, write the first register, read it back, unmap.
    int32_t len = argc > 2 ? static_cast<int32_t>(std::strtol(argv[2], nullptr, 0)) : UIO_WINDOW_LEN;
    void *base = uio_map(argv[1], len);
    if (base == nullptr) {
        std::puts("map failed");
        return 1;
    }
    uint32_t before = uio_read32(base, 0);
    uio_write32(base, 0, before + 1);
    std::printf("reg0 %u -> %u\n", before, uio_read32(base, 0));
    std::printf("unmap %d\n", uio_unmap(base, len));
    return 0;
}
