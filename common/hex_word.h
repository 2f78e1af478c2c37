// Base-16 words as the tools read them, in one place: the command-line form
// (what the unit's C library makes of an argument with strtoul in base 16 and
// a 32-bit unsigned long) and the form the PL Ethernet driver writes to its
// sysfs files ("0x%.8x"). Both take an optional 0x prefix and the digits up
// to the first other character; the reader says whether there were digits
// and whether they fit in 32 bits, and each caller decides what a missing or
// too large value means for it. Done by hand so that a 64-bit build of the
// tools reads the same word as the unit itself.
#pragma once

#include <cctype>
#include <cstdint>

namespace zarn_hex {

enum class outcome {
    ok,         // digits that fit in 32 bits
    no_digits,  // no hexadecimal digit after the optional prefix; the word is 0
    too_large,  // more than 32 bits; the word is all ones
};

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

// The unsigned part: an optional 0x or 0X prefix, then the digits up to the
// first other character. "0x" and "0xg" have no digits (the word is 0, as
// strtoul makes of them too). Reading ends as soon as the value no longer
// fits in 32 bits.
inline outcome parse_digits(const char *s, uint32_t *word)
{
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        s += 2;
    uint64_t value = 0;
    bool any = false;
    for (int d; value <= UINT32_MAX && (d = digit(static_cast<unsigned char>(*s))) >= 0; ++s) {
        value = value * 16 + static_cast<uint64_t>(d);
        any = true;
    }
    if (!any) {
        *word = 0;
        return outcome::no_digits;
    }
    if (value > UINT32_MAX) {
        *word = UINT32_MAX;
        return outcome::too_large;
    }
    *word = static_cast<uint32_t>(value);
    return outcome::ok;
}

// Command-line form: leading white space and a sign are accepted; no digits
// give 0, a magnitude that does not fit in 32 bits saturates to all ones
// whatever the sign, and a minus sign negates modulo 2^32.
inline uint32_t parse_word(const char *s)
{
    while (std::isspace(static_cast<unsigned char>(*s)))
        ++s;
    bool negative = false;
    if (*s == '+' || *s == '-')
        negative = *s++ == '-';
    uint32_t word = 0;
    if (parse_digits(s, &word) == outcome::too_large)
        return UINT32_MAX;
    return negative ? static_cast<uint32_t>(0u - word) : word;
}

// The driver's form, one line of a sysfs file: leading blanks and tabs, then
// the unsigned part (no sign, no other white space).
inline outcome parse_driver_word(const char *line, uint32_t *word)
{
    while (*line == ' ' || *line == '\t')
        ++line;
    return parse_digits(line, word);
}

} // namespace zarn_hex
