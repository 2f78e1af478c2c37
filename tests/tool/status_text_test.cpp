// The endpoint writes the status document without building a JSON value; its
// bytes must be exactly what the JSON library's compact dump gives (what -j
// prints) for every record and every driver text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "zarn_tool.h"

namespace {

// The reference form: -1 gives compact output, false leaves non-ASCII characters unescaped, and
// the replace handler turns invalid UTF-8 into U+FFFD instead of throwing.
std::string library_text(const zarn_tool_vela_status_t &s, const last_gateway_values &gw)
{
    return zarn_tool_status_document(s, gw).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Returns what the writer appended, after checking that the text already in the buffer survived.
// The check is an EXPECT because ASSERT cannot be used in a function that returns a value.
std::string written_text(const zarn_tool_vela_status_t &s, const last_gateway_values &gw)
{
    std::string out = "prefix";  // appended to, not replaced
    zarn_tool_append_status_text(out, s, gw);
    EXPECT_EQ(out.compare(0, 6, "prefix"), 0);
    return out.substr(6);
}

// Gives all eight counters the same value and leaves the clock flag and rate at zero. Swapped
// fields would go unnoticed with such a record; the random test below covers that.
zarn_tool_vela_status_t record(uint32_t n)
{
    zarn_tool_vela_status_t s{};
    s.pkts.radio_rx = n;
    s.pkts.radio_tx = n;
    s.pkts.cpu_rx = n;
    s.pkts.cpu_tx = n;
    s.global.clock_events = n;
    s.global.ping_count = n;
    s.global.message_index = n;
    s.global.chain_index = n;
    return s;
}

// gateway_addr is the driver's text as found: anything a file can hold.
class DriverText : public ::testing::TestWithParam<std::string> {};

TEST_P(DriverText, WrittenAsTheLibraryDumpsIt)
{
    last_gateway_values gw;
    gw.gateway_addr = GetParam();
    EXPECT_EQ(written_text(record(7), gw), library_text(record(7), gw));
}

// Covers characters that need escaping, control bytes, valid UTF-8 of two to four bytes, and
// broken sequences: stray, truncated, surrogate and overlong. Strings holding a NUL need their
// length given, as in the 10 bytes of "nul\0inside", or they would end at it. The 300 quotes
// double in length when escaped.
INSTANTIATE_TEST_SUITE_P(
    Tool, DriverText,
    ::testing::Values(std::string(), "0x00000007", "0x00123456", " 0x1 ", "\"", "\\", "a\"b\\c", "/",
                      "\n", "\r\t\b\f", std::string("\x01\x1f\x7f", 3), std::string("nul\0inside", 10),
                      "\xc3\xa9t\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x93\xa1",  // UTF-8
                      "\xff", "\xc3", "\xe2\x82", "ok\xc3(", "\xed\xa0\x80", "\xc0\xaf",    // not UTF-8
                      std::string(5000, 'x'), std::string(300, '"')));

TEST(StatusText, NumbersAndFlagsAsTheLibraryDumpsThem)
{
    const last_gateway_values plain{42, 3, 5, "0x00000007"};
    // Values on both sides of a change in digit count, of the signed 32-bit limit and at the
    // unsigned maximum.
    for (uint32_t n : {0u, 1u, 9u, 10u, 99u, 100u, 65535u, 2147483647u, 2147483648u, 4294967294u, 4294967295u}) {
        zarn_tool_vela_status_t s = record(n);
        last_gateway_values gw{n, n, n, "x"};
        EXPECT_EQ(written_text(s, gw), library_text(s, gw)) << n;
    }
    // The flag is a whole byte, so non-zero values other than 1 must also give the library's text.
    for (int flag : {0, 1, 7, 255}) {
        zarn_tool_vela_status_t s = record(1);
        s.global.clk_buffer_unlocked = static_cast<uint8_t>(flag);
        EXPECT_EQ(written_text(s, plain), library_text(s, plain)) << flag;
    }
    const double inf = std::numeric_limits<double>::infinity();
    // Includes negative zero, fractions without an exact binary form, magnitudes around the switch
    // to exponent notation, and the smallest and largest doubles. Infinity and NaN have no JSON
    // number, and the library writes null for them. Comparing text also avoids NaN being unequal
    // to itself.
    for (double rate : {0.0, -0.0, 1.0, -2.5, 0.1, 1.0 / 3, 125e6, 156.25, 1e15, 1e16, 1e17, 1e-4, 1e-5, 1e300,
                        5e-324, std::numeric_limits<double>::max(), inf, -inf, std::nan("")}) {
        zarn_tool_vela_status_t s = record(1);
        s.global.gtx_clk_rate = rate;
        EXPECT_EQ(written_text(s, plain), library_text(s, plain)) << rate;
    }
}

// Many records at random (fixed seed), each field on its own.
TEST(StatusText, RandomRecordsAsTheLibraryDumpsThem)
{
    std::mt19937 rng(20261216);
    std::uniform_int_distribution<uint32_t> u32;
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < 2000; ++i) {
        zarn_tool_vela_status_t s{};
        // Even records have the flag clear; odd ones take any byte.
        s.global.clk_buffer_unlocked = static_cast<uint8_t>(byte(rng) & (i % 2 ? 0xff : 0));
        // Every third record gets a fractional rate. The divisor lies between 1 and 1000, so it is
        // never zero.
        s.global.gtx_clk_rate = i % 3 ? 0.0 : static_cast<double>(u32(rng)) / (1 + u32(rng) % 1000);
        // The shift varies the number of digits: by 0 the full range remains, by 31 only 0 or 1.
        s.global.clock_events = u32(rng) >> (i % 32);
        s.global.ping_count = u32(rng);
        s.global.message_index = u32(rng) >> (i % 7);
        s.global.chain_index = u32(rng);
        s.pkts.radio_rx = u32(rng) >> (i % 32);
        s.pkts.radio_tx = u32(rng);
        s.pkts.cpu_rx = u32(rng) >> (i % 5);
        s.pkts.cpu_tx = u32(rng);
        last_gateway_values gw{u32(rng), u32(rng) >> (i % 32), u32(rng), ""};
        // Mostly the driver's form, sometimes arbitrary bytes.
        if (i % 4)
            gw.gateway_addr = "0x" + std::to_string(u32(rng));
        else
            for (int k = i % 13; k > 0; --k)
                gw.gateway_addr += static_cast<char>(byte(rng));
        // Stops at the first difference; the record number and the fixed seed are enough to
        // reproduce it.
        ASSERT_EQ(written_text(s, gw), library_text(s, gw)) << "record " << i;
    }
}

} // namespace
