// Shared fixture of the PL Ethernet driver tests: the driver's module loaded
// on the kernel stand-in, one platform device described like the unit's,
// the AXI DMA engine model behind its registers and the fabric's Ethernet
// configuration block.  Every test ends with the stand-in's checks: nothing
// left allocated or mapped, no API misuse detected, no nested driver locks.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ksub/axidma_model.h>
#include <ksub/ksub.h>

extern "C" {
#include "zarn_pl_eth.h"
}

namespace pl_eth_test {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

constexpr const char *kDev = "40400000.dma";
constexpr uint64_t kCfgPhys = 0x43c00000;
constexpr uint32_t kCfgSize = 0x1000;
constexpr uint32_t kCtrlOfs = 0x10;
constexpr uint32_t kLoOfs = 0x4;
constexpr uint32_t kHiOfs = 0x8;

inline ksub::EthConfigNode default_eth_config()
{
    ksub::EthConfigNode c;
    c.reg = {static_cast<uint32_t>(kCfgPhys), kCfgSize};
    c.control_ofs = kCtrlOfs;
    c.hw_addr_ofs = {kLoOfs, kHiOfs};
    return c;
}

inline ksub::PlatformDesc default_desc()
{
    ksub::PlatformDesc d;
    d.eth_config = default_eth_config();
    return d;
}

// An Ethernet frame: destination, source, type 0x0800 and a numbered payload.
inline Bytes eth_frame(const Mac &dst, const Mac &src, size_t len, uint8_t seed = 0)
{
    Bytes f(len < 14 ? 14 : len);
    std::copy(dst.begin(), dst.end(), f.begin());
    std::copy(src.begin(), src.end(), f.begin() + 6);
    f[12] = 0x08;
    f[13] = 0x00;
    for (size_t i = 14; i < f.size(); i++)
        f[i] = static_cast<uint8_t>(seed + i * 7);
    f.resize(len);
    return f;
}

struct RxHeader {
    uint32_t gateway_addr = 0x123456;  // 24-bit, written low byte first
    uint8_t ep = 0x07;
    uint8_t gateway_tag = 0xa5;
    uint8_t local_tag = 0x3c;
    std::optional<uint16_t> len;  // embedded length (default: the frame's)
};

// What the fabric writes into a receive buffer: header, then the frame.
inline Bytes rx_bytes(const RxHeader &h, const Bytes &frame)
{
    // Sized once: GCC 12 sees a growing insert after an 18-byte vector as an
    // out-of-bounds copy (-Warray-bounds) when it inlines it.
    Bytes b(18 + frame.size(), 0);
    b[0] = h.gateway_addr & 0xff;
    b[1] = (h.gateway_addr >> 8) & 0xff;
    b[2] = (h.gateway_addr >> 16) & 0xff;
    b[3] = h.ep;
    b[4] = 0xde;  // ignored on receive
    b[8] = h.gateway_tag;
    b[9] = h.local_tag;
    b[12] = 0xad;  // ignored on receive
    uint16_t e = h.len ? *h.len : static_cast<uint16_t>(frame.size());
    b[16] = e & 0xff;
    b[17] = e >> 8;
    std::copy(frame.begin(), frame.end(), b.begin() + 18);
    return b;
}

inline std::string join(const std::vector<std::string> &v)
{
    std::string s;
    for (auto &x : v)
        s += x + "\n";
    return s;
}

// Lines of the device's log as "<level> text".
inline std::vector<std::string> lines(const std::string &dev = kDev)
{
    std::vector<std::string> r;
    for (auto &l : ksub::log_of(dev))
        r.push_back(std::to_string(l.level) + " " + l.text);
    return r;
}

inline std::string N(const std::string &t) { return "5 " + t; }
inline std::string I(const std::string &t) { return "6 " + t; }
inline std::string E(const std::string &t) { return "3 " + t; }

class PlEth : public ::testing::Test {
protected:
    void SetUp() override
    {
        static uint64_t seed = 0x5eed;
        ksub::reset();
        ksub::random_seed(seed += 0x9e37);
        base_ = ksub::resources();
        dma_ = std::make_unique<ksub::AxiDmaModel>();
        cfg_ = std::make_unique<ksub::RegWindow>(kCfgPhys, kCfgSize);
        ASSERT_EQ(ksub::module_load(), 0);
    }

    void TearDown() override
    {
        extra_.clear();
        dev_.reset();
        // Remove leaves no work item of the driver queued or running.
        EXPECT_TRUE(ksub::work_flush_all());
        ksub::module_unload();
        dma_.reset();
        cfg_.reset();
        (void)ksub::rx_take();
        EXPECT_EQ(ksub::to_string(ksub::resources()), ksub::to_string(base_));
        EXPECT_EQ(join(ksub::faults()), "");
        EXPECT_EQ(ksub::lock_nesting(), 0) << join(ksub::lock_nesting_pairs());
    }

    int probe(const ksub::PlatformDesc &d = default_desc())
    {
        dev_ = std::make_unique<ksub::PlatformDevice>(d);
        return dev_->add();
    }
    zarn_pl_eth_priv *priv()
    {
        return static_cast<zarn_pl_eth_priv *>(platform_get_drvdata(dev_->pdev()));
    }
    net_device *ndev() { return priv()->ndev; }
    Mac mac()
    {
        Mac m;
        std::copy(ndev()->dev_addr, ndev()->dev_addr + 6, m.begin());
        return m;
    }

    // Probe, open, and let the fixed link come up.
    void up(const ksub::PlatformDesc &d = default_desc())
    {
        ASSERT_EQ(probe(d), 0);
        ASSERT_EQ(ksub::dev_open(ndev()), 0);
        ksub::phy_run();
        ASSERT_TRUE(ksub::carrier(ndev()));
        ksub::log_clear();
    }

    // Hands a frame to the driver as the stack does.
    sk_buff *send(const Bytes &frame, unsigned headroom = 82)
    {
        sk_buff *skb = ksub::make_skb(headroom, frame);
        EXPECT_EQ(ksub::xmit(ndev(), skb), NETDEV_TX_OK);
        return skb;
    }

    ksub::Resources base_;
    std::unique_ptr<ksub::AxiDmaModel> dma_;
    std::unique_ptr<ksub::RegWindow> cfg_;
    std::unique_ptr<ksub::PlatformDevice> dev_;
    std::vector<std::unique_ptr<ksub::PlatformDevice>> extra_;
};

}  // namespace pl_eth_test
