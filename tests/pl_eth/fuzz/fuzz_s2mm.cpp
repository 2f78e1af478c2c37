// libFuzzer target: arbitrary receive headers, lengths and frames through
// the S2MM path of the driver (engine model, kernel stand-in).  An input is
// a list of records, each one transfer from the fabric:
//   byte 0      flags: bit 0 force the engine's byte count, bit 1 hold the
//               interrupt until the end of the input, bit 2 raise again
//   bytes 1..2  byte count for the status word (little-endian, bit 0)
//   bytes 3..4  number of bytes the fabric sends (little-endian)
//   then those bytes (18-byte header and frame, as far as given)
// Any fault the stand-in detects (bad unmap, lock misuse, descriptor errors)
// aborts, as do AddressSanitizer and UndefinedBehaviorSanitizer.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <ksub/axidma_model.h>
#include <ksub/ksub.h>

extern "C" {
#include "zarn_pl_eth.h"
}

namespace {

struct World {
    ksub::AxiDmaModel dma;
    ksub::RegWindow cfg{0x43c00000, 0x1000};
    std::unique_ptr<ksub::PlatformDevice> dev;
    zarn_pl_eth_priv *priv = nullptr;

    World()
    {
        if (ksub::module_load())
            std::abort();
        ksub::PlatformDesc d;
        d.eth_config = ksub::EthConfigNode{{0x43c00000, 0x1000}, 0x10, {0x4, 0x8}};
        dev = std::make_unique<ksub::PlatformDevice>(d);
        if (dev->add())
            std::abort();
        priv = static_cast<zarn_pl_eth_priv *>(platform_get_drvdata(dev->pdev()));
        if (ksub::dev_open(priv->ndev))
            std::abort();
        ksub::phy_run();
    }
};

void check(World &w)
{
    auto f = ksub::faults();
    if (!f.empty()) {
        for (auto &s : f)
            std::fprintf(stderr, "fault: %s\n", s.c_str());
        std::abort();
    }
    zarn_pl_eth_priv *p = w.priv;
    if (p->rx_head >= 8192 || p->rx_tail >= 8192 || p->rx_pending > 8192)
        std::abort();
    // Every buffer is either with the ring or was handed on: none leaks.
    long held = 0;
    for (auto &s : p->rx_slots)
        held += s.skb != nullptr;
    if (ksub::resources().skbs != held)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static World *w = new World;
    size_t pos = 0;
    std::unique_ptr<ksub::IrqOff> off;
    int records = 0;
    while (pos + 5 <= size && records++ < 16) {
        uint8_t flags = data[pos];
        uint32_t count = data[pos + 1] | data[pos + 2] << 8;
        size_t n = data[pos + 3] | data[pos + 4] << 8;
        pos += 5;
        if (n > size - pos)
            n = size - pos;
        std::vector<uint8_t> bytes(data + pos, data + pos + n);
        pos += n;
        if ((flags & 2) && !off)
            off = std::make_unique<ksub::IrqOff>();
        if (flags & 1)
            w->dma.inject(bytes, count);
        else
            w->dma.inject(bytes);
        if (flags & 4)
            w->dma.raise(ksub::AxiDmaModel::S2MM);
    }
    off.reset();
    // Leftovers beyond the budget are taken like the next interrupt would.
    for (int i = 0; i < 4; i++)
        w->dma.raise(ksub::AxiDmaModel::S2MM);
    (void)ksub::rx_take();
    ksub::log_clear();
    check(*w);
    return 0;
}
