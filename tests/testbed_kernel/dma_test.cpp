// The DMA API as each series has it: the mask, the error value, and the
// checks of the kernel's DMA debugging (memory it refuses to map, syncs that
// do not fit their mapping).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <ksub/ksub.h>

#include "log_lines.h"

namespace {

// Drives the DMA calls against a simulated device and compares return values and recorded fault
// messages with what the built kernel series gives. The Dma fixture resets the simulation, gives
// its device a mask, and at the end requires the resource counts to be back where they started.
// Two parameterised fixtures build on it: one maps different kinds of memory, the other syncs a
// mapping in matching and mismatching directions. Expectations that differ between series branch
// on k419, which is fixed at compile time.
constexpr bool k419 = LINUX_VERSION_CODE < KERNEL_VERSION(5, 0, 0);

// Matches on a substring, so a caller can name the telling part of a message and ignore the
// details around it.
bool has_fault(const std::string &what)
{
    for (auto &f : ksub::faults())
        if (f.find(what) != std::string::npos)
            return true;
    return false;
}

class Dma : public ::testing::Test {
protected:
    void SetUp() override
    {
        ksub::reset();
        // Taken after the reset and before the test body allocates or maps, so TearDown sees just
        // what the test left behind.
        base_ = ksub::resources();
        dev_.dma_mask = &mask_;
        dev_.coherent_dma_mask = DMA_BIT_MASK(32);
    }
    // Compares the printed form, so a failure shows which counts differ. A test that leaves a
    // mapping or allocation open can fail here even if its own checks passed.
    void TearDown() override { EXPECT_EQ(ksub::to_string(ksub::resources()), ksub::to_string(base_)); }

    // Maps, checks and unmaps; true when the mapping was refused.
    bool map_once(void *p, size_t len)
    {
        dma_addr_t a = dma_map_single(&dev_, p, len, DMA_TO_DEVICE);
        if (dma_mapping_error(&dev_, a))
            return true;
        // Reached only with a valid address: unmapping a refused one would add a fault of its own
        // and spoil the caller's check of the list.
        dma_unmap_single(&dev_, a, len, DMA_TO_DEVICE);
        return false;
    }

    ksub::Resources base_;
    // The device holds a pointer to this member, so a successful dma_set_mask shows up here; it
    // starts at 0 until a test sets it.
    u64 mask_ = 0;
    device dev_{};
};

TEST_F(Dma, SetMaskNeedsTheDevicesMask)
{
    // Its dma_mask pointer stays null, so there is nowhere to store a mask and both calls give
    // -EIO.
    device bare{};
    EXPECT_EQ(dma_set_mask(&bare, DMA_BIT_MASK(32)), -EIO);
    EXPECT_EQ(dma_set_mask_and_coherent(&bare, DMA_BIT_MASK(32)), -EIO);
    EXPECT_EQ(dma_set_mask(&dev_, DMA_BIT_MASK(32)), 0);
    EXPECT_EQ(mask_, DMA_BIT_MASK(32));
    EXPECT_EQ(dma_set_mask(&dev_, DMA_BIT_MASK(24)), -EIO);  // narrower than the memory
    // The refused 24-bit request must leave the earlier 32-bit mask in place.
    EXPECT_EQ(mask_, DMA_BIT_MASK(32));
}

TEST_F(Dma, FailedMappingIsReportedAsTheSeriesDoes)
{
    std::vector<uint8_t> buf(64);
    ksub::fail(ksub::Fail::DmaMap);
    dma_addr_t a = dma_map_single(&dev_, buf.data(), buf.size(), DMA_TO_DEVICE);
    // 4.19's ARM operations answer with a comparison, 5.0 on with -ENOMEM.
    EXPECT_EQ(dma_mapping_error(&dev_, a), k419 ? 1 : -ENOMEM);
    // A refused mapping is an ordinary error, not a fault; the empty list also proves that the
    // message below comes from the unmap alone.
    EXPECT_TRUE(ksub::faults().empty());
    dma_unmap_single(&dev_, a, buf.size(), DMA_TO_DEVICE);
    EXPECT_EQ(join(ksub::faults()), "DMA-API: device driver tries to free an invalid DMA memory address\n");
}

struct AreaCase {
    const char *name;
    // Obtains the memory, passes it to the callback and releases it afterwards, so the area stays
    // alive through both map and unmap.
    std::function<void(const std::function<void(void *, size_t)> &)> with_memory;
    const char *fault;  // nullptr: a mapping like any other
    bool refused;
};

// Const with nonzero contents, so it lands in read-only data. The cast in its row is harmless
// because map_once maps towards the device, which only reads.
const uint8_t kTable[64] = {1, 2, 3};

class MappedArea : public Dma, public ::testing::WithParamInterface<AreaCase> {};

TEST_P(MappedArea, IsCheckedAsTheKernelDoes)
{
    bool refused = false;
    GetParam().with_memory([&](void *p, size_t n) { refused = map_once(p, n); });
    if (GetParam().fault)
        EXPECT_TRUE(has_fault(GetParam().fault)) << join(ksub::faults());
    else
        EXPECT_EQ(join(ksub::faults()), "");
    // Checked apart from the fault, since a complaint need not stop the mapping: the stack row
    // expects a fault and a usable address, the vmalloc row a refusal from 5.0 on.
    EXPECT_EQ(refused, GetParam().refused);
}

// The name field becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, MappedArea,
    ::testing::Values(
        AreaCase{"kmalloc",
                 [](auto &map) {
                     void *p = kmalloc(256, GFP_KERNEL);
                     map(p, 256);
                     kfree(p);
                 },
                 nullptr, false},
        AreaCase{"stack",
                 [](auto &map) {
                     uint8_t frame[128];
                     std::memset(frame, 0, sizeof frame);
                     map(frame, sizeof frame);
                 },
                 "maps memory from stack", false},
        AreaCase{"rodata",
                 [](auto &map) { map(const_cast<uint8_t *>(kTable), sizeof kTable); },
                 "maps memory from kernel text or rodata", false},
        AreaCase{"text",
                 [](auto &map) { map(reinterpret_cast<void *>(&dma_map_single), 16); },
                 "maps memory from kernel text or rodata", false},
        // 5.x refuses vmalloc memory; 4.19 maps whatever page it guesses.
        AreaCase{"vmalloc",
                 [](auto &map) {
                     void *p = vmalloc(256);
                     map(p, 256);
                     vfree(p);
                 },
                 "maps memory from vmalloc area", !k419}),
    [](const ::testing::TestParamInfo<AreaCase> &i) { return std::string(i.param.name); });

// Directions are kept as int and cast back in the test; faults lists the expected messages in
// order, empty for an accepted sync.
struct SyncCase {
    const char *name;
    int mapped;
    bool to_cpu;
    int synced;
    std::vector<std::string> faults;
};

class Sync : public Dma, public ::testing::WithParamInterface<SyncCase> {};

TEST_P(Sync, MustFitItsMapping)
{
    std::vector<uint8_t> buf(256);
    auto mdir = static_cast<dma_data_direction>(GetParam().mapped);
    auto sdir = static_cast<dma_data_direction>(GetParam().synced);
    // The same direction is used again for the unmap, so a direction fault can only come from the
    // sync between them, which covers the first 64 of the 256 bytes.
    dma_addr_t a = dma_map_single(&dev_, buf.data(), buf.size(), mdir);
    ASSERT_FALSE(dma_mapping_error(&dev_, a));
    if (GetParam().to_cpu)
        dma_sync_single_for_cpu(&dev_, a, 64, sdir);
    else
        dma_sync_single_for_device(&dev_, a, 64, sdir);
    dma_unmap_single(&dev_, a, buf.size(), mdir);
    std::vector<std::string> got;
    // Cuts each message at " [", where the details of the particular mapping begin; a message
    // without it is kept whole.
    for (auto &f : ksub::faults())
        got.push_back(f.substr(0, f.find(" [")));
    EXPECT_EQ(got, GetParam().faults);
}

// Shared by the three mismatch rows. Reading back a DMA_TO_DEVICE mapping as received, for
// example, gives this message first and then the read-only one.
const std::string kDiffDir = "DMA-API: device driver syncs DMA memory with different direction";

INSTANTIATE_TEST_SUITE_P(
    Table, Sync,
    ::testing::Values(
        SyncCase{"received_for_cpu", DMA_FROM_DEVICE, true, DMA_FROM_DEVICE, {}},
        SyncCase{"sent_for_device", DMA_TO_DEVICE, false, DMA_TO_DEVICE, {}},
        SyncCase{"bidirectional_any_way", DMA_BIDIRECTIONAL, true, DMA_TO_DEVICE, {}},
        SyncCase{"sent_read_back_as_received", DMA_TO_DEVICE, true, DMA_FROM_DEVICE,
                 {kDiffDir, "DMA-API: device driver syncs device read-only DMA memory for cpu"}},
        SyncCase{"received_pushed_as_sent", DMA_FROM_DEVICE, false, DMA_TO_DEVICE,
                 {kDiffDir, "DMA-API: device driver syncs device write-only DMA memory to device"}},
        SyncCase{"received_synced_bidirectional", DMA_FROM_DEVICE, true, DMA_BIDIRECTIONAL,
                 {kDiffDir}}),
    [](const ::testing::TestParamInfo<SyncCase> &i) { return std::string(i.param.name); });

TEST_F(Dma, VmallocAndKmallocAreFreedByTheirOwnKind)
{
    void *v = vmalloc(100);
    void *k = kmalloc(100, GFP_KERNEL);
    kfree(v);
    vfree(k);
    EXPECT_EQ(join(ksub::faults()),
              "kfree of memory from vmalloc: vfree or kvfree frees it\n"
              "vfree of memory that is not from vmalloc\n");
    void *v2 = vzalloc(100);
    kvfree(v2);  // either kind
    // Still the two faults from the swapped frees above, so kvfree added none.
    EXPECT_EQ(ksub::faults().size(), 2u);
}

}  // namespace
