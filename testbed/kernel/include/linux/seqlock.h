/*
 * Part of the kernel stand-in: sequence locks (seqlock_t) as the kernel has
 * them.  A writer makes the count odd, writes and makes it even again, all
 * under the lock; a reader retries while the count was odd or has changed.
 * The kernel's smp_wmb()/smp_rmb() pairs are C11 fences here; the data
 * itself is read and written with READ_ONCE()/WRITE_ONCE().
 */
#ifndef KSUB_LINUX_SEQLOCK_H
#define KSUB_LINUX_SEQLOCK_H

#include <ksub/kernel.h>

typedef struct {
	unsigned int ksub_seq;
	spinlock_t lock;
} seqlock_t;

#define seqlock_init(sl) \
	do { \
		__atomic_store_n(&(sl)->ksub_seq, 0u, __ATOMIC_RELAXED); \
		spin_lock_init(&(sl)->lock); \
	} while (0)

static inline unsigned int read_seqbegin(const seqlock_t *sl)
{
	unsigned int seq;

	while ((seq = __atomic_load_n(&sl->ksub_seq, __ATOMIC_ACQUIRE)) & 1)
		cpu_relax();
	return seq;
}

static inline unsigned int read_seqretry(const seqlock_t *sl, unsigned int start)
{
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	return __atomic_load_n(&sl->ksub_seq, __ATOMIC_RELAXED) != start;
}

static inline void ksub_write_seqcount_begin(seqlock_t *sl)
{
	__atomic_store_n(&sl->ksub_seq, __atomic_load_n(&sl->ksub_seq, __ATOMIC_RELAXED) + 1,
			 __ATOMIC_RELAXED);
	__atomic_thread_fence(__ATOMIC_RELEASE);
}

static inline void ksub_write_seqcount_end(seqlock_t *sl)
{
	__atomic_store_n(&sl->ksub_seq, __atomic_load_n(&sl->ksub_seq, __ATOMIC_RELAXED) + 1,
			 __ATOMIC_RELEASE);
}

#define write_seqlock(sl) \
	do { spin_lock(&(sl)->lock); ksub_write_seqcount_begin(sl); } while (0)
#define write_sequnlock(sl) \
	do { ksub_write_seqcount_end(sl); spin_unlock(&(sl)->lock); } while (0)
#define write_seqlock_irqsave(sl, flags) \
	do { spin_lock_irqsave(&(sl)->lock, flags); ksub_write_seqcount_begin(sl); } while (0)
#define write_sequnlock_irqrestore(sl, flags) \
	do { ksub_write_seqcount_end(sl); spin_unlock_irqrestore(&(sl)->lock, flags); } while (0)

#endif /* KSUB_LINUX_SEQLOCK_H */
