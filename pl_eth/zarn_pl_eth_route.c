// SPDX-License-Identifier: GPL-2.0
/*
 * Velmora Wireless PL Ethernet driver: route table.
 *
 * Received frames teach which gateway and tags reach an Ethernet source
 * address; transmitted frames to that address reuse them.  One table serves
 * every bound device.  The table keeps no key: addresses whose index
 * collides share one entry, the last one learned wins.
 */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/radix-tree.h>

#include "zarn_pl_eth.h"

/* The kernel's 32-bit golden-ratio multiplier. */
#define ZARN_GOLDEN_RATIO_32	0x61c88647u

static RADIX_TREE(zarn_routes, GFP_ATOMIC);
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

void zarn_stash_route(const u64 *key, const struct zarn_route *value)
{
	struct zarn_route *entry;
	unsigned long flags;
	u32 index;

	if (!key || !*key)
		return;

	index = zarn_route_index(*key);

	spin_lock_irqsave(&zarn_route_lock, flags);
	entry = radix_tree_lookup(&zarn_routes, index);
	if (entry) {
		WRITE_ONCE(entry->tags, value->tags);
		WRITE_ONCE(entry->gateway_addr, value->gateway_addr);
	} else {
		entry = kmalloc(sizeof(*entry), GFP_ATOMIC);
		if (entry) {
			*entry = *value;
			if (radix_tree_insert(&zarn_routes, index, entry))
				kfree(entry);
		}
	}
	spin_unlock_irqrestore(&zarn_route_lock, flags);
}

struct zarn_route *zarn_lookup_route(const u64 *key)
{
	struct zarn_route *entry;
	unsigned long flags;

	spin_lock_irqsave(&zarn_route_lock, flags);
	entry = radix_tree_lookup(&zarn_routes, zarn_route_index(*key));
	spin_unlock_irqrestore(&zarn_route_lock, flags);

	return entry;
}

void zarn_release_routes(void)
{
	struct radix_tree_iter iter;
	struct zarn_route *entry;
	unsigned long flags;
	void __rcu **slot;

	spin_lock_irqsave(&zarn_route_lock, flags);
	radix_tree_for_each_slot(slot, &zarn_routes, &iter, 0) {
		entry = radix_tree_deref_slot_protected(slot, &zarn_route_lock);
		radix_tree_iter_delete(&zarn_routes, &iter, slot);
		kfree(entry);
	}
	spin_unlock_irqrestore(&zarn_route_lock, flags);
}
