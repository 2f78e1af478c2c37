// Open, close, the link and the fabric's Ethernet configuration block, MTU
// and address changes.
#include "pl_eth_fixture.h"

using namespace pl_eth_test;

namespace {

// Gives one lower-case digit for the low four bits and drops the rest, so the caller shifts the
// high half down first: for 0xab, hex2(0xab >> 4) is 'a' and hex2(0xab) is 'b'.
char hex2(uint8_t v)
{
    return "0123456789abcdef"[v & 15];
}

std::string hwaddr_line(const Mac &m)
{
    std::string s = "HWADDR ";
    for (int i = 0; i < 6; i++) {
        if (i)
            s += ':';
        s += hex2(m[i] >> 4);
        s += hex2(m[i]);
    }
    return s;
}

// The first address byte lands in the lowest bits. m[3] is widened to uint32_t before the shift
// because, as a promoted int, a value of 0x80 or more shifted by 24 would not fit. The last two
// bytes go into hi_word in the same way, leaving its upper half zero.
uint32_t lo_word(const Mac &m) { return m[0] | m[1] << 8 | m[2] << 16 | uint32_t(m[3]) << 24; }
uint32_t hi_word(const Mac &m) { return m[4] | m[5] << 8; }

}  // namespace

TEST_F(PlEth, OpenLogsTheAddressAndLinkUpProgramsTheBlock)
{
    ASSERT_EQ(probe(), 0);
    ksub::log_clear();
    ASSERT_EQ(ksub::dev_open(ndev()), 0);
    Mac m = mac();
    EXPECT_EQ(lines(), (std::vector<std::string>{I("Starting eth0..."), N(hwaddr_line(m))}));
    EXPECT_EQ(priv()->hw_addr_lo, lo_word(m));
    EXPECT_EQ(priv()->hw_addr_hi, hi_word(m));
    EXPECT_FALSE(ksub::carrier(ndev()));  // until the PHY reports the link
    EXPECT_EQ(cfg_->maps(), 0);

    ksub::phy_run();
    EXPECT_TRUE(ksub::carrier(ndev()));
    // Probe has already mapped the engine's registers, so the block is the last call in the list,
    // not the first.
    auto io = ksub::ioremap_calls();
    ASSERT_FALSE(io.empty());
    EXPECT_EQ(io.back().phys, kCfgPhys);
    EXPECT_EQ(io.back().size, kCfgSize);
    EXPECT_TRUE(cfg_->mapped());
    // The comparison is ordered: both address words must be written before control becomes 1, so a
    // driver that enabled the block first would fail here.
    EXPECT_EQ(cfg_->writes(), (std::vector<std::pair<uint32_t, uint32_t>>{
                                  {kLoOfs, lo_word(m)}, {kHiOfs, hi_word(m)}, {kCtrlOfs, 1}}));
    EXPECT_EQ(lines().size(), 2u);  // nothing more logged

    // Link down: carrier off, control 0, block unmapped; up again maps anew.
    cfg_->clear_writes();
    ksub::phy_set_link(dev_->node(), false);
    EXPECT_FALSE(ksub::carrier(ndev()));
    EXPECT_EQ(cfg_->writes(), (std::vector<std::pair<uint32_t, uint32_t>>{{kCtrlOfs, 0}}));
    EXPECT_FALSE(cfg_->mapped());
    EXPECT_EQ(priv()->cfg_base, nullptr);
    ksub::phy_set_link(dev_->node(), true);
    EXPECT_TRUE(cfg_->mapped());
    EXPECT_EQ(cfg_->get(kCtrlOfs), 1u);
    // maps() counts mappings over the whole test, not those that are live: 0 after open, 1 after
    // the first link up, 2 now.
    EXPECT_EQ(cfg_->maps(), 2);
}

struct CfgCase {
    const char *name;
    // Alters the default description before probe. The node's contents do not matter until the
    // link comes up, so even the rows with a faulty node still probe and open.
    std::function<void(ksub::PlatformDesc &)> arrange;
    std::vector<std::string> log;
    // Also picks the checks: true expects control to read 1, false expects no register write at
    // all and a null cfg_base.
    bool maps;
};

class LinkUp : public PlEth, public ::testing::WithParamInterface<CfgCase> {};

TEST_P(LinkUp, WithTheConfigurationNodeAsDescribed)
{
    ksub::PlatformDesc d = default_desc();
    GetParam().arrange(d);
    ASSERT_EQ(probe(d), 0);
    ASSERT_EQ(ksub::dev_open(ndev()), 0);
    ksub::log_clear();
    ksub::phy_run();
    EXPECT_TRUE(ksub::carrier(ndev()));  // the carrier follows the link regardless
    EXPECT_EQ(lines(), GetParam().log);
    EXPECT_EQ(cfg_->mapped(), GetParam().maps);
    if (GetParam().maps) {
        EXPECT_EQ(cfg_->get(kCtrlOfs), 1u);
    } else {
        EXPECT_TRUE(cfg_->writes().empty());
        EXPECT_EQ(priv()->cfg_base, nullptr);
    }
    // Frames flow both ways all the same.
    const Mac bc = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    send(eth_frame(bc, mac(), 60));
    EXPECT_EQ(dma_->tx_take().size(), 1u);
    dma_->inject(rx_bytes(RxHeader{}, eth_frame(mac(), {2, 1, 1, 1, 1, 1}, 60)));
    EXPECT_EQ(ksub::rx_take().size(), 1u);
}

const std::string kCfgFail = E("Failed to setup configuration node!");

// A single hardware address offset fails just like none, since both the low and the high word need
// a place. Each failure ends with kCfgFail; a line naming the cause comes before it for missing
// offsets and a failed mapping, but not for a missing node or reg.
INSTANTIATE_TEST_SUITE_P(
    Table, LinkUp,
    ::testing::Values(
        CfgCase{"one_address_cell", [](auto &) {}, {}, true},
        CfgCase{"two_address_cells",
                [](auto &d) {
                    // With two cells per value the high word comes first, so the low word of the
                    // address is the second cell. Code that assumed one cell would take 0x0 as the
                    // address and 0x43c00000 as the size.
                    d.addr_cells = 2;
                    d.size_cells = 2;
                    d.eth_config->reg = {0x0, static_cast<uint32_t>(kCfgPhys), 0x1, kCfgSize};
                },
                {}, true},
        CfgCase{"no_eth_config", [](auto &d) { d.eth_config.reset(); }, {kCfgFail}, false},
        CfgCase{"no_reg", [](auto &d) { d.eth_config->reg.clear(); }, {kCfgFail}, false},
        CfgCase{"no_control_ofs", [](auto &d) { d.eth_config->control_ofs.reset(); },
                {I("Failed to extract control addr offset!"), kCfgFail}, false},
        CfgCase{"one_hw_addr_ofs", [](auto &d) { d.eth_config->hw_addr_ofs = {kLoOfs}; },
                {I("Failed to extract hardware addr offset!"), kCfgFail}, false},
        CfgCase{"no_hw_addr_ofs", [](auto &d) { d.eth_config->hw_addr_ofs.clear(); },
                {I("Failed to extract hardware addr offset!"), kCfgFail}, false},
        CfgCase{"unmappable", [](auto &d) { d.eth_config->reg = {0x7000000, 0x1000}; },
                {E("Failed to map the register space!"), kCfgFail}, false}),
    [](const ::testing::TestParamInfo<CfgCase> &i) { return std::string(i.param.name); });

TEST_F(PlEth, CloseWhileTheLinkIsUpDisablesTheBlockAndReleasesEverything)
{
    // Counted before up(), so the 8192 buffers that open puts into the receive slots have to be
    // gone again at the end.
    long skbs = ksub::resources().skbs;
    up();
    Mac peer = {0x02, 0, 0, 0, 0, 7};
    // Keeps the engine from completing the next frame, so close finds a transmit slot that still
    // holds an skb and its mapping.
    dma_->set_mm2s_auto(false);
    send(eth_frame(peer, mac(), 60));  // still queued at close
    dma_->inject(rx_bytes(RxHeader{}, eth_frame(mac(), peer, 60)));
    ksub::rx_take();
    cfg_->clear_writes();

    ASSERT_EQ(ksub::dev_close(ndev()), 0);
    EXPECT_EQ(lines(), std::vector<std::string>{I("Stopping eth0...")});
    EXPECT_EQ(cfg_->writes(), (std::vector<std::pair<uint32_t, uint32_t>>{{kCtrlOfs, 0}}));
    EXPECT_FALSE(cfg_->mapped());
    EXPECT_TRUE(ksub::queue_stopped(ndev()));
    EXPECT_FALSE(dma_->running(ksub::AxiDmaModel::MM2S));
    EXPECT_FALSE(dma_->running(ksub::AxiDmaModel::S2MM));
    EXPECT_TRUE(ksub::dma_mappings().empty());
    EXPECT_EQ(ksub::resources().skbs, skbs);
    // The totals would not show a slot that still points at a freed skb, so each pointer is
    // checked as well.
    for (auto &s : priv()->rx_slots)
        ASSERT_EQ(s.skb, nullptr);
    for (auto &s : priv()->tx_slots)
        ASSERT_EQ(s.skb, nullptr);
    // A later link report finds nothing to unmap.
    ksub::phy_set_link(dev_->node(), false);
    // The one write is the 0 from close itself; the late report must not add another through the
    // mapping that is gone.
    EXPECT_EQ(cfg_->writes().size(), 1u);
}

TEST_F(PlEth, OpenCloseCyclesStartFromResetIndices)
{
    ASSERT_EQ(probe(), 0);
    long skbs = ksub::resources().skbs;
    Mac peer = {0x02, 0, 0, 0, 0, 8};
    const Mac bc = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    for (int cycle = 0; cycle < 3; cycle++) {
        ASSERT_EQ(ksub::dev_open(ndev()), 0) << cycle;
        ksub::phy_run();
        zarn_pl_eth_priv *p = priv();
        EXPECT_EQ(p->rx_head, 0u);
        EXPECT_EQ(p->rx_tail, 0u);
        EXPECT_EQ(p->tx_head, 0u);
        EXPECT_EQ(p->tx_clean, 0u);
        EXPECT_EQ(p->tx_free, 512u);
        EXPECT_EQ(ksub::dma_mappings().size(), 8192u);
        EXPECT_EQ(ksub::resources().skbs - skbs, 8192);
        // Sends and receives 5, 6 and 7 frames in turn, far fewer than either ring holds, so no
        // index wraps and each cycle leaves rx_head non-zero for the next open to reset.
        for (int i = 0; i < 5 + cycle; i++) {
            dma_->inject(rx_bytes(RxHeader{}, eth_frame(mac(), peer, 60)));
            send(eth_frame(bc, mac(), 60));
        }
        EXPECT_EQ(ksub::rx_take().size(), size_t(5 + cycle));
        EXPECT_EQ(dma_->tx_take().size(), size_t(5 + cycle));
        EXPECT_EQ(p->rx_head, uint32_t(5 + cycle));
        ASSERT_EQ(ksub::dev_close(ndev()), 0);
        EXPECT_EQ(ksub::resources().skbs, skbs);
        EXPECT_TRUE(ksub::dma_mappings().empty());
    }
}

TEST_F(PlEth, MtuUpTo2048IsTakenByTheOperation)
{
    ASSERT_EQ(probe(), 0);
    // Calls the operation directly, past the stack's own limits. Its refusal is -1 and leaves mtu
    // as it was, whereas the stack's refusals further down are -EINVAL.
    EXPECT_EQ(zarn_pl_eth_change_mtu(ndev(), 2048), 0);
    EXPECT_EQ(ndev()->mtu, 2048u);
    EXPECT_EQ(zarn_pl_eth_change_mtu(ndev(), 2049), -1);
    EXPECT_EQ(ndev()->mtu, 2048u);
    EXPECT_EQ(zarn_pl_eth_change_mtu(ndev(), 1280), 0);
    EXPECT_EQ(ndev()->mtu, 1280u);
    // Through the stack the kernel's Ethernet limits (68..1500) apply first.
    EXPECT_EQ(ksub::dev_set_mtu(ndev(), 1500), 0);
    EXPECT_EQ(ksub::dev_set_mtu(ndev(), 2048), -EINVAL);
    EXPECT_EQ(ksub::dev_set_mtu(ndev(), 67), -EINVAL);
    EXPECT_EQ(ndev()->mtu, 1500u);
}

TEST_F(PlEth, AddressSetWhileDownIsUsedAtTheNextOpenAndLinkUp)
{
    ASSERT_EQ(probe(), 0);
    const Mac set = {0x0a, 0x4d, 0x61, 0xab, 0xcd, 0xef};
    ASSERT_EQ(ksub::dev_set_mac(ndev(), set.data()), 0);
    // The lowest bit of the first byte marks a multicast address, which a device cannot have as
    // its own. The refusal leaves the earlier address in place, as the open below shows.
    const Mac bad = {0x01, 0, 0, 0, 0, 1};
    EXPECT_EQ(ksub::dev_set_mac(ndev(), bad.data()), -EADDRNOTAVAIL);
    ksub::log_clear();
    ASSERT_EQ(ksub::dev_open(ndev()), 0);
    EXPECT_EQ(lines().back(), N("HWADDR 0a:4d:61:ab:cd:ef"));
    ksub::phy_run();
    // Bytes 0a 4d 61 ab taken lowest first give 0xab614d0a, and cd ef give 0xefcd.
    EXPECT_EQ(cfg_->get(kLoOfs), 0xab614d0au);
    EXPECT_EQ(cfg_->get(kHiOfs), 0xefcdu);
    // Frames carry the new radio address.
    const Mac bc = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    send(eth_frame(bc, set, 60));
    auto tx = dma_->tx_take();
    ASSERT_EQ(tx.size(), 1u);
    EXPECT_EQ(Bytes(tx[0].header.begin(), tx[0].header.begin() + 3), (Bytes{0xab, 0xcd, 0xef}));
    // While up the kernel's helper refuses a change.
    const Mac other = {0x0a, 0x4d, 0x61, 1, 2, 3};
    EXPECT_EQ(ksub::dev_set_mac(ndev(), other.data()), -EBUSY);
}

// The address lives in the net device's own entry on every series: probe
// copies it in (on 4.19 too, where pointing dev_addr at driver storage would
// leave the entry zero), the stack's address change lands there, and open
// takes it back into the driver's copy.
TEST_F(PlEth, TheDevicesOwnAddressEntryHoldsTheAddress)
{
    ASSERT_EQ(probe(), 0);
    Mac m = mac();
    EXPECT_EQ(ksub::dev_addr_entry(ndev()), Bytes(m.begin(), m.end()));
    EXPECT_EQ(Bytes(m.begin(), m.begin() + 3), (Bytes{0x0a, 0x4d, 0x61}));
    EXPECT_EQ(Bytes(priv()->hw_addr, priv()->hw_addr + 6), Bytes(m.begin(), m.end()));

    const Mac set = {0x0a, 0x4d, 0x61, 0x12, 0x34, 0x56};
    ASSERT_EQ(ksub::dev_set_mac(ndev(), set.data()), 0);
    EXPECT_EQ(ksub::dev_addr_entry(ndev()), Bytes(set.begin(), set.end()));
    ksub::log_clear();
    ASSERT_EQ(ksub::dev_open(ndev()), 0);
    EXPECT_EQ(lines().back(), N("HWADDR 0a:4d:61:12:34:56"));
    EXPECT_EQ(Bytes(priv()->hw_addr, priv()->hw_addr + 6), Bytes(set.begin(), set.end()));
    EXPECT_EQ(priv()->hw_addr_lo, lo_word(set));
    EXPECT_EQ(priv()->hw_addr_hi, hi_word(set));
}

TEST_F(PlEth, RepeatedLinkUpKeepsOneMappingOfTheBlock)
{
    up();
    // Counts live mappings, so an equal number after the second report means the old mapping was
    // released when a new one was made; maps(), a running total, still goes to 2.
    long maps = ksub::resources().ioremaps;
    cfg_->clear_writes();
    // The PHY layer reports "up" again without a "down" in between.
    zarn_pl_eth_handle_link_change(ndev());
    EXPECT_EQ(ksub::resources().ioremaps, maps);
    EXPECT_TRUE(cfg_->mapped());
    EXPECT_EQ(cfg_->get(kCtrlOfs), 1u);
    EXPECT_EQ(cfg_->maps(), 2);
    EXPECT_TRUE(lines().empty());
}

// Open fills and close empties all 8192 receive slots in process context; on
// a kernel without preemption nothing else runs on that processor until they
// give the scheduler a chance (the debug kernel under emulation reported an
// RCU stall in open's refill loop).
struct ReschedCase {
    const char *name;
    bool open_first;  // the interface is up before the step
    std::function<void(ksub::PlatformDevice &, net_device *)> step;
};

class SlotLoops : public PlEth, public ::testing::WithParamInterface<ReschedCase> {};

TEST_P(SlotLoops, GiveTheSchedulerAChanceBetweenBuffers)
{
    ASSERT_EQ(probe(), 0);
    if (GetParam().open_first) {
        ASSERT_EQ(ksub::dev_open(ndev()), 0);
        ksub::phy_run();
    }
    ASSERT_EQ(ksub::dma_mappings().size(), GetParam().open_first ? 8192u : 0u);
    ksub::longest_dma_run_clear();

    GetParam().step(*dev_, ndev());

    EXPECT_GT(ksub::longest_dma_run(), 0);  // the step did map or unmap
    // A bound rather than an exact batch: a loop over all 8192 slots without a pause would show up
    // as far more than 64, while the driver stays free to yield more often.
    EXPECT_LE(ksub::longest_dma_run(), 64);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SlotLoops,
    ::testing::Values(
        ReschedCase{"open", false,
                    [](ksub::PlatformDevice &, net_device *n) { ASSERT_EQ(ksub::dev_open(n), 0); }},
        ReschedCase{"close", true,
                    [](ksub::PlatformDevice &, net_device *n) { ASSERT_EQ(ksub::dev_close(n), 0); }},
        // remove closes the interface as it unregisters it
        ReschedCase{"unbind_while_up", true, [](ksub::PlatformDevice &d, net_device *) { d.unbind(); }}),
    [](const ::testing::TestParamInfo<ReschedCase> &i) { return std::string(i.param.name); });
