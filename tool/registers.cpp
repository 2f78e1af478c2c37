// Single fabric register reads and writes, optionally under a bit mask.

#include "zarn_tool.h"

#include <cstdio>

#include "console.h"
#include "uio.h"

namespace {

// Offsets come straight from the command line; only whole registers inside
// the mapped window may be touched.
bool offset_ok(uint32_t offset)
{
    if (offset % 4 != 0) {
        zarn_err("Register offset 0x%.8x is not a multiple of 4", offset);
        return false;
    }
    if (offset > static_cast<uint32_t>(UIO_WINDOW_LEN) - 4) {
        zarn_err("Register offset 0x%.8x is beyond the register window (0x%.8x..0x%.8x)", offset,
                 0u, static_cast<uint32_t>(UIO_WINDOW_LEN) - 4);
        return false;
    }
    return true;
}

// The window for one access at offset, or null once the refusal has been
// reported (an offset outside the window, or a block that cannot be mapped).
void *map_for_access(const char *name, uint32_t offset)
{
    if (!offset_ok(offset))
        return nullptr;
    void *win = uio_map(name, UIO_WINDOW_LEN);
    if (win == nullptr)
        zarn_err("Failed to map uio");
    return win;
}

} // namespace

int fpga_reg_read(const char *name, uint32_t offset, uint32_t mask)
{
    void *win = map_for_access(name, offset);
    if (win == nullptr)
        return 1;
    uint32_t value = uio_read32(win, offset);
    if (mask == ZARN_TOOL_NO_MASK)
        zarn_info("read 0x%.8x = 0x%.8x", offset, value);
    else
        zarn_info("(read 0x%.8x) & 0x%.8x = 0x%.8x", offset, mask, value & mask);
    uio_unmap(win, UIO_WINDOW_LEN);
    return 0;
}

int fpga_reg_write(const char *name, uint32_t offset, uint32_t data, uint32_t mask)
{
    void *win = map_for_access(name, offset);
    if (win == nullptr)
        return 1;
    if (mask == ZARN_TOOL_NO_MASK) {
        uio_write32(win, offset, data);
        std::printf("write 0x%.8x = 0x%.8x\n", offset, data);
    } else {
        uint32_t current = uio_read32(win, offset);
        std::printf("(write 0x%.8x) & 0x%.8x  = 0x%.8x\n", offset, mask, data & mask);
        uio_write32(win, offset, (data & mask) | (current & ~mask));
    }
    std::fflush(stdout);
    uio_unmap(win, UIO_WINDOW_LEN);
    return 0;
}
