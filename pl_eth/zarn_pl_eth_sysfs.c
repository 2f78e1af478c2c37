// SPDX-License-Identifier: GPL-2.0
/*
 * Velmora Wireless PL Ethernet driver: /sys/zarn_pl_eth/, the gateway values
 * last seen by the receive path.
 *
 * The four values of a frame are one set, and they change as one: under a
 * sequence count, so that no file ever shows a value of a set still being
 * written, and a reader that reads the four files one after the other and
 * then again, and finds the same, has read one frame's set (the maintenance
 * tool reads them so).
 */
#include <linux/kernel.h>
#include <linux/stddef.h>
#include <linux/kobject.h>
#include <linux/sysfs.h>

#include "zarn_pl_eth.h"

/* One show and one store serve every file through the value's position. */
struct zarn_sysfs_attr {
	struct attribute attr;
	size_t offset;
};

#define ZARN_ATTR(_name) \
	struct zarn_sysfs_attr zarn_attr_##_name = { \
		.attr = { .name = __stringify(_name), .mode = 0444 }, \
		.offset = offsetof(struct zarn_pl_eth_priv, _name), \
	}

static ZARN_ATTR(last_local_tag);
static ZARN_ATTR(last_gateway_addr);
static ZARN_ATTR(last_gateway_tag);
static ZARN_ATTR(last_gateway_ep);

static struct attribute *zarn_sysfs_attrs[] = {
	&zarn_attr_last_local_tag.attr,
	&zarn_attr_last_gateway_addr.attr,
	&zarn_attr_last_gateway_tag.attr,
	&zarn_attr_last_gateway_ep.attr,
	NULL,
};

#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 2, 0)
ATTRIBUTE_GROUPS(zarn_sysfs);
#endif

static struct zarn_pl_eth_priv *zarn_sysfs_priv(struct kobject *kobj)
{
	return container_of(kobj, struct zarn_pl_eth_priv, kobj);
}

static u32 *zarn_sysfs_value(struct kobject *kobj, struct attribute *attr)
{
	struct zarn_sysfs_attr *zattr =
		container_of(attr, struct zarn_sysfs_attr, attr);

	return (u32 *)((u8 *)zarn_sysfs_priv(kobj) + zattr->offset);
}

void zarn_pl_eth_publish_last(struct zarn_pl_eth_priv *priv, u32 gateway_addr,
			      u32 gateway_tag, u32 local_tag, u32 gateway_ep)
{
	unsigned long flags;
	unsigned int seq;
	bool same;

	/*
	 * Frames through the same gateway bring the same set, as a rule: it
	 * is published only when it differs from the one shown.  The
	 * comparison sees one whole set, so skipping is the same as
	 * publishing the set at that moment.
	 */
	do {
		seq = read_seqbegin(&priv->last_lock);
		same = READ_ONCE(priv->last_gateway_addr) == gateway_addr &&
		       READ_ONCE(priv->last_gateway_tag) == gateway_tag &&
		       READ_ONCE(priv->last_local_tag) == local_tag &&
		       READ_ONCE(priv->last_gateway_ep) == gateway_ep;
	} while (read_seqretry(&priv->last_lock, seq));
	if (same)
		return;

	write_seqlock_irqsave(&priv->last_lock, flags);
	WRITE_ONCE(priv->last_gateway_addr, gateway_addr);
	WRITE_ONCE(priv->last_gateway_tag, gateway_tag);
	WRITE_ONCE(priv->last_local_tag, local_tag);
	WRITE_ONCE(priv->last_gateway_ep, gateway_ep);
	write_sequnlock_irqrestore(&priv->last_lock, flags);
}

static ssize_t zarn_sysfs_show(struct kobject *kobj, struct attribute *attr,
			       char *page)
{
	struct zarn_pl_eth_priv *priv = zarn_sysfs_priv(kobj);
	const u32 *value = zarn_sysfs_value(kobj, attr);
	unsigned int seq;
	u32 val;

	do {
		seq = read_seqbegin(&priv->last_lock);
		val = READ_ONCE(*value);
	} while (read_seqretry(&priv->last_lock, seq));

	return scnprintf(page, PAGE_SIZE, "0x%.8x\n", val);
}

static ssize_t zarn_sysfs_store(struct kobject *kobj, struct attribute *attr,
				const char *buf, size_t count)
{
	struct zarn_pl_eth_priv *priv = zarn_sysfs_priv(kobj);
	unsigned long flags;
	int val;

	if (sscanf(buf, "%d", &val) == 1) {
		write_seqlock_irqsave(&priv->last_lock, flags);
		WRITE_ONCE(*zarn_sysfs_value(kobj, attr), (u32)val);
		write_sequnlock_irqrestore(&priv->last_lock, flags);
	}
	return count;
}

static const struct sysfs_ops zarn_sysfs_ops = {
	.show = zarn_sysfs_show,
	.store = zarn_sysfs_store,
};

/* No release: the object lives inside the net device's private area. */
static struct kobj_type zarn_sysfs_ktype = {
	.sysfs_ops = &zarn_sysfs_ops,
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 2, 0)
	.default_groups = zarn_sysfs_groups,
#else
	.default_attrs = zarn_sysfs_attrs,
#endif
};

void zarn_pl_eth_load_sysfs(struct zarn_pl_eth_priv *priv)
{
	priv->kobj_added = false;
	kobject_init(&priv->kobj, &zarn_sysfs_ktype);
	if (kobject_add(&priv->kobj, NULL, "%s", ZARN_DRV_NAME)) {
		/* A second device finds the name taken; it goes without. */
		kobject_put(&priv->kobj);
		return;
	}
	priv->kobj_added = true;
}

void zarn_pl_eth_unload_sysfs(struct zarn_pl_eth_priv *priv)
{
	/* The failed add above already dropped the only reference. */
	if (!priv->kobj_added)
		return;
	priv->kobj_added = false;
	kobject_put(&priv->kobj);
}
