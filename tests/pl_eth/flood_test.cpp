// Completions under load: the hard interrupt only acknowledges, turns the
// channel's completion interrupt off and leaves the descriptors to the NAPI
// poll, which turns it back on once the ring is drained.  A flood from
// the fabric then costs one interrupt, not one per handful of frames, and
// nothing completed around the switch waits for an unrelated frame.
#include "pl_eth_fixture.h"

#include <functional>

using namespace pl_eth_test;

namespace {

const Mac kPeer = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
const Mac kBc = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr int kMm2sIrq = 30;
constexpr int kS2mmIrq = 31;
constexpr uint32_t kIoc = 1u << 12;
constexpr uint32_t kErrIrq = 1u << 14;
constexpr uint32_t kRun = 1u;

Bytes frame_n(const Mac &dst, int i) { return eth_frame(dst, kPeer, 60, static_cast<uint8_t>(i)); }

long taken_in_irq(const std::vector<ksub::RxFrame> &rx)
{
    long n = 0;
    for (auto &f : rx)
        n += f.in_irq;
    return n;
}

}  // namespace

// ----------------------------------------------- one interrupt, per channel

// Completions waiting when the interrupt comes: the handler takes none of
// them and turns the completion interrupt off (the error interrupt stays
// on); the poll, at the end of the interrupt, takes them all and turns it
// on again.
struct ChannelCase {
    const char *name;
    ksub::AxiDmaModel::Channel ch;
    int irq;
    uint32_t cr;  // control register offset
    // Gives the engine `n` descriptors' work, which it does not do yet.
    std::function<void(PlEth &, ksub::AxiDmaModel &, const Mac &, int n)> ready;
    irqreturn_t (*handler)(int, void *);
    // What the driver has taken back from the engine, as a count.
    std::function<long(zarn_pl_eth_priv *)> taken;
    int n;
};

class OneInterrupt : public PlEth, public ::testing::WithParamInterface<ChannelCase> {
public:
    sk_buff *Send(const Bytes &f) { return send(f); }
};

TEST_P(OneInterrupt, LeavesTheWorkToThePollWithTheInterruptOff)
{
    const ChannelCase &c = GetParam();
    up();
    zarn_pl_eth_priv *p = priv();
    long skbs = ksub::resources().skbs;
    auto run = [&](int n) { return c.ch == ksub::AxiDmaModel::S2MM ? dma_->s2mm_run(n) : dma_->mm2s_run(n); };
    c.ready(*this, *dma_, mac(), c.n);
    long before = c.taken(p);
    long raised = dma_->irqs_raised(c.ch);
    {
        ksub::IrqOff off;
        ASSERT_EQ(run(c.n), c.n);
        EXPECT_EQ(dma_->irqs_raised(c.ch) - raised, 1);
        // The interrupt as the processor takes it.
        EXPECT_EQ(c.handler(c.irq, p), IRQ_HANDLED);
        EXPECT_EQ(c.taken(p) - before, 0) << "descriptors taken in the hard interrupt";
        EXPECT_EQ(dma_->reg(c.cr) & (kIoc | kErrIrq | kRun), kErrIrq | kRun);
        EXPECT_EQ(ksub::rx_count(), 0u);
    }
    // The poll has run: everything taken, the interrupt on again, and
    // the line raised meanwhile finds nothing more of ours.
    EXPECT_EQ(c.taken(p) - before, c.n);
    EXPECT_EQ(dma_->reg(c.cr) & (kIoc | kErrIrq | kRun), kIoc | kErrIrq | kRun);
    EXPECT_EQ(dma_->irqs_raised(c.ch) - raised, 1);
    auto rx = ksub::rx_take();
    EXPECT_EQ(taken_in_irq(rx), 0);
    if (c.ch == ksub::AxiDmaModel::S2MM) {
        ASSERT_EQ(rx.size(), size_t(c.n));
        for (int i = 0; i < c.n; i++)
            EXPECT_EQ(rx[i].frame, frame_n(mac(), i)) << i;
    } else {
        EXPECT_EQ(p->tx_free, 512u);
        EXPECT_EQ(ksub::resources().skbs, skbs);
        EXPECT_EQ(dma_->tx_take().size(), size_t(c.n));
    }

    // The next completion raises the line again and is taken at once.
    c.ready(*this, *dma_, mac(), 1);
    before = c.taken(p);
    ASSERT_EQ(run(1), 1);
    EXPECT_EQ(dma_->irqs_raised(c.ch) - raised, 2);
    EXPECT_EQ(c.taken(p) - before, 1);
    EXPECT_EQ(dma_->reg(c.cr) & kIoc, kIoc);
    EXPECT_EQ(ksub::rx_take().size(), c.ch == ksub::AxiDmaModel::S2MM ? 1u : 0u);
    EXPECT_EQ(dma_->tx_take().size(), c.ch == ksub::AxiDmaModel::S2MM ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OneInterrupt,
    ::testing::Values(
        // More than a budget of 64: the poll runs again.
        ChannelCase{"receive", ksub::AxiDmaModel::S2MM, kS2mmIrq, 0x30,
                    [](PlEth &, ksub::AxiDmaModel &dma, const Mac &me, int n) {
                        dma.set_s2mm_auto(false);
                        for (int i = 0; i < n; i++)
                            dma.inject(rx_bytes(RxHeader{}, frame_n(me, i)));
                    },
                    zarn_pl_eth_s2mm_irq,
                    [](zarn_pl_eth_priv *p) { return static_cast<long>(p->ndev->stats.rx_packets); }, 100},
        // The whole ring.
        ChannelCase{"transmit", ksub::AxiDmaModel::MM2S, kMm2sIrq, 0x00,
                    [](PlEth &t, ksub::AxiDmaModel &dma, const Mac &me, int n) {
                        dma.set_mm2s_auto(false);
                        for (int i = 0; i < n; i++)
                            static_cast<OneInterrupt &>(t).Send(eth_frame(kBc, me, 60, static_cast<uint8_t>(i)));
                    },
                    zarn_pl_eth_mm2s_irq,
                    [](zarn_pl_eth_priv *p) { return static_cast<long>(p->tx_free); }, 512}),
    [](const ::testing::TestParamInfo<ChannelCase> &i) { return std::string(i.param.name); });

// ------------------------------------------------------------- the flood

// The fabric sends as fast as the engine can take frames: three rings' worth
// are waiting, and every descriptor handed back is filled at once.  The
// interrupt is raised once for the flood and once when it ends (the flag
// the last completions left, seen as the interrupt goes back on); no
// descriptor is taken in a hard interrupt; every frame reaches the stack in
// order; and once the flood stops nothing is left in the ring.
TEST_F(PlEth, AFloodIsTakenWithTheInterruptOff)
{
    up();
    zarn_pl_eth_priv *p = priv();
    const int kFrames = 3 * 8192;
    long deliveries = ksub::irq_deliveries(kS2mmIrq);
    {
        ksub::IrqOff off;  // the ring fills; the rest waits at the engine
        for (int i = 0; i < kFrames; i++)
            dma_->inject(rx_bytes(RxHeader{}, frame_n(mac(), i)));
    }
    auto rx = ksub::rx_take();
    long hard = ksub::irq_deliveries(kS2mmIrq) - deliveries;
    EXPECT_LE(hard, 2) << "hard interrupts for " << kFrames << " frames";
    EXPECT_EQ(taken_in_irq(rx), 0) << "descriptors taken in hard interrupts";
    ASSERT_EQ(rx.size(), size_t(kFrames));
    for (int i = 0; i < kFrames; i++)
        ASSERT_EQ(rx[i].frame, frame_n(mac(), i)) << i;
    EXPECT_EQ(ndev()->stats.rx_packets, static_cast<unsigned long>(kFrames));

    // Nothing stranded: the engine has nothing queued, every descriptor is
    // filled and with the engine, the interrupt is on.
    EXPECT_EQ(dma_->rx_queued(), 0u);
    EXPECT_EQ(p->rx_pending, 0u);
    EXPECT_EQ(p->rx_head, uint32_t(kFrames % 8192));
    EXPECT_EQ(dma_->reg(0x30) & kIoc, kIoc);
    EXPECT_EQ(ksub::dma_mappings().size(), 8192u);
    // A frame after the flood comes in with an interrupt of its own.
    deliveries = ksub::irq_deliveries(kS2mmIrq);
    dma_->inject(rx_bytes(RxHeader{}, frame_n(mac(), 1)));
    EXPECT_EQ(ksub::rx_take().size(), 1u);
    EXPECT_EQ(ksub::irq_deliveries(kS2mmIrq) - deliveries, 1);
}

// ---------------------------------------- the control register's writers

// The poll turns the interrupt back on by read-modify-write of the control
// register; close and the recovery reset the channel with a write of their
// own.  A poll that comes after the stop (here: scheduled at the stop's
// write, as if by an interrupt on another processor) must leave the
// register alone, or it would write back what it read before the reset.
TEST_F(PlEth, APollAfterTheStopLeavesTheControlRegisterAlone)
{
    up();
    zarn_pl_eth_priv *p = priv();
    bool fired = false;
    size_t at = 0;
    dma_->set_write_hook([&](uint32_t off, uint32_t val) {
        if (fired || !(val & 4) || (off != 0x00 && off != 0x30))
            return;
        fired = true;
        at = dma_->writes().size();
        EXPECT_TRUE(napi_schedule(&p->tx_napi));
        EXPECT_TRUE(napi_schedule(&p->rx_napi));
    });
    ASSERT_EQ(ksub::dev_close(ndev()), 0);
    dma_->set_write_hook(nullptr);
    ASSERT_TRUE(fired);
    auto w = dma_->writes();
    int resets = 0;
    for (size_t i = at; i < w.size(); i++) {
        if (w[i].offset != 0x00 && w[i].offset != 0x30)
            continue;
        EXPECT_EQ(w[i].value, 4u) << "control write " << i << " at 0x" << std::hex << w[i].offset;
        resets++;
    }
    EXPECT_EQ(resets, 1);  // the other channel's stop
    EXPECT_FALSE(dma_->running(ksub::AxiDmaModel::MM2S));
    EXPECT_FALSE(dma_->running(ksub::AxiDmaModel::S2MM));

    // Open starts both channels with their interrupts on.
    ASSERT_EQ(ksub::dev_open(ndev()), 0);
    EXPECT_EQ(dma_->reg(0x00) & (kIoc | kErrIrq | kRun), kIoc | kErrIrq | kRun);
    EXPECT_EQ(dma_->reg(0x30) & (kIoc | kErrIrq | kRun), kIoc | kErrIrq | kRun);
    dma_->inject(rx_bytes(RxHeader{}, frame_n(mac(), 1)));
    EXPECT_EQ(ksub::rx_take().size(), 1u);
}
