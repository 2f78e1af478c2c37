/*
 * Runs the query program inside a simulated unit and compares output, error text and exit status
 * exactly for each set of arguments. The configuration is placed in the unit's own tree, or left
 * out to test a missing file. A last test reads the program's dynamic symbols instead of running
 * it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit_fixture.h"

namespace {

// Strings at several depths stand beside a number, a boolean and an object, which the program must
// refuse to print.
const char *kCpeConf = R"({
  "net": {"mode": "bridge", "mtu": 1500, "dhcp": true, "vlan": {"id": "12"}},
  "serial": "ZA-0001",
  "motd": "line one\nline two",
  "-x": "dash",
  "": "unnamed"
})";

struct QueryCase {
    const char *what;
    std::vector<std::string> args;
    bool with_conf;
    std::string out;
    std::string err;
    int status;
};

class ConfigQuery : public ::testing::TestWithParam<QueryCase> {};

TEST_P(ConfigQuery, PrintsOneStringValue)
{
    ZARN_REQUIRE_UNIT();
    const QueryCase &c = GetParam();
    zarn_test::SimulatedUnit unit;
    if (c.with_conf)
        unit.write_file("etc/vela/cpe.conf", kCpeConf);
    std::vector<std::string> argv{ZARN_CONFIG_PARSE_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = unit.run(argv);
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
}

// Holds the path by which the test starts the program.
const std::string kUsage = std::string("Usage: ") + ZARN_CONFIG_PARSE_BIN + " key[:subkey]\n";

// Failed reads share one message that repeats the key as given, whether the member is missing, is
// no string or the file is absent. Usage errors also end with status 1, so the error text is what
// tells them apart.
INSTANTIATE_TEST_SUITE_P(Table, ConfigQuery, ::testing::Values(
    QueryCase{"top-level string", {"serial"}, true, "ZA-0001\n", "", 0},
    QueryCase{"nested key", {"net:mode"}, true, "bridge\n", "", 0},
    QueryCase{"run of colons", {"net::vlan:::id"}, true, "12\n", "", 0},
    QueryCase{"trailing colon", {"net:mode:"}, true, "bridge\n", "", 0},
    QueryCase{"newline inside the value", {"motd"}, true, "line one\nline two\n", "", 0},
    QueryCase{"a dash is a key, not an option", {"-x"}, true, "dash\n", "", 0},
    QueryCase{"empty key names the empty member", {""}, true, "unnamed\n", "", 0},
    QueryCase{"number", {"net:mtu"}, true, "", "Failed to read key: net:mtu\n", 1},
    QueryCase{"boolean", {"net:dhcp"}, true, "", "Failed to read key: net:dhcp\n", 1},
    QueryCase{"object", {"net"}, true, "", "Failed to read key: net\n", 1},
    QueryCase{"missing member", {"net:speed"}, true, "", "Failed to read key: net:speed\n", 1},
    QueryCase{"below a string", {"serial:x"}, true, "", "Failed to read key: serial:x\n", 1},
    QueryCase{"missing file", {"serial"}, false, "", "Failed to read key: serial\n", 1},
    QueryCase{"no argument", {}, true, "", kUsage, 1},
    QueryCase{"two arguments", {"serial", "net:mode"}, true, "", kUsage, 1}));

TEST(ConfigQueryFile, MalformedConfigurationIsAFailedRead)
{
    ZARN_REQUIRE_UNIT();
    zarn_test::SimulatedUnit unit;
    // The wanted member is complete, but the document breaks off after the comma; the read must
    // fail all the same.
    unit.write_file("etc/vela/cpe.conf", "{\"serial\": \"ZA\",");
    auto r = unit.run({ZARN_CONFIG_PARSE_BIN, "serial"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Failed to read key: serial\n");
    EXPECT_EQ(r.status, 1);
}

// Default arguments create no extra symbols, so the short forms are looked for as functions of
// their own. The cxx11 tag appears on the forms that return std::string and not on those that
// return a char pointer.
TEST(ConfigQueryExports, LookupFunctionsAreExported)
{
    auto r = zarn_test::run_program({"/bin/sh", "-c", std::string("nm -D --defined-only ") +
                                                       ZARN_CONFIG_PARSE_BIN + " | c++filt"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *sig : {"zarn_config_parse[abi:cxx11](char const*, char const*)",
                            "zarn_config_parse[abi:cxx11](char const*)",
                            "zarn_config_parse(char const*, char*, unsigned int, char const*)",
                            "zarn_config_parse(char const*, char*, unsigned int)"})
        EXPECT_NE(r.out.find(sig), std::string::npos) << sig << " not exported";
}

} // namespace
