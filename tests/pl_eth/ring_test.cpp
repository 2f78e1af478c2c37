// Descriptor rings and the engine: linking, start, hand-over, reclaim, index
// wrap, reset and stop, on the engine model.
#include "pl_eth_fixture.h"

using namespace pl_eth_test;

namespace {

// Exercises the transmit and receive descriptor rings through the driver's private state and the
// registers of the engine model, so that the software indices are compared with what the engine is
// told. Bit 31 of a descriptor's status marks it as held by software, and a zero status means it
// may be handed to the engine. Probe links the rings, and opening the device fills the receive
// ring and starts both channels, so the tests call them in that order. Hand-over and reclaim then
// move tail and clean forward around the ring while the pending count tells a full ring from an
// empty one.
uint32_t status(const zarn_dma_desc &d) { return d.status; }

}  // namespace

TEST_F(PlEth, RingsAreLinkedAtProbe)
{
    ASSERT_EQ(probe(), 0);
    zarn_pl_eth_priv *p = priv();
    struct {
        zarn_dma_desc *ring;
        dma_addr_t base;
        uint32_t count;
    } rings[] = {{p->tx_ring, p->tx_ring_dma, 512}, {p->rx_ring, p->rx_ring_dma, 8192}};
    for (auto &r : rings) {
        for (uint32_t i = 0; i < r.count; i++) {
            const zarn_dma_desc &d = r.ring[i];
            ASSERT_EQ(d.next, lower_32_bits(r.base + ((i + 1) % r.count) * 64)) << i;
            ASSERT_EQ(d.next_msb | d.buf | d.buf_msb | d.control, 0u) << i;
            // Parked: held by software, so the engine never takes one.
            ASSERT_EQ(d.status, 0x80000000u) << i;
        }
    }
    EXPECT_EQ(sizeof(zarn_dma_desc), 64u);
}

TEST_F(PlEth, OpenStartsBothChannelsAndFillsTheReceiveRing)
{
    ASSERT_EQ(probe(), 0);
    ASSERT_EQ(ksub::dev_open(ndev()), 0);
    zarn_pl_eth_priv *p = priv();

    // Transmit: empty ring, every descriptor held by software, 512 free.
    EXPECT_EQ(p->tx_pending, 512u);
    EXPECT_EQ(p->tx_free, 512u);
    EXPECT_EQ(p->tx_clean, 0u);
    EXPECT_EQ(p->tx_head, 0u);
    EXPECT_EQ(p->tx_tail, 0u);
    for (uint32_t i = 0; i < 512; i++)
        ASSERT_EQ(status(p->tx_ring[i]), 0x80000000u) << i;
    EXPECT_TRUE(dma_->running(ksub::AxiDmaModel::MM2S));
    EXPECT_EQ(dma_->reg(0x00) & 0x1001, 0x1001u);  // run, interrupt on complete
    EXPECT_EQ(dma_->reg(0x08), lower_32_bits(p->tx_ring_dma));
    // No tail yet: the first frame's hand-over writes it, with the channel running.
    EXPECT_EQ(dma_->tail_writes(ksub::AxiDmaModel::MM2S), 0);

    // Receive: all 8192 descriptors filled and handed over in ring order.
    EXPECT_EQ(p->rx_pending, 0u);
    EXPECT_EQ(p->rx_head, 0u);
    EXPECT_EQ(p->rx_tail, 0u);
    EXPECT_TRUE(dma_->running(ksub::AxiDmaModel::S2MM));
    EXPECT_EQ(dma_->reg(0x30) & 0x1001, 0x1001u);
    EXPECT_EQ(dma_->reg(0x38), lower_32_bits(p->rx_ring_dma));
    EXPECT_EQ(dma_->reg(0x40), lower_32_bits(p->rx_ring_dma + 8191 * 64));
    EXPECT_EQ(dma_->tail_writes(ksub::AxiDmaModel::S2MM), 1);  // one hand-over of the whole ring
    auto maps = ksub::dma_mappings();
    EXPECT_EQ(maps.size(), 8192u);
    for (uint32_t i = 0; i < 8192; i++) {
        const zarn_dma_desc &d = p->rx_ring[i];
        const zarn_slot &s = p->rx_slots[i];
        ASSERT_EQ(status(d), 0u) << i;
        ASSERT_EQ(d.control, 2048u) << i;
        ASSERT_NE(s.skb, nullptr) << i;
        ASSERT_EQ(d.buf, lower_32_bits(s.dma)) << i;
        // The header room is reserved: data starts 18 bytes into the mapping.
        ASSERT_EQ(skb_headroom(s.skb), unsigned(NET_SKB_PAD + 18)) << i;
        ASSERT_GE(skb_tailroom(s.skb), 2048 - 18) << i;
    }
    for (auto &m : maps) {
        EXPECT_EQ(m.len, 2048u);
        EXPECT_EQ(m.dir, DMA_FROM_DEVICE);
    }
    EXPECT_EQ(ksub::queue_stopped(ndev()), false);
}

TEST_F(PlEth, ReclaimTakesNothingRightAfterStart)
{
    ASSERT_EQ(probe(), 0);
    ASSERT_EQ(ksub::dev_open(ndev()), 0);
    zarn_pl_eth_priv *p = priv();
    // Copies keep the driver's own counters out of the direct call, and 77 is a marker that shows
    // whether reclaim writes the index when it returns false.
    uint32_t clean = p->tx_clean, pending = p->tx_pending, index = 77;
    // Every status already has bit 31 set at this point, so that bit alone must not make reclaim
    // take a descriptor.
    EXPECT_FALSE(zarn_pl_eth_reclaim(p->tx_ring, 512, &clean, &pending, &index));
    EXPECT_EQ(clean, 0u);
    EXPECT_EQ(pending, 512u);
    EXPECT_EQ(index, 77u);
    zarn_pl_eth_mm2s_process(p, 64);
    EXPECT_EQ(p->tx_free, 512u);
    EXPECT_EQ(p->tx_clean, 0u);
    // Budgets of zero or less do nothing.
    zarn_pl_eth_s2mm_process(p, 0);
    zarn_pl_eth_mm2s_process(p, -1);
    EXPECT_EQ(p->rx_head, 0u);
}

// Hand-over and reclaim on a small ring of their own: the tail register is a
// plain register block so every write shows.
TEST_F(PlEth, HandOverStopsAtAnUnfilledDescriptorAndResumes)
{
    ASSERT_EQ(probe(), 0);
    device *dev = &dev_->pdev()->dev;
    dma_addr_t base;
    auto *ring = static_cast<zarn_dma_desc *>(dma_alloc_coherent(dev, 8 * 64, &base, GFP_KERNEL));
    ASSERT_NE(ring, nullptr);
    zarn_pl_eth_link_ring(ring, 8, base);
    for (int i = 0; i < 8; i++)
        ring[i].status = 0x80000000;
    ksub::RegWindow tailreg(0x50000000, 4);
    void __iomem *tail_addr = ioremap(0x50000000, 4);
    ASSERT_NE(tail_addr, nullptr);

    uint32_t tail = 0, pending = 8;
    ring[0].status = ring[1].status = ring[3].status = 0;
    zarn_pl_eth_hand_over(tail_addr, ring, base, 8, &tail, &pending);
    EXPECT_EQ(tail, 2u);
    EXPECT_EQ(pending, 6u);
    // One tail write for what was handed over together: the last of them.
    auto w = tailreg.writes();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].second, lower_32_bits(base + 64));

    ring[2].status = 0;
    zarn_pl_eth_hand_over(tail_addr, ring, base, 8, &tail, &pending);
    EXPECT_EQ(tail, 4u);
    EXPECT_EQ(pending, 4u);
    w = tailreg.writes();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[1].second, lower_32_bits(base + 3 * 64));
    // Nothing to hand over: no write.
    zarn_pl_eth_hand_over(tail_addr, ring, base, 8, &tail, &pending);
    EXPECT_EQ(tailreg.writes().size(), 2u);

    // Wrap: fill the rest, the tail comes back to 0 and nothing is pending.
    for (int i = 4; i < 8; i++)
        ring[i].status = 0;
    zarn_pl_eth_hand_over(tail_addr, ring, base, 8, &tail, &pending);
    EXPECT_EQ(tail, 0u);
    EXPECT_EQ(pending, 0u);
    EXPECT_EQ(tailreg.writes().back().second, lower_32_bits(base + 7 * 64));

    // Reclaim in ring order from index 6: 6, 7, then 0 after the wrap.
    uint32_t clean = 6, idx;
    ring[6].status = ring[7].status = ring[0].status = 0x80000000 | 60;
    std::vector<uint32_t> taken;
    while (zarn_pl_eth_reclaim(ring, 8, &clean, &pending, &idx))
        taken.push_back(idx);
    EXPECT_EQ(taken, (std::vector<uint32_t>{6, 7, 0}));
    EXPECT_EQ(clean, 1u);
    EXPECT_EQ(pending, 3u);

    iounmap(tail_addr);
    dma_free_coherent(dev, 8 * 64, ring, base);
}

TEST_F(PlEth, ReceiveIndicesWrapAfter8191)
{
    up();
    zarn_pl_eth_priv *p = priv();
    Mac peer = {0x02, 0, 0, 0, 0, 9};
    // Ten more frames than descriptors, so the first ten slots are used twice and the indices end
    // at 8202 % 8192 = 10.
    const int n = 8192 + 10;
    for (int i = 0; i < n; i++)
        dma_->inject(rx_bytes(RxHeader{}, eth_frame(mac(), peer, 60, static_cast<uint8_t>(i))));
    EXPECT_EQ(ksub::rx_take().size(), size_t(n));
    EXPECT_EQ(p->rx_head, 10u);
    EXPECT_EQ(p->rx_tail, 10u);
    EXPECT_EQ(p->rx_pending, 0u);
    EXPECT_EQ(ndev()->stats.rx_packets, static_cast<unsigned long>(n));
    // The count stays at the ring size only if each used buffer is unmapped and its replacement
    // mapped.
    EXPECT_EQ(ksub::dma_mappings().size(), 8192u);
}

TEST_F(PlEth, TransmitIndicesWrapAfter511)
{
    up();
    zarn_pl_eth_priv *p = priv();
    Mac peer = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // 520 frames do not fit into 512 descriptors at once, so finished ones must be reclaimed along
    // the way. The indices end at 520 - 512 = 8.
    for (int i = 0; i < 520; i++)
        send(eth_frame(peer, mac(), 60, static_cast<uint8_t>(i)));
    EXPECT_EQ(dma_->tx_take().size(), 520u);
    EXPECT_EQ(p->tx_head, 8u);
    EXPECT_EQ(p->tx_tail, 8u);
    EXPECT_EQ(p->tx_clean, 8u);
    EXPECT_EQ(p->tx_free, 512u);
    EXPECT_EQ(p->tx_pending, 512u);
    EXPECT_TRUE(ksub::dma_mappings().size() == 8192u);  // only the receive buffers
}

TEST_F(PlEth, EngineResetAndStop)
{
    ASSERT_EQ(probe(), 0);
    void __iomem *regs = priv()->dma_regs;
    EXPECT_EQ(zarn_pl_eth_reset_engine(regs), 0);
    dma_->set_answers(false);
    EXPECT_EQ(zarn_pl_eth_reset_engine(regs), -ENODEV);
    dma_->set_answers(true);
    dma_->set_reset_reads(1000);  // a slow reset is waited for
    EXPECT_EQ(zarn_pl_eth_reset_engine(regs), 0);
    dma_->set_reset_stuck(true);
    long long delayed = ksub::delayed_ns();
    EXPECT_EQ(zarn_pl_eth_reset_engine(regs), -ETIMEDOUT);
    // Given up only after about a second, however fast the reads are: a
    // read count alone is a few milliseconds on a fast or emulated bus.
    EXPECT_GE(ksub::delayed_ns() - delayed, 900'000'000LL);
    dma_->set_reset_stuck(false);
    dma_->set_reset_reads(3);
    delayed = ksub::delayed_ns();
    EXPECT_EQ(zarn_pl_eth_reset_engine(regs), 0);
    EXPECT_LE(ksub::delayed_ns() - delayed, 10'000LL);  // a reset that completes costs no wait

    // Stop: the reset bit alone, waited for until the reset has completed.
    ASSERT_EQ(ksub::dev_open(ndev()), 0);
    dma_->clear_writes();
    ASSERT_EQ(ksub::dev_close(ndev()), 0);
    std::vector<std::pair<uint32_t, uint32_t>> cr;
    for (auto &w : dma_->writes())
        if (w.offset == 0x00 || w.offset == 0x30)
            cr.emplace_back(w.offset, w.value);
    ASSERT_EQ(cr.size(), 2u);
    EXPECT_EQ(cr[0], std::make_pair(0x00u, 4u));
    EXPECT_EQ(cr[1], std::make_pair(0x30u, 4u));
    EXPECT_FALSE(dma_->running(ksub::AxiDmaModel::MM2S));
    EXPECT_FALSE(dma_->running(ksub::AxiDmaModel::S2MM));
}
