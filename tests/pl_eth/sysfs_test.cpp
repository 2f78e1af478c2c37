// The /sys/zarn_pl_eth/ status files, materialised as real files.
#include "pl_eth_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace pl_eth_test;

namespace {

// Checks the driver's four status values as user space would see them, by reading real files below
// a temporary directory. The values live in the driver's private data: received gateway frames
// update them, reading prints them as 0x with eight hex digits and a newline, and storing parses a
// decimal number into them. The fixture sets the root before any probe, since the directory comes
// and goes with the device. After received frames the tests call sysfs_sync() before they read a
// file.
const char *kFiles[] = {"last_local_tag", "last_gateway_addr", "last_gateway_tag", "last_gateway_ep"};

class Sysfs : public PlEth {
protected:
    void SetUp() override
    {
        PlEth::SetUp();
        // mkdtemp() replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/pl_eth_sysfs.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ksub::sysfs_set_root(root_);
    }
    void TearDown() override
    {
        // The base class goes first so that the driver can remove its files while the root is
        // still set; rmdir() only removes empty directories.
        PlEth::TearDown();
        ksub::sysfs_set_root("");
        ::rmdir((root_ + "/zarn_pl_eth").c_str());
        ::rmdir(root_.c_str());
    }
    // A file that cannot be opened gives an empty string, so a missing file shows up as a failed
    // comparison.
    std::string file(const std::string &name)
    {
        std::ifstream in(root_ + "/zarn_pl_eth/" + name);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string root_;
};

}  // namespace

TEST_F(Sysfs, FourFilesReadZeroAfterProbe)
{
    ASSERT_EQ(probe(), 0);
    for (const char *f : kFiles) {
        EXPECT_EQ(file(f), "0x00000000\n") << f;
        struct stat st;
        ASSERT_EQ(::stat((root_ + "/zarn_pl_eth/" + f).c_str(), &st), 0) << f;
        // The mask strips the file type bits from st_mode and leaves the permissions.
        EXPECT_EQ(st.st_mode & 07777, 0444u) << f;
        EXPECT_EQ(ksub::sysfs_mode("zarn_pl_eth", f), 0444u) << f;
    }
}

TEST_F(Sysfs, GatewayFrameShowsUpAndDirectFrameChangesNothing)
{
    up();
    RxHeader h;  // gateway 0x123456 (bytes 56 34 12), tags a5/3c, endpoint 07
    h.gateway_tag = 0xa5;
    dma_->inject(rx_bytes(h, eth_frame(mac(), {0x02, 0, 0, 0x10, 0x20, 0x30}, 60)));
    // Brings the files up to date with the values the receive path has just recorded.
    ksub::sysfs_sync();
    EXPECT_EQ(file("last_gateway_addr"), "0x00123456\n");
    EXPECT_EQ(file("last_gateway_tag"), "0x000000a5\n");
    EXPECT_EQ(file("last_local_tag"), "0x0000003c\n");
    EXPECT_EQ(file("last_gateway_ep"), "0x00000007\n");

    RxHeader direct;
    // Matches the source bytes 10 20 30 read low byte first, so this frame counts as coming
    // straight from its sender.
    direct.gateway_addr = 0x302010;
    direct.gateway_tag = 1;
    direct.local_tag = 2;
    direct.ep = 3;
    dma_->inject(rx_bytes(direct, eth_frame(mac(), {0x02, 0, 0, 0x10, 0x20, 0x30}, 60)));
    ksub::sysfs_sync();
    EXPECT_EQ(file("last_gateway_addr"), "0x00123456\n");
    EXPECT_EQ(file("last_gateway_ep"), "0x00000007\n");
    EXPECT_EQ(ksub::rx_take().size(), 2u);

    // Not reset by close and open.
    ASSERT_EQ(ksub::dev_close(ndev()), 0);
    ASSERT_EQ(ksub::dev_open(ndev()), 0);
    EXPECT_EQ(ksub::sysfs_show("zarn_pl_eth", "last_gateway_addr"), "0x00123456\n");
}

// The files are made 0444: a write does not even open (kernfs refuses it,
// for root too), so the store never runs.
TEST_F(Sysfs, WriteToTheReadOnlyFilesIsRefused)
{
    ASSERT_EQ(probe(), 0);
    for (const char *f : kFiles) {
        EXPECT_EQ(ksub::sysfs_store("zarn_pl_eth", f, "12345\n"), -EACCES) << f;
        EXPECT_EQ(file(f), "0x00000000\n") << f;
    }
    EXPECT_EQ(priv()->last_local_tag, 0u);
    EXPECT_EQ(priv()->last_gateway_addr, 0u);
    EXPECT_EQ(priv()->last_gateway_tag, 0u);
    EXPECT_EQ(priv()->last_gateway_ep, 0u);
}

// Root can give a file a write bit (chmod, as a udev rule may): from then on
// a write reaches the store, which parses a decimal number.
TEST_F(Sysfs, StoreAfterChmodParsesADecimalNumber)
{
    ASSERT_EQ(probe(), 0);
    for (const char *f : kFiles)
        ASSERT_EQ(ksub::sysfs_chmod("zarn_pl_eth", f, 0644), 0) << f;
    EXPECT_EQ(ksub::sysfs_store("zarn_pl_eth", "last_gateway_ep", "12345\n"), 6);
    EXPECT_EQ(file("last_gateway_ep"), "0x00003039\n");
    EXPECT_EQ(priv()->last_gateway_ep, 12345u);
    EXPECT_EQ(ksub::sysfs_store("zarn_pl_eth", "last_local_tag", "-1"), 2);
    EXPECT_EQ(file("last_local_tag"), "0xffffffff\n");
    EXPECT_EQ(ksub::sysfs_store("zarn_pl_eth", "last_gateway_ep", "  42"), 4);
    EXPECT_EQ(file("last_gateway_ep"), "0x0000002a\n");
    // Not a number: consumed whole, value kept.
    EXPECT_EQ(ksub::sysfs_store("zarn_pl_eth", "last_gateway_ep", "abc\n"), 4);
    EXPECT_EQ(file("last_gateway_ep"), "0x0000002a\n");
    // An empty write reaches no store and changes nothing.
    EXPECT_EQ(ksub::sysfs_store("zarn_pl_eth", "last_gateway_ep", ""), 0);
    EXPECT_EQ(file("last_gateway_ep"), "0x0000002a\n");
    // Each file has its own value.
    EXPECT_EQ(file("last_gateway_addr"), "0x00000000\n");
    EXPECT_EQ(file("last_gateway_tag"), "0x00000000\n");
    // Made read-only again, the file refuses writes again.
    ASSERT_EQ(ksub::sysfs_chmod("zarn_pl_eth", "last_gateway_ep", 0444), 0);
    EXPECT_EQ(ksub::sysfs_store("zarn_pl_eth", "last_gateway_ep", "7"), -EACCES);
    EXPECT_EQ(priv()->last_gateway_ep, 42u);
}

TEST_F(Sysfs, DirectoryGoesWithTheDevice)
{
    ASSERT_EQ(probe(), 0);
    struct stat st;
    ASSERT_EQ(::stat((root_ + "/zarn_pl_eth").c_str(), &st), 0);
    dev_->unbind();
    EXPECT_NE(::stat((root_ + "/zarn_pl_eth").c_str(), &st), 0);
    EXPECT_FALSE(ksub::sysfs_has("zarn_pl_eth"));
    // A new probe brings it back with zeroes.
    dev_.reset();
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(file("last_gateway_tag"), "0x00000000\n");
}

TEST_F(Sysfs, DirectoryRefusedLeavesTheProbeGoing)
{
    ksub::fail(ksub::Fail::KobjectAdd);
    // The status files are optional: a refused directory must not fail the probe, and the device
    // still reports itself ready.
    ASSERT_EQ(probe(), 0);
    EXPECT_FALSE(ksub::sysfs_has("zarn_pl_eth"));
    EXPECT_EQ(lines().back(), N("Ethernet ready!"));
}
