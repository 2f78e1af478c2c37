// SPDX-License-Identifier: GPL-2.0
/*
 * Velmora Wireless PL Ethernet driver: interface open and close, link
 * changes with the fabric's Ethernet configuration block, MTU.
 */
#include <linux/kernel.h>
#include <linux/io.h>
#include <linux/of.h>
#include <linux/of_address.h>
#include <linux/etherdevice.h>
#include <linux/netdevice.h>
#include <linux/phy.h>
#include <linux/sched.h>
#include <linux/delay.h>
#include <linux/rtnetlink.h>
#include <linux/workqueue.h>

#include "zarn_pl_eth.h"

void zarn_pl_eth_config_unmap(struct zarn_pl_eth_priv *priv)
{
	/*
	 * Close and a link-down from the PHY work may get here at the same
	 * time: whoever takes the window disables and unmaps it.
	 */
	void __iomem *base = xchg(&priv->cfg_base, NULL);

	if (!base)
		return;
	writel(0, base + priv->control_ofs);
	iounmap(base);
}

static int zarn_config_map(struct zarn_pl_eth_priv *priv)
{
	struct device *dev = &priv->pdev->dev;
	struct device_node *np;
	const __be32 *reg;
	u32 hw_addr_ofs[2];
	void __iomem *base;
	u32 phys;
	u64 size;
	int ret = -ENODEV;
	int na;

	np = of_get_child_by_name(dev->of_node, "eth_config");
	if (!np)
		return ret;

	reg = of_get_address(np, 0, &size, NULL);
	if (!reg)
		goto out;
	/* The block sits below the bus's ranges: use the cell untranslated. */
	na = of_n_addr_cells(np);
	if (na < 1)
		goto out;
	phys = be32_to_cpup(reg + na - 1);

	if (of_property_read_u32(np, "control_ofs", &priv->control_ofs)) {
		dev_info(dev, "Failed to extract control addr offset!\n");
		goto out;
	}
	if (of_property_read_u32_array(np, "hw_addr_ofs", hw_addr_ofs, 2)) {
		dev_info(dev, "Failed to extract hardware addr offset!\n");
		goto out;
	}

	base = ioremap(phys, lower_32_bits(size));
	if (!base) {
		dev_err(dev, "Failed to map the register space!\n");
		goto out;
	}

	writel(priv->hw_addr_lo, base + hw_addr_ofs[0]);
	writel(priv->hw_addr_hi, base + hw_addr_ofs[1]);
	writel(1, base + priv->control_ofs);
	/* Published once programmed: a close meanwhile finds none or all. */
	WRITE_ONCE(priv->cfg_base, base);
	ret = 0;
out:
	of_node_put(np);
	return ret;
}

void zarn_pl_eth_handle_link_change(struct net_device *ndev)
{
	struct zarn_pl_eth_priv *priv = netdev_priv(ndev);

	if (!priv->phydev || !priv->phydev->link) {
		netif_carrier_off(ndev);
		zarn_pl_eth_config_unmap(priv);
		return;
	}

	netif_carrier_on(ndev);
	/* A repeated link up must not leak the window mapped before. */
	zarn_pl_eth_config_unmap(priv);
	/* A link-up reported while or after the interface closes maps none. */
	if (!READ_ONCE(priv->cfg_allowed))
		return;
	if (zarn_config_map(priv))
		dev_err(&priv->pdev->dev,
			"Failed to setup configuration node!\n");
	/*
	 * Pairs with close: either close finds the window published, or this
	 * sees close has begun and takes the window back.
	 */
	smp_mb();
	if (!READ_ONCE(priv->cfg_allowed))
		zarn_pl_eth_config_unmap(priv);
}

/* While set, the receive path does not retry failed refills. */
static void zarn_pl_eth_set_refill_hold(struct zarn_pl_eth_priv *priv,
					bool hold)
{
	unsigned long flags;

	spin_lock_irqsave(&priv->rx_lock, flags);
	priv->rx_refill_hold = hold;
	spin_unlock_irqrestore(&priv->rx_lock, flags);
}

/* From here on a handler acknowledges the engine and leaves the rings. */
static void zarn_pl_eth_rings_inactive(struct zarn_pl_eth_priv *priv)
{
	unsigned long flags;

	spin_lock_irqsave(&priv->rx_lock, flags);
	priv->rx_refill_hold = true;
	priv->rx_active = false;
	spin_unlock_irqrestore(&priv->rx_lock, flags);

	spin_lock_irqsave(&priv->tx_lock, flags);
	priv->tx_active = false;
	spin_unlock_irqrestore(&priv->tx_lock, flags);
}

/*
 * Waits for a handler or poll that took a descriptor before the rings went
 * idle (a handler schedules no poll once the rings are inactive), and keeps
 * the polls disabled until the rings start again.
 */
static void zarn_pl_eth_sync_irqs(struct zarn_pl_eth_priv *priv)
{
	if (priv->mm2s_irq)
		synchronize_irq(priv->mm2s_irq);
	if (priv->s2mm_irq)
		synchronize_irq(priv->s2mm_irq);
	if (priv->napi_on) {
		napi_disable(&priv->rx_napi);
		napi_disable(&priv->tx_napi);
		priv->napi_on = false;
	}
}

/*
 * Frees every buffer the rings hold and parks the rings; with keep_rx the
 * receive buffers stay in their slots, mapped, for the rings to start
 * again with (their descriptors held by software meanwhile).  Returns the
 * frames that were still waiting to be sent.
 */
static u32 zarn_pl_eth_free_bufs(struct zarn_pl_eth_priv *priv, bool keep_rx)
{
	u32 unsent = 0;
	u32 i;

	for (i = 0; i < priv->rx_count && !keep_rx; i++) {
		struct zarn_slot *slot = &priv->rx_slots[i];

		if (!slot->skb)
			continue;
		zarn_pl_eth_free_ring_s2mm(priv, slot->skb, slot->dma);
		slot->skb = NULL;
		slot->dma = 0;
		cond_resched();
	}
	for (i = 0; i < priv->tx_count; i++) {
		struct zarn_slot *slot = &priv->tx_slots[i];

		if (!slot->skb)
			continue;
		zarn_pl_eth_free_ring_mm2s(priv, slot->skb, slot->dma);
		slot->skb = NULL;
		slot->dma = 0;
		unsent++;
		cond_resched();
	}
	if (keep_rx) {
		/* Frames the engine completed that nobody took are lost. */
		for (i = 0; i < priv->rx_count; i++)
			if (priv->rx_slots[i].skb &&
			    (le32_to_cpu(READ_ONCE(priv->rx_ring[i].status)) &
			     ZARN_DESC_CMPLT))
				priv->ndev->stats.rx_dropped++;
		zarn_pl_eth_hold_ring(priv->rx_ring, priv->rx_count);
	} else {
		zarn_pl_eth_park_ring(priv->rx_ring, priv->rx_count);
	}
	zarn_pl_eth_park_ring(priv->tx_ring, priv->tx_count);
	return unsent;
}

/*
 * Stops both channels, waiting until each reset has completed.  An engine
 * that does not stop may still write into the buffers: they are then kept
 * (a leak is better than a DMA write into freed memory) until a later reset
 * completes.  Returns 0 once the buffers are freed.
 */
static int zarn_pl_eth_stop_engine(struct zarn_pl_eth_priv *priv, u32 *unsent,
				   bool keep_rx)
{
	u32 n;
	int ret;

	ret = zarn_pl_eth_stop_channel(priv->dma_regs, ZARN_MM2S_BASE);
	if (!ret)
		ret = zarn_pl_eth_stop_channel(priv->dma_regs, ZARN_S2MM_BASE);
	zarn_pl_eth_sync_irqs(priv);
	if (ret) {
		priv->bufs_kept = true;
		if (!priv->stuck_said)
			dev_err(&priv->pdev->dev,
				"DMA engine does not stop: its buffers are kept\n");
		priv->stuck_said = true;
		return ret;
	}
	priv->bufs_kept = false;
	n = zarn_pl_eth_free_bufs(priv, keep_rx);
	if (unsent)
		*unsent = n;
	return 0;
}

/* Frees what a stuck engine kept if it resets now; nonzero while it does not. */
int zarn_pl_eth_release_kept(struct zarn_pl_eth_priv *priv)
{
	if (!priv->bufs_kept)
		return 0;
	return zarn_pl_eth_stop_engine(priv, NULL, false);
}

static int zarn_pl_eth_rings_up(struct zarn_pl_eth_priv *priv);

int zarn_pl_eth_open(struct net_device *ndev)
{
	struct zarn_pl_eth_priv *priv = netdev_priv(ndev);
	struct device *dev = &priv->pdev->dev;
	const u8 *a;

	dev_info(dev, "Starting %s...\n", ndev->name);

	/* eth_mac_addr() changes the net device's address, not hw_addr. */
	ether_addr_copy(priv->hw_addr, ndev->dev_addr);
	a = priv->hw_addr;
	priv->hw_addr_lo = a[0] | (u32)a[1] << 8 | (u32)a[2] << 16 |
			   (u32)a[3] << 24;
	priv->hw_addr_hi = a[4] | (u32)a[5] << 8;
	dev_notice(dev, "HWADDR %.2x:%.2x:%.2x:%.2x:%.2x:%.2x\n",
		   a[0], a[1], a[2], a[3], a[4], a[5]);

	if (zarn_pl_eth_release_kept(priv))
		return -EBUSY;

	/* The engine is reset (probe or close): no error stands. */
	clear_bit(ZARN_ERR_MM2S, &priv->dma_err);
	clear_bit(ZARN_ERR_S2MM, &priv->dma_err);
	if (zarn_pl_eth_rings_up(priv))
		return -ENOMEM;

	WRITE_ONCE(priv->cfg_allowed, true);
	if (priv->phydev)
		phy_start(priv->phydev);

	netif_start_queue(ndev);
	return 0;
}

int zarn_pl_eth_close(struct net_device *ndev)
{
	struct zarn_pl_eth_priv *priv = netdev_priv(ndev);

	dev_info(&priv->pdev->dev, "Stopping %s...\n", ndev->name);

	netif_stop_queue(ndev);
	zarn_pl_eth_rings_inactive(priv);
	WRITE_ONCE(priv->cfg_allowed, false);
	/* Pairs with a link-up that mapped the window meanwhile. */
	smp_mb();
	if (priv->phydev)
		phy_stop(priv->phydev);
	zarn_pl_eth_config_unmap(priv);

	zarn_pl_eth_stop_engine(priv, NULL, false);
	return 0;
}

/*
 * Starts both channels, gives every receive descriptor a buffer (the one its
 * slot still holds, or a fresh one) and hands the ring over, and brings the
 * transmit ring to all slots free.  -ENOMEM, with the engine stopped and
 * nothing allocated, when the first descriptor has no buffer and none can
 * be had.
 */
static int zarn_pl_eth_rings_up(struct zarn_pl_eth_priv *priv)
{
	unsigned long flags;
	u32 i;

	zarn_pl_eth_set_refill_hold(priv, true);
	/* Before a handler can find a ring active and schedule a poll. */
	napi_enable(&priv->rx_napi);
	napi_enable(&priv->tx_napi);
	priv->napi_on = true;
	zarn_pl_eth_start_mm2s(priv);
	zarn_pl_eth_start_s2mm(priv);

	/*
	 * Thousands of buffers: without preemption nothing else would run on
	 * this processor until the ring is full.  A descriptor whose refill
	 * fails holds up the rest until a later pass retries it, but that
	 * pass needs a completion: without the first one nothing ever comes.
	 */
	for (i = 0; i < priv->rx_count; i++) {
		if (priv->rx_slots[i].skb) {
			zarn_pl_eth_rearm_s2mm_ring_entry(priv, i);
		} else if (zarn_pl_eth_fill_s2mm_ring_entry(priv, i,
							    ZARN_RX_BUF_LEN) &&
			   !i) {
			zarn_pl_eth_rings_inactive(priv);
			zarn_pl_eth_stop_engine(priv, NULL, false);
			zarn_pl_eth_set_refill_hold(priv, false);
			return -ENOMEM;
		}
		cond_resched();
	}
	spin_lock_irqsave(&priv->rx_lock, flags);
	zarn_pl_eth_hand_over(priv->dma_regs + ZARN_S2MM_TAILDESC,
			      priv->rx_ring, priv->rx_ring_dma, priv->rx_count,
			      &priv->rx_tail, &priv->rx_pending);
	spin_unlock_irqrestore(&priv->rx_lock, flags);
	zarn_pl_eth_set_refill_hold(priv, false);

	/*
	 * The channel's completion interrupt is on already: a handler before
	 * this point has left the ring alone, one after it counts with us.
	 */
	spin_lock_irqsave(&priv->tx_lock, flags);
	for (i = 0; i < priv->tx_count; i++) {
		priv->tx_slots[i].skb = NULL;
		priv->tx_slots[i].dma = 0;
	}
	priv->tx_head = 0;
	priv->tx_free = 0;
	priv->tx_active = true;
	spin_unlock_irqrestore(&priv->tx_lock, flags);
	zarn_pl_eth_mm2s_process(priv, priv->tx_count);
	return 0;
}

/*
 * After an engine error the channel stays halted until a reset, and the
 * reset takes both channels: as at close, both are stopped (the engine may
 * finish a transfer meanwhile) and the frames waiting to be sent are freed
 * (and counted as dropped); the receive buffers, which the engine cannot
 * write any more, go back to their descriptors, and both rings start
 * again as at open.  The interface stays up.  Under the lock open and close
 * run under, so neither meets it.
 */
void zarn_pl_eth_err_work(struct work_struct *work)
{
	struct zarn_pl_eth_priv *priv = container_of(work,
						     struct zarn_pl_eth_priv,
						     err_work);
	struct net_device *ndev = priv->ndev;
	unsigned long flags;
	u32 unsent = 0;
	int ret;

	rtnl_lock();
	/* A close or an open since then has reset the engine already. */
	if (!netif_running(ndev) || !READ_ONCE(priv->dma_err) ||
	    priv->bufs_kept) {
		rtnl_unlock();
		return;
	}

	netif_stop_queue(ndev);
	zarn_pl_eth_rings_inactive(priv);
	/* A stuck reset keeps the buffers; close and open try again. */
	if (zarn_pl_eth_stop_engine(priv, &unsent, true)) {
		rtnl_unlock();
		return;
	}
	spin_lock_irqsave(&priv->tx_lock, flags);
	ndev->stats.tx_dropped += unsent;
	spin_unlock_irqrestore(&priv->tx_lock, flags);

	/* The reset cleared the error: a new one starts a new recovery. */
	clear_bit(ZARN_ERR_MM2S, &priv->dma_err);
	clear_bit(ZARN_ERR_S2MM, &priv->dma_err);
	ret = zarn_pl_eth_rings_up(priv);
	if (ret) {
		/* No memory for even one buffer: try again shortly. */
		set_bit(ZARN_ERR_S2MM, &priv->dma_err);
		rtnl_unlock();
		msleep(100);
		schedule_work(&priv->err_work);
		return;
	}
	netif_wake_queue(ndev);
	rtnl_unlock();
}

int zarn_pl_eth_change_mtu(struct net_device *ndev, int new_mtu)
{
	if (new_mtu > ZARN_MAX_MTU)
		return -1;
	ndev->mtu = new_mtu;
	return 0;
}

const struct net_device_ops zarn_pl_eth_netdev_ops = {
	.ndo_open = zarn_pl_eth_open,
	.ndo_stop = zarn_pl_eth_close,
	.ndo_start_xmit = zarn_pl_eth_start_xmit,
	.ndo_set_mac_address = eth_mac_addr,
	.ndo_validate_addr = eth_validate_addr,
	.ndo_change_mtu = zarn_pl_eth_change_mtu,
};
