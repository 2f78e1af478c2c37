// A platform device's interrupts as platform_get_irq() finds them on each
// series: the number, a deferral while the interrupt controller has not
// probed, and what a missing entry gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <ksub/ksub.h>

namespace {

constexpr bool k419 = LINUX_VERSION_CODE < KERNEL_VERSION(5, 0, 0);

TEST(PlatformIrq, ResolvesDefersOrIsMissing)
{
    ksub::reset();
    ksub::PlatformDesc d;
    d.irqs = {30, -EPROBE_DEFER, 0};
    ksub::PlatformDevice dev(d);
    ASSERT_EQ(dev.add(), 1);  // on the bus, no driver
    platform_device *p = dev.pdev();
    EXPECT_EQ(platform_get_irq(p, 0), 30);
    EXPECT_EQ(platform_get_irq(p, 1), -EPROBE_DEFER);
    EXPECT_EQ(platform_get_irq(p, 2), -ENXIO);  // cannot be mapped
    EXPECT_EQ(platform_get_irq(p, 3), -ENXIO);  // no such entry
    // 6.1 says so for a missing one (a deferral only records its reason);
    // 4.19 says nothing.
    std::vector<std::string> said;
    for (auto &l : ksub::log_of("40400000.dma"))
        said.push_back(std::to_string(l.level) + " " + l.text);
    if (k419)
        EXPECT_TRUE(said.empty());
    else
        EXPECT_EQ(said, (std::vector<std::string>{"3 error -ENXIO: IRQ index 2 not found",
                                                  "3 error -ENXIO: IRQ index 3 not found"}));
    // The interrupt controller probes: the deferred entry gets its number.
    dev.set_irq(1, 41);
    EXPECT_EQ(platform_get_irq(p, 1), 41);
    EXPECT_TRUE(ksub::faults().empty());
}

}  // namespace
