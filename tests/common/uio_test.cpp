/*
 * Runs the probe program on fixture trees of fake UIO devices and checks which block a name search
 * picks. The probe also adds one to register 0 of the block it maps, so the test can prove that
 * the chosen block changed and the others did not.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "unit_fixture.h"

namespace {

// (index, name file content, whether dev/uioN exists)
struct UioDev {
    int index;
    std::string name_file;
    bool node = true;
};

struct SearchCase {
    const char *what;
    std::vector<UioDev> devices;
    std::string found;  // "uioN" or "none"
};

class UioSearch : public ::testing::TestWithParam<SearchCase> {};

TEST_P(UioSearch, FindsTheLowestExactMatch)
{
    ZARN_REQUIRE_UNIT();
    const SearchCase &c = GetParam();
    zarn_test::SimulatedUnit unit;
    for (const UioDev &d : c.devices) {
        // The device is added complete and its node taken away afterwards, which leaves a matching
        // name without anything to open.
        unit.add_uio(d.index, d.name_file);
        if (!d.node)
            unit.remove("dev/uio" + std::to_string(d.index));
    }
    auto r = unit.run({UIO_PROBE_BIN, "uio_vela020"});
    if (c.found == "none") {
        // The probe goes on to map after the failed search, hence the second line and status 1.
        EXPECT_EQ(r.out, "none\nmap failed\n") << c.what;
        EXPECT_EQ(r.status, 1) << c.what;
        return;
    }
    EXPECT_EQ(r.out, c.found + "\nreg0 0 -> 1\nunmap 0\n") << c.what;
    EXPECT_EQ(r.status, 0) << c.what;
    // The write went through the mapping into the chosen block only.
    int idx = std::stoi(c.found.substr(3));
    EXPECT_EQ(unit.reg(idx, 0), 1u) << c.what;
    for (const UioDev &d : c.devices) {
        if (d.index != idx && d.node) {
            EXPECT_EQ(unit.reg(d.index, 0), 0u) << c.what << ": uio" << d.index << " touched";
        }
    }
}

// The last byte of the name file is dropped before a whole-name comparison: "uio_vela020X"
// matches, while "uio_vela020" shrinks to "uio_vela02" and does not. The search follows the device
// number, not the order of creation, and covers 0 to 15.
INSTANTIATE_TEST_SUITE_P(Rules, UioSearch, ::testing::Values(
    SearchCase{"name with the kernel's newline", {{0, "uio_vela020\n"}}, "uio0"},
    SearchCase{"name without a final newline loses its last character",
               {{0, "uio_vela020"}}, "none"},
    SearchCase{"any last byte is dropped", {{0, "uio_vela020X"}}, "uio0"},
    SearchCase{"longer name", {{0, "uio_vela0201\n"}}, "none"},
    SearchCase{"shorter name", {{0, "uio_vela02\n"}}, "none"},
    SearchCase{"other devices first, gap in numbering",
               {{0, "uio_rf_mod\n"}, {3, "uio_vela020\n"}}, "uio3"},
    SearchCase{"empty name file is skipped", {{0, ""}, {1, "uio_vela020\n"}}, "uio1"},
    SearchCase{"two of the same name: the lowest wins",
               {{5, "uio_vela020\n"}, {2, "uio_vela020\n"}}, "uio2"},
    SearchCase{"matching node that cannot be opened ends the search",
               {{1, "uio_vela020\n", false}, {4, "uio_vela020\n"}}, "none"},
    SearchCase{"uio15 is the last one looked at", {{15, "uio_vela020\n"}}, "uio15"},
    SearchCase{"uio16 is never found", {{16, "uio_vela020\n"}}, "none"},
    SearchCase{"no devices at all", {}, "none"}));

} // namespace
