// Interrupts at the edges of the interface's life: a shared line may call a
// handler while the interface is down, while it is being closed or before
// open has finished; the stack may open the interface while probe is still
// connecting the PHY; the PHY's link-down may meet close's unmap.
#include "pl_eth_fixture.h"

#include <functional>

using namespace pl_eth_test;

namespace {

constexpr uint32_t kMm2sCr = 0x00;
constexpr uint32_t kS2mmCr = 0x30;
constexpr uint32_t kS2mmTail = 0x40;
constexpr uint32_t kIocBit = 1u << 12;

constexpr int kS2mmIrq = 31;

// 64 frames are taken; 36 more complete while the receive line is disabled,
// so their descriptors are left completed, with the interrupt pending.
void arrive_64_leave_36(ksub::AxiDmaModel &dma, const Mac &me)
{
    for (int i = 0; i < 100; i++) {
        if (i == 64) {
            ASSERT_EQ(ksub::rx_take().size(), 64u);
            disable_irq_nosync(kS2mmIrq);
        }
        Mac src = {0x02, 0x33, 0, 0, 0, static_cast<uint8_t>(i + 1)};
        dma.inject(rx_bytes(RxHeader{}, eth_frame(me, src, 100, static_cast<uint8_t>(i))));
    }
    ASSERT_EQ(ksub::rx_take().size(), 0u);
}

}  // namespace

// ------------------------------------------------ a handler after close

struct AfterClose {
    const char *name;
    // Calls the receive line once the interface is closed; may unbind.
    std::function<void(ksub::AxiDmaModel &, ksub::PlatformDevice &)> call;
};

class InterruptAfterClose : public PlEth, public ::testing::WithParamInterface<AfterClose> {};

TEST_P(InterruptAfterClose, LeavesNoBufferAndNoMappingBehind)
{
    up();
    arrive_64_leave_36(*dma_, mac());
    ASSERT_EQ(ksub::dev_close(ndev()), 0);
    ASSERT_EQ(ksub::resources().skbs, base_.skbs);
    ASSERT_EQ(ksub::resources().dma_maps, base_.dma_maps);
    enable_irq(kS2mmIrq);  // the pending interrupt is taken now

    GetParam().call(*dma_, *dev_);

    EXPECT_EQ(ksub::resources().skbs, base_.skbs);
    EXPECT_EQ(ksub::resources().dma_maps, base_.dma_maps);
    EXPECT_EQ(ksub::rx_take().size(), 0u);  // nothing reaches the stack once down
    if (dev_->bound()) {
        // The next cycle starts clean and ends clean.
        ASSERT_EQ(ksub::dev_open(ndev()), 0);
        EXPECT_EQ(ksub::dma_mappings().size(), 8192u);
        ASSERT_EQ(ksub::dev_close(ndev()), 0);
        EXPECT_EQ(ksub::resources().skbs, base_.skbs);
        EXPECT_EQ(ksub::resources().dma_maps, base_.dma_maps);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, InterruptAfterClose,
    ::testing::Values(
        AfterClose{"raised_on_this_thread",
                   [](auto &dma, auto &) { dma.raise(ksub::AxiDmaModel::S2MM); }},
        AfterClose{"raised_from_the_engine_thread",
                   [](auto &dma, auto &) {
                       dma.start_thread();
                       dma.raise(ksub::AxiDmaModel::S2MM);
                       dma.raise(ksub::AxiDmaModel::MM2S);
                       ASSERT_TRUE(dma.wait_idle());
                       dma.stop_thread();
                   }},
        // The kernel calls a shared handler once more as it frees the line.
        AfterClose{"shared_line_freed_at_remove", [](auto &, auto &dev) { dev.unbind(); }}),
    [](const ::testing::TestParamInfo<AfterClose> &i) { return std::string(i.param.name); });

// ---------------------------------- a handler before open has finished

struct DuringOpen {
    const char *name;
    // Whether a register write of open calls the line(s), and which.
    std::function<void(ksub::AxiDmaModel &, uint32_t off, uint32_t val)> hook;
};

class InterruptDuringOpen : public PlEth, public ::testing::WithParamInterface<DuringOpen> {};

TEST_P(InterruptDuringOpen, LeavesTheWholeTransmitRingAvailable)
{
    ASSERT_EQ(probe(), 0);
    ksub::AxiDmaModel &dma = *dma_;
    long calls = 0;
    dma.set_write_hook([&](uint32_t off, uint32_t val) {
        long before = dma.irqs_raised(ksub::AxiDmaModel::MM2S) + dma.irqs_raised(ksub::AxiDmaModel::S2MM);
        GetParam().hook(dma, off, val);
        calls += dma.irqs_raised(ksub::AxiDmaModel::MM2S) + dma.irqs_raised(ksub::AxiDmaModel::S2MM) - before;
    });
    ASSERT_EQ(ksub::dev_open(ndev()), 0);
    dma.set_write_hook(nullptr);
    ASSERT_GT(calls, 0);

    zarn_pl_eth_priv *p = priv();
    EXPECT_EQ(p->tx_free, 512u);
    EXPECT_EQ(p->tx_pending, 512u);
    EXPECT_EQ(p->tx_head, 0u);
    EXPECT_EQ(p->tx_clean, 0u);
    EXPECT_EQ(ksub::dma_mappings().size(), 8192u);

    // 512 frames fit while none completes; the 513th does not.
    dma.set_mm2s_auto(false);
    const Mac bc = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    for (int i = 0; i < 513; i++)
        send(eth_frame(bc, mac(), 60));
    EXPECT_EQ(ndev()->stats.tx_packets, 512u);
    EXPECT_EQ(ndev()->stats.tx_fifo_errors, 1u);
    dma.mm2s_run();
    ASSERT_EQ(ksub::dev_close(ndev()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, InterruptDuringOpen,
    ::testing::Values(
        DuringOpen{"transmit_line_at_channel_start",
                   [](auto &dma, uint32_t off, uint32_t val) {
                       if (off == kMm2sCr && (val & kIocBit))
                           dma.raise(ksub::AxiDmaModel::MM2S);
                   }},
        DuringOpen{"both_lines_at_receive_channel_start",
                   [](auto &dma, uint32_t off, uint32_t val) {
                       if (off == kS2mmCr && (val & kIocBit)) {
                           dma.raise(ksub::AxiDmaModel::MM2S);
                           dma.raise(ksub::AxiDmaModel::S2MM);
                       }
                   }},
        DuringOpen{"both_lines_at_the_receive_hand_over",
                   [](auto &dma, uint32_t off, uint32_t) {
                       if (off == kS2mmTail) {
                           dma.raise(ksub::AxiDmaModel::MM2S);
                           dma.raise(ksub::AxiDmaModel::S2MM);
                       }
                   }}),
    [](const ::testing::TestParamInfo<DuringOpen> &i) { return std::string(i.param.name); });

// --------------------------------------------- open during probe, unmap twice

TEST_F(PlEth, InterfaceOpenedBeforeThePhyIsConnectedGetsItsLink)
{
    int opened = 0;
    ksub::on_netdev_registered([&](net_device *d) {
        // A network manager brings the new interface up at once.
        EXPECT_EQ(ksub::dev_open(d), 0);
        opened++;
    });
    ASSERT_EQ(probe(), 0);
    ksub::on_netdev_registered(nullptr);
    ASSERT_EQ(opened, 1);
    ksub::phy_run();
    EXPECT_TRUE(ksub::carrier(ndev()));
    EXPECT_EQ(cfg_->get(kCtrlOfs), 1u);
    EXPECT_TRUE(cfg_->mapped());
    ASSERT_EQ(ksub::dev_close(ndev()), 0);
    EXPECT_FALSE(cfg_->mapped());  // close's own doing
    // The carrier is the PHY layer's: 6.1 reports the link down within
    // phy_stop(), 4.19 at the state machine's next run.
    ksub::phy_run();
    EXPECT_FALSE(ksub::carrier(ndev()));
    EXPECT_FALSE(cfg_->mapped());
}

TEST_F(PlEth, LinkDownMeetingCloseUnmapsTheBlockOnce)
{
    up();
    ASSERT_TRUE(cfg_->mapped());
    cfg_->clear_writes();
    int nested = 0;
    cfg_->set_write_hook([&](uint32_t off, uint32_t val) {
        // The first disable write: the other unmap (close's own, or the PHY
        // work's link-down) arrives from the other core right now.
        if (off == kCtrlOfs && val == 0 && nested++ == 0)
            zarn_pl_eth_config_unmap(priv());
    });
    ASSERT_EQ(ksub::dev_close(ndev()), 0);
    cfg_->set_write_hook(nullptr);
    EXPECT_EQ(nested, 1);
    auto w = cfg_->writes();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0], std::make_pair(kCtrlOfs, 0u));
    EXPECT_FALSE(cfg_->mapped());
    EXPECT_EQ(priv()->cfg_base, nullptr);
}
