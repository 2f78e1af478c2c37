// Transmit from the test's thread and receive injected from another while
// the engine model completes descriptors and raises both interrupts from a
// thread of its own.  Also built alone under ThreadSanitizer (standalone/).
#include "pl_eth_fixture.h"

#include <algorithm>
#include <chrono>
#include <atomic>
#include <mutex>
#include <thread>

using namespace pl_eth_test;

TEST_F(PlEth, TrafficBothWaysWithTheEngineInItsOwnThread)
{
    up();
    const int kTx = 3000;
    const int kRx = 1000;
    std::mutex mu;
    std::vector<uint32_t> seen;
    dma_->set_tx_sink([&](ksub::AxiDmaModel::TxFrame &&f) {
        uint32_t seq = f.frame.size() >= 18 ? (f.frame[14] | f.frame[15] << 8 | f.frame[16] << 16 |
                                                 uint32_t(f.frame[17]) << 24)
                                              : ~0u;
        std::lock_guard<std::mutex> g(mu);
        seen.push_back(seq);
    });
    dma_->start_thread();

    const Mac me = mac();
    std::thread fabric([&] {
        for (int i = 0; i < kRx; i++) {
            Mac src = {0x02, 0x77, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
            dma_->inject(rx_bytes(RxHeader{}, eth_frame(me, src, 60 + i % 200, static_cast<uint8_t>(i))));
            if (i % 64 == 0)
                std::this_thread::yield();
        }
    });

    const Mac bc = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    for (int i = 0; i < kTx; i++) {
        // Like the stack's queue: never more in flight than the ring takes.
        while (i - dma_->tx_total() > 256)
            std::this_thread::yield();
        Bytes f = eth_frame(bc, me, 60 + i % 300);
        f[14] = i & 0xff;
        f[15] = (i >> 8) & 0xff;
        f[16] = (i >> 16) & 0xff;
        f[17] = 0;
        // Half the frames need a copy: both buffer paths under way.
        sk_buff *skb = ksub::make_skb(i % 2 ? 82 : 5, f);
        ASSERT_EQ(ksub::xmit(ndev(), skb), NETDEV_TX_OK);
    }
    fabric.join();
    while (dma_->rx_total() < kRx || dma_->tx_total() < kTx)
        std::this_thread::yield();
    ASSERT_TRUE(dma_->wait_idle());
    dma_->stop_thread();
    // No interrupt raised by hand: whatever completed around an interrupt
    // has been taken by the last one.

    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(seen.size(), size_t(kTx));
    for (int i = 0; i < kTx; i++)
        ASSERT_EQ(seen[i], uint32_t(i));  // every frame once, none lost
    EXPECT_EQ(ndev()->stats.tx_packets, static_cast<unsigned long>(kTx));
    EXPECT_EQ(ndev()->stats.tx_dropped, 0u);
    EXPECT_EQ(priv()->tx_free, 512u);
    EXPECT_EQ(ksub::rx_take().size(), size_t(kRx));
    EXPECT_EQ(ndev()->stats.rx_packets, static_cast<unsigned long>(kRx));
    EXPECT_EQ(ksub::dma_mappings().size(), 8192u);
}

// Frames keep arriving and another thread keeps calling both lines through
// the engine's thread (another core taking the interrupts) before, during
// and after each close; once close has returned, and after a few more
// calls, nothing may be left allocated or mapped.
TEST_F(PlEth, InterruptsDuringCloseFromAnotherThreadLeaveNothingBehind)
{
    up();
    const Mac me = mac();
    ksub::rx_keep(false);
    dma_->start_thread();
    std::atomic<bool> stop{false};
    std::atomic<long> raised{0};
    std::thread fabric([&] {
        for (int i = 0; i < 400000 && !stop; i++) {
            Mac src = {0x02, 0x44, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
            dma_->inject(rx_bytes(RxHeader{}, eth_frame(me, src, 100, static_cast<uint8_t>(i))));
            while (dma_->rx_queued() > 64 && !stop)
                std::this_thread::yield();
        }
    });
    std::thread core([&] {
        for (long n = 0; n < 4000000 && !stop; n++) {
            dma_->raise(ksub::AxiDmaModel::S2MM);
            dma_->raise(ksub::AxiDmaModel::MM2S);
            raised++;
            std::this_thread::yield();
        }
    });
    auto more_calls = [&](long n) {
        long r0 = raised;
        for (int spin = 0; raised < r0 + n && spin < 10000000; spin++)
            std::this_thread::yield();
    };
    for (int cycle = 0; cycle < 20; cycle++) {
        if (cycle) {
            ASSERT_EQ(ksub::dev_open(ndev()), 0);
        }
        more_calls(4);
        EXPECT_EQ(ksub::dev_close(ndev()), 0);
        more_calls(8);
        ASSERT_TRUE(dma_->wait_idle());
        EXPECT_EQ(ksub::resources().skbs, base_.skbs) << "cycle " << cycle;
        EXPECT_EQ(ksub::resources().dma_maps, base_.dma_maps) << "cycle " << cycle;
    }
    stop = true;
    fabric.join();
    core.join();
    ASSERT_TRUE(dma_->wait_idle());
    dma_->stop_thread();
    ksub::rx_keep(true);
    // Frames went up the receive path: the stack took them while the
    // interface ran and dropped those handed over while it was closing.
    EXPECT_GT(ndev()->stats.rx_packets + ndev()->stats.rx_fifo_errors, 0u);
}

// Open and close again and again while the fabric sends unicast frames from
// stations whose routes are learnt, Linux sends to those stations (route
// lookups against route learning), and the engine completes both ways and
// raises the interrupts from its own thread.
TEST_F(PlEth, OpenCloseCyclesUnderTrafficKeepEveryCountAtZero)
{
    ASSERT_EQ(probe(), 0);
    const Mac me = mac();
    ksub::rx_keep(false);
    dma_->set_tx_sink([](ksub::AxiDmaModel::TxFrame &&) {});
    dma_->start_thread();
    std::atomic<bool> stop{false};
    auto station = [](int k) { return Mac{0x0a, 0x4d, 0x61, 0x10, 0x20, static_cast<uint8_t>(k)}; };

    std::thread fabric([&] {
        for (int i = 0; i < 200000 && !stop; i++) {
            RxHeader h;
            h.gateway_addr = 0x300000 + i % 16;  // relayed through one of 16 gateways
            h.gateway_tag = static_cast<uint8_t>(i);
            dma_->inject(rx_bytes(h, eth_frame(me, station(i % 64), 80, static_cast<uint8_t>(i))));
            while (dma_->rx_queued() > 128 && !stop)
                std::this_thread::yield();
        }
    });

    for (int cycle = 0; cycle < 12; cycle++) {
        ASSERT_EQ(ksub::dev_open(ndev()), 0);
        EXPECT_EQ(priv()->tx_free, 512u) << "cycle " << cycle;
        long t0 = dma_->tx_total();
        for (int i = 0; i < 400; i++) {
            for (int spin = 0; i - (dma_->tx_total() - t0) > 256 && spin < 1000000; spin++)
                std::this_thread::yield();
            send(eth_frame(station(i % 64), me, 60 + i % 100));
        }
        ASSERT_EQ(ksub::dev_close(ndev()), 0);
        EXPECT_EQ(ksub::resources().skbs, base_.skbs) << "cycle " << cycle;
        EXPECT_EQ(ksub::resources().dma_maps, base_.dma_maps) << "cycle " << cycle;
    }
    stop = true;
    fabric.join();
    ASSERT_TRUE(dma_->wait_idle());
    dma_->stop_thread();
    ksub::rx_keep(true);
    EXPECT_GT(ndev()->stats.rx_packets, 0u);
    EXPECT_EQ(ndev()->stats.tx_packets, 12u * 400u);
    EXPECT_EQ(ksub::resources().skbs, base_.skbs);
    EXPECT_EQ(ksub::resources().dma_maps, base_.dma_maps);
}

// The receive interrupt taken on two processors (the engine's thread and
// another): each runs the handler and then, at the end of the interrupt,
// the poll it scheduled, and the poll of one may run while the other takes
// the interrupt.  NAPI runs one poll at a time: two at once would both
// refill the descriptor at the tail.  Every frame must be counted once and
// every receive descriptor hold exactly one mapped buffer, with nothing
// left for an interrupt raised by hand.
TEST_F(PlEth, ReceiveInterruptsOnTwoProcessorsRefillEachDescriptorOnce)
{
    up();
    const int kRx = 4000;
    dma_->start_thread();
    std::atomic<bool> stop{false};
    std::thread other_cpu([&] {
        // Bounded: most of these find nothing of ours, and a line almost
        // never claimed in 100,000 interrupts is disabled.
        for (int i = 0; i < 20000 && !stop.load(); i++) {
            ksub::irq_raise(31);
            std::this_thread::yield();
        }
    });
    const Mac me = mac();
    for (int i = 0; i < kRx; i++) {
        Mac src = {0x02, 0x77, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        dma_->inject(rx_bytes(RxHeader{}, eth_frame(me, src, 60 + i % 200, static_cast<uint8_t>(i))));
    }
    while (dma_->rx_total() < kRx)
        std::this_thread::yield();
    stop = true;
    other_cpu.join();
    ASSERT_TRUE(dma_->wait_idle());
    dma_->stop_thread();

    EXPECT_EQ(ksub::rx_take().size(), size_t(kRx));
    EXPECT_EQ(ndev()->stats.rx_packets, static_cast<unsigned long>(kRx));
    EXPECT_EQ(ksub::dma_mappings().size(), 8192u);
    EXPECT_FALSE(ksub::irq_spurious_disabled(31));
}

// Engine errors on both channels, one after another, while the fabric sends,
// Linux sends and the engine works from its own thread: each is counted once
// and recovered from (the recovery on the workqueue's thread, beside the
// interrupts and the transmit path), and the interface ends up carrying
// traffic with every buffer accounted for.
TEST_F(PlEth, EngineErrorsUnderTrafficAreEachRecovered)
{
    up();
    const Mac me = mac();
    const Mac bc = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    ksub::rx_keep(false);
    dma_->set_tx_sink([](ksub::AxiDmaModel::TxFrame &&) {});
    dma_->start_thread();
    std::atomic<bool> stop{false};
    std::thread fabric([&] {
        for (int i = 0; !stop; i++) {
            Mac src = {0x02, 0x55, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
            dma_->inject(rx_bytes(RxHeader{}, eth_frame(me, src, 60 + i % 1500, static_cast<uint8_t>(i))));
            while (dma_->rx_queued() > 32 && !stop)
                std::this_thread::yield();
        }
    });
    std::thread sender([&] {
        for (int i = 0; !stop; i++) {
            sk_buff *skb = ksub::make_skb(i % 2 ? 82 : 5, eth_frame(bc, me, 60 + i % 300));
            // A stopped queue (a recovery under way) leaves the frame with us.
            bool sent = false;
            while (!(sent = ksub::xmit(ndev(), skb) == NETDEV_TX_OK) && !stop)
                std::this_thread::yield();
            if (!sent)
                dev_kfree_skb_any(skb);
        }
    });

    const ksub::AxiDmaModel::Error kinds[] = {
        ksub::AxiDmaModel::Error::Internal,   ksub::AxiDmaModel::Error::Slave,
        ksub::AxiDmaModel::Error::Decode,     ksub::AxiDmaModel::Error::SgInternal,
        ksub::AxiDmaModel::Error::SgSlave,    ksub::AxiDmaModel::Error::SgDecode};
    const int kErrors = 12;
    for (int e = 0; e < kErrors; e++) {
        auto ch = e % 2 ? ksub::AxiDmaModel::MM2S : ksub::AxiDmaModel::S2MM;
        long struck = dma_->errors(ch);
        long runs = ksub::work_runs();
        dma_->inject_error(ch, kinds[e % 6]);
        // Struck by the traffic, then recovered from; a channel that stays
        // halted lets no further error strike.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while ((dma_->errors(ch) == struck || ksub::work_runs() == runs) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        bool recovered = dma_->errors(ch) > struck && ksub::work_runs() > runs;
        EXPECT_TRUE(recovered) << "error " << e;
        EXPECT_TRUE(ksub::work_flush_all());
        if (!recovered)
            break;
    }
    stop = true;
    fabric.join();
    sender.join();
    ASSERT_TRUE(dma_->wait_idle());
    dma_->stop_thread();
    ASSERT_TRUE(ksub::work_flush_all());
    for (int i = 0; i < 40; i++) {
        dma_->raise(ksub::AxiDmaModel::MM2S);
        dma_->raise(ksub::AxiDmaModel::S2MM);
    }
    EXPECT_EQ(ndev()->stats.rx_errors, static_cast<unsigned long>(dma_->errors(ksub::AxiDmaModel::S2MM)));
    EXPECT_EQ(ndev()->stats.tx_errors, static_cast<unsigned long>(dma_->errors(ksub::AxiDmaModel::MM2S)));
    EXPECT_EQ(priv()->dma_err, 0u);
    ksub::rx_keep(true);

    // Still carrying traffic both ways, nothing held but the receive ring.
    unsigned long rx0 = ndev()->stats.rx_packets;
    dma_->inject(rx_bytes(RxHeader{}, eth_frame(me, {0x02, 1, 2, 3, 4, 5}, 100)));
    EXPECT_EQ(ndev()->stats.rx_packets, rx0 + 1);
    long tx0 = dma_->tx_total();
    send(eth_frame(bc, me, 60));
    EXPECT_EQ(dma_->tx_total(), tx0 + 1);
    EXPECT_EQ(priv()->tx_free, 512u);
    EXPECT_EQ(ksub::dma_mappings().size(), 8192u);
    EXPECT_EQ(ksub::resources().skbs, base_.skbs + 8192);
}
