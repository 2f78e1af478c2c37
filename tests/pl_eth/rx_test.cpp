// Receive path: frames from the fabric to the stack, length checks, route
// learning, last-seen gateway values, budgets, failures.
#include "pl_eth_fixture.h"

using namespace pl_eth_test;

namespace {
// Bytes 3..5 (0x10, 0x20, 0x30) matter: read low byte first they give 0x302010. The default
// RxHeader names gateway 0x123456 instead, so frames from this peer count as relayed unless a test
// sets the gateway itself.
const Mac kPeer = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
}

TEST_F(PlEth, FrameReachesTheStackWithoutItsHeader)
{
    up();
    zarn_pl_eth_priv *p = priv();
    // Taken before the frame arrives, because the slot gets a fresh skb during reception and the
    // old pointer could no longer be read from it.
    const void *buffer = p->rx_slots[0].skb->head;
    Bytes frame = eth_frame(mac(), kPeer, 200, 1);
    dma_->inject(rx_bytes(RxHeader{}, frame));

    auto rx = ksub::rx_take();
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0].frame, frame);
    EXPECT_EQ(rx[0].dev, ndev());
    EXPECT_EQ(rx[0].protocol, 0x0800);
    EXPECT_EQ(rx[0].pkt_type, PACKET_HOST);
    EXPECT_EQ(rx[0].ip_summed, CHECKSUM_NONE);
    EXPECT_TRUE(rx[0].in_irq);
    // No copy: the ring's own buffer, the header stripped by the reservation.
    EXPECT_EQ(rx[0].head, buffer);
    EXPECT_EQ(rx[0].mac_headroom, unsigned(NET_SKB_PAD + 18));
    EXPECT_EQ(ndev()->stats.rx_packets, 1u);
    EXPECT_EQ(ndev()->stats.rx_bytes, 200u);

    // Route learned from the Ethernet source; last-seen values recorded.
    u64 key = zarn_route_key(kPeer.data());
    zarn_route *r = zarn_lookup_route(&key);
    ASSERT_NE(r, nullptr);
    // The gateway tag goes in the high byte and the local tag in the low byte: 0xa5 << 8 | 0x3c =
    // 0xa53c.
    EXPECT_EQ(r->tags, 0xa53c);
    EXPECT_EQ(r->gateway_addr, 0x123456u);
    EXPECT_EQ(p->last_gateway_addr, 0x123456u);
    EXPECT_EQ(p->last_gateway_tag, 0xa5u);
    EXPECT_EQ(p->last_local_tag, 0x3cu);
    EXPECT_EQ(p->last_gateway_ep, 0x07u);

    // The descriptor has a fresh buffer and is back with the engine.
    EXPECT_NE(p->rx_slots[0].skb, nullptr);
    EXPECT_EQ(p->rx_ring[0].status, 0u);
    EXPECT_EQ(p->rx_head, 1u);
    EXPECT_EQ(p->rx_tail, 1u);
    EXPECT_EQ(p->rx_pending, 0u);
    // The tail register names the last descriptor handed over, not the next index. With rx_tail at
    // 1 that is descriptor 0, so the value is the ring base itself; after open it was base + 8191
    // * 64.
    EXPECT_EQ(dma_->reg(0x40), lower_32_bits(p->rx_ring_dma));
    EXPECT_TRUE(lines().empty());
}

// The cases pin three limits: L must cover the 18-byte header plus E, L may not exceed the
// 2048-byte buffer, and E must be at least 14, a bare Ethernet header.
struct LengthCase {
    const char *name;
    uint32_t embedded;    // E, from the header
    uint32_t status_len;  // L, bytes the engine reports
    bool accepted;
};

class RxLength : public PlEth, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(RxLength, IsCheckedAgainstTheHeader)
{
    up();
    const LengthCase &c = GetParam();
    // Capped at 2030 bytes so that header and frame still fit a 2048-byte buffer (18 + 2030). For
    // the 2031 case only the length field written below is too big, not the frame itself.
    Bytes frame = eth_frame(mac(), kPeer, std::min<uint32_t>(c.embedded, 2030));
    RxHeader h;
    h.len = static_cast<uint16_t>(c.embedded);
    dma_->inject(rx_bytes(h, frame), c.status_len);
    auto rx = ksub::rx_take();
    if (c.accepted) {
        ASSERT_EQ(rx.size(), 1u);
        // The delivered size comes from the header's E, not from the engine's count: 118 reported
        // bytes give a 100-byte frame.
        EXPECT_EQ(rx[0].frame.size(), c.embedded);
        EXPECT_TRUE(lines().empty());
        EXPECT_EQ(ndev()->stats.rx_packets, 1u);
    } else {
        EXPECT_TRUE(rx.empty());
        char want[120];
        std::snprintf(want, sizeof want, "S2MM the length is horrible: length in=%u, embedded bytes=%u",
                      c.status_len, c.embedded);
        // The whole log is compared, so a rejected frame must produce this one line and nothing
        // else.
        EXPECT_EQ(lines(), std::vector<std::string>{E(want)});
        EXPECT_EQ(ndev()->stats.rx_length_errors, 1u);
        EXPECT_EQ(ndev()->stats.rx_dropped, 1u);
        EXPECT_EQ(ndev()->stats.rx_packets, 0u);
        u64 key = zarn_route_key(kPeer.data());
        EXPECT_EQ(zarn_lookup_route(&key), nullptr);  // nothing learned from it
    }
    // Either way the descriptor is refilled and reception goes on.
    EXPECT_NE(priv()->rx_slots[0].skb, nullptr);
    dma_->inject(rx_bytes(RxHeader{}, eth_frame(mac(), kPeer, 64)));
    EXPECT_EQ(ksub::rx_take().size(), 1u);
}

// The cases sit on the edges: 100 + 18 = 118 passes and 117 fails; 2030 + 18 = 2048 just fits,
// 2031 + 18 = 2049 does not. In "empty" and "runt" L is exactly E + 18, so only the 14-byte
// minimum can reject them.
INSTANTIATE_TEST_SUITE_P(Table, RxLength,
                         ::testing::Values(LengthCase{"header_and_frame", 100, 118, true},
                                           LengthCase{"header_not_covered", 100, 100, false},
                                           LengthCase{"header_one_short", 100, 117, false},
                                           LengthCase{"one_short", 100, 99, false},
                                           LengthCase{"largest", 2030, 2048, true},
                                           LengthCase{"embedded_too_big", 2031, 2048, false},
                                           LengthCase{"engine_count_too_big", 100, 2049, false},
                                           LengthCase{"empty", 0, 18, false},
                                           LengthCase{"runt", 13, 31, false},
                                           LengthCase{"bare_header", 14, 32, true}),
                         [](const ::testing::TestParamInfo<LengthCase> &i) { return std::string(i.param.name); });

TEST_F(PlEth, FrameStraightFromItsSourceLeavesTheGatewayValues)
{
    up();
    zarn_pl_eth_priv *p = priv();
    dma_->inject(rx_bytes(RxHeader{}, eth_frame(mac(), kPeer, 80)));
    // kPeer's radio address (MAC bytes 3..5, low byte first) as the gateway.
    RxHeader direct;
    // All four values differ from those of the first frame, so overwriting any of the last-seen
    // fields would show below.
    direct.gateway_addr = 0x302010;
    direct.gateway_tag = 0x11;
    direct.local_tag = 0x22;
    direct.ep = 0x33;
    dma_->inject(rx_bytes(direct, eth_frame(mac(), kPeer, 80)));
    EXPECT_EQ(ksub::rx_take().size(), 2u);
    EXPECT_EQ(p->last_gateway_addr, 0x123456u);
    EXPECT_EQ(p->last_gateway_tag, 0xa5u);
    EXPECT_EQ(p->last_local_tag, 0x3cu);
    EXPECT_EQ(p->last_gateway_ep, 0x07u);
    // The route follows the latest frame all the same.
    u64 key = zarn_route_key(kPeer.data());
    ASSERT_NE(zarn_lookup_route(&key), nullptr);
    EXPECT_EQ(zarn_lookup_route(&key)->gateway_addr, 0x302010u);
    EXPECT_EQ(zarn_lookup_route(&key)->tags, 0x1122);
}

TEST_F(PlEth, ZeroSourceIsDeliveredButNotLearned)
{
    up();
    const Mac zero = {0, 0, 0, 0, 0, 0};
    dma_->inject(rx_bytes(RxHeader{}, eth_frame(mac(), zero, 80)));
    EXPECT_EQ(ksub::rx_take().size(), 1u);
    const u64 key = 0;
    // Address zero makes key 0, which the table refuses to store, so the lookup must miss even
    // though the frame was delivered.
    EXPECT_EQ(zarn_lookup_route(&key), nullptr);
    EXPECT_EQ(priv()->last_gateway_addr, 0x123456u);  // differs from radio address 0
}

TEST_F(PlEth, BudgetOf64PerInterrupt)
{
    up();
    zarn_pl_eth_priv *p = priv();
    {
        // Holds the interrupt back until the end of this block. Without it each frame could be
        // handled as it arrives and the budget of 64 would never be reached.
        ksub::IrqOff off;  // 100 frames complete before the interrupt is taken
        for (int i = 0; i < 100; i++)
            dma_->inject(rx_bytes(RxHeader{}, eth_frame(mac(), kPeer, 60, static_cast<uint8_t>(i))));
    }
    // The handler takes 64; the other 36 follow at the end of the
    // interrupt (deferred), in order, with no further interrupt.
    auto rx = ksub::rx_take();
    ASSERT_EQ(rx.size(), 100u);
    for (int i = 0; i < 100; i++) {
        // The fill byte differs for each of the 100 frames, so a swapped, lost or repeated frame
        // fails here and not just a wrong count.
        EXPECT_EQ(rx[i].frame, eth_frame(mac(), kPeer, 60, static_cast<uint8_t>(i))) << i;
        EXPECT_EQ(rx[i].in_irq, i < 64) << i;
    }
    EXPECT_EQ(p->rx_head, 100u);
}

TEST_F(PlEth, RefillFailuresAreReportedAndRecovered)
{
    up();
    zarn_pl_eth_priv *p = priv();
    // Baseline with the ring full, compared at the end to show that the failures neither leaked
    // nor lost a buffer.
    long skbs = ksub::resources().skbs;

    ksub::fail(ksub::Fail::SkbAlloc);
    dma_->inject(rx_bytes(RxHeader{}, eth_frame(mac(), kPeer, 60)));
    EXPECT_EQ(lines(), std::vector<std::string>{E("Failed to netdev_alloc_skb() - rx ring!")});
    // The received frame still goes up although no replacement buffer could be allocated; only the
    // refill failed.
    EXPECT_EQ(ksub::rx_take().size(), 1u);
    EXPECT_EQ(p->rx_slots[0].skb, nullptr);
    EXPECT_EQ(p->rx_ring[0].status & 0x80000000u, 0x80000000u);
    // Hand-over stops at the first descriptor still held by software. Slot 0 is at the tail, so
    // descriptors refilled behind it would also have to wait until it has a buffer.
    EXPECT_EQ(p->rx_pending, 1u);  // held: the hand-over waits for it
    ksub::log_clear();

    ksub::fail(ksub::Fail::DmaMap);
    dma_->inject(rx_bytes(RxHeader{}, eth_frame(mac(), kPeer, 60)));
    auto l = lines();
    ASSERT_FALSE(l.empty());
    // Only the last line is compared, which leaves room for other messages from the same pass.
    EXPECT_EQ(l.back(), E("Failed to dma_map_single() - rx ring!"));
    EXPECT_EQ(ksub::rx_take().size(), 1u);
    ksub::log_clear();

    // Later passes give the empty descriptors buffers again: nothing is
    // lost for good and the ring is whole once traffic goes on.
    for (int i = 0; i < 4; i++)
        dma_->inject(rx_bytes(RxHeader{}, eth_frame(mac(), kPeer, 60)));
    EXPECT_EQ(ksub::rx_take().size(), 4u);
    EXPECT_TRUE(lines().empty());
    int empty = 0;
    for (auto &s : p->rx_slots)
        empty += s.skb == nullptr;
    EXPECT_EQ(empty, 0);
    EXPECT_EQ(p->rx_pending, 0u);
    EXPECT_EQ(ksub::resources().skbs, skbs);
    EXPECT_EQ(ksub::dma_mappings().size(), 8192u);
}

TEST_F(PlEth, StackDropIsCounted)
{
    up();
    // The stack refuses this frame, so it must show up as a drop and a FIFO error and not as a
    // received packet.
    ksub::fail(ksub::Fail::NetifRx);
    dma_->inject(rx_bytes(RxHeader{}, eth_frame(mac(), kPeer, 60)));
    EXPECT_TRUE(ksub::rx_take().empty());
    EXPECT_EQ(ndev()->stats.rx_fifo_errors, 1u);
    EXPECT_EQ(ndev()->stats.rx_dropped, 1u);
    EXPECT_EQ(ndev()->stats.rx_packets, 0u);
}

TEST_F(PlEth, BroadcastAndForeignFramesAreMarkedForTheStack)
{
    up();
    const Mac bc = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // The low bit of the first byte is clear, so this is a unicast address. It is not the device's
    // own, which is what makes the frame PACKET_OTHERHOST; the driver still delivers it and leaves
    // the decision to the stack.
    const Mac other = {0x02, 9, 9, 9, 9, 9};
    dma_->inject(rx_bytes(RxHeader{}, eth_frame(bc, kPeer, 60)));
    dma_->inject(rx_bytes(RxHeader{}, eth_frame(other, kPeer, 60)));
    auto rx = ksub::rx_take();
    ASSERT_EQ(rx.size(), 2u);
    EXPECT_EQ(rx[0].pkt_type, PACKET_BROADCAST);
    EXPECT_EQ(rx[1].pkt_type, PACKET_OTHERHOST);
}
