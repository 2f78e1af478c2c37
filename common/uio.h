// UIO register window: find a fabric register block by its UIO name, map its
// first memory region, touch registers, unmap it again. Prints nothing.
#pragma once

#include <cstddef>
#include <cstdint>

// The lowest N in 0..15 whose name file matches exactly, or -1.
int uio_find(const char *name);

// File descriptor of /dev/uioN (read/write) for the N that uio_find gives,
// or -1.
int uio_open(const char *name);

// Maps len bytes of the named block; null on any failure.
void *uio_map(const char *name, int32_t len);

// Maps len bytes of an open device node the way uio_map does (the first
// memory region); the descriptor stays open. Null on failure.
void *uio_map_fd(int fd, int32_t len);

// Releases a window from uio_map; the system unmap call's result.
int uio_unmap(void *addr, int32_t len);

// Register access: one 32-bit volatile load or store at a byte offset.
static inline uint32_t uio_read32(const void *base, uint32_t offset)
{
    return *reinterpret_cast<const volatile uint32_t *>(static_cast<const char *>(base) + offset);
}

static inline void uio_write32(void *base, uint32_t offset, uint32_t value)
{
    *reinterpret_cast<volatile uint32_t *>(static_cast<char *>(base) + offset) = value;
}

// Every tool maps this many bytes of a block.
constexpr int32_t UIO_WINDOW_LEN = 0x400;
