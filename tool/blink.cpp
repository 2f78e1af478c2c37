// Identify blink: the fabric blinks the unit while bit 0 of the identify
// register is set; Ctrl+C stops it and the register gets its start value
// back with the bit cleared.

#include "zarn_tool.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "uio.h"
#include "unit_names.h"

namespace {

using zarn_unit::kMainBlock;
constexpr uint32_t kIdentifyReg = 0x004;
constexpr uint32_t kIdentifyBit = 0x1;
constexpr useconds_t kPollStep = 100000;

std::atomic<uint8_t> blink_active{0};
static_assert(std::atomic<uint8_t>::is_always_lock_free, "the signal handler writes blink_active");

} // namespace

extern "C" void stop_blink_handler(int signum)
{
    if (signum == SIGINT)
        blink_active.store(0);
}

extern "C" int blink_identify(void)
{
    void *win = uio_map(kMainBlock, UIO_WINDOW_LEN);
    if (win == nullptr)
        return 1;
    uint32_t start = uio_read32(win, kIdentifyReg);
    std::printf("Blinking activated, press Ctrl+C to stop...\n");
    std::fflush(stdout);

    // The handler goes in before the bit is set, so that no Ctrl+C can
    // leave the unit blinking once it has started.
    blink_active.store(1);
    struct sigaction sa {};
    sa.sa_handler = stop_blink_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: the sleep ends at once on Ctrl+C
    sigaction(SIGINT, &sa, nullptr);
    uio_write32(win, kIdentifyReg, start | kIdentifyBit);

    do {
        usleep(kPollStep);
    } while (blink_active.load() != 0);

    std::printf("Done!\n");
    std::fflush(stdout);
    uio_write32(win, kIdentifyReg, start & ~kIdentifyBit);
    uio_unmap(win, UIO_WINDOW_LEN);
    return 0;
}
