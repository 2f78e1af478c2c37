// Fake device nodes for black-box tests, preloaded into a real program
// (LD_PRELOAD). open/openat of a registered path ("/dev/spidev0.0",
// "/dev/i2c-0") hands out a harmless real descriptor (on /dev/null) and binds
// a Device to it; ioctl and close on that descriptor go to the Device. Every
// other path and descriptor passes straight through to the C library.
//
// A device file of this folder registers itself:
//
//   static fakebus::Registration reg("/dev/spidev0.0", [] { return new Spidev; });
//
// and reads its own configuration from environment variables it documents.
#pragma once

#include <cstdarg>
#include <string>

namespace fakebus {

class Device {
public:
    virtual ~Device() = default;
    // Same contract as ioctl(2): result, or -1 with errno set.
    virtual int ioctl(unsigned long request, void *arg) = 0;
};

// Returns the device for a new open, or nullptr with errno set to refuse it.
using Factory = Device *(*)();

struct Registration {
    Registration(const char *path, Factory factory);
};

// Appends one line (printf-style, newline added) to the file named by the
// environment variable env_name; does nothing when it is unset.
void log_line(const char *env_name, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Environment helpers.
std::string env_or(const char *name, const std::string &fallback);
long env_long(const char *name, long fallback);

} // namespace fakebus
