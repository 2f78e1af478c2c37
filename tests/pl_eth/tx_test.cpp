// Transmit path: headers for each kind of destination, descriptor lengths,
// buffer choice (sent as is or copied), the full ring, failures.
#include "pl_eth_fixture.h"

using namespace pl_eth_test;

namespace {

// Unicast source of the frame injected before each case (the low bit of 0x02 is clear), so the
// driver can learn a route back to it.
const Mac kLearned = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// Copies the half-open range [from, to), so (3, 8) yields the five bytes 3 to 7. Nothing checks
// the bounds: h must hold at least `to` bytes.
Bytes header_bytes(const Bytes &h, size_t from, size_t to) { return Bytes(h.begin() + from, h.begin() + to); }

}  // namespace

struct Dest {
    const char *name;
    Mac dst;
    // For a learned route these are the local tag, the gateway address low byte first, and the
    // gateway tag: 0x42, then 0xc0ffee as ee ff c0, then 0x5a.
    Bytes bytes3to7;           // expected header bytes 3..7
    std::string info;          // expected info line, "" for none
};

class TxHeader : public PlEth, public ::testing::WithParamInterface<Dest> {};

// A received frame teaches the route first, so one table can cover known and unknown destinations.
// Then a single 100-byte frame is sent and the header that reached the engine is checked field by
// field.
TEST_P(TxHeader, AddressesTheFrame)
{
    up();
    // Learn a route for kLearned: it came through gateway 0xc0ffee, tags 0x5a/0x42.
    RxHeader h;
    h.gateway_addr = 0xc0ffee;
    h.gateway_tag = 0x5a;
    h.local_tag = 0x42;
    dma_->inject(rx_bytes(h, eth_frame(mac(), kLearned, 60)));
    ASSERT_EQ(ksub::rx_take().size(), 1u);
    // Drops whatever the reception logged, so that the comparison at the end sees just the lines
    // of the one send.
    ksub::log_clear();

    Bytes frame = eth_frame(GetParam().dst, mac(), 100, 3);
    send(frame);
    auto tx = dma_->tx_take();
    ASSERT_EQ(tx.size(), 1u);
    const Bytes &hdr = tx[0].header;
    Mac m = mac();
    // Bytes 0 to 2 are the last three bytes of the device's own address in address order, unlike a
    // learned gateway address, which goes low byte first.
    EXPECT_EQ(header_bytes(hdr, 0, 3), Bytes(m.begin() + 3, m.end()));
    EXPECT_EQ(header_bytes(hdr, 3, 8), GetParam().bytes3to7);
    EXPECT_EQ(header_bytes(hdr, 8, 16), Bytes(8, 0));
    // The length field is little-endian and counts the Ethernet frame without the 18-byte header:
    // 100 is stored as 0x64, 0x00.
    EXPECT_EQ(hdr[16] | hdr[17] << 8, 100);
    EXPECT_EQ(tx[0].frame, frame);
    std::vector<std::string> want;
    if (!GetParam().info.empty())
        want.push_back(I(GetParam().info));
    EXPECT_EQ(lines(), want);
}

// The unknown destination starting 0a4d61 has its own last three bytes put where a gateway address
// would go, between 0xff and 0x00, and is logged. The unknown one starting 020000 gets the same
// five 0xff as broadcast, with no log line.
INSTANTIATE_TEST_SUITE_P(
    Table, TxHeader,
    ::testing::Values(
        Dest{"broadcast", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {0xff, 0xff, 0xff, 0xff, 0xff}, ""},
        Dest{"multicast", {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, {0xff, 0xff, 0xff, 0xff, 0xff}, ""},
        Dest{"learned", kLearned, {0x42, 0xee, 0xff, 0xc0, 0x5a}, ""},
        Dest{"same_prefix_unknown", {0x0a, 0x4d, 0x61, 0x11, 0x22, 0x33}, {0xff, 0x11, 0x22, 0x33, 0x00},
             "MM2S zarn_lookup_route unknown 0a4d61112233 -> ?"},
        Dest{"other_prefix_unknown", {0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, {0xff, 0xff, 0xff, 0xff, 0xff}, ""}),
    [](const ::testing::TestParamInfo<Dest> &i) { return std::string(i.param.name); });

TEST_F(PlEth, DescriptorLengthIsRoundedUpTo16WithStartAndEnd)
{
    up();
    const Mac bc = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // The descriptor length is the frame plus the 18-byte header, rounded up to 16: 110 + 18 = 128
    // stays 128, while 111 + 18 = 129 becomes 144.
    const std::vector<std::pair<size_t, uint32_t>> cases = {
        {100, 128}, {14, 32}, {60, 80}, {110, 128}, {111, 144}, {1514, 1536}};
    for (auto &c : cases)
        send(eth_frame(bc, mac(), c.first));
    auto tx = dma_->tx_take();
    ASSERT_EQ(tx.size(), cases.size());
    unsigned long bytes = 0;
    for (size_t i = 0; i < cases.size(); i++) {
        // Bits 27 and 26 are both set because the frame lies in one descriptor, which is at once
        // its start and its end.
        EXPECT_EQ(tx[i].control, cases[i].second | (1u << 27) | (1u << 26)) << cases[i].first;
        EXPECT_EQ(tx[i].frame.size(), cases[i].first);
        EXPECT_EQ(tx[i].buf % 16, 0u);
        bytes += cases[i].first;
    }
    EXPECT_EQ(ndev()->stats.tx_packets, cases.size());
    // The statistics count the frames' own lengths, 1909 bytes in total here, without header or
    // rounding.
    EXPECT_EQ(ndev()->stats.tx_bytes, bytes);
    EXPECT_EQ(ndev()->stats.tx_dropped, 0u);
    // Completed frames are released: only the receive ring's mappings remain.
    EXPECT_EQ(ksub::dma_mappings().size(), 8192u);
    EXPECT_EQ(priv()->tx_free, 512u);
}

struct Buffer {
    const char *name;
    unsigned headroom;
    std::vector<size_t> frags;  // sizes of page fragments after a 60-byte linear part
    bool header_cloned;
    bool copied;
};

class TxBuffer : public PlEth, public ::testing::WithParamInterface<Buffer> {};

TEST_P(TxBuffer, IsSentAsIsOnlyWithAnAlignedHeaderRoom)
{
    up();
    // With the engine held, the frame stays in its slot, so the test can see which buffer was
    // queued before completion releases it.
    dma_->set_mm2s_auto(false);
    const Mac bc = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    Bytes linear = eth_frame(bc, mac(), 60, 9);
    std::vector<Bytes> frags;
    Bytes whole = linear;
    for (size_t n : GetParam().frags) {
        Bytes f(n);
        // frags.size() is still the index of the fragment being filled, so the first starts at
        // 0x40 and the second at 0x41; swapped fragments would show in the comparison.
        for (size_t i = 0; i < n; i++)
            f[i] = static_cast<uint8_t>(0x40 + i + frags.size());
        frags.push_back(f);
        whole.insert(whole.end(), f.begin(), f.end());
    }
    sk_buff *skb = ksub::make_skb(GetParam().headroom, linear, frags);
    skb->ksub_hdr_cloned = GetParam().header_cloned;
    ASSERT_EQ(ksub::xmit(ndev(), skb), NETDEV_TX_OK);
    sk_buff *queued = priv()->tx_slots[0].skb;
    ASSERT_NE(queued, nullptr);
    if (GetParam().copied) {
        // After NETDEV_TX_OK the buffer belongs to the driver and may already be freed, so skb is
        // compared as an address and must not be read here.
        EXPECT_NE(queued, skb);
        // The 18-byte header goes in front of the frame, so a headroom of 2 modulo 16 puts the
        // header's start on a 16-byte boundary.
        EXPECT_EQ(skb_headroom(queued) % 16, 2u);
    } else {
        EXPECT_EQ(queued, skb);
    }
    EXPECT_EQ(dma_->mm2s_run(), 1);
    auto tx = dma_->tx_take();
    ASSERT_EQ(tx.size(), 1u);
    EXPECT_EQ(tx[0].frame, whole);
    EXPECT_EQ(tx[0].buf % 16, 0u);
    EXPECT_EQ(priv()->tx_free, 512u);
}

// A buffer goes out as is if its headroom is at least 18 and leaves a multiple of 16 once the
// header is in: 82 - 18 = 64 does, 24 - 18 = 6 does not. Fragments or a shared header force a copy
// even with 82 bytes.
INSTANTIATE_TEST_SUITE_P(Table, TxBuffer,
                         ::testing::Values(Buffer{"stack_headroom", 82, {}, false, false},
                                           Buffer{"exactly_18", 18, {}, false, false},
                                           Buffer{"aligned_34", 34, {}, false, false},
                                           Buffer{"misaligned_24", 24, {}, false, true},
                                           Buffer{"misaligned_20", 20, {}, false, true},
                                           Buffer{"short_16", 16, {}, false, true},
                                           Buffer{"none", 0, {}, false, true},
                                           Buffer{"fragments", 82, {100, 37}, false, true},
                                           Buffer{"header_shared", 82, {}, true, true}),
                         [](const ::testing::TestParamInfo<Buffer> &i) { return std::string(i.param.name); });

TEST_F(PlEth, The513thFrameFindsNoSpace)
{
    up();
    dma_->set_mm2s_auto(false);
    const Mac bc = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    for (int i = 0; i < 512; i++)
        send(eth_frame(bc, mac(), 60));
    EXPECT_EQ(priv()->tx_free, 0u);
    EXPECT_TRUE(lines().empty());
    long skbs = ksub::resources().skbs;
    send(eth_frame(bc, mac(), 60));
    EXPECT_EQ(lines(), std::vector<std::string>{E("zarn_tx_pl_dma no space!")});
    EXPECT_EQ(ndev()->stats.tx_fifo_errors, 1u);
    EXPECT_EQ(ndev()->stats.tx_dropped, 1u);
    // The engine has completed nothing yet, so the count shows that a packet is counted when it is
    // queued, not when it has been sent.
    EXPECT_EQ(ndev()->stats.tx_packets, 512u);
    EXPECT_EQ(ksub::resources().skbs, skbs);  // consumed, not kept
    EXPECT_EQ(ksub::dma_mappings().size(), 8192u + 512u);
    // A full ring costs the frame; the queue is not stopped to hold the stack back.
    EXPECT_FALSE(ksub::queue_stopped(ndev()));

    // The engine completes all 512 before the interrupt is taken: the
    // handler reclaims 64, the rest follows at the end of the interrupt.
    {
        ksub::IrqOff off;
        EXPECT_EQ(dma_->mm2s_run(), 512);
    }
    EXPECT_EQ(priv()->tx_free, 512u);
    EXPECT_EQ(dma_->tx_take().size(), 512u);
}

TEST_F(PlEth, TransmitFailuresDropTheFrame)
{
    up();
    const Mac bc = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    long skbs = ksub::resources().skbs;
    ksub::fail(ksub::Fail::SkbAlloc);
    send(eth_frame(bc, mac(), 60), 0);  // needs a copy: no buffer for it
    EXPECT_EQ(lines(), std::vector<std::string>{E("Failed to netdev_alloc_skb() - tx ring!")});
    ksub::log_clear();
    ksub::fail(ksub::Fail::DmaMap);
    send(eth_frame(bc, mac(), 60));
    EXPECT_EQ(lines(), std::vector<std::string>{E("Failed to dma_map_single() - tx ring!")});
    EXPECT_EQ(ndev()->stats.tx_dropped, 2u);
    EXPECT_EQ(ndev()->stats.tx_packets, 0u);
    EXPECT_EQ(ksub::resources().skbs, skbs);
    EXPECT_EQ(dma_->tx_count(), 0u);
    // A failed frame must give its slot back and leave no descriptor behind, or the ring would
    // shrink with each failure.
    EXPECT_EQ(priv()->tx_free, 512u);
    send(eth_frame(bc, mac(), 60));  // and the next one goes
    EXPECT_EQ(dma_->tx_take().size(), 1u);
}

TEST_F(PlEth, FrameLongerThanTheCopyBufferIsDroppedNotOverrun)
{
    up();
    const Mac bc = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    send(eth_frame(bc, mac(), 2100), 0);
    EXPECT_EQ(lines(), std::vector<std::string>{E("Frame too long for the tx ring: 2100")});
    EXPECT_EQ(ndev()->stats.tx_dropped, 1u);
    EXPECT_EQ(dma_->tx_count(), 0u);
    // With the header room in place no copy is needed and it goes out whole.
    send(eth_frame(bc, mac(), 2100), 82);
    auto tx = dma_->tx_take();
    ASSERT_EQ(tx.size(), 1u);
    EXPECT_EQ(tx[0].frame.size(), 2100u);
    // The mask strips the start and end bits; 2100 + 18 = 2118 rounds up to 2128.
    EXPECT_EQ(tx[0].control & 0xffff, 2128u);
}

TEST_F(PlEth, SoftwareTimeStampIsTaken)
{
    up();
    const Mac bc = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    long before = ksub::skb_tstamps();
    sk_buff *skb = ksub::make_skb(82, eth_frame(bc, mac(), 60));
    // The request travels in the buffer itself and has to be set before xmit, which hands the
    // buffer to the driver.
    skb_shinfo(skb)->tx_flags |= SKBTX_SW_TSTAMP;
    ASSERT_EQ(ksub::xmit(ndev(), skb), NETDEV_TX_OK);
    EXPECT_EQ(ksub::skb_tstamps(), before + 1);
    send(eth_frame(bc, mac(), 60));  // not asked for: none
    EXPECT_EQ(ksub::skb_tstamps(), before + 1);
}
