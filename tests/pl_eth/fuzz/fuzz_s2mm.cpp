// libFuzzer target: arbitrary receive headers, lengths and frames through
// the S2MM path of the driver (engine model, kernel stand-in).  An input is
// a list of records, each one transfer from the fabric, spread over as many
// 2048-byte descriptors as it needs:
//   byte 0      flags: bit 0 force the engine's byte count, bit 1 hold the
//               interrupt until the end of the input, bit 2 raise again,
//               bit 3 an extension byte follows the record's header
//   bytes 1..2  byte count for the status word (little-endian, bit 0)
//   bytes 3..4  number of bytes the fabric sends (little-endian)
//   [byte 5     extension: bit 4 set gives the start/end-of-frame flags of
//               the first two descriptors from bits 0..3 (start 0, end 0,
//               start 1, end 1) instead of the engine's; bits 5..7, when 1
//               to 6, an engine error (internal, slave, decode, scatter-
//               gather internal, slave, decode) that strikes first]
//   then those bytes (18-byte header and frame, as far as given)
// Any fault the stand-in detects (bad unmap, lock misuse, descriptor errors)
// aborts, as do AddressSanitizer and UndefinedBehaviorSanitizer; so does a
// frame delivered from anything but a descriptor the engine marked as the
// start and the end of a frame (bytes in a payload are never a header), and
// a ring that no longer takes a good frame at the end of an input.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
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

constexpr uint32_t kSof = 1u << 27, kEof = 1u << 26;
constexpr size_t kRoom = 2048;
constexpr int kMaxErrors = 1;  // each costs a reset and a full refill

// The part of a transfer one descriptor holds, when the engine marks it as
// a whole frame: what the driver may deliver from it.
struct Whole {
    std::vector<uint8_t> bytes;  // as written into the buffer
    bool count_forced;           // the status word's count is not the bytes written
};

void note_wholes(std::vector<Whole> &out, const std::vector<uint8_t> &bytes, bool forced_len,
                 std::optional<uint8_t> pattern)
{
    size_t n = forced_len ? 1 : (bytes.size() + kRoom - 1) / kRoom;
    if (!n)
        n = 1;
    for (size_t k = 0; k < n; k++) {
        uint32_t flags = (k == 0 ? kSof : 0) | (k + 1 == n ? kEof : 0);
        if (pattern && k < 2)
            flags = ((*pattern >> (2 * k)) & 1 ? kSof : 0) | ((*pattern >> (2 * k + 1)) & 1 ? kEof : 0);
        if (flags != (kSof | kEof))
            continue;
        size_t lo = k * kRoom;
        size_t hi = std::min(bytes.size(), lo + kRoom);
        out.push_back(Whole{std::vector<uint8_t>(bytes.begin() + static_cast<long>(std::min(lo, hi)),
                                                 bytes.begin() + static_cast<long>(hi)),
                            forced_len});
    }
}

// A delivered frame must come from a whole-frame descriptor: its bytes
// after the header, as far as the engine wrote them.  (An engine whose count
// claims more than it wrote shows the driver whatever the buffer held
// before, which no driver can tell apart.)
bool from_a_whole(const std::vector<Whole> &wholes, const std::vector<uint8_t> &frame)
{
    for (auto &w : wholes) {
        if (w.bytes.size() < 18) {
            if (w.count_forced)
                return true;
            continue;
        }
        size_t e = w.bytes[16] | w.bytes[17] << 8;
        if (e != frame.size())
            continue;
        size_t have = std::min(frame.size(), w.bytes.size() - 18);
        if (std::equal(frame.begin(), frame.begin() + static_cast<long>(have), w.bytes.begin() + 18))
            return true;
    }
    return false;
}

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
    // Every engine error was recovered from: the ring is active again.
    if (p->dma_err || !p->rx_active)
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
    std::vector<Whole> wholes;
    int records = 0;
    int errors = 0;
    while (pos + 5 <= size && records++ < 16) {
        uint8_t flags = data[pos];
        uint32_t count = data[pos + 1] | data[pos + 2] << 8;
        size_t n = data[pos + 3] | data[pos + 4] << 8;
        pos += 5;
        uint8_t ext = 0;
        if ((flags & 8) && pos < size)
            ext = data[pos++];
        if (n > size - pos)
            n = size - pos;
        std::vector<uint8_t> bytes(data + pos, data + pos + n);
        pos += n;
        if ((flags & 2) && !off)
            off = std::make_unique<ksub::IrqOff>();
        int kind = ext >> 5;
        if (kind >= 1 && kind <= 6 && errors < kMaxErrors) {
            errors++;
            w->dma.inject_error(ksub::AxiDmaModel::S2MM, static_cast<ksub::AxiDmaModel::Error>(kind - 1));
        }
        std::optional<uint8_t> pattern;
        std::vector<uint32_t> forced;
        if (ext & 0x10) {
            pattern = ext & 0x0f;
            for (int k = 0; k < 2; k++)
                forced.push_back(((ext >> (2 * k)) & 1 ? kSof : 0) | ((ext >> (2 * k + 1)) & 1 ? kEof : 0));
        }
        note_wholes(wholes, bytes, flags & 1, pattern);
        std::optional<uint32_t> len;
        if (flags & 1)
            len = count;
        if (pattern)
            w->dma.inject_flags(bytes, forced, len);
        else
            w->dma.inject(bytes, len);
        if (flags & 4)
            w->dma.raise(ksub::AxiDmaModel::S2MM);
        // A recovery started here finishes before the next record.
        if (errors && !off && !ksub::work_flush_all())
            std::abort();
    }
    off.reset();
    if (!ksub::work_flush_all())
        std::abort();
    // Leftovers beyond the budget are taken like the next interrupt would.
    for (int i = 0; i < 4; i++)
        w->dma.raise(ksub::AxiDmaModel::S2MM);
    for (auto &f : ksub::rx_take())
        if (!from_a_whole(wholes, f.frame)) {
            std::fprintf(stderr, "delivered a %zu-byte frame no whole-frame descriptor held\n", f.frame.size());
            std::abort();
        }
    // Whatever came before, the ring takes a good frame.
    static uint32_t probes;
    std::vector<uint8_t> probe(18 + 64, 0);
    probe[16] = 64;
    const uint8_t me[6] = {0x0a, 0x4d, 0x61, 0x01, 0x02, 0x03};
    std::copy(me, me + 6, probe.begin() + 18 + 6);
    probe[18 + 12] = 0x08;
    probes++;
    std::memcpy(&probe[18 + 14], &probes, sizeof probes);
    w->dma.inject(probe);
    auto rx = ksub::rx_take();
    if (rx.size() != 1 || !std::equal(rx[0].frame.begin(), rx[0].frame.end(), probe.begin() + 18)) {
        std::fprintf(stderr, "the ring no longer takes a good frame\n");
        std::abort();
    }
    ksub::log_clear();
    check(*w);
    return 0;
}
