/*
 * User-space stand-in for the kernel services the PL Ethernet driver uses.
 *
 * Every <linux/...> and <asm/...> header of this folder includes this one
 * file: the driver sources compile unchanged against it, and the library in
 * ../../src implements the functions in user space (see ksub.h there for
 * the side that tests drive).  Only what the driver relies on is declared.
 */
#ifndef KSUB_KERNEL_H
#define KSUB_KERNEL_H

#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>
#include <string.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "../linux/version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ types */
/* The kernel's own definitions of the fixed-size types (as its uapi headers). */
typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
/* Built on unsigned long long even where long already has 64 bits, so %llu fits a u64 on every
   target. uint64_t may be a distinct type to the compiler, so pointers to the two don't always
   mix. */
typedef unsigned long long u64;
typedef signed char s8;
typedef short s16;
typedef int s32;
typedef long long s64;
typedef u8 __u8;
typedef u16 __u16;
typedef u32 __u32;
typedef u64 __u64;
typedef s32 __s32;
/* The __le and __be names are plain aliases and __bitwise is empty below, so the compiler accepts
   a big-endian value where a host one is due. The conversion macros further down have to be
   applied by hand. */
typedef u16 __le16;
typedef u32 __le32;
typedef u64 __le64;
typedef u16 __be16;
typedef u32 __be32;
typedef u64 __be64;
typedef u16 __sum16;
typedef u32 __wsum;
typedef u64 dma_addr_t;		/* as on 64-bit and LPAE kernels: wider than the engine's */
typedef u64 phys_addr_t;
typedef phys_addr_t resource_size_t;
typedef unsigned int gfp_t;
typedef unsigned short umode_t;
#ifndef __ssize_t_defined
typedef long ssize_t;
#define __ssize_t_defined
#endif
typedef s64 ktime_t;
typedef u64 netdev_features_t;

/* ----------------------------------------------------- compiler helpers */
#define __iomem
#define __force
#define __user
#define __rcu
#define __percpu
#ifndef __bitwise
#define __bitwise
#endif
#ifndef __cplusplus	/* clash with field names in C++ library headers */
#define __init
#define __exit
#define __initdata
#define __read_mostly
#endif
#define __must_check __attribute__((warn_unused_result))
#ifndef __always_inline
/* Guarded because the C library's headers may have defined the same name already. */
#define __always_inline inline __attribute__((always_inline))
#endif
#define __maybe_unused __attribute__((unused))
#define __always_unused __attribute__((unused))
#define __packed __attribute__((packed))
#define __aligned(x) __attribute__((aligned(x)))
#define __printf(a, b) __attribute__((format(printf, a, b)))
#define __scanf(a, b) __attribute__((format(scanf, a, b)))
#ifndef __cplusplus
#define noinline __attribute__((noinline))
#define __used __attribute__((used))
#define __cold __attribute__((cold))
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 4, 0)
/* Defined from 5.4 on only, so a source built for an older LINUX_VERSION_CODE has to bring its own
   definition. */
#define fallthrough __attribute__((__fallthrough__))
#endif
#endif
/* The !! turns any non-zero value into 1, since __builtin_expect compares against exactly 1: a
   flag test that gives 4 would otherwise count as the unexpected case. */
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
/* Stops the compiler from moving or caching memory accesses across this point. It emits no
   instruction, so it orders nothing for another processor. */
#define barrier() __asm__ __volatile__("" ::: "memory")

#if defined(__SANITIZE_THREAD__)
/*
 * Marked accesses do not race in the kernel's memory model (KCSAN leaves
 * them alone); plain volatile accesses would be data races to
 * ThreadSanitizer, so these are relaxed atomics under it.
 */
#define READ_ONCE(x) __atomic_load_n(&(x), __ATOMIC_RELAXED)
#define WRITE_ONCE(x, val) __atomic_store_n(&(x), (val), __ATOMIC_RELAXED)
#else
/* The volatile access keeps the compiler from repeating the load, dropping it or reusing an older
   value. It gives no ordering towards other variables; use smp_load_acquire or a barrier for that. */
#define READ_ONCE(x) (*(const volatile __typeof__(x) *)&(x))
#define WRITE_ONCE(x, val) do { *(volatile __typeof__(x) *)&(x) = (val); } while (0)
#endif
/* Returns the old value, with full ordering on both sides. */
#define xchg(ptr, x) __atomic_exchange_n((ptr), (x), __ATOMIC_SEQ_CST)
/* Bit locks: acquire on taking the bit, release on clearing it. */
static inline int test_and_set_bit_lock(unsigned int nr, volatile unsigned long *addr)
{
	/* Bit numbers run on through an array of longs. With 64-bit longs, nr 70 picks word 70 / 64 =
	   1 and bit 70 % 64 = 6, so addr must cover enough words for the highest nr used. */
	unsigned long mask = 1UL << (nr % (8 * sizeof(long)));

	/* Non-zero means the bit was set before, so somebody else holds the lock; 0 means the caller
	   has just taken it. Acquire order keeps the accesses of the protected section from moving
	   above this point. */
	return (__atomic_fetch_or(addr + nr / (8 * sizeof(long)), mask, __ATOMIC_ACQUIRE) & mask) != 0;
}
static inline void clear_bit_unlock(unsigned int nr, volatile unsigned long *addr)
{
	unsigned long mask = 1UL << (nr % (8 * sizeof(long)));

	/* Release order makes what was written under the lock visible to the next thread that takes
	   the bit through test_and_set_bit_lock. The relaxed clear_bit below doesn't give that
	   guarantee. */
	__atomic_fetch_and(addr + nr / (8 * sizeof(long)), ~mask, __ATOMIC_RELEASE);
}
/* Atomic bit operations; the test-and-set ones order fully. */
static inline void set_bit(unsigned int nr, volatile unsigned long *addr)
{
	/* Atomic, so neighbouring bits set by other threads aren't lost, but relaxed: data written
	   before it may become visible after the bit. Add a barrier when the bit announces such data. */
	__atomic_fetch_or(addr + nr / (8 * sizeof(long)), 1UL << (nr % (8 * sizeof(long))), __ATOMIC_RELAXED);
}
static inline void clear_bit(unsigned int nr, volatile unsigned long *addr)
{
	__atomic_fetch_and(addr + nr / (8 * sizeof(long)), ~(1UL << (nr % (8 * sizeof(long)))), __ATOMIC_RELAXED);
}
static inline int test_and_set_bit(unsigned int nr, volatile unsigned long *addr)
{
	unsigned long mask = 1UL << (nr % (8 * sizeof(long)));

	/* Returns whether the bit was set before the call. Of several threads racing for a clear bit,
	   exactly one gets 0. */
	return (__atomic_fetch_or(addr + nr / (8 * sizeof(long)), mask, __ATOMIC_SEQ_CST) & mask) != 0;
}
static inline int test_bit(unsigned int nr, const volatile unsigned long *addr)
{
	/* Shifts the wanted bit down to position 0, so the result is 0 or 1. The relaxed load says
	   nothing about data the bit may guard. */
	return (__atomic_load_n(addr + nr / (8 * sizeof(long)), __ATOMIC_RELAXED) >> (nr % (8 * sizeof(long)))) & 1;
}
/* Pairs with smp_load_acquire on the same variable: a thread that reads the stored value also sees
   everything written before the store. */
#define smp_store_release(p, v) __atomic_store_n((p), (v), __ATOMIC_RELEASE)
#define smp_load_acquire(p) __atomic_load_n((p), __ATOMIC_ACQUIRE)

/* Only valid on a true array. Given a pointer, it divides the pointer's size by the element's size
   and still compiles. */
#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
/* Steps back from a member to the structure that holds it: with the member at offset 16, a ptr of
   0x1010 gives 0x1000. The casts drop type checks and const, so ptr must really point at that
   member of such a structure. */
#define container_of(ptr, type, member) \
	((type *)(void *)((char *)(ptr) - offsetof(type, member)))
/* Has the width of unsigned long, so n must stay below that width. Use BIT_ULL for bits 32 to 63
   where long has 32 bits. */
#define BIT(n) (1UL << (n))
#define BIT_ULL(n) (1ULL << (n))
/* Bits h down to l, both included. For GENMASK(7, 4) on 64-bit longs the left part is ~0 - 16 + 1,
   all ones from bit 4 up, and the right part is ~0 >> 56 = 0xff; together they give 0xf0. Needs h
   >= l and both below the width of long. */
#define GENMASK(h, l) (((~0UL) - (1UL << (l)) + 1) & (~0UL >> (8 * sizeof(long) - 1 - (h))))
#define GENMASK_ULL(h, l) (((~0ULL) - (1ULL << (l)) + 1) & (~0ULL >> (63 - (h))))
/* Rounds up to a multiple of a, which must be a power of two for the mask to work: ALIGN(18, 16)
   is 33 & ~15 = 32. The cast gives the mask the type of x, so the high bits of a 64-bit x survive. */
#define ALIGN(x, a) (((x) + ((__typeof__(x))(a) - 1)) & ~((__typeof__(x))(a) - 1))
#define IS_ALIGNED(x, a) (((x) & ((__typeof__(x))(a) - 1)) == 0)
/* Needs a power of two as well. round_up(18, 16) is (17 | 15) + 1 = 32; a multiple stays as it is,
   since round_up(32, 16) is (31 | 15) + 1 = 32. */
#define round_up(x, y) ((((x) - 1) | ((__typeof__(x))((y) - 1))) + 1)
#define round_down(x, y) ((x) & ~((__typeof__(x))((y) - 1)))
/* Works for any positive d, not just powers of two: 1500 bytes in pieces of 256 give 1755 / 256 =
   6. It evaluates d twice, and n + d - 1 has to fit the type. */
#define DIV_ROUND_UP(n, d) (((n) + (d) - 1) / (d))
#ifndef __cplusplus	/* would shadow std::min and std::max */
/* The local copies evaluate each argument once, so min(i++, n) increments once. Operands of mixed
   signedness are compared after C's usual conversions; name a common type with min_t when that
   matters. */
#define min(a, b) ({ __typeof__(a) _a = (a); __typeof__(b) _b = (b); _a < _b ? _a : _b; })
#define max(a, b) ({ __typeof__(a) _a = (a); __typeof__(b) _b = (b); _a > _b ? _a : _b; })
#endif
/* Both values are converted to t before the comparison, so t must be able to hold them: min_t(u8,
   300, 50) compares 44 with 50 and yields 44. */
#define min_t(t, a, b) ({ t _a = (a); t _b = (b); _a < _b ? _a : _b; })
#define max_t(t, a, b) ({ t _a = (a); t _b = (b); _a > _b ? _a : _b; })
/* Applies lo first and hi last, so hi wins if the bounds are crossed: clamp_t(int, 5, 10, 3) gives
   3. */
#define clamp_t(t, v, lo, hi) min_t(t, max_t(t, v, lo), hi)
#define lower_32_bits(n) ((u32)((n) & 0xffffffff))
/* The cast to u64 keeps the shift by 32 defined when n is only 32 bits wide; the result is then 0.
   A 64-bit bus address of 0x140400000 splits into 1 here and 0x40400000 in lower_32_bits. */
#define upper_32_bits(n) ((u32)(((u64)(n)) >> 32))
/* A true condition asks for an array of 1 - 2 = -1 elements, which doesn't compile; a false one
   gives one element and no code. The condition must be a compile-time constant. */
#define BUILD_BUG_ON(c) ((void)sizeof(char[1 - 2 * !!(c)]))

void ksub_warn_on(const char *file, int line, const char *cond);
void ksub_bug(const char *file, int line, const char *what) __attribute__((noreturn));
/* Evaluates c once and yields it as 0 or 1, so it can stand inside an if: the report is made and
   the caller still handles the case. #c passes the condition's source text. */
#define WARN_ON(c) ({ int __w = !!(c); if (unlikely(__w)) ksub_warn_on(__FILE__, __LINE__, #c); __w; })
/* Keeps no per-site state: each hit goes to ksub_warn_on again. */
#define WARN_ON_ONCE(c) WARN_ON(c)
/* ksub_bug doesn't return, so the code after a BUG_ON may rely on the condition being false. */
#define BUG_ON(c) do { if (unlikely(c)) ksub_bug(__FILE__, __LINE__, #c); } while (0)
#define BUG() ksub_bug(__FILE__, __LINE__, "BUG()")

/* ----------------------------------------------------------------- errno */
#ifndef EPERM
#define EPERM 1
#endif
#ifndef ENOENT
/* The guards let these definitions live beside the C library's errno header when that was included
   first. The values are Linux's, so both sources agree. */
#define ENOENT 2
#endif
#ifndef EIO
#define EIO 5
#endif
#ifndef ENXIO
#define ENXIO 6
#endif
#ifndef ENOMEM
#define ENOMEM 12
#endif
#ifndef EFAULT
#define EFAULT 14
#endif
#ifndef EBUSY
#define EBUSY 16
#endif
#ifndef EEXIST
#define EEXIST 17
#endif
#ifndef ENODEV
#define ENODEV 19
#endif
#ifndef EINVAL
#define EINVAL 22
#endif
#ifndef ENOSPC
#define ENOSPC 28
#endif
#ifndef ERANGE
#define ERANGE 34
#endif
#ifndef EOVERFLOW
#define EOVERFLOW 75
#endif
#ifndef EOPNOTSUPP
#define EOPNOTSUPP 95
#endif
#ifndef EADDRNOTAVAIL
#define EADDRNOTAVAIL 99
#endif
#ifndef ETIMEDOUT
#define ETIMEDOUT 110
#endif
/* A kernel-internal code that the C library's errno header doesn't define, hence no guard. */
#define EPROBE_DEFER 517

#define MAX_ERRNO 4095
/* Error codes sit in the top 4095 values of the address range, where no valid object lies. -ENOMEM
   is -12, which as a 64-bit unsigned long is 0xfffffffffffffff4 and thus at or above (unsigned
   long)-4095. NULL is 0 and doesn't count as an error. */
#define IS_ERR_VALUE(x) unlikely((unsigned long)(void *)(x) >= (unsigned long)-MAX_ERRNO)
/* Takes the negative code, as in ERR_PTR(-ENOMEM). A positive one would give a small address that
   IS_ERR doesn't recognise. */
static inline void *ERR_PTR(long error) { return (void *)error; }
/* Meaningful only after IS_ERR has said yes; for any other pointer it just returns the address as
   a number. */
static inline long PTR_ERR(const void *ptr) { return (long)ptr; }
static inline bool IS_ERR(const void *ptr) { return IS_ERR_VALUE((unsigned long)ptr); }
/* For functions that may return NULL as well as an error. PTR_ERR of NULL is 0, which reads as
   success, so the NULL case needs a code of its own. */
static inline bool IS_ERR_OR_NULL(const void *ptr) { return !ptr || IS_ERR(ptr); }
static inline void *ERR_CAST(const void *ptr) { return (void *)ptr; }

/* ------------------------------------------------------------ byte order */
#define cpu_to_le16(x) ((__le16)(u16)(x))
/* The little-endian conversions only cast, which is right on a little-endian host alone; the
   big-endian ones below always swap, on the same assumption. */
#define cpu_to_le32(x) ((__le32)(u32)(x))
#define cpu_to_le64(x) ((__le64)(u64)(x))
#define le16_to_cpu(x) ((u16)(__le16)(x))
#define le32_to_cpu(x) ((u32)(__le32)(x))
#define le64_to_cpu(x) ((u64)(__le64)(x))
/* Swapping is its own inverse, so both directions use the same builtin: 0x0800 becomes 0x0008 and
   back. */
#define cpu_to_be16(x) ((__be16)__builtin_bswap16((u16)(x)))
#define cpu_to_be32(x) ((__be32)__builtin_bswap32((u32)(x)))
#define be16_to_cpu(x) ((u16)__builtin_bswap16((u16)(x)))
#define be32_to_cpu(x) ((u32)__builtin_bswap32((u32)(x)))
#define be64_to_cpu(x) ((u64)__builtin_bswap64((u64)(x)))
#define htons(x) cpu_to_be16(x)
#define ntohs(x) be16_to_cpu(x)
/* These pointer forms read the whole word at once, so p must be aligned for its type. Fields at
   odd offsets in a frame need the get_unaligned functions. */
static inline u32 be32_to_cpup(const __be32 *p) { return be32_to_cpu(*p); }
static inline u16 le16_to_cpup(const __le16 *p) { return *p; }
static inline u32 le32_to_cpup(const __le32 *p) { return *p; }

/* Assembled byte by byte, so p may have any alignment and the host's byte order plays no part: the
   bytes 34 12 give 0x1234. */
static inline u16 get_unaligned_le16(const void *p)
{ const u8 *b = (const u8 *)p; return (u16)(b[0] | (b[1] << 8)); }
/* Each byte is widened to u32 before the shift. A plain u8 would be promoted to int, and 0x80 or
   more shifted by 24 would run into the sign bit. */
static inline u32 get_unaligned_le32(const void *p)
{ const u8 *b = (const u8 *)p; return (u32)b[0] | ((u32)b[1] << 8) | ((u32)b[2] << 16) | ((u32)b[3] << 24); }
static inline u16 get_unaligned_be16(const void *p)
{ const u8 *b = (const u8 *)p; return (u16)((b[0] << 8) | b[1]); }
static inline u32 get_unaligned_be32(const void *p)
{ const u8 *b = (const u8 *)p; return ((u32)b[0] << 24) | ((u32)b[1] << 16) | ((u32)b[2] << 8) | (u32)b[3]; }
static inline void put_unaligned_le16(u16 v, void *p)
{ u8 *b = (u8 *)p; b[0] = (u8)v; b[1] = (u8)(v >> 8); }
static inline void put_unaligned_le32(u32 v, void *p)
{ u8 *b = (u8 *)p; b[0] = (u8)v; b[1] = (u8)(v >> 8); b[2] = (u8)(v >> 16); b[3] = (u8)(v >> 24); }
static inline void put_unaligned_be16(u16 v, void *p)
{ u8 *b = (u8 *)p; b[0] = (u8)(v >> 8); b[1] = (u8)v; }
/* Stores the most significant byte first: 0x12345678 becomes 12 34 56 78. Four bytes at p must be
   writable. */
static inline void put_unaligned_be32(u32 v, void *p)
{ u8 *b = (u8 *)p; b[0] = (u8)(v >> 24); b[1] = (u8)(v >> 16); b[2] = (u8)(v >> 8); b[3] = (u8)v; }
/* Copies through memcpy, which has no alignment demand, and keeps the host's byte order. The type
   of ptr decides how many bytes are read. */
#define get_unaligned(ptr) ({ __typeof__(*(ptr)) __v; memcpy(&__v, (ptr), sizeof(__v)); __v; })
#define put_unaligned(val, ptr) do { __typeof__(*(ptr)) __v = (val); memcpy((ptr), &__v, sizeof(__v)); } while (0)

/* --------------------------------------------------------------- barriers */
/* Full fences; the engine model's own accesses to descriptors and buffers
 * are those of a device and are kept out of ThreadSanitizer's view. */
void ksub_barrier(void);
/* The barriers that also order the processor's writes for the engine: only
 * these publish pending descriptor writes to the engine's view of coherent
 * memory (see ksub::MemoryModel); writel() implies one. */
void ksub_barrier_dev(void);
#define mb() ksub_barrier_dev()
#define rmb() ksub_barrier()
#define wmb() ksub_barrier_dev()
#define dma_rmb() ksub_barrier()
#define dma_wmb() ksub_barrier_dev()
/* The smp_ barriers order threads against each other only. A descriptor meant for the engine needs
   wmb(), dma_wmb() or mb(), since smp_wmb() doesn't publish it. */
#define smp_mb() ksub_barrier()
#define smp_rmb() ksub_barrier()
#define smp_wmb() ksub_barrier()
/* Expands to nothing, not even a compiler barrier, so a polling loop has to reread its variable
   through READ_ONCE or a register read. */
#define cpu_relax() do { } while (0)

/* ----------------------------------------------------------------- printk */
#define KERN_SOH "\001"
/* The level is a prefix of the message itself, a \001 byte and one character, joined to the format
   by literal concatenation: KERN_ERR "x" is the bytes 01, '3', 'x'. */
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_CONT KERN_SOH "c"

int printk(const char *fmt, ...) __printf(1, 2);
#ifndef pr_fmt
/* Applies when the source hasn't set its own pr_fmt before including this header, which is how a
   driver puts a prefix on its pr_ messages. */
#define pr_fmt(fmt) fmt
#endif
/* fmt must be a string literal, because the level is concatenated to it. The ## drops the comma
   when no arguments follow. */
#define pr_err(fmt, ...) printk(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn(fmt, ...) printk(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_notice(fmt, ...) printk(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
/* The dead branch keeps the format and arguments checked by the compiler while nothing is printed.
   The arguments are never evaluated, so they must not carry side effects that the driver needs. */
#define pr_debug(fmt, ...) do { if (0) printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__); } while (0)

/* The kernel's formatter: %p extensions (%pM, %pa, %pad) besides the C ones. */
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args);
int scnprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
#ifndef __cplusplus	/* C++ users get them from the C library's header */
int snprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
int sprintf(char *buf, const char *fmt, ...) __printf(2, 3);
int sscanf(const char *buf, const char *fmt, ...) __scanf(2, 3);
#endif
int kstrtoint(const char *s, unsigned int base, int *res);
int kstrtouint(const char *s, unsigned int base, unsigned int *res);
int kstrtou32(const char *s, unsigned int base, u32 *res);

/* ------------------------------------------------------------ allocation */
#define ___GFP_ZERO 0x100u
/* Each flag is a separate bit, so they can be combined and tested with & on their own. */
#define GFP_ATOMIC 0x1u
#define GFP_KERNEL 0x2u
#define GFP_NOWAIT 0x4u
#define GFP_DMA 0x8u
#define __GFP_ZERO ___GFP_ZERO
#define __GFP_NOWARN 0x200u

void *kmalloc(size_t size, gfp_t flags);
void *kzalloc(size_t size, gfp_t flags);
void *kcalloc(size_t n, size_t size, gfp_t flags);
void *kmalloc_array(size_t n, size_t size, gfp_t flags);
void kfree(const void *p);
void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void vfree(const void *p);
void *kvzalloc(size_t size, gfp_t flags);
void kvfree(const void *p);

struct kmem_cache;
#define SLAB_HWCACHE_ALIGN 0x2000u
struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
				     unsigned long flags, void (*ctor)(void *));
/* s is the bare structure tag: it is pasted after "struct" and also becomes the name of the cache. */
#define KMEM_CACHE(s, f) kmem_cache_create(#s, sizeof(struct s), __alignof__(struct s), (f), NULL)
void kmem_cache_destroy(struct kmem_cache *c);
void *kmem_cache_alloc(struct kmem_cache *c, gfp_t flags);
void *kmem_cache_zalloc(struct kmem_cache *c, gfp_t flags);
void kmem_cache_free(struct kmem_cache *c, void *p);

/* A page whose memory a frame's fragment points into. */
struct page {
	void *ksub_addr;
	unsigned int ksub_len;
	int ksub_refs;
};
void *page_address(const struct page *page);
void put_page(struct page *page);
void get_page(struct page *page);

/* ----------------------------------------------------------------- locks */
typedef struct {
	int ksub_locked;	/* 0 free, 1 held */
	int ksub_owner;		/* thread number of the holder */
	const char *ksub_name;
	/* Holds KSUB_LOCK_MAGIC after static initialisation, so a lock in memory that was merely
	   zeroed can be told from an initialised one. */
	int ksub_magic;
} spinlock_t;
#define KSUB_LOCK_MAGIC 0x5a4c4f43
/* The values are positional and follow the field order of spinlock_t: free, owner 0, the name, the
   magic. Change both together. */
#define __SPIN_LOCK_UNLOCKED(n) { 0, 0, #n, KSUB_LOCK_MAGIC }
#define DEFINE_SPINLOCK(x) spinlock_t x = __SPIN_LOCK_UNLOCKED(x)
void ksub_spin_lock_init(spinlock_t *l, const char *name);
/* #l records the argument's text as the lock's name, for example "&priv->lock". */
#define spin_lock_init(l) ksub_spin_lock_init((l), #l)
void ksub_spin_lock(spinlock_t *l);
void ksub_spin_unlock(spinlock_t *l);
unsigned long ksub_local_irq_save(void);
void ksub_local_irq_restore(unsigned long flags);
unsigned long ksub_spin_lock_irqsave(spinlock_t *l);
void ksub_spin_unlock_irqrestore(spinlock_t *l, unsigned long flags);
#define spin_lock(l) ksub_spin_lock(l)
#define spin_unlock(l) ksub_spin_unlock(l)
/* The _bh forms are the plain lock here; they add no step of their own for bottom halves. */
#define spin_lock_bh(l) ksub_spin_lock(l)
#define spin_unlock_bh(l) ksub_spin_unlock(l)
/* Throws the previous interrupt state away, and spin_unlock_irq restores 0, the value
   local_irq_enable uses. The pair therefore suits only callers that run with interrupts enabled;
   inside a section that already disabled them, use the irqsave forms. */
#define spin_lock_irq(l) do { (void)ksub_local_irq_save(); ksub_spin_lock(l); } while (0)
/* The lock goes first and the interrupts come back second. In the other order a handler could run
   while its own thread still holds the lock. */
#define spin_unlock_irq(l) do { ksub_spin_unlock(l); ksub_local_irq_restore(0); } while (0)
/* flags is assigned by the macro, so pass the variable itself, not its address, and hand the same
   one to spin_unlock_irqrestore. */
#define spin_lock_irqsave(l, flags) do { (flags) = ksub_spin_lock_irqsave(l); } while (0)
#define spin_unlock_irqrestore(l, flags) ksub_spin_unlock_irqrestore((l), (flags))
#define raw_spin_lock_irqsave(l, flags) spin_lock_irqsave(l, flags)
#define raw_spin_unlock_irqrestore(l, flags) spin_unlock_irqrestore(l, flags)
#define local_irq_save(flags) do { (flags) = ksub_local_irq_save(); } while (0)
#define local_irq_restore(flags) ksub_local_irq_restore(flags)
#define local_irq_disable() ((void)ksub_local_irq_save())
#define local_irq_enable() ksub_local_irq_restore(0)
bool ksub_in_irq(void);
#define in_irq() ksub_in_irq()
/* Same answer as in_irq(): the macros don't tell a bottom half from a hard interrupt. */
#define in_interrupt() ksub_in_irq()
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 11, 0)
#define in_hardirq() ksub_in_irq()
#endif
/* Checks nothing, unlike cond_resched() below. */
#define might_sleep() do { } while (0)
/* A scheduling point: faults in atomic context. */
int ksub_cond_resched(void);
#define cond_resched() ksub_cond_resched()
/* Read sections and pointer accesses are reduced to nothing and to plain loads and stores. They
   hold back no writer and add no memory ordering. */
#define rcu_read_lock() do { } while (0)
#define rcu_read_unlock() do { } while (0)
#define rcu_dereference(p) (p)
#define rcu_assign_pointer(p, v) ((p) = (v))

/* ------------------------------------------------------------------ time */
void udelay(unsigned long us);
void ndelay(unsigned long ns);
void mdelay(unsigned long ms);
void msleep(unsigned int ms);
void usleep_range(unsigned long min, unsigned long max);
extern volatile unsigned long jiffies;
/* One jiffy stands for 10 ms, so a timeout of HZ / 10 is 10 jiffies or 100 ms. */
#define HZ 100
ktime_t ktime_get(void);

/* ---------------------------------------------------------------- random */
void get_random_bytes(void *buf, size_t len);
u32 get_random_u32(void);

/* --------------------------------------------------------------- devices */
struct device_node;
struct device_driver;
struct module;

struct device {
	struct device *parent;
	const char *init_name;
	struct device_node *of_node;
	void *driver_data;
	/* A pointer, while coherent_dma_mask is stored by value: it needs storage that lives as long
	   as the device uses it. */
	u64 *dma_mask;
	u64 coherent_dma_mask;
	const struct device_driver *driver;
	void *ksub;		/* substitute's bookkeeping (name, managed resources) */
};

const char *dev_name(const struct device *dev);
static inline void *dev_get_drvdata(const struct device *dev) { return dev->driver_data; }
static inline void dev_set_drvdata(struct device *dev, void *data) { dev->driver_data = data; }

void _dev_emerg(const struct device *dev, const char *fmt, ...) __printf(2, 3);
void _dev_err(const struct device *dev, const char *fmt, ...) __printf(2, 3);
void _dev_warn(const struct device *dev, const char *fmt, ...) __printf(2, 3);
void _dev_notice(const struct device *dev, const char *fmt, ...) __printf(2, 3);
void _dev_info(const struct device *dev, const char *fmt, ...) __printf(2, 3);
#define dev_emerg(dev, fmt, ...) _dev_emerg(dev, fmt, ##__VA_ARGS__)
#define dev_err(dev, fmt, ...) _dev_err(dev, fmt, ##__VA_ARGS__)
#define dev_warn(dev, fmt, ...) _dev_warn(dev, fmt, ##__VA_ARGS__)
#define dev_notice(dev, fmt, ...) _dev_notice(dev, fmt, ##__VA_ARGS__)
#define dev_info(dev, fmt, ...) _dev_info(dev, fmt, ##__VA_ARGS__)
/* Type-checked but never executed, like pr_debug, so its arguments aren't evaluated. */
#define dev_dbg(dev, fmt, ...) do { if (0) _dev_info(dev, fmt, ##__VA_ARGS__); } while (0)
/* A rate limit per call site, as the kernel's (10 per 5 seconds, ratelimit.h). */
#define dev_level_ratelimited(dev_level, dev, fmt, ...)			\
do {									\
	static DEFINE_RATELIMIT_STATE(_rs,				\
				      DEFAULT_RATELIMIT_INTERVAL,	\
				      DEFAULT_RATELIMIT_BURST);		\
	if (__ratelimit(&_rs))						\
		dev_level(dev, fmt, ##__VA_ARGS__);			\
} while (0)
/* The arguments are evaluated only when the limiter lets the message through, so they must be free
   of needed side effects. The state is static inside the macro and is therefore shared by every
   device that reaches the same line. */
#define dev_emerg_ratelimited(dev, fmt, ...) dev_level_ratelimited(dev_emerg, dev, fmt, ##__VA_ARGS__)
#define dev_err_ratelimited(dev, fmt, ...) dev_level_ratelimited(dev_err, dev, fmt, ##__VA_ARGS__)
#define dev_warn_ratelimited(dev, fmt, ...) dev_level_ratelimited(dev_warn, dev, fmt, ##__VA_ARGS__)
#define dev_notice_ratelimited(dev, fmt, ...) dev_level_ratelimited(dev_notice, dev, fmt, ##__VA_ARGS__)
#define dev_info_ratelimited(dev, fmt, ...) dev_level_ratelimited(dev_info, dev, fmt, ##__VA_ARGS__)
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 9, 0)
int dev_err_probe(const struct device *dev, int err, const char *fmt, ...) __printf(3, 4);
#endif

/* Managed resources: released after remove, or after a failed probe. */
void *devm_kzalloc(struct device *dev, size_t size, gfp_t gfp);
void *devm_kmalloc(struct device *dev, size_t size, gfp_t gfp);
void devm_kfree(struct device *dev, const void *p);

/* -------------------------------------------------------------- register I/O */
u32 ksub_readl(const volatile void __iomem *addr);
void ksub_writel(u32 val, volatile void __iomem *addr);
u16 ksub_readw(const volatile void __iomem *addr);
void ksub_writew(u16 val, volatile void __iomem *addr);
u8 ksub_readb(const volatile void __iomem *addr);
void ksub_writeb(u8 val, volatile void __iomem *addr);
/* Like the kernel's: writel orders earlier memory writes before the write. */
#define readl(a) ksub_readl(a)
#define writel(v, a) ksub_writel((v), (a))
#define readl_relaxed(a) ksub_readl(a)
/* Kept apart from ksub_writel because it promises no ordering of earlier memory writes:
   descriptors need a wmb() before a relaxed write that starts the engine. */
void ksub_writel_relaxed(u32 val, volatile void __iomem *addr);
#define writel_relaxed(v, a) ksub_writel_relaxed((v), (a))
#define __raw_readl(a) ksub_readl(a)
#define __raw_writel(v, a) ksub_writel_relaxed((v), (a))
#define ioread32(a) ksub_readl(a)
#define iowrite32(v, a) ksub_writel((v), (a))
#define readw(a) ksub_readw(a)
#define writew(v, a) ksub_writew((v), (a))
#define readb(a) ksub_readb(a)
#define writeb(v, a) ksub_writeb((v), (a))
void __iomem *ioremap(phys_addr_t phys, size_t size);
#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 6, 0)
/* Offered only below 5.6, where drivers may still call it; for newer versions such a call fails to
   build, as in the kernel. */
#define ioremap_nocache ioremap
#endif
/* No separate write-combining mapping: the result is that of ioremap. */
#define ioremap_wc ioremap
void iounmap(volatile void __iomem *addr);
void __iomem *devm_ioremap(struct device *dev, resource_size_t phys, resource_size_t size);

/* ----------------------------------------------------------------- module */
struct module {
	int ksub_unused;
};
extern struct module ksub_this_module;
/* A single object stands for the module, so all sources that use THIS_MODULE share one address. */
#define THIS_MODULE (&ksub_this_module)
void ksub_module_info(const char *key, const char *value);
void ksub_module_register_init(int (*fn)(void));
void ksub_module_register_exit(void (*fn)(void));
#define KSUB_CAT2(a, b) a##b
/* The extra level lets __LINE__ expand before ## pastes it. Using KSUB_CAT2 directly would produce
   the name ksub_modinfo___LINE__ every time. */
#define KSUB_CAT(a, b) KSUB_CAT2(a, b)
/* Each use defines a static constructor that runs when the program or library is loaded, before
   main. The line number makes the name unique, as in ksub_modinfo_12, so two uses can't share a
   source line. */
#define KSUB_MODINFO(key, value) \
	__attribute__((constructor)) static void KSUB_CAT(ksub_modinfo_, __LINE__)(void) \
	{ ksub_module_info(key, value); }
#define MODULE_LICENSE(x) KSUB_MODINFO("license", x)
#define MODULE_DESCRIPTION(x) KSUB_MODINFO("description", x)
#define MODULE_AUTHOR(x) KSUB_MODINFO("author", x)
#define MODULE_ALIAS(x) KSUB_MODINFO("alias", x)
#define MODULE_VERSION(x) KSUB_MODINFO("version", x)
/* The (void)(name) makes the compiler check that the table exists and counts as a use of it. What
   gets recorded is text only, such as "of:my_ids". */
#define MODULE_DEVICE_TABLE(type, name) \
	__attribute__((constructor)) static void KSUB_CAT(ksub_modtable_, __LINE__)(void) \
	{ (void)(name); ksub_module_info("device_table", #type ":" #name); }
/* The constructor only hands fn over and doesn't call it, so the driver's init doesn't run from
   this constructor at load time. */
#define module_init(fn) \
	__attribute__((constructor)) static void KSUB_CAT(ksub_modinit_, __LINE__)(void) \
	{ ksub_module_register_init(fn); }
#define module_exit(fn) \
	__attribute__((constructor)) static void KSUB_CAT(ksub_modexit_, __LINE__)(void) \
	{ ksub_module_register_exit(fn); }
/* Empty, since ordinary external linkage already makes the function reachable from other sources. */
#define EXPORT_SYMBOL(x)
#define EXPORT_SYMBOL_GPL(x)

#ifdef __cplusplus
}
#endif

#include "net.h"
#include "../linux/ratelimit.h"
#include "../linux/net.h"

#endif /* KSUB_KERNEL_H */
