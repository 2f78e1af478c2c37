// Kernel stand-in: the kernel's formatter (its %p extensions included) and
// number parsing.
#include "internal.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace ksub;
using namespace ksub::detail;

namespace ksub {
namespace detail {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
// Cuts the format into single directives and hands each to snprintf() with an argument of the
// matching type. The kernel's %p extensions, unknown to the C library, are done by hand.
std::string kvformat(const char *fmt, va_list ap)
{
    std::string out;
    va_list aq;
    // Works on a copy, so the caller's own list is not advanced.
    va_copy(aq, ap);
    const char *p = fmt;
    while (*p) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        const char *start = p++;
        if (*p == '%') {
            out += '%';
            p++;
            continue;
        }
        // strchr() also finds the terminating zero, so without the test of *p the scan would run
        // past the end of the format.
        while (*p && std::strchr("-+ #0", *p))
            p++;
        bool star_w = false, star_p = false;
        if (*p == '*') {
            star_w = true;
            p++;
        } else {
            while (std::isdigit(static_cast<unsigned char>(*p)))
                p++;
        }
        if (*p == '.') {
            p++;
            if (*p == '*') {
                star_p = true;
                p++;
            } else {
                while (std::isdigit(static_cast<unsigned char>(*p)))
                    p++;
            }
        }
        std::string lenmod;
        while (*p && std::strchr("hlLqjzt", *p))
            lenmod += *p++;
        char conv = *p ? *p++ : 0;
        // The directive exactly as written, flags and stars included, for example "%-*.3lu".
        std::string directive(start, p);
        // Starred width and precision stand before the value in the argument list, so they must be
        // fetched first and in this order.
        int w = star_w ? va_arg(aq, int) : 0;
        int pr = star_p ? va_arg(aq, int) : 0;
        char buf[1024];
        // Repeats the directive with as many leading ints as it has stars. One directive gives at
        // most 1023 characters, the size of buf less its terminator.
        auto emit = [&](auto v) {
            if (star_w && star_p)
                std::snprintf(buf, sizeof buf, directive.c_str(), w, pr, v);
            else if (star_w)
                std::snprintf(buf, sizeof buf, directive.c_str(), w, v);
            else if (star_p)
                std::snprintf(buf, sizeof buf, directive.c_str(), pr, v);
            else
                std::snprintf(buf, sizeof buf, directive.c_str(), v);
            out += buf;
        };
        // The argument must be fetched with the width the caller passed, or the ones after it are
        // misread. "h" and "hh" need no case of their own, since such values arrive as int.
        bool ll = lenmod == "ll" || lenmod == "q" || lenmod == "L" || lenmod == "j";
        bool l = lenmod == "l";
        bool z = lenmod == "z" || lenmod == "t";
        switch (conv) {
        case 'd':
        case 'i':
            if (ll)
                emit(va_arg(aq, long long));
            else if (l)
                emit(va_arg(aq, long));
            else if (z)
                emit(va_arg(aq, long));
            else
                emit(va_arg(aq, int));
            break;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            if (ll)
                emit(va_arg(aq, unsigned long long));
            else if (l || z)
                emit(va_arg(aq, unsigned long));
            else
                emit(va_arg(aq, unsigned int));
            break;
        case 'c':
            emit(va_arg(aq, int));
            break;
        case 's': {
            const char *s = va_arg(aq, const char *);
            emit(s ? s : "(null)");
            break;
        }
        case 'p': {
            void *ptr = va_arg(aq, void *);
            std::string ext;
            // Takes all letters and digits after %p, so "%pOF" is consumed whole. An extension not
            // handled below is dropped and the plain pointer printed.
            while (std::isalnum(static_cast<unsigned char>(*p)))
                ext += *p++;
            // Six bytes of a hardware address: 00 11 22 aa bb cc prints as 00:11:22:aa:bb:cc with
            // M and as 001122aabbcc with m.
            if (!ext.empty() && (ext[0] == 'M' || ext[0] == 'm')) {
                const unsigned char *m = static_cast<const unsigned char *>(ptr);
                const char *sep = ext[0] == 'M' ? ":" : "";
                std::snprintf(buf, sizeof buf, "%02x%s%02x%s%02x%s%02x%s%02x%s%02x", m[0], sep, m[1],
                              sep, m[2], sep, m[3], sep, m[4], sep, m[5]);
                out += buf;
            } else if (!ext.empty() && ext[0] == 'a') {
                unsigned long long v = *static_cast<const unsigned long long *>(ptr);
                std::snprintf(buf, sizeof buf, "0x%016llx", v);
                out += buf;
            } else if (!ext.empty() && ext[0] == 'O') {
                const device_node *np = static_cast<const device_node *>(ptr);
                out += np && np->full_name ? np->full_name : "(null)";
            } else {
                std::snprintf(buf, sizeof buf, "%p", ptr);
                out += buf;
            }
            break;
        }
        case 'e':
        case 'f':
        case 'g':
            emit(va_arg(aq, double));
            break;
        default:
            // An unknown conversion is copied out as text, and no value is fetched for it.
            out += directive;
            break;
        }
    }
    va_end(aq);
    return out;
}
#pragma GCC diagnostic pop

}  // namespace detail
}  // namespace ksub

extern "C" {

int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
    // With size 0 there is no room even for the terminator, and size - 1 below would wrap to a
    // huge number.
    if (!size)
        return 0;
    std::string s = kvformat(fmt, args);
    size_t n = std::min(s.size(), size - 1);
    std::memcpy(buf, s.data(), n);
    buf[n] = 0;
    // Returns what was stored, not what the full text would need as vsnprintf() does: ten
    // characters into a buffer of 8 give 7.
    return static_cast<int>(n);
}

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vscnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 10, 0)
int sysfs_emit(char *buf, const char *fmt, ...)
{
    // The buffer must start on a page boundary, because the length limit below is a whole page. A
    // misaligned one is reported and still written.
    if (reinterpret_cast<uintptr_t>(buf) % PAGE_SIZE)
        fault("sysfs_emit: buffer is not a sysfs page");
    va_list ap;
    va_start(ap, fmt);
    int n = vscnprintf(buf, PAGE_SIZE, fmt, ap);
    va_end(ap);
    return n;
}
#endif

// Shared parser. Unsigned values travel through long long as a bit pattern and the caller casts
// them back.
static int kstrto(const char *s, unsigned int base, long long *out, bool is_unsigned)
{
    char *end;
    errno = 0;
    long long v = is_unsigned ? static_cast<long long>(std::strtoull(s, &end, static_cast<int>(base)))
                              : std::strtoll(s, &end, static_cast<int>(base));
    if (end == s)
        return -EINVAL;
    // One newline is allowed at the end, as text written to sysfs often has: "12\n" is accepted,
    // "12\n\n" and "12x" are not.
    if (*end == '\n')
        end++;
    if (*end)
        return -EINVAL;
    // Tested after the syntax, so a number that is both too long and followed by junk gives
    // -EINVAL, not -ERANGE.
    if (errno)
        return -ERANGE;
    *out = v;
    return 0;
}

int kstrtoint(const char *s, unsigned int base, int *res)
{
    long long v;
    int r = kstrto(s, base, &v, false);
    if (r)
        return r;
    // The parser works in 64 bits, so the int range is checked here: 2147483648 gives -ERANGE and
    // *res stays untouched.
    if (v < INT32_MIN || v > INT32_MAX)
        return -ERANGE;
    *res = static_cast<int>(v);
    return 0;
}

int kstrtouint(const char *s, unsigned int base, unsigned int *res)
{
    long long v;
    // strtoull() accepts a minus sign and negates the value, so a leading one is turned away
    // before parsing.
    if (*s == '-')
        return -EINVAL;
    int r = kstrto(s, base, &v, true);
    if (r)
        return r;
    // Compared as unsigned, since a value above the range of long long arrives here negative and
    // would otherwise pass as small.
    if (static_cast<unsigned long long>(v) > UINT32_MAX)
        return -ERANGE;
    *res = static_cast<unsigned int>(v);
    return 0;
}

int kstrtou32(const char *s, unsigned int base, u32 *res) { return kstrtouint(s, base, res); }

}  // extern "C"
