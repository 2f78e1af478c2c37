// This file defines the C library's entry points under their own names (open
// and open64, openat and openat64 side by side). On a 32-bit target built with
// large files and 64-bit times the headers would rename open to open64 (and
// so on): the interposer alone is built without those redirections.
#undef _TIME_BITS
#undef _FILE_OFFSET_BITS

#include "fakebus.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <unistd.h>

namespace fakebus {
namespace {

std::map<std::string, Factory> &registry()
{
    static std::map<std::string, Factory> r;
    return r;
}

std::mutex &table_lock()
{
    static std::mutex m;
    return m;
}

std::map<int, Device *> &open_devices()
{
    static std::map<int, Device *> t;
    return t;
}

template <typename Fn>
Fn next_symbol(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using open_fn = int (*)(const char *, int, ...);
using openat_fn = int (*)(int, const char *, int, ...);
using close_fn = int (*)(int);
using ioctl_fn = int (*)(int, unsigned long, ...);

// Opens a registered node: -2 when the path is not one of ours.
int open_fake(const char *path, int flags)
{
    if (path == nullptr)
        return -2;
    Factory factory = nullptr;
    {
        std::lock_guard<std::mutex> g(table_lock());
        auto it = registry().find(path);
        if (it == registry().end())
            return -2;
        factory = it->second;
    }
    Device *dev = factory();
    if (dev == nullptr)
        return -1;  // the factory set errno
    static open_fn real_open = next_symbol<open_fn>("open");
    int fd = real_open("/dev/null", O_RDWR | (flags & O_CLOEXEC));
    if (fd < 0) {
        int e = errno;
        delete dev;
        errno = e;
        return -1;
    }
    std::lock_guard<std::mutex> g(table_lock());
    open_devices()[fd] = dev;
    return fd;
}

Device *device_for(int fd)
{
    std::lock_guard<std::mutex> g(table_lock());
    auto it = open_devices().find(fd);
    return it == open_devices().end() ? nullptr : it->second;
}

void forget(int fd)
{
    Device *dev = nullptr;
    {
        std::lock_guard<std::mutex> g(table_lock());
        auto it = open_devices().find(fd);
        if (it == open_devices().end())
            return;
        dev = it->second;
        open_devices().erase(it);
    }
    delete dev;
}

mode_t mode_arg(int flags, va_list ap)
{
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

// One of our nodes, or the C library's own open under the given name.
int open_node(const char *real_name, const char *path, int flags, mode_t mode)
{
    int fd = open_fake(path, flags);
    if (fd != -2)
        return fd;
    open_fn real = next_symbol<open_fn>(real_name);
    return real(path, flags, mode);
}

// Only absolute paths can name one of our nodes.
int openat_node(const char *real_name, int dirfd, const char *path, int flags, mode_t mode)
{
    if (path[0] == '/') {
        int fd = open_fake(path, flags);
        if (fd != -2)
            return fd;
    }
    openat_fn real = next_symbol<openat_fn>(real_name);
    return real(dirfd, path, flags, mode);
}

// One of our nodes' requests, or the C library's own ioctl under the given name.
int ioctl_node(const char *real_name, int fd, unsigned long request, void *arg)
{
    if (Device *dev = device_for(fd))
        return dev->ioctl(request, arg);
    ioctl_fn real = next_symbol<ioctl_fn>(real_name);
    return real(fd, request, arg);
}

} // namespace

Registration::Registration(const char *path, Factory factory)
{
    std::lock_guard<std::mutex> g(table_lock());
    registry()[path] = factory;
}

void log_line(const char *env_name, const char *fmt, ...)
{
    const char *file = std::getenv(env_name);
    if (file == nullptr || *file == '\0')
        return;
    FILE *f = std::fopen(file, "a");
    if (f == nullptr)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(f, fmt, ap);
    va_end(ap);
    std::fputc('\n', f);
    std::fclose(f);
}

std::string env_or(const char *name, const std::string &fallback)
{
    const char *v = std::getenv(name);
    return v ? std::string(v) : fallback;
}

long env_long(const char *name, long fallback)
{
    const char *v = std::getenv(name);
    if (v == nullptr || *v == '\0')
        return fallback;
    return std::strtol(v, nullptr, 0);
}

} // namespace fakebus

using namespace fakebus;

extern "C" {

int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return open_node("open", path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return open_node("open64", path, flags, mode);
}

int __open_2(const char *path, int flags)
{
    return open_node("open", path, flags, 0);
}

int __open64_2(const char *path, int flags)
{
    return open_node("open64", path, flags, 0);
}

int openat(int dirfd, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return openat_node("openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return openat_node("openat64", dirfd, path, flags, mode);
}

int close(int fd)
{
    forget(fd);
    static close_fn real = next_symbol<close_fn>("close");
    return real(fd);
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return ioctl_node("ioctl", fd, request, arg);
}

#if __TIMESIZE == 32
// What a program built with 64-bit times on a 32-bit target calls for ioctl.
int __ioctl_time64(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return ioctl_node("__ioctl_time64", fd, request, arg);
}
#endif

} // extern "C"
