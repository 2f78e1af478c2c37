// The stand-in's socket buffer memory.  Freed buffers are kept for reuse
// (outside AddressSanitizer): a reused buffer must come back as a fresh one,
// and the live count must not see the cache.  Under AddressSanitizer the
// cache is bypassed so that a driver's overrun or use after free is caught.
#include <gtest/gtest.h>

#include <cstring>

#include <ksub/ksub.h>

#if defined(__SANITIZE_ADDRESS__)
#define SKB_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SKB_TEST_ASAN 1
#endif
#endif

namespace {

TEST(SkbMemory, ReusedBufferComesBackFresh)
{
    ksub::reset();
    const long base = ksub::resources().skbs;
    for (unsigned room : {100u, 600u, 2048u, 5000u}) {
        SCOPED_TRACE(room);
        for (int round = 0; round < 3; round++) {
            sk_buff *skb = __netdev_alloc_skb(nullptr, room, GFP_ATOMIC);
            ASSERT_NE(skb, nullptr);
            EXPECT_EQ(ksub::resources().skbs, base + 1);
            EXPECT_EQ(skb->len, 0u);
            EXPECT_EQ(skb->data_len, 0u);
            EXPECT_EQ(skb_shinfo(skb)->nr_frags, 0);
            EXPECT_EQ(skb_shinfo(skb)->tx_flags, 0);
            EXPECT_EQ(skb_cloned(skb), 0);
            EXPECT_EQ(skb_header_cloned(skb), 0);
            EXPECT_EQ(skb->ksub_sw_tstamp, 0);
            EXPECT_EQ(skb->protocol, 0);
            EXPECT_EQ(skb->dev, nullptr);
            EXPECT_EQ(skb_headroom(skb), unsigned(NET_SKB_PAD));
            EXPECT_EQ(skb_tailroom(skb), int(room));
            // Every byte of the room is the buffer's own.
            std::memset(skb->head, 0x5a, skb_end_pointer(skb) - skb->head);

            // Leave it dirty for the next round.
            skb_put(skb, room / 2);
            skb->cloned = 1;
            skb->ksub_hdr_cloned = 1;
            skb->protocol = 0x0008;
            skb_shinfo(skb)->tx_flags = SKBTX_SW_TSTAMP;
            skb_tstamp_tx(skb, nullptr);
            consume_skb(skb);
            EXPECT_EQ(ksub::resources().skbs, base);
        }
    }
    EXPECT_TRUE(ksub::faults().empty());
}

TEST(SkbMemoryDeathTest, DoubleFreeIsCaught)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            sk_buff *skb = alloc_skb(200, GFP_ATOMIC);
            kfree_skb(skb);
            kfree_skb(skb);
        },
        "");
}

// What the driver would do wrong: write past the data room, before the
// head, or into a buffer it already freed.
TEST(SkbMemoryDeathTest, OverrunAndUseAfterFreeAreCaughtUnderAsan)
{
#ifndef SKB_TEST_ASAN
    GTEST_SKIP() << "needs AddressSanitizer";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            sk_buff *skb = __netdev_alloc_skb(nullptr, 2048, GFP_ATOMIC);
            volatile unsigned char *end = skb_end_pointer(skb);
            end[0] = 1;
        },
        "heap-buffer-overflow");
    EXPECT_DEATH(
        {
            sk_buff *skb = __netdev_alloc_skb(nullptr, 2048, GFP_ATOMIC);
            volatile unsigned char *head = skb->head;
            head[-1] = 1;
        },
        "heap-buffer-overflow");
    EXPECT_DEATH(
        {
            sk_buff *skb = __netdev_alloc_skb(nullptr, 2048, GFP_ATOMIC);
            volatile unsigned char *data = skb->data;
            consume_skb(skb);
            data[0] = 1;
        },
        "heap-use-after-free");
#endif
}

}  // namespace
