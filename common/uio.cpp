/*
 * Finds a UIO device by the name it publishes in sysfs and maps its registers into this process.
 * uio_map chains the rest: uio_find yields a number, uio_open opens that node and uio_map_fd maps
 * it. Nothing is cached, so each uio_open or uio_map call scans sysfs again.
 */
#include "uio.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {
constexpr int kMaxUio = 16;
constexpr std::size_t kPathLen = 4096;
} // namespace

int uio_find(const char *name)
{
    char path[kPathLen];
    char buf[kPathLen];

    for (int i = 0; i < kMaxUio; ++i) {
        std::snprintf(path, sizeof(path), "/sys/class/uio/uio%d/name", i);
        int fd = ::open(path, O_RDONLY);
        if (fd < 0)
            continue;
        ssize_t n = ::read(fd, buf, sizeof(buf));
        ::close(fd);
        if (n <= 0)
            continue;
        // The kernel ends the attribute with a newline; the last byte read is
        // dropped whatever it is.
        buf[n - 1] = '\0';
        // The n bytes compared include the terminator, so a prefix is no match: "abc\n" gives n =
        // 4, and "abcd" differs at the fourth byte.
        if (std::strncmp(buf, name, static_cast<std::size_t>(n)) != 0)
            continue;
        return i;
    }
    return -1;
}

int uio_open(const char *name)
{
    int i = uio_find(name);
    if (i < 0)
        return -1;
    char path[kPathLen];
    std::snprintf(path, sizeof(path), "/dev/uio%d", i);
    return ::open(path, O_RDWR);
}

void *uio_map_fd(int fd, int32_t len)
{
    void *addr = ::mmap(nullptr, static_cast<std::size_t>(len),
                        PROT_READ | PROT_WRITE | PROT_EXEC, MAP_SHARED, fd, 0);
    return addr == MAP_FAILED ? nullptr : addr;
}

void *uio_map(const char *name, int32_t len)
{
    int fd = uio_open(name);
    if (fd < 0)
        return nullptr;
    // The mapping outlives the descriptor, so uio_unmap needs only the address and length.
    void *addr = uio_map_fd(fd, len);
    ::close(fd);
    return addr;
}

int uio_unmap(void *addr, int32_t len)
{
    return ::munmap(addr, static_cast<std::size_t>(len));
}
