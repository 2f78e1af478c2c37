/*
 * Part of the kernel stand-in: rate limiting as lib/ratelimit.c does it (the
 * same in 4.19 and 6.1): at most `burst` callbacks per `interval` jiffies;
 * the first call after an interval with suppressed ones prints
 * "<function>: <n> callbacks suppressed" at warning level.  The clock is the
 * stand-in's jiffies (ksub::jiffies_advance); ksub::reset() starts every
 * state afresh, as a module load would.
 */
#ifndef KSUB_LINUX_RATELIMIT_H
#define KSUB_LINUX_RATELIMIT_H

#include <ksub/kernel.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DEFAULT_RATELIMIT_INTERVAL	(5 * HZ)
#define DEFAULT_RATELIMIT_BURST		10

/* issue num suppressed message on exit */
#define RATELIMIT_MSG_ON_RELEASE	BIT(0)

struct ratelimit_state {
	int lock;		/* the kernel's raw spin lock, only ever tried */
	int interval;
	int burst;
	int printed;
	int missed;
	unsigned long begin;
	unsigned long flags;
	int ksub_known;		/* listed for ksub::reset() */
};

#define RATELIMIT_STATE_INIT(name, interval_init, burst_init) {	\
		.interval	= interval_init,			\
		.burst		= burst_init,				\
	}

#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init)		\
	struct ratelimit_state name =					\
		RATELIMIT_STATE_INIT(name, interval_init, burst_init)

static inline void ratelimit_state_init(struct ratelimit_state *rs,
					int interval, int burst)
{
	memset(rs, 0, sizeof(*rs));
	rs->interval = interval;
	rs->burst = burst;
}

static inline void ratelimit_set_flags(struct ratelimit_state *rs,
				       unsigned long flags)
{
	rs->flags = flags;
}

int ___ratelimit(struct ratelimit_state *rs, const char *func);
#define __ratelimit(state) ___ratelimit(state, __func__)

#ifdef __cplusplus
}
#endif

#endif /* KSUB_LINUX_RATELIMIT_H */
