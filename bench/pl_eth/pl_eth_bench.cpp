// Per-frame cost of the PL Ethernet driver's data path on the kernel
// stand-in and the engine model, for callgrind (see run_callgrind.sh):
//   transmit: start_xmit (buffer choice, header, mapping, descriptor,
//             hand-over) plus the MM2S interrupt's reclaim (unmap, free);
//   receive:  the S2MM interrupt's processing (unmap, checks, route,
//             netif_rx) plus the refill (allocation, mapping, hand-over);
//   route table, full, with 300 stations in use: storing a route for a new
//             address (a flood of random sources), storing and looking up
//             the stations' routes, looking up unknown addresses.
// Only those parts run with instrumentation on: building the stack's frames
// and the engine's own work (moving bytes) stay outside.
//
//   pl_eth_bench [rounds] [headroom] [frame-len] [unit|kind]
// A round is 512 frames each way.  The last argument picks the stand-in's
// memory model: "unit" (the default, as the tests run it: streaming buffers
// with a device view of their own, weakly ordered descriptors) or "kind"
// (the engine works on the processor's bytes, as before that model), so that
// the cost of emulating the unit's memory can be told from the driver's.
#include <valgrind/callgrind.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <ksub/axidma_model.h>
#include <ksub/ksub.h>

extern "C" {
#include "zarn_pl_eth.h"
}

namespace {

using Bytes = std::vector<uint8_t>;

Bytes frame(const uint8_t *dst, const uint8_t *src, size_t len)
{
    Bytes f(len);
    std::copy(dst, dst + 6, f.begin());
    std::copy(src, src + 6, f.begin() + 6);
    f[12] = 0x08;
    for (size_t i = 14; i < len; i++)
        f[i] = static_cast<uint8_t>(i);
    return f;
}

}  // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 40;  // 512 frames a round
    const unsigned headroom = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 34;
    const size_t len = argc > 3 ? static_cast<size_t>(std::atoi(argv[3])) : 590;
    const char *model = argc > 4 ? argv[4] : "unit";
    if (std::strcmp(model, "unit") && std::strcmp(model, "kind")) {
        std::fprintf(stderr, "memory model: unit or kind, not %s\n", model);
        return 2;
    }

    ksub::AxiDmaModel dma;
    ksub::RegWindow cfg(0x43c00000, 0x1000);
    dma.set_record_writes(false);
    long sent = 0;
    dma.set_tx_sink([&](ksub::AxiDmaModel::TxFrame &&) { sent++; });
    dma.set_mm2s_auto(false);
    ksub::rx_keep(false);
    if (ksub::module_load())
        return 1;
    if (!std::strcmp(model, "kind"))
        ksub::set_memory_model(ksub::MemoryModel{false, false, 0xe7});
    ksub::PlatformDesc d;
    d.eth_config = ksub::EthConfigNode{{0x43c00000, 0x1000}, 0x10, {0x4, 0x8}};
    auto dev = std::make_unique<ksub::PlatformDevice>(d);
    if (dev->add())
        return 1;
    auto *priv = static_cast<zarn_pl_eth_priv *>(platform_get_drvdata(dev->pdev()));
    net_device *nd = priv->ndev;
    if (ksub::dev_open(nd))
        return 1;
    ksub::phy_run();

    const uint8_t *me = nd->dev_addr;
    const uint8_t peer[6] = {0x0a, 0x4d, 0x61, 0x10, 0x20, 0x30};
    // A learned route for the destination, as in steady traffic.
    Bytes hdr(18, 0);
    hdr[0] = 0x56, hdr[1] = 0x34, hdr[2] = 0x12, hdr[8] = 0xa5, hdr[9] = 0x3c;
    Bytes rxf = frame(me, peer, len);
    hdr[16] = len & 0xff, hdr[17] = len >> 8;
    Bytes rx(hdr.size() + rxf.size());
    std::copy(rxf.begin(), rxf.end(), std::copy(hdr.begin(), hdr.end(), rx.begin()));
    dma.inject(rx);

    const Bytes txf = frame(peer, me, len);
    long uncopied = 0;
    long tx_frames = 0;
    long raised = 0;
    // Device barriers (mb, wmb, dma_wmb and the one each writel implies)
    // inside the measured parts only.
    long tx_barriers = 0;
    for (int r = 0; r < rounds; r++) {
        std::vector<sk_buff *> skbs;
        for (int i = 0; i < 512; i++)
            skbs.push_back(ksub::make_skb(headroom, txf));
        long b0 = ksub::device_barriers();
        CALLGRIND_START_INSTRUMENTATION;
        for (int i = 0; i < 512; i++)
            ksub::xmit(nd, skbs[i]);
        CALLGRIND_STOP_INSTRUMENTATION;
        tx_barriers += ksub::device_barriers() - b0;
        for (int i = 0; i < 512; i++)
            uncopied += priv->tx_slots[(priv->tx_head + i) % 512].skb == skbs[i];
        tx_frames += 512;
        auto off = std::make_unique<ksub::IrqOff>();
        dma.mm2s_run();
        b0 = ksub::device_barriers();
        CALLGRIND_START_INSTRUMENTATION;
        off.reset();  // the interrupt: its poll reclaims them, 64 a call
        // Raised by hand only for a driver that leaves completions for the
        // next interrupt (at most 7 more of 64 each).
        for (int i = 0; i < 7 && priv->tx_free < 512; i++, raised++)
            dma.raise(ksub::AxiDmaModel::MM2S);
        CALLGRIND_STOP_INSTRUMENTATION;
        tx_barriers += ksub::device_barriers() - b0;
    }
    CALLGRIND_DUMP_STATS_AT("tx");

    long rx_frames = 0;
    long rx_barriers = 0;
    for (int r = 0; r < rounds * 8; r++) {
        auto off = std::make_unique<ksub::IrqOff>();
        for (int i = 0; i < 64; i++)
            dma.inject(rx);
        long b0 = ksub::device_barriers();
        CALLGRIND_START_INSTRUMENTATION;
        off.reset();  // the interrupt: its poll processes and refills the 64
        CALLGRIND_STOP_INSTRUMENTATION;
        rx_barriers += ksub::device_barriers() - b0;
        rx_frames += 64;
    }
    CALLGRIND_DUMP_STATS_AT("rx");

    // The route table on its own, after the frames above left one route.
    std::mt19937_64 rng(1);
    auto mac_key = [&] { return rng() & 0xffffffffffffull; };
    std::vector<u64> stations(300), flood(rounds * 2500), unknown(rounds * 2500);
    for (auto &k : stations)
        k = mac_key();
    for (auto &k : flood)
        k = mac_key();
    for (auto &k : unknown)
        k = mac_key();
    zarn_route route = {0x1234, 0x56789a};
    for (u64 &k : stations) {
        zarn_stash_route(&k, &route);
        zarn_stash_route(&k, &route);
    }
    long found = 0, shared = 0;  // shared: an unknown address on a learnt index
    const long route_ops = static_cast<long>(flood.size());
    CALLGRIND_START_INSTRUMENTATION;
    for (u64 &k : flood)
        zarn_stash_route(&k, &route);
    CALLGRIND_STOP_INSTRUMENTATION;
    CALLGRIND_DUMP_STATS_AT("route_flood");
    CALLGRIND_START_INSTRUMENTATION;
    for (long i = 0; i < route_ops; i++)
        zarn_stash_route(&stations[i % 300], &route);
    CALLGRIND_STOP_INSTRUMENTATION;
    CALLGRIND_DUMP_STATS_AT("route_store");
    CALLGRIND_START_INSTRUMENTATION;
    for (long i = 0; i < route_ops; i++)
        found += zarn_lookup_route(&stations[i % 300]) != nullptr;
    CALLGRIND_STOP_INSTRUMENTATION;
    CALLGRIND_DUMP_STATS_AT("route_lookup");
    CALLGRIND_START_INSTRUMENTATION;
    for (u64 &k : unknown)
        shared += zarn_lookup_route(&k) != nullptr;
    CALLGRIND_STOP_INSTRUMENTATION;
    CALLGRIND_DUMP_STATS_AT("route_miss");

    std::printf("tx_frames=%ld rx_frames=%ld sent=%ld delivered=%ld uncopied=%ld tx_free=%u faults=%zu"
                " raised=%ld tx_device_barriers=%ld rx_device_barriers=%ld model=%s"
                " route_ops=%ld route_found=%ld route_unknown_found=%ld\n",
                tx_frames, rx_frames, sent, ksub::rx_discarded() - 1, uncopied, priv->tx_free,
                ksub::faults().size(), raised, tx_barriers, rx_barriers, model, route_ops, found, shared);
    ksub::dev_close(nd);
    dev.reset();
    ksub::module_unload();
    // Every frame delivered, and every station in use keeps its route through the flood.
    return ksub::faults().empty() && sent == tx_frames && ksub::rx_discarded() - 1 == rx_frames &&
                   found == route_ops
               ? 0
               : 1;
}
