// The stack around a net device as both series run it: a CPU's receive
// backlog and its limit, frames for an interface that is not running, what
// the driver's operations may assume about the interface state and the
// configuration lock, and where the address lives.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <ksub/ksub.h>

#include "log_lines.h"

namespace {

// What the operations saw when the stack called them.
struct Seen {
    bool running_in_open = false;
    bool running_in_stop = true;
    bool rtnl_in_set_mac = false;
    bool rtnl_in_mtu = false;
};
Seen g_seen;

int op_open(net_device *d)
{
    g_seen.running_in_open = netif_running(d);
    return 0;
}
int op_stop(net_device *d)
{
    g_seen.running_in_stop = netif_running(d);
    return 0;
}
int op_set_mac(net_device *d, void *sa)
{
    g_seen.rtnl_in_set_mac = rtnl_is_locked();
    return eth_mac_addr(d, sa);
}
int op_mtu(net_device *d, int mtu)
{
    g_seen.rtnl_in_mtu = rtnl_is_locked();
    d->mtu = static_cast<unsigned>(mtu);
    return 0;
}

const net_device_ops kOps = [] {
    net_device_ops o{};
    o.ndo_open = op_open;
    o.ndo_stop = op_stop;
    o.ndo_set_mac_address = op_set_mac;
    o.ndo_validate_addr = eth_validate_addr;
    o.ndo_change_mtu = op_mtu;
    return o;
}();

constexpr int kIrq = 30;

class Stack : public ::testing::Test {
protected:
    void SetUp() override
    {
        ksub::reset();
        g_seen = Seen{};
        base_ = ksub::resources();
        // A device with interrupt 30 on its node: the line exists.
        pdev_ = std::make_unique<ksub::PlatformDevice>(ksub::PlatformDesc{});
        nd_ = alloc_etherdev_mqs(0, 1, 1);
        ASSERT_NE(nd_, nullptr);
        nd_->netdev_ops = &kOps;
        const u8 a[ETH_ALEN] = {0x02, 0, 0, 0, 0, 1};
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 15, 0)
        eth_hw_addr_set(nd_, a);
#else
        std::memcpy(nd_->dev_addr, a, ETH_ALEN);
#endif
        ASSERT_EQ(register_netdev(nd_), 0);
        ASSERT_EQ(ksub::dev_open(nd_), 0);
        ASSERT_EQ(request_irq(kIrq, &Stack::handler, 0, "backlog", this), 0);
    }
    void TearDown() override
    {
        free_irq(kIrq, this);
        unregister_netdev(nd_);
        free_netdev(nd_);
        pdev_.reset();
        (void)ksub::rx_take();
        EXPECT_EQ(ksub::to_string(ksub::resources()), ksub::to_string(base_));
        EXPECT_EQ(join(ksub::faults()), "");
    }

    // Hands n frames to netif_rx; returns how many it took.
    int deliver(int n)
    {
        int ok = 0;
        for (int i = 0; i < n; i++) {
            sk_buff *skb = __netdev_alloc_skb(nd_, 64, GFP_ATOMIC);
            std::memset(skb_put(skb, 60), 0xff, 60);
            skb->protocol = eth_type_trans(skb, nd_);
            if (netif_rx(skb) == NET_RX_SUCCESS)
                ok++;
        }
        return ok;
    }

    static irqreturn_t handler(int, void *cookie)
    {
        auto *self = static_cast<Stack *>(cookie);
        self->taken_in_irq_ = self->deliver(self->in_irq_);
        return IRQ_HANDLED;
    }

    ksub::Resources base_;
    std::unique_ptr<ksub::PlatformDevice> pdev_;
    net_device *nd_ = nullptr;
    int in_irq_ = 0;
    int taken_in_irq_ = 0;
};

TEST_F(Stack, BacklogTakesAThousandAndOneFramesPerInterrupt)
{
    long drops = ksub::rx_backlog_drops();
    in_irq_ = 1500;
    ksub::irq_raise(kIrq);
    EXPECT_EQ(taken_in_irq_, 1001);  // while it holds at most netdev_max_backlog
    EXPECT_EQ(ksub::rx_backlog_drops() - drops, 499);
    EXPECT_EQ(ksub::rx_take().size(), 1001u);
    // The receive softirq took the backlog at the end of that interrupt.
    in_irq_ = 64;
    ksub::irq_raise(kIrq);
    EXPECT_EQ(taken_in_irq_, 64);
    EXPECT_EQ(ksub::rx_backlog_drops() - drops, 499);
}

TEST_F(Stack, BacklogFillsWhileInterruptsAreOffAndDrainsInProcessContext)
{
    long drops = ksub::rx_backlog_drops();
    {
        ksub::IrqOff off;
        EXPECT_EQ(deliver(1002), 1001);
    }
    EXPECT_EQ(ksub::rx_backlog_drops() - drops, 1);
    // In process context the softirq runs around each frame.
    EXPECT_EQ(deliver(3000), 3000);
    EXPECT_EQ(ksub::rx_take().size(), 4001u);
}

TEST_F(Stack, FramesForAnInterfaceThatIsNotRunningAreDropped)
{
    ASSERT_EQ(ksub::dev_close(nd_), 0);
    long dropped = ksub::skbs_dropped();
    EXPECT_EQ(deliver(3), 0);
    EXPECT_EQ(ksub::skbs_dropped() - dropped, 3);
    EXPECT_EQ(ksub::rx_count(), 0u);
}

TEST_F(Stack, OperationsSeeTheStateTheKernelGivesThem)
{
    EXPECT_TRUE(g_seen.running_in_open);  // __LINK_STATE_START before ndo_open
    ASSERT_EQ(ksub::dev_close(nd_), 0);
    EXPECT_FALSE(g_seen.running_in_stop);  // and cleared before ndo_stop
    EXPECT_EQ(ksub::dev_set_mtu(nd_, 1400), 0);
    EXPECT_TRUE(g_seen.rtnl_in_mtu);
    const u8 m[ETH_ALEN] = {0x0a, 0x4d, 0x61, 1, 2, 3};
    ASSERT_EQ(ksub::dev_set_mac(nd_, m), 0);
    EXPECT_TRUE(g_seen.rtnl_in_set_mac);
}

TEST_F(Stack, AddressChangeLandsInTheDevicesEntryAndIsMarkedSet)
{
    ASSERT_EQ(ksub::dev_close(nd_), 0);
    EXPECT_EQ(ksub::dev_addr_entry(nd_), (std::vector<uint8_t>{0x02, 0, 0, 0, 0, 1}));
    nd_->addr_assign_type = NET_ADDR_RANDOM;
    // eth_mac_addr changes the address only ...
    struct {
        unsigned short family;
        char data[14];
    } sa{1, {0x0a, 0x4d, 0x61, 4, 5, 6}};
    ASSERT_EQ(eth_mac_addr(nd_, &sa), 0);
    EXPECT_EQ(nd_->addr_assign_type, NET_ADDR_RANDOM);
    EXPECT_EQ(ksub::dev_addr_entry(nd_), (std::vector<uint8_t>{0x0a, 0x4d, 0x61, 4, 5, 6}));
    // ... the stack's address change also records how it came.
    const u8 m[ETH_ALEN] = {0x0a, 0x4d, 0x61, 7, 8, 9};
    ASSERT_EQ(ksub::dev_set_mac(nd_, m), 0);
    EXPECT_EQ(nd_->addr_assign_type, NET_ADDR_SET);
    EXPECT_EQ(ksub::dev_addr_entry(nd_), (std::vector<uint8_t>{0x0a, 0x4d, 0x61, 7, 8, 9}));
    EXPECT_EQ(nd_->dev_addr, nd_->ksub_addr);
    // A refused address changes nothing.
    const u8 group[ETH_ALEN] = {0x01, 0, 0, 0, 0, 1};
    EXPECT_EQ(ksub::dev_set_mac(nd_, group), -EADDRNOTAVAIL);
    EXPECT_EQ(ksub::dev_addr_entry(nd_), (std::vector<uint8_t>{0x0a, 0x4d, 0x61, 7, 8, 9}));
}

}  // namespace
