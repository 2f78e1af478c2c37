// A single-register write as the small module tools (zarn_gps, zarn_sim) do
// it for the operator: map the block, show the word on standard output, store
// it, unmap. A block that cannot be mapped is reported and the write skipped;
// the tool goes on with its next option.
#pragma once

#include <cstdint>
#include <cstdio>

#include "console.h"
#include "uio.h"

inline void zarn_reg_write(const char *block, uint32_t offset, uint32_t value)
{
    void *win = uio_map(block, UIO_WINDOW_LEN);
    if (win == nullptr) {
        zarn_err("Failed to map uio");
        return;
    }
    std::printf("write 0x%.8x = 0x%.8x\n", offset, value);
    std::fflush(stdout);
    uio_write32(win, offset, value);
    uio_unmap(win, UIO_WINDOW_LEN);
}
