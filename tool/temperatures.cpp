// Temperatures: the Zynq's own sensor through IIO, and the board sensors
// through hwmon, found by their device-tree sensor names.

#include "zarn_tool.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "console.h"

temp_info_t temp_info[2] = {};

namespace {

const char kIioDir[] = "/sys/bus/iio/devices/iio:device0/";
const char kHwmonDir[] = "/sys/class/hwmon";
const char *const kBoardSensors[2] = {"LMS7002", "TX Amplifiers"};
constexpr std::size_t kHwmonDirLen = 200;

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

File open_read(const std::string &path)
{
    return File(std::fopen(path.c_str(), "r"));
}

bool first_number(FILE *f, double *value)
{
    return f != nullptr && std::fscanf(f, "%lf", value) == 1;
}

// A hwmon reading is a decimal integer of millidegrees at the start of the
// line (white space and a sign may come first). A line that starts with no
// integer (".5", "abc"), with a number that is not finite ("inf", "nan",
// "1e400") or with an integer beyond 64 bits is no reading: a cut-off or
// saturated value would be a temperature the sensor never gave.
bool millidegrees_at_start(const char *line, double *celsius)
{
    char *end = nullptr;
    const double number = std::strtod(line, &end);
    if (end == line || !std::isfinite(number))
        return false;
    errno = 0;
    const long long milli = std::strtoll(line, &end, 10);
    if (end == line || errno == ERANGE)
        return false;
    *celsius = static_cast<double>(milli) / 1000.0;
    return true;
}

} // namespace

extern "C" double readSensor(const char *name)
{
    std::string base = std::string(kIioDir) + name;
    File raw_file = open_read(base + "_raw");
    File offset_file = open_read(base + "_offset");
    File scale_file = open_read(base + "_scale");

    double raw = 0, offset = 0, scale = 0;
    // Both raw value and scale are needed; a missing offset means none.
    if (!first_number(raw_file.get(), &raw))
        throw std::runtime_error("Failed to read ");
    if (offset_file && !first_number(offset_file.get(), &offset))
        offset = 0;
    if (!first_number(scale_file.get(), &scale))
        throw std::runtime_error("Failed to read ");

    double celsius = (raw + offset) * scale / 1000;
    // Below 0 cannot be told from a bad reading; NaN, infinities and
    // numbers too large for a double ("1e400") are no reading at all.
    if (!std::isfinite(celsius) || celsius < 0)
        throw std::runtime_error("Failed to read ");
    return celsius;
}

void print_zynq_temp()
{
    double t = readSensor("in_temp0");
    zarn_info("zynq temp is %.2f", t);
}

namespace {

// 0 found, 1 not found (no hwmon class counts as none), -1 the listing
// broke off (errno says why).
int scan_hwmon_dir(const char *name, char *dir)
{
    DIR *d = opendir(kHwmonDir);
    if (d == nullptr)
        return 1;
    for (;;) {
        errno = 0;
        struct dirent *e = readdir(d);
        if (e == nullptr)
            break;
        if (std::strncmp(e->d_name, "hwmon", 5) != 0)
            continue;
        char path[4096];
        std::snprintf(path, sizeof(path), "%s/%s/of_node/sensor_name", kHwmonDir, e->d_name);
        int fd = ::open(path, O_RDONLY);
        if (fd < 0)
            continue;
        char buf[1024];
        ssize_t n = ::read(fd, buf, sizeof(buf));
        ::close(fd);
        if (n < 0)
            continue;
        // The device tree stores the name with its terminating zero byte.
        // The text up to that byte (or the whole file) must be the name
        // exactly: an empty or cut-short file names no sensor.
        std::size_t len = strnlen(buf, static_cast<std::size_t>(n));
        if (len != std::strlen(name) || std::memcmp(buf, name, len) != 0)
            continue;
        int len_needed = std::snprintf(dir, kHwmonDirLen, "%s/%s", kHwmonDir, e->d_name);
        closedir(d);
        // A cut-off path would name some other directory.
        return len_needed < static_cast<int>(kHwmonDirLen) ? 0 : 1;
    }
    int read_error = errno;
    closedir(d);
    errno = read_error;
    return read_error != 0 ? -1 : 1;
}

} // namespace

hwmon_reading read_hwmon_input(const char *path, double *celsius)
{
    File f = open_read(path);
    if (!f)
        return hwmon_reading::no_file;
    char *line = nullptr;
    std::size_t size = 0;
    const ssize_t n = ::getline(&line, &size, f.get());
    std::unique_ptr<char, decltype(&std::free)> owned(line, &std::free);
    if (n < 0)
        return hwmon_reading::empty;
    return millidegrees_at_start(line, celsius) ? hwmon_reading::ok : hwmon_reading::not_a_number;
}

int find_hwmon_dir(const char *name, char *dir)
{
    return scan_hwmon_dir(name, dir) == 0 ? 0 : 1;
}

int zarn_tool_ztemp()
{
    print_zynq_temp();
    return 0;
}

int zarn_tool_temps()
{
    print_zynq_temp();
    for (int i = 0; i < 2; ++i)
        std::snprintf(temp_info[i].name, sizeof(temp_info[i].name), "%s", kBoardSensors[i]);

    int status = 0;
    for (temp_info_t &sensor : temp_info) {
        char dir[kHwmonDirLen];
        int found = scan_hwmon_dir(sensor.name, dir);
        if (found != 0) {
            // Counted and skipped: no other sensor's directory is read for it.
            if (found < 0)
                zarn_err("could not read %s: %s", kHwmonDir, std::strerror(errno));
            else
                zarn_warn("no hwmon sensor named %s", sensor.name);
            status = 1;
            continue;
        }
        std::snprintf(sensor.path, sizeof(sensor.path), "%s/temp1_input", dir);
        double celsius = 0;
        switch (read_hwmon_input(sensor.path, &celsius)) {
        case hwmon_reading::no_file:
            zarn_warn("could not open  %s", sensor.path);
            break;
        case hwmon_reading::empty:
            break;
        case hwmon_reading::not_a_number:
            zarn_warn("could not read  %s", sensor.path);
            break;
        case hwmon_reading::ok:
            sensor.temp = celsius;
            zarn_info("%s temperature is %g", sensor.name, sensor.temp);
            break;
        }
    }
    return status;
}
