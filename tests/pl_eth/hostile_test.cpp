// The radio side is not ours: what the fabric writes (frames spread over
// several buffers, bytes inside a payload that look like a header), an
// engine that fails, another device on the same interrupt line, and floods
// of the events the driver logs.
#include "pl_eth_fixture.h"

#include <cstring>
#include <functional>

using namespace pl_eth_test;

namespace {

const Mac kPeer = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
const Mac kForger = {0x02, 0xee, 0xee, 0x01, 0x02, 0x03};
const Mac kBc = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr uint32_t kSof = 1u << 27;
constexpr uint32_t kEof = 1u << 26;
constexpr uint32_t kCmplt = 1u << 31;
constexpr int kMm2sIrq = 30;
constexpr int kS2mmIrq = 31;

Bytes frame_n(const Mac &dst, int i) { return eth_frame(dst, kPeer, 60, static_cast<uint8_t>(i)); }

std::string fmt(const char *f, unsigned v)
{
    char b[160];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

// Lines without a device at warning level: the rate limit's own.
std::vector<std::string> suppressed_lines()
{
    std::vector<std::string> r;
    for (auto &l : ksub::log())
        if (l.dev.empty() && l.level == ksub::LOG_WARNING)
            r.push_back(l.text);
    return r;
}

bool learned(const Mac &m)
{
    u64 key = zarn_route_key(m.data());
    return zarn_lookup_route(&key) != nullptr;
}

}  // namespace

// ------------------------------------------------------- framing of frames

// A packet longer than a receive buffer goes on in the next descriptor; the
// bytes there are payload, chosen by whoever sent the packet.  Here they are
// a complete fabric header and an 80-byte frame from a forged source behind
// a forged gateway: none of it may reach the stack, the routes or sysfs.
TEST_F(PlEth, AHeaderInsideAPayloadIsNeverTaken)
{
    up();
    zarn_pl_eth_priv *p = priv();
    RxHeader forged_hdr;
    forged_hdr.gateway_addr = 0xabcdef;
    forged_hdr.gateway_tag = 0x66;
    forged_hdr.local_tag = 0x77;
    forged_hdr.ep = 0x55;
    Bytes forged = rx_bytes(forged_hdr, eth_frame(mac(), kForger, 80, 3));

    // The fabric's header, then a payload whose part in the second buffer
    // starts with the forged header.
    Bytes frame = eth_frame(mac(), kPeer, 2030 + forged.size(), 5);
    std::copy(forged.begin(), forged.end(), frame.begin() + 2030);
    Bytes wire = rx_bytes(RxHeader{}, frame);
    ASSERT_EQ(wire.size(), 2048u + forged.size());
    dma_->inject(wire);
    dma_->inject(rx_bytes(RxHeader{}, frame_n(mac(), 9)));

    auto rx = ksub::rx_take();
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0].frame, frame_n(mac(), 9));
    EXPECT_FALSE(learned(kForger));
    EXPECT_EQ(p->last_gateway_addr, 0x123456u);
    EXPECT_EQ(p->last_gateway_tag, 0xa5u);
    EXPECT_EQ(p->last_local_tag, 0x3cu);
    EXPECT_EQ(p->last_gateway_ep, 0x07u);
    // One frame dropped, counted once, with the line a too long frame gets.
    EXPECT_EQ(ndev()->stats.rx_length_errors, 1u);
    EXPECT_EQ(ndev()->stats.rx_dropped, 1u);
    EXPECT_EQ(ndev()->stats.rx_packets, 1u);
    EXPECT_EQ(lines(), std::vector<std::string>{E(fmt("S2MM the length is horrible: length in=2048, "
                                                      "embedded bytes=%u",
                                                      unsigned(frame.size())))});
    // Both buffers were refilled: the ring is whole.
    EXPECT_EQ(ksub::dma_mappings().size(), 8192u);
}

// Descriptors as a fabric with broken framing reports them: only one that
// starts and ends a frame is taken; a drop counts once per frame, and every
// descriptor up to the next start of frame goes with it.
struct FramingCase {
    const char *name;
    // Per injected transfer: its length and the start/end flags of each
    // descriptor it fills (empty: the engine's own).
    std::vector<std::pair<size_t, std::vector<uint32_t>>> transfers;
    unsigned dropped;        // frames counted as dropped
    unsigned length_errors;  // of them, as too long or a rest
    std::vector<std::string> log;
};

class Framing : public PlEth, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(Framing, OnlyWholeFramesAreTaken)
{
    up();
    const FramingCase &c = GetParam();
    int n = 0;
    for (auto &t : c.transfers) {
        // Every transfer carries a valid header and frame, so only the
        // flags can stop it.
        Bytes f = eth_frame(mac(), kForger, t.first - 18, static_cast<uint8_t>(n++));
        if (t.second.empty())
            dma_->inject(rx_bytes(RxHeader{}, f));
        else
            dma_->inject_flags(rx_bytes(RxHeader{}, f), t.second);
    }
    dma_->inject(rx_bytes(RxHeader{}, frame_n(mac(), 1)));
    auto rx = ksub::rx_take();
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0].frame, frame_n(mac(), 1));
    EXPECT_FALSE(learned(kForger));
    EXPECT_EQ(ndev()->stats.rx_dropped, c.dropped);
    EXPECT_EQ(ndev()->stats.rx_length_errors, c.length_errors);
    EXPECT_EQ(lines(), c.log);
    EXPECT_EQ(ksub::dma_mappings().size(), 8192u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Framing,
    ::testing::Values(
        // A rest of a frame whose start the ring never saw.
        FramingCase{"end_without_start", {{100, {kEof}}}, 1, 1,
                    {E(fmt("S2MM frame dropped: descriptor status 0x%08x", kCmplt | kEof | 100))}},
        FramingCase{"neither_start_nor_end_then_end", {{100, {0}}, {100, {kEof}}}, 1, 1,
                    {E(fmt("S2MM frame dropped: descriptor status 0x%08x", kCmplt | 100))}},
        // A start whose end never came: the next start begins afresh.
        FramingCase{"start_without_end", {{100, {kSof}}}, 1, 1,
                    {E("S2MM the length is horrible: length in=100, embedded bytes=82")}},
        FramingCase{"start_without_end_then_rest", {{100, {kSof}}, {100, {0}}, {100, {kEof}}}, 1, 1,
                    {E("S2MM the length is horrible: length in=100, embedded bytes=82")}},
        // 5000 bytes over three descriptors, as the engine reports them.
        FramingCase{"three_buffers", {{5000, {}}}, 1, 1,
                    {E("S2MM the length is horrible: length in=2048, embedded bytes=4982")}},
        // Two frames in a row, each over two buffers: two drops.
        FramingCase{"two_long_frames", {{3000, {}}, {2100, {}}}, 2, 2,
                    {E("S2MM the length is horrible: length in=2048, embedded bytes=2982"),
                     E("S2MM the length is horrible: length in=2048, embedded bytes=2082")}}),
    [](const ::testing::TestParamInfo<FramingCase> &i) { return std::string(i.param.name); });

// ----------------------------------------------------------- engine errors

// Each error the engine can report, on either channel: the driver says so
// with the status, counts it, and brings both channels back (the reset takes
// both): the interface goes on carrying traffic both ways, with no buffer
// lost or leaked.
struct ErrorCase {
    const char *name;
    ksub::AxiDmaModel::Channel ch;
    ksub::AxiDmaModel::Error kind;
    uint32_t sr_bit;  // the error's bit in the channel's status register
    bool data;        // a data error completes its descriptor
};

class EngineError : public PlEth, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(EngineError, IsReportedCountedAndRecovered)
{
    const ErrorCase &c = GetParam();
    up();
    zarn_pl_eth_priv *p = priv();
    long skbs_up = ksub::resources().skbs;
    long resets = dma_->resets_requested(c.ch);
    bool rx = c.ch == ksub::AxiDmaModel::S2MM;

    // Traffic before the error goes through.
    dma_->inject(rx_bytes(RxHeader{}, frame_n(mac(), 1)));
    send(eth_frame(kBc, mac(), 60, 1));
    ASSERT_EQ(ksub::rx_take().size(), 1u);
    ASSERT_EQ(dma_->tx_take().size(), 1u);

    // The recovery runs on the kernel's worker as soon as it is queued, maybe
    // before the checks below: allocations are counted from before the error.
    unsigned long allocs = ksub::calls(ksub::Fail::SkbAlloc);

    // The error strikes the channel's next descriptor.
    dma_->inject_error(c.ch, c.kind);
    if (rx)
        dma_->inject(rx_bytes(RxHeader{}, frame_n(mac(), 2)));
    else
        send(eth_frame(kBc, mac(), 60, 2));
    EXPECT_EQ(dma_->errors(c.ch), 1);

    // Said at once, with the status the handler read; counted once.
    uint32_t status = 0x4001u | c.sr_bit | (c.data ? 0x1000u : 0u);
    auto l = lines();
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l[0], E(fmt(rx ? "S2MM DMA error, status 0x%08x" : "MM2S DMA error, status 0x%08x", status)));
    EXPECT_EQ(rx ? ndev()->stats.rx_errors : ndev()->stats.tx_errors, 1u);
    EXPECT_EQ(rx ? ndev()->stats.tx_errors : ndev()->stats.rx_errors, 0u);

    // The recovery runs in process context: a reset of the engine, both
    // rings started again, the receive descriptors with the buffers they
    // had (allocations only for the frame that a scatter-gather error held
    // back, which comes in as soon as the ring is back).
    ASSERT_TRUE(ksub::work_flush_all());
    // A data error's descriptor is taken by the handler (one refill) or, if
    // the recovery starts first, given its buffer back by it.
    const unsigned long allocated = ksub::calls(ksub::Fail::SkbAlloc) - allocs;
    if (rx && !c.data)
        EXPECT_EQ(allocated, 1u);
    else
        EXPECT_LE(allocated, rx ? 1u : 0u);
    EXPECT_GT(dma_->resets_requested(c.ch), resets);
    EXPECT_TRUE(dma_->running(ksub::AxiDmaModel::S2MM));
    EXPECT_TRUE(dma_->running(ksub::AxiDmaModel::MM2S));
    EXPECT_FALSE(ksub::queue_stopped(ndev()));
    EXPECT_EQ(p->dma_err, 0u);

    // What the error struck: a data error's descriptor carries the error
    // bit and its frame is dropped; a scatter-gather error left the
    // descriptor alone, so a received frame comes after the reset, and a
    // frame queued for sending is dropped with the ring.
    auto got = ksub::rx_take();
    if (rx && !c.data) {
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].frame, frame_n(mac(), 2));
    } else {
        EXPECT_TRUE(got.empty());
    }
    EXPECT_TRUE(dma_->tx_take().empty());
    EXPECT_EQ(ndev()->stats.rx_dropped, rx && c.data ? 1u : 0u);
    EXPECT_EQ(ndev()->stats.tx_dropped, rx ? 0u : 1u);

    // Traffic goes on both ways, past the end of the transmit ring.
    for (int i = 0; i < 600; i++) {
        dma_->inject(rx_bytes(RxHeader{}, frame_n(mac(), i)));
        send(eth_frame(kBc, mac(), 60, static_cast<uint8_t>(i)));
    }
    EXPECT_EQ(ksub::rx_take().size(), 600u);
    EXPECT_EQ(dma_->tx_take().size(), 600u);
    EXPECT_EQ(ksub::resources().skbs, skbs_up);
    EXPECT_EQ(ksub::dma_mappings().size(), 8192u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EngineError,
    ::testing::Values(
        ErrorCase{"s2mm_internal", ksub::AxiDmaModel::S2MM, ksub::AxiDmaModel::Error::Internal, 1u << 4, true},
        ErrorCase{"s2mm_slave", ksub::AxiDmaModel::S2MM, ksub::AxiDmaModel::Error::Slave, 1u << 5, true},
        ErrorCase{"s2mm_decode", ksub::AxiDmaModel::S2MM, ksub::AxiDmaModel::Error::Decode, 1u << 6, true},
        ErrorCase{"s2mm_sg_internal", ksub::AxiDmaModel::S2MM, ksub::AxiDmaModel::Error::SgInternal, 1u << 8, false},
        ErrorCase{"s2mm_sg_slave", ksub::AxiDmaModel::S2MM, ksub::AxiDmaModel::Error::SgSlave, 1u << 9, false},
        ErrorCase{"s2mm_sg_decode", ksub::AxiDmaModel::S2MM, ksub::AxiDmaModel::Error::SgDecode, 1u << 10, false},
        ErrorCase{"mm2s_internal", ksub::AxiDmaModel::MM2S, ksub::AxiDmaModel::Error::Internal, 1u << 4, true},
        ErrorCase{"mm2s_slave", ksub::AxiDmaModel::MM2S, ksub::AxiDmaModel::Error::Slave, 1u << 5, true},
        ErrorCase{"mm2s_decode", ksub::AxiDmaModel::MM2S, ksub::AxiDmaModel::Error::Decode, 1u << 6, true},
        ErrorCase{"mm2s_sg_internal", ksub::AxiDmaModel::MM2S, ksub::AxiDmaModel::Error::SgInternal, 1u << 8, false},
        ErrorCase{"mm2s_sg_slave", ksub::AxiDmaModel::MM2S, ksub::AxiDmaModel::Error::SgSlave, 1u << 9, false},
        ErrorCase{"mm2s_sg_decode", ksub::AxiDmaModel::MM2S, ksub::AxiDmaModel::Error::SgDecode, 1u << 10, false}),
    [](const ::testing::TestParamInfo<ErrorCase> &i) { return std::string(i.param.name); });

// Errors on both channels before the recovery runs: one reset brings both
// back, each error counted once.
TEST_F(PlEth, ErrorsOnBothChannelsAreOneRecovery)
{
    up();
    long skbs_up = ksub::resources().skbs;
    long resets = dma_->resets_requested(ksub::AxiDmaModel::S2MM);
    {
        // The worker waits for the configuration lock while both strike.
        rtnl_lock();
        dma_->inject_error(ksub::AxiDmaModel::S2MM, ksub::AxiDmaModel::Error::SgDecode);
        dma_->inject(rx_bytes(RxHeader{}, frame_n(mac(), 1)));
        dma_->inject_error(ksub::AxiDmaModel::MM2S, ksub::AxiDmaModel::Error::Slave);
        send(eth_frame(kBc, mac(), 60));
        rtnl_unlock();
    }
    ASSERT_TRUE(ksub::work_flush_all());
    EXPECT_EQ(dma_->resets_requested(ksub::AxiDmaModel::S2MM) - resets, 1);
    EXPECT_EQ(ndev()->stats.rx_errors, 1u);
    EXPECT_EQ(ndev()->stats.tx_errors, 1u);
    auto rx = ksub::rx_take();
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0].frame, frame_n(mac(), 1));
    send(eth_frame(kBc, mac(), 60));
    EXPECT_EQ(dma_->tx_take().size(), 1u);
    EXPECT_EQ(ksub::resources().skbs, skbs_up);
}

// The reset after an error never completes: the engine may go on writing
// every buffer it has, so they are kept, the interface stops sending, and
// the next close and open deal with the engine as they do with one that
// does not stop.
TEST_F(PlEth, AnEngineThatDoesNotResetAfterAnErrorKeepsItsBuffers)
{
    up();
    long skbs_up = ksub::resources().skbs;
    dma_->set_reset_stuck(true);
    dma_->inject_error(ksub::AxiDmaModel::S2MM, ksub::AxiDmaModel::Error::Slave);
    dma_->inject(rx_bytes(RxHeader{}, frame_n(mac(), 1)));
    EXPECT_TRUE(ksub::work_flush_all());
    auto l = lines();
    EXPECT_EQ(std::count(l.begin(), l.end(), E("DMA engine does not stop: its buffers are kept")), 1)
        << join(l);
    EXPECT_TRUE(ksub::queue_stopped(ndev()));
    // Every buffer stays with the engine (the struck frame's descriptor was
    // refilled before the reset), also through a close.
    EXPECT_EQ(ksub::resources().skbs, skbs_up);
    EXPECT_EQ(ksub::dev_close(ndev()), 0);
    EXPECT_EQ(ksub::resources().skbs, skbs_up);
    dma_->set_reset_stuck(false);
    ASSERT_EQ(ksub::dev_open(ndev()), 0);
    ksub::phy_run();
    dma_->inject(rx_bytes(RxHeader{}, frame_n(mac(), 2)));
    auto rx = ksub::rx_take();
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0].frame, frame_n(mac(), 2));
}

// The recovery gives the receive descriptors back the buffers they hold;
// one whose refill had failed needs a fresh one.  With no memory for it at
// the first descriptor (without which nothing would ever be received) the
// recovery tries again until it gets one, and the interface comes back.
TEST_F(PlEth, ARecoveryWithoutMemoryTriesAgain)
{
    up();
    ksub::fail(ksub::Fail::SkbAlloc);
    dma_->inject(rx_bytes(RxHeader{}, frame_n(mac(), 0)));
    ASSERT_EQ(ksub::rx_take().size(), 1u);
    ASSERT_EQ(priv()->rx_slots[0].skb, nullptr);
    long runs = ksub::work_runs();
    ksub::fail(ksub::Fail::SkbAlloc, 0, 2);
    dma_->inject_error(ksub::AxiDmaModel::MM2S, ksub::AxiDmaModel::Error::SgInternal);
    send(eth_frame(kBc, mac(), 60));
    ASSERT_TRUE(ksub::work_flush_all());
    EXPECT_GE(ksub::work_runs() - runs, 3);
    EXPECT_FALSE(ksub::queue_stopped(ndev()));
    dma_->inject(rx_bytes(RxHeader{}, frame_n(mac(), 1)));
    EXPECT_EQ(ksub::rx_take().size(), 1u);
    EXPECT_EQ(ksub::dma_mappings().size(), 8192u);
}

// ------------------------------------------------------- the shared line

namespace {
// Another device on the same line, raising it for its own reasons.
struct Neighbour {
    int pending = 0;
    static irqreturn_t handler(int, void *cookie)
    {
        auto *n = static_cast<Neighbour *>(cookie);
        if (!n->pending)
            return IRQ_NONE;
        n->pending--;
        return IRQ_HANDLED;
    }
};
}  // namespace

// The driver claims an interrupt only when its channel shows a completion,
// delay or error flag; another device's are left to their owner.
TEST_F(PlEth, AnotherDevicesInterruptIsNotClaimed)
{
    up();
    zarn_pl_eth_priv *p = priv();
    {
        ksub::IrqOff off;
        EXPECT_EQ(zarn_pl_eth_s2mm_irq(kS2mmIrq, p), IRQ_NONE);
        EXPECT_EQ(zarn_pl_eth_mm2s_irq(kMm2sIrq, p), IRQ_NONE);
    }
    dma_->set_s2mm_auto(false);
    dma_->inject(rx_bytes(RxHeader{}, frame_n(mac(), 1)));
    {
        ksub::IrqOff off;  // completed, not yet taken
        ASSERT_EQ(dma_->s2mm_run(1), 1);
        EXPECT_EQ(zarn_pl_eth_s2mm_irq(kS2mmIrq, p), IRQ_HANDLED);
        EXPECT_EQ(zarn_pl_eth_s2mm_irq(kS2mmIrq, p), IRQ_NONE);  // acknowledged
    }
    EXPECT_EQ(ksub::rx_take().size(), 1u);

    // Its interrupts interleaved with the engine's: each claimed once.
    Neighbour nb;
    ASSERT_EQ(request_irq(kS2mmIrq, Neighbour::handler, IRQF_SHARED, "neighbour", &nb), 0);
    dma_->set_s2mm_auto(true);
    long unclaimed = ksub::irq_unhandled(kS2mmIrq);
    for (int i = 0; i < 100; i++) {
        nb.pending++;
        ksub::irq_raise(kS2mmIrq);
        dma_->inject(rx_bytes(RxHeader{}, frame_n(mac(), i)));
    }
    EXPECT_EQ(nb.pending, 0);
    EXPECT_EQ(ksub::irq_unhandled(kS2mmIrq), unclaimed);
    EXPECT_EQ(ksub::rx_take().size(), 100u);
    // A raise that nobody's device asked for is nobody's.
    ksub::irq_raise(kS2mmIrq);
    EXPECT_EQ(ksub::irq_unhandled(kS2mmIrq), unclaimed + 1);
    free_irq(kS2mmIrq, &nb);
}

// A line stuck at its level by another device: the kernel notices that
// nobody claims it and disables it, which a driver that claims every
// interrupt would prevent for good.
TEST_F(PlEth, AStuckSharedLineIsDetected)
{
    up();
    Neighbour stuck;  // raises the line and never has anything pending
    ASSERT_EQ(request_irq(kMm2sIrq, Neighbour::handler, IRQF_SHARED, "neighbour", &stuck), 0);
    for (int i = 0; i < 100000 && !ksub::irq_spurious_disabled(kMm2sIrq); i++)
        ksub::irq_raise(kMm2sIrq);
    EXPECT_TRUE(ksub::irq_spurious_disabled(kMm2sIrq));
    bool said = false;
    for (auto &l : ksub::log())
        said |= l.text == "irq 30: nobody cared (try booting with the \"irqpoll\" option)";
    EXPECT_TRUE(said);
    free_irq(kMm2sIrq, &stuck);
}

// ------------------------------------------------------------- log floods

// The stand-in's rate limits are the kernel's: per state 10 in 5 seconds,
// counted in jiffies; the first call after the interval says how many it
// kept quiet.  net_ratelimit() is one state for everyone.
TEST_F(PlEth, RateLimitsCountAsTheKernels)
{
    int passed = 0;
    for (int i = 0; i < 25; i++)
        passed += net_ratelimit();
    EXPECT_EQ(passed, 10);
    ksub::jiffies_advance(5 * HZ);
    EXPECT_EQ(net_ratelimit(), 0);  // the interval has not passed yet
    EXPECT_TRUE(suppressed_lines().empty());
    ksub::jiffies_advance(1);
    EXPECT_EQ(net_ratelimit(), 1);
    EXPECT_EQ(suppressed_lines(), std::vector<std::string>{"net_ratelimit: 16 callbacks suppressed"});
}

// Each line the driver may print per frame, or per descriptor, prints at
// most 10 times in 5 seconds, while its counter counts every occurrence;
// after the interval the kernel says how many it kept quiet.
struct Flood {
    zarn_pl_eth_priv *p = nullptr;
    net_device *nd = nullptr;
    ksub::AxiDmaModel *dma = nullptr;
    Mac me{};
};

struct FloodCase {
    const char *name;
    std::string line;  // as lines() shows it
    // Brings the interface up and readies it; one occurrence; its counter.
    std::function<void(PlEth &, Flood &)> setup;
    std::function<void(PlEth &, Flood &, int)> occur;
    std::function<unsigned long(PlEth &, Flood &)> counter;
};

class LogFlood : public PlEth, public ::testing::WithParamInterface<FloodCase> {
public:
    void Up() { up(); }
    zarn_pl_eth_priv *Priv() { return priv(); }
    ksub::AxiDmaModel &Dma() { return *dma_; }
    int Probe() { return probe(); }
};

TEST_P(LogFlood, IsRateLimitedAndCountedWhole)
{
    const FloodCase &c = GetParam();
    Flood f;
    f.dma = dma_.get();
    c.setup(*this, f);
    f.p = priv();
    f.nd = ndev();
    f.me = mac();
    ksub::log_clear();
    unsigned long before = c.counter(*this, f);
    for (int i = 0; i < 25; i++)
        c.occur(*this, f, i);
    EXPECT_EQ(c.counter(*this, f) - before, 25u);
    auto l = lines();
    EXPECT_EQ(std::count(l.begin(), l.end(), c.line), 10) << join(l);
    EXPECT_TRUE(suppressed_lines().empty());

    // Five seconds on: the next one prints, after the count of the quiet ones.
    ksub::log_clear();
    ksub::jiffies_advance(5 * HZ + 1);
    c.occur(*this, f, 25);
    l = lines();
    EXPECT_EQ(std::count(l.begin(), l.end(), c.line), 1) << join(l);
    auto s = suppressed_lines();
    ASSERT_EQ(s.size(), 1u);
    const std::string tail = ": 15 callbacks suppressed";
    EXPECT_GE(s[0].size(), tail.size());
    EXPECT_EQ(s[0].substr(s[0].size() - tail.size()), tail) << s[0];
}

namespace {
void flood_up(PlEth &t, Flood &) { static_cast<LogFlood &>(t).Up(); }
const Mac kUnknown = {0x0a, 0x4d, 0x61, 0x11, 0x22, 0x33};
}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Table, LogFlood,
    ::testing::Values(
        FloodCase{"tx_no_space", E("zarn_tx_pl_dma no space!"),
                  [](PlEth &t, Flood &f) {
                      flood_up(t, f);
                      f.dma->set_mm2s_auto(false);
                      net_device *nd = static_cast<LogFlood &>(t).Priv()->ndev;
                      for (int i = 0; i < 512; i++)
                          ksub::xmit(nd, ksub::make_skb(82, eth_frame(kBc, kPeer, 60)));
                  },
                  [](PlEth &, Flood &f, int) { ksub::xmit(f.nd, ksub::make_skb(82, eth_frame(kBc, f.me, 60))); },
                  [](PlEth &, Flood &f) { return f.nd->stats.tx_fifo_errors; }},
        FloodCase{"rx_length", E("S2MM the length is horrible: length in=50, embedded bytes=60"),
                  flood_up,
                  [](PlEth &, Flood &f, int) { f.dma->inject(rx_bytes(RxHeader{}, frame_n(f.me, 0)), 50u); },
                  [](PlEth &, Flood &f) { return f.nd->stats.rx_length_errors; }},
        FloodCase{"rx_rest_of_a_frame",
                  E(fmt("S2MM frame dropped: descriptor status 0x%08x", kCmplt | kEof | 78)), flood_up,
                  [](PlEth &, Flood &f, int) { f.dma->inject_flags(rx_bytes(RxHeader{}, frame_n(f.me, 0)), {kEof}); },
                  [](PlEth &, Flood &f) { return f.nd->stats.rx_dropped; }},
        FloodCase{"rx_refill_skb", E("Failed to netdev_alloc_skb() - rx ring!"), flood_up,
                  [](PlEth &, Flood &f, int) {
                      ksub::fail(ksub::Fail::SkbAlloc);
                      f.dma->inject(rx_bytes(RxHeader{}, frame_n(f.me, 0)));
                  },
                  [](PlEth &, Flood &f) { return f.p->rx_refill_errors; }},
        FloodCase{"rx_refill_map", E("Failed to dma_map_single() - rx ring!"), flood_up,
                  [](PlEth &, Flood &f, int) {
                      ksub::fail(ksub::Fail::DmaMap);
                      f.dma->inject(rx_bytes(RxHeader{}, frame_n(f.me, 0)));
                  },
                  [](PlEth &, Flood &f) { return f.p->rx_refill_errors; }},
        FloodCase{"tx_copy_skb", E("Failed to netdev_alloc_skb() - tx ring!"), flood_up,
                  [](PlEth &, Flood &f, int) {
                      ksub::fail(ksub::Fail::SkbAlloc);
                      ksub::xmit(f.nd, ksub::make_skb(17, eth_frame(kBc, f.me, 60)));  // needs the copy
                  },
                  [](PlEth &, Flood &f) { return f.nd->stats.tx_dropped; }},
        FloodCase{"tx_map", E("Failed to dma_map_single() - tx ring!"), flood_up,
                  [](PlEth &, Flood &f, int) {
                      ksub::fail(ksub::Fail::DmaMap);
                      ksub::xmit(f.nd, ksub::make_skb(82, eth_frame(kBc, f.me, 60)));
                  },
                  [](PlEth &, Flood &f) { return f.nd->stats.tx_dropped; }},
        FloodCase{"tx_too_long", E("Frame too long for the tx ring: 2100"), flood_up,
                  [](PlEth &, Flood &f, int) { ksub::xmit(f.nd, ksub::make_skb(17, eth_frame(kBc, f.me, 2100))); },
                  [](PlEth &, Flood &f) { return f.nd->stats.tx_dropped; }},
        FloodCase{"tx_unknown_route", I("MM2S zarn_lookup_route unknown 0a4d61112233 -> ?"), flood_up,
                  [](PlEth &, Flood &f, int) { ksub::xmit(f.nd, ksub::make_skb(82, eth_frame(kUnknown, f.me, 60))); },
                  [](PlEth &, Flood &f) { return f.nd->stats.tx_packets; }},
        FloodCase{"engine_error", E("S2MM DMA error, status 0x00004201"), flood_up,
                  [](PlEth &, Flood &f, int i) {
                      f.dma->inject_error(ksub::AxiDmaModel::S2MM, ksub::AxiDmaModel::Error::SgSlave);
                      f.dma->inject(rx_bytes(RxHeader{}, frame_n(f.me, i)));
                      ASSERT_TRUE(ksub::work_flush_all());
                  },
                  [](PlEth &, Flood &f) { return f.nd->stats.rx_errors; }}),
    [](const ::testing::TestParamInfo<FloodCase> &i) { return std::string(i.param.name); });

// Open with no buffer to be had after the first: one line per descriptor
// would be 8,191 lines on the console.
TEST_F(PlEth, AnOpenWithoutBuffersPrintsTenLines)
{
    ASSERT_EQ(probe(), 0);
    ksub::fail(ksub::Fail::SkbAlloc, 1, -1);
    ASSERT_EQ(ksub::dev_open(ndev()), 0);
    ksub::fail_clear();
    auto l = lines();
    EXPECT_EQ(std::count(l.begin(), l.end(), E("Failed to netdev_alloc_skb() - rx ring!")), 10);
    EXPECT_EQ(priv()->rx_refill_errors, 8191u);
    // The one buffer takes a frame; the ring fills again behind it.
    ksub::phy_run();
    for (int i = 0; i < 3; i++)
        dma_->inject(rx_bytes(RxHeader{}, frame_n(mac(), i)));
    EXPECT_EQ(ksub::rx_take().size(), 3u);
}

// -------------------------------------------------- posted acknowledgement

// The engine takes the acknowledgement when it gets to it: until the next
// access to the channel's registers, a completion finds the flag still set
// and raises nothing, and the late acknowledgement then clears it.
TEST_F(PlEth, TheAcknowledgementIsPosted)
{
    up();
    dma_->set_mm2s_auto(false);
    send(eth_frame(kBc, mac(), 60));
    send(eth_frame(kBc, mac(), 60));
    // Complete one with the interrupt held, so that the flag stays set.
    {
        ksub::IrqOff off;
        ASSERT_EQ(dma_->mm2s_run(1), 1);
        writel(0x7000, static_cast<char *>(priv()->dma_regs) + 0x04);
        EXPECT_EQ(dma_->reg(0x04) & 0x1000u, 0x1000u);  // not in effect yet
        long irqs = dma_->irqs_raised(ksub::AxiDmaModel::MM2S);
        ASSERT_EQ(dma_->mm2s_run(1), 1);
        EXPECT_EQ(dma_->irqs_raised(ksub::AxiDmaModel::MM2S), irqs);
        EXPECT_EQ(dma_->reg(0x04) & 0x1000u, 0u);  // landed after that completion
    }
    // Both completions are still in the ring for the next interrupt.
    send(eth_frame(kBc, mac(), 60));
    EXPECT_EQ(dma_->mm2s_run(1), 1);
    EXPECT_EQ(priv()->tx_free, 512u);
    EXPECT_EQ(dma_->tx_take().size(), 3u);
}

// The handler reads the status back after acknowledging: a completion right
// after the handler finds the flag clear and raises the line again.  (Without
// the read-back the acknowledgement would land after it, and the buffer
// would wait for an unrelated frame.)
TEST_F(PlEth, ACompletionAfterTheHandlerIsNotStranded)
{
    up();
    dma_->set_mm2s_auto(false);
    long skbs = ksub::resources().skbs;
    send(eth_frame(kBc, mac(), 60));
    send(eth_frame(kBc, mac(), 60));
    ASSERT_EQ(dma_->mm2s_run(1), 1);  // interrupt: one reclaimed
    EXPECT_EQ(priv()->tx_free, 511u);
    ASSERT_EQ(dma_->mm2s_run(1), 1);
    EXPECT_EQ(priv()->tx_free, 512u);
    EXPECT_EQ(ksub::resources().skbs, skbs);
    EXPECT_EQ(dma_->tx_take().size(), 2u);
}
