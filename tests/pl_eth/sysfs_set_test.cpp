// The four gateway files as one set: a frame through a gateway that arrives
// while a reader goes through the files must not leave it with the values
// of two frames.  The reader is the maintenance tool's own (gateway_set.h),
// reading the driver's attributes as sysfs does, one show per read.
#include "pl_eth_fixture.h"

#include "gateway_set.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>

using namespace pl_eth_test;

namespace {

// In the tool's order of reading.
const char *const kFiles[zarn_gateway::kFiles] = {"last_gateway_tag", "last_gateway_ep", "last_local_tag",
                                                  "last_gateway_addr"};

// Frame k's values: each differs from those of frames k - 1 and k + 1.
RxHeader set_of(uint32_t k)
{
    RxHeader h;
    h.gateway_addr = 0xa00000 + (k & 0xffff);
    h.gateway_tag = static_cast<uint8_t>(k);
    h.ep = static_cast<uint8_t>(k + 0x40);
    h.local_tag = static_cast<uint8_t>(k + 0x80);
    return h;
}

std::string line_of(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof(buf), "0x%.8x", v);
    return buf;
}

// The frame whose values the four lines are, or -1 for values of two frames.
long frame_of(const std::string (&set)[zarn_gateway::kFiles])
{
    const uint32_t k = static_cast<uint32_t>(std::strtoul(set[3].c_str(), nullptr, 16)) - 0xa00000;
    const RxHeader h = set_of(k);
    const std::string want[zarn_gateway::kFiles] = {line_of(h.gateway_tag), line_of(h.ep), line_of(h.local_tag),
                                                    line_of(h.gateway_addr)};
    for (int i = 0; i < zarn_gateway::kFiles; i++)
        if (set[i] != want[i])
            return -1;
    return k;
}

class SysfsSet : public PlEth {
protected:
    // A frame through a gateway with frame k's values.
    void receive(uint32_t k)
    {
        static const Mac src = {0x02, 0x00, 0x00, 0x01, 0x02, 0x03};  // radio address 0x030201
        dma_->inject(rx_bytes(set_of(k), eth_frame(mac(), src, 70)));
    }
    // The first line of a file, as the tool takes it.
    static void read_file(int i, std::string &line)
    {
        line = ksub::sysfs_show("zarn_pl_eth", kFiles[i]);
        line = line.substr(0, line.find('\n'));
    }
};

struct Interleaving {
    const char *name;
    std::function<bool(int)> frame_after;  // a frame arrives after read n (1, 2, ...)
    bool settled;                          // two passes agreed
    int reads;
    long frame;                            // whose set the reader has (-1: torn)
};

void PrintTo(const Interleaving &c, std::ostream *os) { *os << c.name; }

class SysfsInterleaving : public SysfsSet, public ::testing::WithParamInterface<Interleaving> {};

}  // namespace

TEST_P(SysfsInterleaving, ReaderHasOneFramesSet)
{
    up();
    receive(0);
    (void)ksub::rx_take();
    const Interleaving &c = GetParam();
    uint32_t next = 1;
    int reads = 0;
    std::string set[zarn_gateway::kFiles], last[zarn_gateway::kFiles];
    bool settled = zarn_gateway::read_set(
        [&](int i, std::string &line) {
            read_file(i, line);
            if (c.frame_after(++reads))
                receive(next++);
        },
        set, last);
    (void)ksub::rx_take();
    EXPECT_EQ(settled, c.settled);
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(frame_of(set), c.frame) << set[0] << " " << set[1] << " " << set[2] << " " << set[3];
}

INSTANTIATE_TEST_SUITE_P(
    Table, SysfsInterleaving,
    ::testing::Values(
        Interleaving{"no_frame", [](int) { return false; }, true, 8, 0},
        Interleaving{"after_the_first_read", [](int n) { return n == 1; }, true, 12, 1},
        Interleaving{"after_the_third_read", [](int n) { return n == 3; }, true, 12, 1},
        Interleaving{"between_two_passes", [](int n) { return n == 4; }, true, 12, 1},
        Interleaving{"inside_the_second_pass", [](int n) { return n == 6; }, true, 16, 1},
        Interleaving{"after_each_of_the_first_three", [](int n) { return n <= 3; }, true, 12, 3},
        Interleaving{"two_passes_torn", [](int n) { return n == 2 || n == 7; }, true, 16, 2},
        Interleaving{"twenty_frames", [](int n) { return n <= 20; }, true, 28, 20},
        // Values that never stay: the reader stops at its bound with the
        // last pass, which cannot be one frame's set.
        Interleaving{"a_frame_after_every_read", [](int) { return true; }, false, 4 * zarn_gateway::kMaxPasses,
                     -1}),
    [](const ::testing::TestParamInfo<Interleaving> &i) { return std::string(i.param.name); });

// What the tool did before: one pass, torn by a frame after its first read.
TEST_F(SysfsSet, OnePassSeesTwoFrames)
{
    up();
    receive(0);
    std::string set[zarn_gateway::kFiles];
    for (int i = 0; i < zarn_gateway::kFiles; i++) {
        read_file(i, set[i]);
        if (i == 0)
            receive(1);
    }
    (void)ksub::rx_take();
    EXPECT_EQ(frame_of(set), -1);
}

// A reader racing a receiver on another processor.  Every set the reader
// settles on is one frame's; with values that change faster than a pass
// it may not settle, which it says.
TEST_F(SysfsSet, ReaderRacingAReceiverSettlesOnWholeSets)
{
    up();
    receive(0);
    ksub::rx_keep(false);
    std::atomic<bool> done{false};
    std::thread fabric([&] {
        for (uint32_t k = 1; k <= 3000; k++) {
            receive(k);
            // Bursts of three frames, then a pause.
            if (k % 3 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        done = true;
    });
    long settled = 0, torn = 0, unsettled = 0, last_frame = 0;
    std::string set[zarn_gateway::kFiles], last[zarn_gateway::kFiles];
    while (!done) {
        if (!zarn_gateway::read_set(read_file, set, last)) {
            unsettled++;
            continue;
        }
        settled++;
        const long f = frame_of(set);
        if (f < 0) {
            torn++;
            ADD_FAILURE() << "torn: " << set[0] << " " << set[1] << " " << set[2] << " " << set[3];
        } else {
            EXPECT_GE(f, last_frame);  // never an older frame than one already seen
            last_frame = f;
        }
    }
    fabric.join();
    ksub::rx_keep(true);
    EXPECT_EQ(torn, 0);
    EXPECT_GT(settled, 0);
    EXPECT_EQ(ndev()->stats.rx_packets, 3001u);
    RecordProperty("settled", std::to_string(settled));
    RecordProperty("unsettled", std::to_string(unsettled));
}
