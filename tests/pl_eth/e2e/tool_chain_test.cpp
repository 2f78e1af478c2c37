// End to end: a frame through a gateway arrives on the simulated engine, the
// driver's sysfs files (materialised in a simulated unit's sys/) show it, and
// the real zarn_tool -j reports the same gateway values.
#include <nlohmann/json.hpp>

#include "unit_fixture.h"
#include "../pl_eth_fixture.h"

using namespace pl_eth_test;

class ToolChain : public PlEth {
protected:
    void SetUp() override
    {
        std::string why;
        if (!zarn_test::SimulatedUnit::supported(&why))
            GTEST_SKIP() << "simulated unit unavailable: " << why;
        PlEth::SetUp();
        unit_ = std::make_unique<zarn_test::SimulatedUnit>();
        unit_->add_uio(0, "uio_vela020\n");
        unit_->add_uio(1, "uio_rf_mod\n");
        ksub::sysfs_set_root(unit_->path("sys"));
    }
    void TearDown() override
    {
        if (!unit_)
            return;
        PlEth::TearDown();
        ksub::sysfs_set_root("");
        unit_.reset();
    }
    nlohmann::json status()
    {
        auto r = unit_->run({ZARN_TOOL_BIN, "-j"});
        EXPECT_EQ(r.status, 0) << r.err;
        return nlohmann::json::parse(r.out);
    }
    std::unique_ptr<zarn_test::SimulatedUnit> unit_;
};

TEST_F(ToolChain, GatewayFrameReachesTheStatusDocument)
{
    up();
    auto before = status()["extra"];
    EXPECT_EQ(before["gateway_addr"], "0x00000000");
    EXPECT_EQ(before["gateway_tag"], 0);

    RxHeader h;
    h.gateway_addr = 0x123456;
    h.ep = 0x07;
    h.gateway_tag = 0xa5;
    h.local_tag = 0x3c;
    dma_->inject(rx_bytes(h, eth_frame(mac(), {0x02, 0, 0, 0x10, 0x20, 0x30}, 120)));
    ASSERT_EQ(ksub::rx_take().size(), 1u);
    ksub::sysfs_sync();
    EXPECT_EQ(unit_->read_file("sys/zarn_pl_eth/last_gateway_addr"), "0x00123456\n");

    auto extra = status()["extra"];
    EXPECT_EQ(extra["gateway_addr"], "0x00123456");
    EXPECT_EQ(extra["gateway_tag"], 0xa5);
    EXPECT_EQ(extra["gateway_ep"], 0x07);
    EXPECT_EQ(extra["local_tag"], 0x3c);

    // After remove the directory is gone: the tool reports no gateway.
    dev_->unbind();
    auto gone = status()["extra"];
    EXPECT_EQ(gone["gateway_addr"], "");
    EXPECT_EQ(gone["gateway_tag"], 0);
}
