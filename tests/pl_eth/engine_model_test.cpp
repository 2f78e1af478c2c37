// The engine as the unit has it: non-coherent streaming buffers, weakly
// ordered descriptor memory, a level completion flag, stops that take time.
// First what each property of the stand-in catches (each switched off shows
// the kind model's blind spot), then the driver faults they expose.
#include "pl_eth_fixture.h"

#include <cstring>

using namespace pl_eth_test;

namespace {
const Mac kPeer = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
constexpr uint32_t kCmplt = 0x80000000u;

Bytes frame_n(const Mac &dst, int i) { return eth_frame(dst, kPeer, 60, static_cast<uint8_t>(i)); }
}  // namespace

// ------------------------------------------------------ streaming buffers

struct StreamCase {
    const char *name;
    bool noncoherent;
};

class StreamingBuffer : public PlEth, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamingBuffer, HasADeviceViewApartFromTheProcessors)
{
    ksub::MemoryModel m;
    m.noncoherent = GetParam().noncoherent;
    ksub::set_memory_model(m);
    ASSERT_EQ(probe(), 0);
    device *dev = priv()->dma_dev;

    // To the device: what the processor wrote before the mapping, not after.
    std::vector<uint8_t> out(64, 0x11);
    dma_addr_t to = dma_map_single(dev, out.data(), out.size(), DMA_TO_DEVICE);
    ASSERT_FALSE(dma_mapping_error(dev, to));
    out[0] = 0x22;  // written while the device owns the buffer
    auto *seen = static_cast<const uint8_t *>(ksub::dma_resolve(to, 64, false, "test"));
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen[0], GetParam().noncoherent ? 0x11 : 0x22);
    dma_sync_single_for_device(dev, to, 64, DMA_TO_DEVICE);
    EXPECT_EQ(static_cast<const uint8_t *>(ksub::dma_resolve(to, 64, false, "test"))[0], 0x22);
    dma_unmap_single(dev, to, out.size(), DMA_TO_DEVICE);

    // From the device: the processor sees the engine's bytes only after the
    // unmap or a sync, and bytes the engine never wrote are the fill.
    std::vector<uint8_t> in(64, 0x33);
    dma_addr_t from = dma_map_single(dev, in.data(), in.size(), DMA_FROM_DEVICE);
    ASSERT_FALSE(dma_mapping_error(dev, from));
    auto *w = static_cast<uint8_t *>(ksub::dma_resolve(from, 16, true, "test"));
    ASSERT_NE(w, nullptr);
    std::memset(w, 0x44, 16);
    EXPECT_EQ(in[0], GetParam().noncoherent ? 0x33 : 0x44);
    dma_sync_single_for_cpu(dev, from, 8, DMA_FROM_DEVICE);
    EXPECT_EQ(in[0], 0x44);
    EXPECT_EQ(in[8], GetParam().noncoherent ? 0x33 : 0x44);
    dma_unmap_single(dev, from, in.size(), DMA_FROM_DEVICE);
    EXPECT_EQ(in[15], 0x44);
    EXPECT_EQ(in[16], GetParam().noncoherent ? ksub::memory_model().fill : 0x33);
}

INSTANTIATE_TEST_SUITE_P(Model, StreamingBuffer,
                         ::testing::Values(StreamCase{"noncoherent", true}, StreamCase{"kind", false}),
                         [](const ::testing::TestParamInfo<StreamCase> &i) { return std::string(i.param.name); });

// -------------------------------------------------------- descriptor memory

namespace {
// Writes `n` words of a coherent buffer the engine has read, then lets the
// engine read them again after `publish`; the words it sees.
int words_seen(device *dev, void (*publish)(void *), void *regs, bool read_first = true)
{
    constexpr int n = 256;
    dma_addr_t bus;
    auto *mem = static_cast<uint32_t *>(dma_alloc_coherent(dev, n * 4, &bus, GFP_KERNEL));
    EXPECT_NE(mem, nullptr);
    if (read_first)
        (void)ksub::dma_resolve(bus, n * 4, false, "test");
    for (int i = 0; i < n; i++)
        mem[i] = 0x1000u + i;
    if (publish)
        publish(regs);
    auto *view = static_cast<const uint32_t *>(ksub::dma_resolve(bus, n * 4, false, "test"));
    int seen = 0;
    for (int i = 0; i < n; i++)
        seen += view[i] == 0x1000u + i;
    dma_free_coherent(dev, n * 4, mem, bus);
    return seen;
}
}  // namespace

TEST_F(PlEth, DescriptorWritesReachTheEngineOnlyAtADeviceBarrier)
{
    ASSERT_EQ(probe(), 0);
    device *dev = priv()->dma_dev;
    void *regs = priv()->dma_regs;
    // No barrier: a random part of the writes, neither none nor all.
    int none = words_seen(dev, nullptr, regs);
    EXPECT_GT(none, 64);
    EXPECT_LT(none, 192);
    EXPECT_EQ(words_seen(dev, [](void *) { wmb(); }, regs), 256);
    EXPECT_EQ(words_seen(dev, [](void *) { dma_wmb(); }, regs), 256);
    EXPECT_EQ(words_seen(dev, [](void *) { mb(); }, regs), 256);
    EXPECT_EQ(words_seen(dev, [](void *r) { writel(0, static_cast<char *>(r) + 0x18); }, regs), 256);
    // Processor-only and read barriers, and a relaxed register write, order
    // nothing for the engine.
    EXPECT_LT(words_seen(dev, [](void *) { smp_wmb(); }, regs), 256);
    EXPECT_LT(words_seen(dev, [](void *) { dma_rmb(); }, regs), 256);
    EXPECT_LT(words_seen(dev, [](void *r) { writel_relaxed(0, static_cast<char *>(r) + 0x18); }, regs), 256);

    // Reproducible: the same seed, the same subset.
    ksub::random_seed(77);
    int a = words_seen(dev, nullptr, regs);
    ksub::random_seed(77);
    EXPECT_EQ(words_seen(dev, nullptr, regs), a);

    // The kind model: the engine reads the processor's bytes.
    ksub::MemoryModel kind;
    kind.weak_order = false;
    ksub::set_memory_model(kind);
    EXPECT_EQ(words_seen(dev, nullptr, regs), 256);
}

// ------------------------------------------------------------- the engine

TEST_F(PlEth, CompletionFlagIsALevelRaisedOncePerAcknowledgement)
{
    up();
    for (bool per_descriptor : {false, true}) {
        dma_->set_irq_per_descriptor(per_descriptor);
        long before = dma_->irqs_raised(ksub::AxiDmaModel::S2MM);
        dma_->set_s2mm_auto(false);
        for (int i = 0; i < 10; i++)
            dma_->inject(rx_bytes(RxHeader{}, frame_n(mac(), i)));
        {
            ksub::IrqOff off;  // all ten complete before the handler acknowledges
            for (int i = 0; i < 10; i++)
                EXPECT_EQ(dma_->s2mm_run(1), 1);
        }
        EXPECT_EQ(dma_->irqs_raised(ksub::AxiDmaModel::S2MM) - before, per_descriptor ? 10 : 1);
        EXPECT_EQ(ksub::rx_take().size(), 10u);
        dma_->set_s2mm_auto(true);
    }
}

// ---------------------------------------------------- faults of the driver

// 100 frames complete before the interrupt is taken: all of them follow at
// the end of the interrupt, a budget per tasklet run, with no other frame or
// interrupt needed.
TEST_F(PlEth, NoCompletionIsStrandedByTheBudget)
{
    up();
    zarn_pl_eth_priv *p = priv();
    long irqs = dma_->irqs_raised(ksub::AxiDmaModel::S2MM);
    {
        ksub::IrqOff off;
        for (int i = 0; i < 100; i++)
            dma_->inject(rx_bytes(RxHeader{}, frame_n(mac(), i)));
    }
    EXPECT_EQ(dma_->irqs_raised(ksub::AxiDmaModel::S2MM) - irqs, 1);
    auto rx = ksub::rx_take();
    ASSERT_EQ(rx.size(), 100u);
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(rx[i].frame, frame_n(mac(), i)) << i;
    for (auto &f : rx)
        EXPECT_FALSE(f.in_irq);  // none in the hard interrupt
    EXPECT_EQ(p->rx_head, 100u);
    EXPECT_EQ(ndev()->stats.rx_packets, 100u);

    // Transmit: 512 completions reclaimed, their buffers freed, at once.
    const Mac bc = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    dma_->set_mm2s_auto(false);
    long skbs = ksub::resources().skbs;
    for (int i = 0; i < 512; i++)
        send(eth_frame(bc, mac(), 60));
    EXPECT_EQ(p->tx_free, 0u);
    EXPECT_EQ(dma_->mm2s_run(), 512);
    EXPECT_EQ(p->tx_free, 512u);
    EXPECT_EQ(ksub::resources().skbs, skbs);
    EXPECT_EQ(dma_->tx_take().size(), 512u);
}

// The engine's count must cover the header and the frame: with a count equal
// to the embedded length, 18 bytes of the frame were never written.
TEST_F(PlEth, BytesTheEngineNeverWroteAreNotDelivered)
{
    up();
    Bytes frame = eth_frame(mac(), kPeer, 100, 9);
    Bytes written = rx_bytes(RxHeader{}, frame);
    written.resize(100);  // header and the first 82 frame bytes
    dma_->inject(written, 100u);
    EXPECT_TRUE(ksub::rx_take().empty());
    EXPECT_EQ(lines(), std::vector<std::string>{
                           E("S2MM the length is horrible: length in=100, embedded bytes=100")});
    EXPECT_EQ(ndev()->stats.rx_length_errors, 1u);
    EXPECT_EQ(ndev()->stats.rx_dropped, 1u);
}

// The descriptor tells the engine to read the frame and header rounded up to
// 16 bytes: all of it is mapped, and the padding is zeros.
TEST_F(PlEth, TransmitMappingCoversWhatTheEngineReads)
{
    up();
    dma_->set_mm2s_auto(false);
    const Mac bc = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    for (size_t len : {60u, 62u, 1514u}) {
        sk_buff *skb = ksub::make_skb(82, eth_frame(bc, mac(), len));
        std::memset(skb->data + len, 0x5a, skb_tailroom(skb) < 16 ? skb_tailroom(skb) : 16);
        ASSERT_EQ(ksub::xmit(ndev(), skb), NETDEV_TX_OK);
        uint32_t want = (len + 18 + 15) / 16 * 16;
        zarn_pl_eth_priv *p = priv();
        uint32_t i = (p->tx_head + p->tx_count - 1) % p->tx_count;
        EXPECT_EQ(p->tx_ring[i].control & 0x7fffffu, want) << len;
        bool found = false;
        for (auto &m : ksub::dma_mappings())
            if (m.bus == p->tx_slots[i].dma) {
                found = true;
                ASSERT_EQ(m.len, want) << len;
                auto *eng = static_cast<const uint8_t *>(ksub::dma_resolve(m.bus, m.len, false, "test"));
                ASSERT_NE(eng, nullptr);
                for (uint32_t b = 18 + len; b < want; b++)
                    EXPECT_EQ(eng[b], 0) << len << " byte " << b;
            }
        EXPECT_TRUE(found) << len;
    }
    EXPECT_EQ(dma_->mm2s_run(), 3);
    auto tx = dma_->tx_take();
    ASSERT_EQ(tx.size(), 3u);
    EXPECT_EQ(tx[2].frame, eth_frame(bc, mac(), 1514));
}

// Close writes only the reset bit, and waits until the reset has completed;
// the data mover may still finish a frame meanwhile.
TEST_F(PlEth, CloseResetsTheChannelsAndWaitsForTheReset)
{
    up();
    dma_->set_reset_reads(5);
    dma_->clear_writes();
    // A frame the engine is still writing when the stop comes.
    dma_->set_s2mm_auto(false);
    dma_->inject(rx_bytes(RxHeader{}, frame_n(mac(), 1)));
    ASSERT_EQ(ksub::dev_close(ndev()), 0);
    std::vector<uint32_t> cr;
    for (auto &w : dma_->writes())
        if (w.offset == 0x00 || w.offset == 0x30)
            cr.push_back(w.value);
    EXPECT_EQ(cr, (std::vector<uint32_t>{4u, 4u}));
    EXPECT_EQ(dma_->rx_total(), 1);  // completed during the stop, into a live buffer
    EXPECT_FALSE(dma_->running(ksub::AxiDmaModel::S2MM));
    EXPECT_FALSE(dma_->running(ksub::AxiDmaModel::MM2S));
}

// A reset that never completes: the engine may still write every buffer it
// was given, so close keeps them (and says so once); a later open frees them
// once a reset completes.
TEST_F(PlEth, CloseKeepsTheBuffersOfAnEngineThatDoesNotStop)
{
    up();
    long skbs_up = ksub::resources().skbs;
    dma_->set_reset_stuck(true);
    ASSERT_EQ(ksub::dev_close(ndev()), 0);
    EXPECT_EQ(lines(), (std::vector<std::string>{I("Stopping eth0..."),
                                                 E("DMA engine does not stop: its buffers are kept")}));
    EXPECT_EQ(ksub::resources().skbs, skbs_up);
    // The engine goes on writing: into buffers that are still the driver's.
    dma_->inject(rx_bytes(RxHeader{}, frame_n(mac(), 2)));
    EXPECT_EQ(dma_->rx_total(), 1);
    EXPECT_EQ(ksub::faults(), std::vector<std::string>{});

    // Still stuck: open refuses, and says nothing more.
    ksub::log_clear();
    EXPECT_NE(ksub::dev_open(ndev()), 0);
    for (auto &l : lines())
        EXPECT_EQ(l.find("does not stop"), std::string::npos) << l;

    dma_->set_reset_stuck(false);
    ASSERT_EQ(ksub::dev_open(ndev()), 0);
    ksub::phy_run();
    dma_->inject(rx_bytes(RxHeader{}, frame_n(mac(), 3)));
    auto rx = ksub::rx_take();
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0].frame, frame_n(mac(), 3));
}

// Closed rings are parked: an engine that acts on a tail written while it
// was halted finds descriptors held by software, never a freed buffer.
TEST_F(PlEth, ReopenNeverShowsTheEngineAFreedBuffer)
{
    dma_->set_tail_while_halted(true);
    up();
    ASSERT_EQ(ksub::dev_close(ndev()), 0);
    zarn_pl_eth_priv *p = priv();
    for (uint32_t i : {0u, 1u, 8191u}) {
        EXPECT_EQ(p->rx_ring[i].status, kCmplt) << i;
        EXPECT_EQ(p->rx_ring[i].buf, 0u) << i;
    }
    dma_->inject(rx_bytes(RxHeader{}, frame_n(mac(), 4)));  // waits for the ring
    ASSERT_EQ(ksub::dev_open(ndev()), 0);
    auto rx = ksub::rx_take();
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0].frame, frame_n(mac(), 4));
    EXPECT_EQ(ksub::faults(), std::vector<std::string>{});
}

// If not even the first receive buffer can be had, open fails and leaves
// nothing behind; the next open works.
struct RefillFailure {
    const char *name;
    ksub::Fail what;
};
class FirstRefill : public PlEth, public ::testing::WithParamInterface<RefillFailure> {};

TEST_P(FirstRefill, FailingFailsTheOpen)
{
    ASSERT_EQ(probe(), 0);
    ksub::Resources probed = ksub::resources();
    ksub::fail(GetParam().what);
    EXPECT_NE(ksub::dev_open(ndev()), 0);
    ksub::fail_clear();
    EXPECT_EQ(ksub::to_string(ksub::resources()), ksub::to_string(probed));
    ASSERT_EQ(ksub::dev_open(ndev()), 0);
    ksub::phy_run();
    for (int i = 0; i < 20; i++)
        dma_->inject(rx_bytes(RxHeader{}, frame_n(mac(), i)));
    EXPECT_EQ(ksub::rx_take().size(), 20u);
}

INSTANTIATE_TEST_SUITE_P(Table, FirstRefill,
                         ::testing::Values(RefillFailure{"skb", ksub::Fail::SkbAlloc},
                                           RefillFailure{"map", ksub::Fail::DmaMap}),
                         [](const ::testing::TestParamInfo<RefillFailure> &i) { return std::string(i.param.name); });

// A link-up the PHY's work reports once close has stopped the PHY and taken
// the configuration window (the work read the link just before the stop)
// maps no window again.
TEST_F(PlEth, LinkUpDuringCloseLeavesTheBlockUnmapped)
{
    up();
    ASSERT_TRUE(cfg_->mapped());
    net_device *nd = ndev();
    bool fired = false;
    dma_->set_write_hook([&](uint32_t off, uint32_t) {
        if (off == 0x00 && !fired) {  // close stops the engine
            fired = true;
            int link = nd->phydev->link;
            nd->phydev->link = 1;
            zarn_pl_eth_handle_link_change(nd);
            nd->phydev->link = link;
        }
    });
    ASSERT_EQ(ksub::dev_close(nd), 0);
    dma_->set_write_hook(nullptr);
    EXPECT_TRUE(fired);
    EXPECT_FALSE(cfg_->mapped());
    EXPECT_EQ(cfg_->get(kCtrlOfs), 0u);
}

// Device barriers (a DSB and an outer-cache sync on the unit) only where the
// engine needs ordering: the register writes (the acknowledgement, the tail
// write of a refill or of a sent frame), none for reading a status word.
TEST_F(PlEth, AFrameCostsOneDeviceBarrier)
{
    up();
    long b0 = ksub::device_barriers();
    dma_->inject(rx_bytes(RxHeader{}, frame_n(mac(), 1)));
    ASSERT_EQ(ksub::rx_take().size(), 1u);
    long rx = ksub::device_barriers() - b0;
    const Mac bc = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    dma_->set_mm2s_auto(false);
    b0 = ksub::device_barriers();
    send(eth_frame(bc, mac(), 60));
    long tx = ksub::device_barriers() - b0;
    EXPECT_EQ(rx, 2) << "receive";
    EXPECT_EQ(tx, 1) << "transmit";
    EXPECT_EQ(dma_->mm2s_run(), 1);
}
