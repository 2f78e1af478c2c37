// The word the unit's C library makes of a base-16 command-line argument
// (strtoul with base 16 and a 32-bit unsigned long): leading blanks, a sign
// and a 0x prefix are accepted, reading stops at the first other character,
// no digits give 0, a magnitude that does not fit in 32 bits saturates to all
// ones and a minus sign negates modulo 2^32. Done by hand so that a 64-bit
// build of the tools writes the same word as the unit itself.
#pragma once

#include <cctype>
#include <cstdint>

namespace zarn_hex {

inline int digit(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The unsigned part: an optional 0x prefix and the digits up to the first
// other character (no digits give 0). Reading ends as soon as the value no
// longer fits in 32 bits, so a result above UINT32_MAX means "too large".
inline uint64_t parse_magnitude(const char *s)
{
    // "0x" only counts as a prefix when a digit follows it ("0xg" reads as 0).
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && digit(static_cast<unsigned char>(s[2])) >= 0)
        s += 2;
    uint64_t value = 0;
    for (int d; value <= UINT32_MAX && (d = digit(static_cast<unsigned char>(*s))) >= 0; ++s)
        value = value * 16 + static_cast<uint64_t>(d);
    return value;
}

inline uint32_t parse_word(const char *s)
{
    while (std::isspace(static_cast<unsigned char>(*s)))
        ++s;
    bool negative = false;
    if (*s == '+' || *s == '-')
        negative = *s++ == '-';
    // Too large saturates whatever the sign, as strtoul does.
    const uint64_t magnitude = parse_magnitude(s);
    if (magnitude > UINT32_MAX)
        return UINT32_MAX;
    const uint32_t word = static_cast<uint32_t>(magnitude);
    return negative ? static_cast<uint32_t>(0u - word) : word;
}

} // namespace zarn_hex
