// SPDX-License-Identifier: GPL-2.0
/*
 * Velmora Wireless PL Ethernet driver: /sys/zarn_pl_eth/, the gateway values
 * last seen by the receive path.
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

static u32 *zarn_sysfs_value(struct kobject *kobj, struct attribute *attr)
{
	struct zarn_pl_eth_priv *priv =
		container_of(kobj, struct zarn_pl_eth_priv, kobj);
	struct zarn_sysfs_attr *zattr =
		container_of(attr, struct zarn_sysfs_attr, attr);

	return (u32 *)((u8 *)priv + zattr->offset);
}

static ssize_t zarn_sysfs_show(struct kobject *kobj, struct attribute *attr,
			       char *page)
{
	return scnprintf(page, PAGE_SIZE, "0x%.8x\n",
			 READ_ONCE(*zarn_sysfs_value(kobj, attr)));
}

static ssize_t zarn_sysfs_store(struct kobject *kobj, struct attribute *attr,
				const char *buf, size_t count)
{
	int val;

	if (sscanf(buf, "%d", &val) == 1)
		WRITE_ONCE(*zarn_sysfs_value(kobj, attr), (u32)val);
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
