/*
 * Runs the console demo and compares both output streams byte for byte with text built from the
 * build stamps, then checks the shape of the stamps themselves. Messages, banner and version block
 * are expected on standard error, the help screen on standard output.
 */
#include <gtest/gtest.h>

#include <string>

#include "build_stamp.h"
#include "unit_fixture.h"

namespace {

TEST(Console, EveryFormHasItsExactBytes)
{
    const std::string prog = CONSOLE_DEMO_BIN;
    auto r = zarn_test::run_program({prog});
    ASSERT_EQ(r.status, 0);

    const std::string rev = ZARN_BUILD_REVISION;
    const std::string wc = ZARN_BUILD_WC_REVISION;
    const std::string date = ZARN_BUILD_LAST_CHANGED;
    // The colour reset follows the newline. The zero byte is added as a one-character string,
    // because a zero inside the literal would end it early.
    const std::string expected_err =
        "[ZARN] " + prog + " r" + rev + "\n"
        "[ZARN] info 1\n"
        "\x1b[32m[ZARN] notice two\n\x1b[0m"
        "\x1b[33m<warn> warn\n\x1b[0m"
        "\x1b[31m<err> err 3.00\n\x1b[0m"
        "\x1b[36m<dbg> dbg\n\x1b[0m"
        "[ZARN] nul" + std::string(1, '\0') + "inside\n"
        "[ZARN] \n" + prog + " r" + rev + "\n"
        "[ZARN] Working Copy Rev: " + wc + " \n"
        "[ZARN] Last Changed Rev: " + wc + " \n"
        "[ZARN] Last Changed    : " + date + " \n";
    EXPECT_EQ(r.err, expected_err);

    const std::string rule(80, '=');
    const std::string expected_out =
        rule + "\n"
        "usage: " + prog + " [options]\n"
        "  options:\n"
        "    -h, --help            : show this help dialog\n"
        "    -l, --loop=<mode>     : choose loopback mode from internal, external, lms\n"
        "    -V, --version         : show version info\n" +
        rule + "\n";
    EXPECT_EQ(r.out, expected_out);
    // The colon of every option line stands in column 27.
    std::size_t pos = expected_out.find("    -l");
    // Offset 26 counts from zero: four blanks, then the option text padded to 22 characters.
    EXPECT_EQ(expected_out[pos + 26], ':');
}

TEST(Console, BuildStampsLookLikeARevision)
{
    const std::string rev = ZARN_BUILD_REVISION;
    ASSERT_FALSE(rev.empty());
    EXPECT_EQ(rev.find_first_not_of("0123456789"), std::string::npos) << rev;
    const std::string wc = ZARN_BUILD_WC_REVISION;
    // With position 0, rfind can match only at the start, so this is a prefix test.
    EXPECT_EQ(wc.rfind(rev + "-", 0), 0u) << wc;
}

} // namespace
