// The one base-16 reader: the words the command line and the driver's files
// give, and what it says about digits that are missing or too many.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "hex_word.h"

namespace {

using zarn_hex::outcome;

struct WordCase {
    const char *text;
    uint32_t command_line;  // as strtoul in base 16 with a 32-bit unsigned long
    outcome driver;         // the driver's form: blanks and tabs, no sign
    uint32_t driver_word;
};

TEST(HexWord, CommandLineAndDriverForms)
{
    const WordCase cases[] = {
        {"0x0000002a", 0x2a, outcome::ok, 0x2a},
        {"2A", 0x2a, outcome::ok, 0x2a},
        {" \t0Xff", 0xff, outcome::ok, 0xff},
        {"0x12g4", 0x12, outcome::ok, 0x12},
        {"0x0x5", 0, outcome::ok, 0},
        {"ffffffff", 0xffffffffu, outcome::ok, 0xffffffffu},
        {"0x", 0, outcome::no_digits, 0},
        {"0xg", 0, outcome::no_digits, 0},
        {"zz", 0, outcome::no_digits, 0},
        {"", 0, outcome::no_digits, 0},
        {"0x 5", 0, outcome::no_digits, 0},
        // Only the command line takes other white space and a sign.
        {"\n5", 5, outcome::no_digits, 0},
        {"-5", 0xfffffffbu, outcome::no_digits, 0},
        {"-0x", 0, outcome::no_digits, 0},
        {"+0x10", 0x10, outcome::no_digits, 0},
        // More than 32 bits: all ones, whatever the sign.
        {"100000000", 0xffffffffu, outcome::too_large, 0xffffffffu},
        {"-100000000", 0xffffffffu, outcome::no_digits, 0},
        {"0x000000000000000000001", 1, outcome::ok, 1},
    };
    for (const WordCase &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        EXPECT_EQ(zarn_hex::parse_word(c.text), c.command_line);
        uint32_t word = 12345;
        EXPECT_EQ(zarn_hex::parse_driver_word(c.text, &word), c.driver);
        EXPECT_EQ(word, c.driver_word);
    }
}

} // namespace
