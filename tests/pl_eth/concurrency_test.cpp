// Transmit from the test's thread and receive injected from another while
// the engine model completes descriptors and raises both interrupts from a
// thread of its own.  Also built alone under ThreadSanitizer (standalone/).
#include "pl_eth_fixture.h"

#include <algorithm>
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
    // Completions beyond a handler's budget of 64 wait for the next
    // interrupt (several may have piled up while a handler ran): take them.
    for (int i = 0; i < 40; i++) {
        dma_->raise(ksub::AxiDmaModel::MM2S);
        dma_->raise(ksub::AxiDmaModel::S2MM);
    }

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
