// SPDX-License-Identifier: GPL-2.0
/*
 * Velmora Wireless PL Ethernet driver: route table.
 *
 * Received frames teach which gateway and tags reach an Ethernet source
 * address; transmitted frames to that address reuse them.  One table serves
 * every bound device.  The table keeps no key, only the key's 32-bit index:
 * addresses whose index collides share one entry, the last one learned wins.
 *
 * Anyone on the air can send frames from made-up source addresses, so the
 * table is a fixed pool that lives as long as the module:
 * ZARN_ROUTE_SETS sets of ZARN_ROUTE_WAYS entries, a set chosen by the top
 * bits of the index (the best mixed ones of a multiplicative hash).  Storing
 * and looking up allocate nothing and look at one set only, in interrupt
 * context as anywhere else.  A CPE serves a few hundred stations; 2048
 * entries (27 KiB) leave their sets far from full.
 *
 * Replacement, within a set: a route used again after it was learnt (its
 * station heard from again, or a frame sent to it) is kept, up to
 * ZARN_ROUTE_KEPT per set; keeping one more lets the least recently used
 * kept route go back among the others.  A new index takes a free entry, or
 * else the least recently used entry that is not kept.  A flood of frames
 * from addresses heard once therefore only cycles through the entries that
 * are not kept, and the stations in use keep their routes.
 *
 * zarn_lookup_route returns an entry's address, which the transmit path
 * reads after the lock is released.  An entry is never freed, only
 * overwritten in place: a reader that still holds the address then sees a
 * newer route, of the same address or of the one that took the entry over.
 */
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/spinlock.h>

#include "zarn_pl_eth.h"

/* The kernel's 32-bit golden-ratio multiplier. */
#define ZARN_GOLDEN_RATIO_32	0x61c88647u

struct zarn_route_set {
	u32 index[ZARN_ROUTE_WAYS];		/* of the route in each way */
	struct zarn_route route[ZARN_ROUTE_WAYS];
	/*
	 * The ways in use, by use: first the kept ones, then the others, each
	 * part most recently used first.  Ways fill in order (way n is the
	 * n-th taken) and are emptied only all at once, so the ways in use are
	 * always 0 to used - 1.
	 */
	u8 order[ZARN_ROUTE_WAYS];
	u8 kept;
	u8 used;
};

static struct zarn_route_set zarn_routes[ZARN_ROUTE_SETS];
static DEFINE_SPINLOCK(zarn_route_lock);

u64 zarn_route_key(const u8 *mac)
{
	return (u64)mac[0] | (u64)mac[1] << 8 | (u64)mac[2] << 16 |
	       (u64)mac[3] << 24 | (u64)mac[4] << 32 | (u64)mac[5] << 40;
}

/* hash_64() of a 32-bit kernel, keeping all 32 bits, on every machine. */
u32 zarn_route_index(u64 key)
{
	u32 lo = lower_32_bits(key);
	u32 hi = upper_32_bits(key);

	return (lo ^ (hi * ZARN_GOLDEN_RATIO_32)) * ZARN_GOLDEN_RATIO_32;
}

static struct zarn_route_set *zarn_route_set_of(u32 index)
{
	return &zarn_routes[index >> (32 - ZARN_ROUTE_SET_BITS)];
}

/* The way holding index, or -1. */
static int zarn_route_find(const struct zarn_route_set *set, u32 index)
{
	int way;

	for (way = 0; way < set->used; way++)
		if (set->index[way] == index)
			return way;
	return -1;
}

/*
 * The way was used again: it becomes the most recently used kept way.
 * When the set already keeps as many as it may, the shift moves its least
 * recently used kept way to the head of the others.
 */
static void zarn_route_keep(struct zarn_route_set *set, int way)
{
	int pos = 0;

	while (set->order[pos] != way)
		pos++;
	if (pos) {
		memmove(&set->order[1], &set->order[0], pos);
		set->order[0] = way;
	}
	if (pos >= set->kept && set->kept < ZARN_ROUTE_KEPT)
		set->kept++;
}

/*
 * A way for a new index: a free one, or else the least recently used way
 * that is not kept (the last one).  It becomes the most recently used of
 * those not kept.
 */
static struct zarn_route *zarn_route_take(struct zarn_route_set *set,
					  u32 index)
{
	int pos;
	u8 way;

	BUILD_BUG_ON(ZARN_ROUTE_KEPT >= ZARN_ROUTE_WAYS);
	BUILD_BUG_ON(ZARN_ROUTE_WAYS > 255);

	if (set->used < ZARN_ROUTE_WAYS) {
		pos = set->used;
		set->order[pos] = set->used++;
	} else {
		pos = ZARN_ROUTE_WAYS - 1;
	}
	way = set->order[pos];
	memmove(&set->order[set->kept + 1], &set->order[set->kept],
		pos - set->kept);
	set->order[set->kept] = way;
	set->index[way] = index;
	return &set->route[way];
}

void zarn_stash_route(const u64 *key, const struct zarn_route *value)
{
	struct zarn_route_set *set;
	struct zarn_route *entry;
	unsigned long flags;
	u32 index;
	int way;

	if (!key || !*key)
		return;

	index = zarn_route_index(*key);
	set = zarn_route_set_of(index);

	spin_lock_irqsave(&zarn_route_lock, flags);
	way = zarn_route_find(set, index);
	if (way >= 0) {
		entry = &set->route[way];
		zarn_route_keep(set, way);
	} else {
		entry = zarn_route_take(set, index);
	}
	WRITE_ONCE(entry->tags, value->tags);
	WRITE_ONCE(entry->gateway_addr, value->gateway_addr);
	spin_unlock_irqrestore(&zarn_route_lock, flags);
}

struct zarn_route *zarn_lookup_route(const u64 *key)
{
	struct zarn_route *entry = NULL;
	struct zarn_route_set *set;
	unsigned long flags;
	u32 index;
	int way;

	index = zarn_route_index(*key);
	set = zarn_route_set_of(index);

	spin_lock_irqsave(&zarn_route_lock, flags);
	way = zarn_route_find(set, index);
	if (way >= 0) {
		/* A frame sent to the station is a use as much as one heard. */
		entry = &set->route[way];
		zarn_route_keep(set, way);
	}
	spin_unlock_irqrestore(&zarn_route_lock, flags);

	return entry;
}

/* No device is bound any more: the table starts empty on the next load. */
void zarn_release_routes(void)
{
	unsigned long flags;

	spin_lock_irqsave(&zarn_route_lock, flags);
	memset(zarn_routes, 0, sizeof(zarn_routes));
	spin_unlock_irqrestore(&zarn_route_lock, flags);
}
