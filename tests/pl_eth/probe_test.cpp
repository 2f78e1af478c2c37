// Binding: the module record, probe with its log lines and net device
// settings, every probe failure with its exact lines, and remove.
#include "pl_eth_fixture.h"

using namespace pl_eth_test;

TEST_F(PlEth, ModuleRecordAndMatchTable)
{
    EXPECT_EQ(ksub::module_info("license"), std::vector<std::string>{"GPL"});
    EXPECT_EQ(ksub::module_info("alias"), std::vector<std::string>{"platform:zarn_pl_eth"});
    EXPECT_EQ(ksub::module_info("description"),
              std::vector<std::string>{"Velmora Wireless PL Ethernet driver"});
    // A node with another compatible string is not bound.
    ksub::PlatformDesc d = default_desc();
    d.compatible = "zarn,other";
    // Here add() gives 1 for a device left unbound, distinct from the 0 of a successful bind and
    // the -1 of a failed probe. The empty log shows that the driver's probe, which starts by
    // logging a line, was not entered.
    EXPECT_EQ(probe(d), 1);
    EXPECT_TRUE(ksub::log_of(kDev).empty());
}

TEST_F(PlEth, ProbeBuildsTheInterface)
{
    ASSERT_EQ(probe(), 0);
    EXPECT_EQ(lines(), (std::vector<std::string>{N("Initialize ethernet..."), I("MM2S IRQ = 30"),
                                                 I("S2MM IRQ = 31"), N("Ethernet ready!")}));
    zarn_pl_eth_priv *p = priv();
    ASSERT_NE(p, nullptr);
    net_device *nd = p->ndev;
    // The private state lies inside the net device's own allocation, so it goes when the net
    // device is freed and must not be used after that.
    EXPECT_EQ(netdev_priv(nd), p);
    EXPECT_EQ(p->pdev, dev_->pdev());
    EXPECT_EQ(p->dma_dev, &dev_->pdev()->dev);
    EXPECT_EQ(nd->dev.parent, &dev_->pdev()->dev);
    EXPECT_EQ(std::string(nd->name), "eth0");
    EXPECT_EQ(ksub::netdevs_registered().size(), 1u);
    EXPECT_FALSE(ksub::carrier(nd));
    EXPECT_FALSE(netif_running(nd));

    // Operations, in the kernel's own helpers where the driver uses them.
    ASSERT_EQ(nd->netdev_ops, &zarn_pl_eth_netdev_ops);
    EXPECT_EQ(nd->netdev_ops->ndo_open, &zarn_pl_eth_open);
    EXPECT_EQ(nd->netdev_ops->ndo_stop, &zarn_pl_eth_close);
    EXPECT_EQ(nd->netdev_ops->ndo_start_xmit, &zarn_pl_eth_start_xmit);
    EXPECT_EQ(nd->netdev_ops->ndo_set_mac_address, &eth_mac_addr);
    EXPECT_EQ(nd->netdev_ops->ndo_validate_addr, &eth_validate_addr);
    EXPECT_EQ(nd->netdev_ops->ndo_change_mtu, &zarn_pl_eth_change_mtu);
    EXPECT_EQ(nd->features, NETIF_F_GSO | NETIF_F_GRO);
    EXPECT_EQ(nd->hw_features, NETIF_F_GSO | NETIF_F_GRO);
    // Equals the 18 bytes of header that rx_bytes puts before a received frame. The stack takes
    // this value as a hint to leave room ahead of the frames it hands to the driver.
    EXPECT_EQ(nd->needed_headroom, 18);
    EXPECT_EQ(nd->addr_assign_type, NET_ADDR_RANDOM);
    EXPECT_EQ(nd->min_mtu, 68u);
    EXPECT_EQ(nd->max_mtu, 1500u);

    // Address: the maker's prefix, random radio address, kept in hw_addr.
    Mac m = mac();
    // 0x0a is 00001010 in binary: bit 0 clear makes the address unicast and bit 1 set marks it as
    // locally administered, so it is a valid device address with any random ending.
    EXPECT_EQ(m[0], 0x0a);
    EXPECT_EQ(m[1], 0x4d);
    EXPECT_EQ(m[2], 0x61);
    EXPECT_TRUE(std::equal(m.begin(), m.end(), p->hw_addr));
    EXPECT_TRUE(is_valid_ether_addr(m.data()));

    // Engine: the whole register block mapped, 32-bit coherent rings.
    auto io = ksub::ioremap_calls();
    ASSERT_EQ(io.size(), 1u);
    EXPECT_EQ(io[0].phys, 0x40400000u);
    EXPECT_EQ(io[0].size, 0x10000u);
    EXPECT_EQ(dev_->pdev()->dev.coherent_dma_mask, DMA_BIT_MASK(32));
    EXPECT_EQ(p->tx_count, 512u);
    EXPECT_EQ(p->rx_count, 8192u);
    ASSERT_NE(p->tx_ring, nullptr);
    ASSERT_NE(p->rx_ring, nullptr);
    EXPECT_EQ(upper_32_bits(p->tx_ring_dma), 0u);
    EXPECT_EQ(upper_32_bits(p->rx_ring_dma), 0u);
    EXPECT_EQ(ksub::resources().coherent - base_.coherent, 2);

    // Reset: S2MM first, then MM2S; not started.
    std::vector<uint32_t> resets;
    // Filters the model's write record for the reset bit (4) at the two control registers, 0x00
    // for MM2S and 0x30 for S2MM, keeping the order in which the writes came.
    for (auto &w : dma_->writes())
        if ((w.offset == 0x00 || w.offset == 0x30) && (w.value & 4))
            resets.push_back(w.offset);
    EXPECT_EQ(resets, (std::vector<uint32_t>{0x30, 0x00}));
    EXPECT_FALSE(dma_->running(ksub::AxiDmaModel::MM2S));
    EXPECT_FALSE(dma_->running(ksub::AxiDmaModel::S2MM));

    // Interrupts: hard handlers on shared lines, the private state as cookie.
    EXPECT_EQ(p->mm2s_irq, 30);
    EXPECT_EQ(p->s2mm_irq, 31);
    for (int irq : {30, 31}) {
        auto h = ksub::irq_handlers(irq);
        ASSERT_EQ(h.size(), 1u) << irq;
        EXPECT_EQ(h[0].name, "xilinx-dma-controller");
        // A shared line needs a cookie that is not null and is unique to the device, as the kernel
        // finds the handler to remove by it; the private state serves as that.
        EXPECT_TRUE(h[0].flags & IRQF_SHARED);
        EXPECT_EQ(h[0].cookie, p);
        EXPECT_FALSE(h[0].threaded);
    }

    // PHY: the fixed link of the node, SGMII, the driver's callback.
    ASSERT_NE(p->phydev, nullptr);
    EXPECT_EQ(p->phydev, ksub::phy_of(dev_->node()));
    EXPECT_EQ(p->phydev->interface, PHY_INTERFACE_MODE_SGMII);
    EXPECT_EQ(p->phydev->adjust_link, &zarn_pl_eth_handle_link_change);
    EXPECT_EQ(p->phydev->attached_dev, nd);
    EXPECT_EQ(p->cfg_base, nullptr);
    EXPECT_EQ(cfg_->maps(), 0);  // "eth_config" is read at link up only

    EXPECT_EQ(ksub::sysfs_attrs("zarn_pl_eth"),
              (std::vector<std::string>{"last_local_tag", "last_gateway_addr", "last_gateway_tag",
                                        "last_gateway_ep"}));
}

TEST_F(PlEth, BindsWithoutEthConfigNode)
{
    ksub::PlatformDesc d = default_desc();
    d.eth_config.reset();
    EXPECT_EQ(probe(d), 0);
    EXPECT_EQ(lines().back(), N("Ethernet ready!"));
}

TEST_F(PlEth, TwoDevicesGetDistinctAddressesAndOneStatusDirectory)
{
    ksub::AxiDmaModel::Options o;
    o.phys = 0x40410000;
    o.mm2s_irq = 32;
    o.s2mm_irq = 33;
    // Made before the second device is added so that its registers answer during probe. It is
    // local to the test and goes before TearDown, so the device that uses it has to be removed
    // within the test, by the clear() below.
    ksub::AxiDmaModel dma2(o);
    ASSERT_EQ(probe(), 0);
    ksub::PlatformDesc d2 = default_desc();
    d2.name = "40410000.dma";
    d2.mem_start = 0x40410000;
    d2.irqs = {32, 33};
    extra_.push_back(std::make_unique<ksub::PlatformDevice>(d2));
    ASSERT_EQ(extra_[0]->add(), 0);
    auto *p2 = static_cast<zarn_pl_eth_priv *>(platform_get_drvdata(extra_[0]->pdev()));
    Mac a = mac();
    Mac b;
    std::copy(p2->ndev->dev_addr, p2->ndev->dev_addr + 6, b.begin());
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + 3, b.begin()));
    EXPECT_FALSE(std::equal(a.begin() + 3, a.end(), b.begin() + 3));
    EXPECT_EQ(std::string(p2->ndev->name), "eth1");
    // The second directory would have the same name: that device goes without.
    EXPECT_EQ(ksub::resources().sysfs_dirs - base_.sysfs_dirs, 1);
    EXPECT_EQ(lines("40410000.dma").back(), N("Ethernet ready!"));
    p2->last_gateway_ep = 0x77;
    // The value was set in the second device's state but reads as zero, so the files show the
    // first device's values.
    EXPECT_EQ(ksub::sysfs_show("zarn_pl_eth", "last_gateway_ep"), "0x00000000\n");
    extra_.clear();  // removing the second one leaves the first one's files
    EXPECT_TRUE(ksub::sysfs_has("zarn_pl_eth", "last_gateway_ep"));
}

struct ProbeFailure {
    const char *name;
    std::function<void(ksub::PlatformDesc &, ksub::AxiDmaModel &)> arrange;
    std::vector<std::string> log;
    // True for rows that fail before MM2S is reset. False just skips the check, as by then both
    // resets have been done.
    bool no_mm2s_reset;
};

class ProbeFails : public PlEth, public ::testing::WithParamInterface<ProbeFailure> {};

TEST_P(ProbeFails, WithItsLinesAndNothingLeft)
{
    ksub::PlatformDesc d = default_desc();
    GetParam().arrange(d, *dma_);
    EXPECT_EQ(probe(d), -1);
    EXPECT_EQ(lines(), GetParam().log);
    EXPECT_FALSE(dev_->bound());
    EXPECT_EQ(platform_get_drvdata(dev_->pdev()), nullptr);
    EXPECT_TRUE(ksub::netdevs_registered().empty());
    // Everything the probe took is back: net device, rings, mapping, IRQs.
    EXPECT_EQ(ksub::to_string(ksub::resources()), ksub::to_string(base_));
    EXPECT_TRUE(ksub::irq_handlers(30).empty());
    EXPECT_TRUE(ksub::irq_handlers(31).empty());
    EXPECT_FALSE(ksub::sysfs_has("zarn_pl_eth"));
    if (GetParam().no_mm2s_reset) {
        EXPECT_EQ(dma_->resets_requested(ksub::AxiDmaModel::MM2S), 0);
    }
    // The driver core reports the failed probe too (without the device prefix).
    auto all = ksub::log_of("");
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().text, "zarn_pl_eth: probe of 40400000.dma failed with error -1");
}

const std::string kInit = N("Initialize ethernet...");
const std::string kEngine = E("Failed to setup AXI DMA engine!");
// Probe logs these two after the engine is set up and before it registers the net device, so they
// appear in the late failures and not in the engine ones.
const std::vector<std::string> kIrqs = {I("MM2S IRQ = 30"), I("S2MM IRQ = 31")};

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The number after CoherentAlloc is how many allocations succeed first: 0 fails the transmit ring,
// 1 the receive ring. Both log the same lines; the difference is that with 1 the transmit ring
// already exists and has to be freed, which the resource comparison catches.
INSTANTIATE_TEST_SUITE_P(
    Table, ProbeFails,
    ::testing::Values(
        ProbeFailure{"netdev_alloc", [](auto &, auto &) { ksub::fail(ksub::Fail::AllocNetdev); },
                     {kInit, E("Failed to setup network device!")}, true},
        ProbeFailure{"no_memory_resource", [](auto &d, auto &) { d.has_mem = false; }, {kInit, kEngine}, true},
        ProbeFailure{"ioremap", [](auto &, auto &) { ksub::fail(ksub::Fail::Ioremap); }, {kInit, kEngine}, true},
        ProbeFailure{"coherent_mask", [](auto &, auto &) { ksub::fail(ksub::Fail::CoherentMask); },
                     {kInit, E("Failed to dma_set_coherent_mask()!"), kEngine}, true},
        ProbeFailure{"tx_ring", [](auto &, auto &) { ksub::fail(ksub::Fail::CoherentAlloc, 0); },
                     {kInit, E("Failed to dma_zalloc_coherent()!"), kEngine}, true},
        ProbeFailure{"rx_ring", [](auto &, auto &) { ksub::fail(ksub::Fail::CoherentAlloc, 1); },
                     {kInit, E("Failed to dma_zalloc_coherent()!"), kEngine}, true},
        ProbeFailure{"engine_silent", [](auto &, auto &m) { m.set_answers(false); }, {kInit, kEngine}, true},
        ProbeFailure{"reset_timeout", [](auto &, auto &m) { m.set_reset_stuck(true); }, {kInit, kEngine}, true},
        ProbeFailure{"register_netdev", [](auto &, auto &) { ksub::fail(ksub::Fail::RegisterNetdev); },
                     cat(cat({kInit}, kIrqs), {E("Failed to register net device")}), false},
        ProbeFailure{"no_fixed_link", [](auto &d, auto &) { d.fixed_link = false; },
                     cat(cat({kInit}, kIrqs), {E("broken fixed-link specification")}), false},
        ProbeFailure{"fixed_link_refused", [](auto &, auto &) { ksub::fail(ksub::Fail::FixedLink); },
                     cat(cat({kInit}, kIrqs), {E("broken fixed-link specification")}), false}),
    [](const ::testing::TestParamInfo<ProbeFailure> &i) { return std::string(i.param.name); });

TEST_F(PlEth, SilentEngineIsNeverAskedToReset)
{
    dma_->set_answers(false);
    EXPECT_EQ(probe(), -1);
    for (auto &w : dma_->writes())
        EXPECT_FALSE((w.offset == 0x00 || w.offset == 0x30) && (w.value & 4)) << w.offset;
}

TEST_F(PlEth, StuckResetIsNotRetriedOnMm2s)
{
    dma_->set_reset_stuck(true);
    EXPECT_EQ(probe(), -1);
    // S2MM is reset first, so its timeout ends the setup and MM2S is not reached; a count of 1
    // also rules out a second try on S2MM.
    EXPECT_EQ(dma_->resets_requested(ksub::AxiDmaModel::S2MM), 1);
    EXPECT_EQ(dma_->resets_requested(ksub::AxiDmaModel::MM2S), 0);
}

TEST_F(PlEth, NoFixedLinkUnregistersTheInterfaceItRegistered)
{
    ksub::PlatformDesc d = default_desc();
    d.fixed_link = false;
    EXPECT_EQ(probe(d), -1);
    // Registration comes before the fixed link is looked up, so this failure has two things to
    // undo. The counters are separate because a net device can be unregistered and still not
    // freed.
    EXPECT_EQ(ksub::resources().netdevs_registered, base_.netdevs_registered);
    EXPECT_EQ(ksub::resources().netdevs, base_.netdevs);
}

struct IrqCase {
    const char *name;
    // Index 0 is MM2S and index 1 is S2MM; a 0 stands for a missing interrupt and keeps the other
    // one at its index.
    std::vector<int> irqs;
    bool fail_request;
    std::vector<std::string> log;
    int mm2s, s2mm;
};

class ProbeIrq : public PlEth, public ::testing::WithParamInterface<IrqCase> {};

TEST_P(ProbeIrq, GoesOnWithoutTheInterrupt)
{
    ksub::PlatformDesc d = default_desc();
    d.irqs = GetParam().irqs;
    // Lets no request through first and fails one, so MM2S, requested first, is refused and S2MM
    // still gets its line.
    if (GetParam().fail_request)
        ksub::fail(ksub::Fail::RequestIrq, 0, 1);
    ASSERT_EQ(probe(d), 0);
    EXPECT_EQ(lines(), GetParam().log);
    EXPECT_EQ(priv()->mm2s_irq, GetParam().mm2s);
    EXPECT_EQ(priv()->s2mm_irq, GetParam().s2mm);
    EXPECT_EQ(ksub::irq_handlers(30).size(), GetParam().mm2s ? 1u : 0u);
    EXPECT_EQ(ksub::irq_handlers(31).size(), GetParam().s2mm ? 1u : 0u);
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 4, 0)
// The comma is part of the macro, so where the kernel does not log this line itself the macro
// vanishes whole and the list stays well formed. #i puts the index into the text: IRQ_NOT_FOUND(1)
// gives "IRQ index 1 not found".
#define IRQ_NOT_FOUND(i) E("error -ENXIO: IRQ index " #i " not found"),
#else
#define IRQ_NOT_FOUND(i)
#endif

// -6 is -ENXIO, logged as a plain number before the driver's own error line. In the refused row
// the number 30 is valid and the request fails instead, so the kernel's "not found" line is
// absent.
INSTANTIATE_TEST_SUITE_P(
    Table, ProbeIrq,
    ::testing::Values(
        IrqCase{"mm2s_missing", {0, 31}, false,
                {kInit, IRQ_NOT_FOUND(0) I("MM2S IRQ = -6"), E("Failed to map IRQ for MM2S"),
                 I("S2MM IRQ = 31"), N("Ethernet ready!")},
                0, 31},
        IrqCase{"s2mm_missing", {30}, false,
                {kInit, I("MM2S IRQ = 30"), IRQ_NOT_FOUND(1) I("S2MM IRQ = -6"),
                 E("Failed to map IRQ for S2MM"), N("Ethernet ready!")},
                30, 0},
        IrqCase{"mm2s_refused", {30, 31}, true,
                {kInit, I("MM2S IRQ = 30"), E("Failed to map IRQ for MM2S"), I("S2MM IRQ = 31"),
                 N("Ethernet ready!")},
                0, 31}),
    [](const ::testing::TestParamInfo<IrqCase> &i) { return std::string(i.param.name); });

// An interrupt whose controller has not probed yet defers the probe (the
// kernel retries it once another driver binds) instead of binding without
// the interrupt for good; the retry then gets both lines.
TEST_F(PlEth, DeferredInterruptDefersTheProbe)
{
    ksub::PlatformDesc d = default_desc();
    d.irqs = {30, -EPROBE_DEFER};
    EXPECT_EQ(probe(d), -EPROBE_DEFER);
    EXPECT_FALSE(dev_->bound());
    EXPECT_EQ(ksub::to_string(ksub::resources()), ksub::to_string(base_));
    // -517 is -EPROBE_DEFER. No error line is expected, as a deferral is not a failure.
    EXPECT_EQ(lines(), (std::vector<std::string>{kInit, I("MM2S IRQ = 30"), I("S2MM IRQ = -517")}));
    EXPECT_TRUE(ksub::irq_handlers(30).empty());

    ksub::log_clear();
    dev_->set_irq(1, 31);
    ASSERT_EQ(dev_->add(), 0);
    EXPECT_EQ(priv()->mm2s_irq, 30);
    EXPECT_EQ(priv()->s2mm_irq, 31);
    EXPECT_EQ(ksub::irq_handlers(31).size(), 1u);
    EXPECT_EQ(lines().back(), N("Ethernet ready!"));
}

TEST_F(PlEth, RemoveReleasesEverythingEvenWhileUp)
{
    up();
    // Some traffic both ways, a learned route, the configuration block mapped.
    Mac peer = {0x0a, 0x4d, 0x61, 0x01, 0x02, 0x03};
    // Comes in before the frame to the same peer goes out, so the driver has already seen the
    // peer's address when it sends.
    dma_->inject(rx_bytes(RxHeader{}, eth_frame(mac(), peer, 64)));
    send(eth_frame(peer, mac(), 100));
    EXPECT_TRUE(cfg_->mapped());
    EXPECT_EQ(ksub::rx_take().size(), 1u);
    ksub::log_clear();

    dev_->unbind();
    auto l = lines();
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(l[0], N("Cleanup device..."));
    EXPECT_EQ(l[1], I("Stopping eth0..."));
    EXPECT_FALSE(cfg_->mapped());
    // The model keeps the register's value after the unmapping, so this shows that the block was
    // disabled before it was let go.
    EXPECT_EQ(cfg_->get(kCtrlOfs), 0u);
    EXPECT_FALSE(ksub::sysfs_has("zarn_pl_eth"));
    EXPECT_TRUE(ksub::irq_handlers(30).empty());
    EXPECT_TRUE(ksub::irq_handlers(31).empty());
    auto r = ksub::resources();
    // Overwrites the two counts that learned routes hold up, so the comparison covers the rest.
    // TearDown compares again after unloading the module with no such exception, so the routes
    // must be freed there.
    r.radix_entries = base_.radix_entries;  // routes live until the module goes
    r.kmalloc = base_.kmalloc;
    EXPECT_EQ(ksub::to_string(r), ksub::to_string(base_));
}
