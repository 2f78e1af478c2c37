// zarn_tool -z and -t on IIO and hwmon fixture trees.
#include "tool_fixture.h"

#include <dirent.h>

namespace tool_test {
namespace {

// Runs the real tool on a made-up sysfs tree and compares its exit status and its standard error,
// mostly as exact text. A test lays out sensor files with zynq() and hwmon(), starts the program
// with tool(), and looks at what after_banner() leaves of the messages. Files stay in place for
// the rest of a test, so a later run in the same test sees the earlier files plus whatever was
// added, rewritten or removed since. The processor reading comes first: if it fails, -t prints no
// board sensors at all.
const std::string kIio = "sys/bus/iio/devices/iio:device0/";

class Temperatures : public ToolTest {
protected:
    // A null argument means the file is not written, but one left by an earlier call stays. Loops
    // over cases therefore remove kIio before each call.
    void zynq(const char *raw, const char *offset, const char *scale)
    {
        if (raw)
            unit.write_file(kIio + "in_temp0_raw", raw);
        if (offset)
            unit.write_file(kIio + "in_temp0_offset", offset);
        if (scale)
            unit.write_file(kIio + "in_temp0_scale", scale);
    }

    // A hwmon entry whose device-tree sensor name is stored with its zero byte.
    void hwmon(int n, const std::string &sensor_name, const char *millideg)
    {
        std::string dir = "sys/class/hwmon/hwmon" + std::to_string(n);
        // The name goes in as a std::string, so its zero byte reaches the file; a plain C string
        // would end before it.
        unit.write_file(dir + "/of_node/sensor_name", sensor_name);
        // Null leaves temp1_input missing, while "" creates it empty. The tool treats the two
        // differently.
        if (millideg)
            unit.write_file(dir + "/temp1_input", millideg);
    }

    // Appending the character adds a real byte: "LMS7002" becomes eight bytes long.
    static std::string dt_name(const char *name) { return std::string(name) + '\0'; }

    // The fixture's listing order is the order the tool sees.
    std::vector<std::string> listing()
    {
        std::vector<std::string> names;
        DIR *d = opendir(unit.path("sys/class/hwmon").c_str());
        // If the directory cannot be opened the loop is skipped and the list comes back empty.
        // Entries are not sorted, because callers need the raw directory order.
        while (d != nullptr) {
            struct dirent *e = readdir(d);
            if (e == nullptr)
                break;
            // Searching from position 0 makes this a prefix test, which drops "." and "..".
            if (std::string(e->d_name).rfind("hwmon", 0) == 0)
                names.push_back(e->d_name);
        }
        if (d)
            closedir(d);
        return names;
    }
};

TEST_F(Temperatures, ZynqTemperatureFromIio)
{
    // The expected value is (raw + offset) * scale / 1000, to two decimals: (2500 - 2219) * 123.04
    // / 1000 = 34.57. Without an offset file the offset counts as 0, giving 307.60. Exactly 0.00
    // is still a valid reading.
    struct Case {
        const char *raw, *offset, *scale, *line;
    } cases[] = {
        {"2500\n", "-2219\n", "123.04\n", "[ZARN] zynq temp is 34.57\n"},
        {"2500\n", nullptr, "123.04\n", "[ZARN] zynq temp is 307.60\n"},
        {"2219\n", "-2219\n", "123.04\n", "[ZARN] zynq temp is 0.00\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // Without this the second case would inherit the first one's offset file and print 34.57.
        unit.remove(kIio);
        zynq(c.raw, c.offset, c.scale);
        auto r = tool({"-z"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(after_banner(r.err), c.line);
    }
}

TEST_F(Temperatures, UnusableZynqReadingEndsWithTheErrorText)
{
    const std::string failed = kRed + "Failed to read \n" + kReset;
    // The first case works out at (2000 - 2219) * 123.04 / 1000, about -26.95, and a negative
    // result is treated as a failed read. Where the offset is null, that alone is allowed, so the
    // failure must come from the other file.
    struct Case {
        const char *label, *raw, *offset, *scale;
    } cases[] = {
        {"below_zero", "2000\n", "-2219\n", "123.04\n"},
        {"no_raw_file", nullptr, "-2219\n", "123.04\n"},
        {"no_scale_file", "2500\n", "-2219\n", nullptr},
        {"raw_not_a_number", "abc\n", "-2219\n", "123.04\n"},
        {"scale_empty", "2500\n", nullptr, ""},
        {"raw_not_a_reading", "nan\n", nullptr, "123.04\n"},
        // Not finite: no reading either, never "inf".
        {"raw_infinite", "inf\n", nullptr, "123.04\n"},
        {"raw_beyond_double", "1e400\n", "-2219\n", "123.04\n"},
        {"scale_infinite", "2500\n", nullptr, "infinity\n"},
        {"offset_infinite", "2500\n", "inf\n", "123.04\n"},
    };
    // Both board sensors are readable, so if -t carried on after the failure their lines would
    // show up in the output.
    hwmon(0, dt_name("LMS7002"), "41500\n");
    hwmon(1, dt_name("TX Amplifiers"), "45000\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        unit.remove(kIio);
        zynq(c.raw, c.offset, c.scale);
        // -t stops at the same point; once is enough to show it.
        std::vector<const char *> opts = {"-z"};
        // The loop variable is a reference into the array, so comparing addresses picks out the
        // first case.
        if (&c == &cases[0])
            opts.push_back("-t");
        for (const char *opt : opts) {
            auto r = tool({opt});
            EXPECT_EQ(r.status, 1) << opt;
            EXPECT_EQ(r.out, "") << opt;
            // -t stops before the board sensors.
            EXPECT_EQ(after_banner(r.err), failed) << opt;
        }
    }
}

// A board sensor whose reading is not a finite number gets a warning and no
// temperature line; the other sensor still prints, and the status stays as a
// found sensor makes it.
TEST_F(Temperatures, BoardReadingThatIsNotAFiniteNumberIsNotPrinted)
{
    const char *bad[] = {"inf\n", "-inf\n", "1e400\n", "nan\n", "abc\n", "\n"};
    zynq("2500\n", "-2219\n", "123.04\n");
    hwmon(1, dt_name("TX Amplifiers"), "45000\n");
    for (const char *reading : bad) {
        SCOPED_TRACE(reading);
        // Rewrites just the LMS7002 reading; the other sensor and the processor files stay good
        // throughout.
        hwmon(0, dt_name("LMS7002"), reading);
        auto r = tool({"-t"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(after_banner(r.err), "[ZARN] zynq temp is 34.57\n" + kYellow + "could not read  /sys/class/hwmon/hwmon0/temp1_input\n" + kReset +
                                           "[ZARN] TX Amplifiers temperature is 45\n");
    }
}

TEST_F(Temperatures, AllSensors)
{
    zynq("2500\n", "-2219\n", "123.04\n");
    hwmon(3, dt_name("TX Amplifiers"), "45000\n");
    hwmon(7, dt_name("LMS7002"), "41500\n");
    auto r = tool({"-t"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // LMS7002 is printed first although its directory has the higher number: the order is the
    // tool's own, not the tree's. Millidegrees are divided by 1000 and trailing zeros dropped, so
    // 45000 gives 45.
    EXPECT_EQ(after_banner(r.err), "[ZARN] zynq temp is 34.57\n"
                                   "[ZARN] LMS7002 temperature is 41.5\n"
                                   "[ZARN] TX Amplifiers temperature is 45\n");
}

TEST_F(Temperatures, NamesMustMatchExactly)
{
    zynq("2500\n", "-2219\n", "123.04\n");
    // Neither a longer name, a cut-short file nor an empty one names LMS7002.
    hwmon(0, dt_name("LMS7002-extra"), "11000\n");
    hwmon(1, "LMS", "12000\n");
    hwmon(2, "", "13000\n");
    hwmon(4, dt_name("TX Amplifiers"), "45000\n");
    // Each near miss has its own reading, so a wrong match would show as 11, 12 or 13 degrees.
    auto r = tool({"-t"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(after_banner(r.err), "[ZARN] zynq temp is 34.57\n" + kYellow + "no hwmon sensor named LMS7002\n" +
                                       kReset + "[ZARN] TX Amplifiers temperature is 45\n");

    // The exact name with its zero byte does match, wherever it is listed.
    hwmon(5, dt_name("LMS7002"), "41500\n");
    r = tool({"-t"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("[ZARN] LMS7002 temperature is 41.5\n"), std::string::npos) << r.err;
}

TEST_F(Temperatures, FirstListedOfTwoSameNamedSensorsIsUsed)
{
    zynq("2500\n", "-2219\n", "123.04\n");
    hwmon(1, dt_name("LMS7002"), "21000\n");
    hwmon(2, dt_name("LMS7002"), "22000\n");
    hwmon(3, dt_name("TX Amplifiers"), "45000\n");
    // Directory order need not follow the numbers, so the expected winner is taken from the real
    // listing instead of assuming hwmon1.
    std::vector<std::string> order = listing();
    std::string first;
    for (const auto &n : order)
        if (n == "hwmon1" || n == "hwmon2") {
            first = n;
            break;
        }
    // Stops here if neither entry was listed; otherwise the choice below would fall through to
    // "22".
    ASSERT_FALSE(first.empty());
    auto r = tool({"-t"});
    EXPECT_EQ(r.status, 0);
    std::string want = first == "hwmon1" ? "21" : "22";
    EXPECT_NE(r.err.find("[ZARN] LMS7002 temperature is " + want + "\n"), std::string::npos) << r.err;
}

TEST_F(Temperatures, MissingSensorCountsButTheOthersStillPrint)
{
    zynq("2500\n", nullptr, "123.04\n");
    hwmon(0, dt_name("TX Amplifiers"), "41500\n");
    auto r = tool({"--temps"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(after_banner(r.err), "[ZARN] zynq temp is 307.60\n" + kYellow + "no hwmon sensor named LMS7002\n" +
                                       kReset + "[ZARN] TX Amplifiers temperature is 41.5\n");

    // No hwmon class at all: both missing.
    unit.remove("sys/class/hwmon");
    // Two missing sensors still give status 1, so the status is not a count.
    r = tool({"-t"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(after_banner(r.err), "[ZARN] zynq temp is 307.60\n" + kYellow + "no hwmon sensor named LMS7002\n" +
                                       kReset + kYellow + "no hwmon sensor named TX Amplifiers\n" + kReset);
}

TEST_F(Temperatures, UnreadableInputWarnsWithoutChangingTheStatus)
{
    zynq("2500\n", "-2219\n", "123.04\n");
    hwmon(0, dt_name("LMS7002"), nullptr);  // no temp1_input
    hwmon(1, dt_name("TX Amplifiers"), "");  // empty temp1_input
    auto r = tool({"-t"});
    // A sensor found by name keeps the status at 0 even when its reading cannot be used. The
    // missing file gets a warning, the empty one neither a warning nor a temperature line.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(after_banner(r.err), "[ZARN] zynq temp is 34.57\n" + kYellow +
                                       "could not open  /sys/class/hwmon/hwmon0/temp1_input\n" + kReset);
}

TEST_F(Temperatures, ZtempDoesNotLookAtBoardSensors)
{
    zynq("2500\n", "-2219\n", "123.04\n");
    // No hwmon tree exists here. With -t that would bring two warnings and status 1, so status 0
    // shows that the board sensors were not searched.
    auto r = tool({"--ztemp"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(after_banner(r.err), "[ZARN] zynq temp is 34.57\n");
}

} // namespace
} // namespace tool_test
