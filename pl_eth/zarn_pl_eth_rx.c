// SPDX-License-Identifier: GPL-2.0
/*
 * Velmora Wireless PL Ethernet driver: receive path (S2MM channel).
 */
#include <linux/kernel.h>
#include <linux/io.h>
#include <asm/barrier.h>
#include <linux/device.h>
#include <linux/dma-mapping.h>
#include <linux/etherdevice.h>
#include <linux/netdevice.h>
#include <linux/skbuff.h>

#include "zarn_pl_eth.h"

void zarn_pl_eth_free_ring_s2mm(struct zarn_pl_eth_priv *priv,
				struct sk_buff *skb, dma_addr_t dma)
{
	dma_unmap_single(priv->dma_dev, dma, ZARN_RX_BUF_LEN, DMA_FROM_DEVICE);
	dev_kfree_skb_any(skb);
}

/* Gives the descriptor a fresh buffer; 0 or -ENOMEM.  No hand-over. */
int zarn_pl_eth_fill_s2mm_ring_entry(struct zarn_pl_eth_priv *priv,
				     u32 index, u32 length)
{
	struct zarn_slot *slot = &priv->rx_slots[index];
	struct zarn_dma_desc *desc = &priv->rx_ring[index];
	struct sk_buff *skb;
	dma_addr_t dma;

	slot->skb = NULL;
	slot->dma = 0;

	/* Open alone would print a line per descriptor: rate-limited. */
	skb = netdev_alloc_skb(priv->ndev, length);
	if (!skb) {
		priv->rx_refill_errors++;
		dev_err_ratelimited(&priv->pdev->dev,
				    "Failed to netdev_alloc_skb() - rx ring!\n");
		return -ENOMEM;
	}

	dma = dma_map_single(priv->dma_dev, skb->data, length,
			     DMA_FROM_DEVICE);
	if (dma_mapping_error(priv->dma_dev, dma)) {
		priv->rx_refill_errors++;
		dev_err_ratelimited(&priv->pdev->dev,
				    "Failed to dma_map_single() - rx ring!\n");
		dev_kfree_skb_any(skb);
		return -ENOMEM;
	}

	/* The fabric writes the frame header in front of the frame. */
	skb_reserve(skb, ZARN_HDR_LEN);

	slot->skb = skb;
	slot->dma = dma;
	desc->buf = cpu_to_le32(lower_32_bits(dma));
	desc->control = cpu_to_le32(length);
	/*
	 * A handler on another processor hands the descriptor over, and then
	 * takes it back with its slot, as soon as it reads this status: the
	 * slot and the descriptor must be visible to it first.
	 */
	smp_store_release(&desc->status, 0);
	return 0;
}

void zarn_pl_eth_rearm_s2mm_ring_entry(struct zarn_pl_eth_priv *priv,
				       u32 index)
{
	struct zarn_dma_desc *desc = &priv->rx_ring[index];

	/* Untouched by the processor since it was mapped: no sync needed. */
	desc->buf = cpu_to_le32(lower_32_bits(priv->rx_slots[index].dma));
	desc->control = cpu_to_le32(ZARN_RX_BUF_LEN);
	/* As a refill: the descriptor is complete before it reads as filled. */
	smp_store_release(&desc->status, 0);
}

/*
 * Refills a descriptor and hands over what is ready; the tail write of the
 * hand-over orders the descriptor before the engine may fetch it.
 */
void zarn_pl_eth_reload_s2mm_ring_entry(struct zarn_pl_eth_priv *priv,
					u32 index, u32 length)
{
	unsigned long flags;

	zarn_pl_eth_fill_s2mm_ring_entry(priv, index, length);
	spin_lock_irqsave(&priv->rx_lock, flags);
	zarn_pl_eth_hand_over(priv->dma_regs + ZARN_S2MM_TAILDESC,
			      priv->rx_ring, priv->rx_ring_dma, priv->rx_count,
			      &priv->rx_tail, &priv->rx_pending);
	spin_unlock_irqrestore(&priv->rx_lock, flags);
}

static void zarn_rx_learn(struct zarn_pl_eth_priv *priv,
			  const struct zarn_rx_hdr *hdr, const u8 *frame)
{
	const u8 *sa = frame + ETH_ALEN;
	struct zarn_route route;
	u32 src_radio;
	u64 key;

	route.tags = (u16)(hdr->gateway_tag << 8) | hdr->local_tag;
	route.gateway_addr = hdr->gateway_addr[0] |
			     (u32)hdr->gateway_addr[1] << 8 |
			     (u32)hdr->gateway_addr[2] << 16;
	key = zarn_route_key(sa);
	zarn_stash_route(&key, &route);

	/*
	 * Only a frame relayed by a gateway tells us about the gateway.  The
	 * route lock is released by now: the two locks are never nested.
	 */
	src_radio = sa[3] | (u32)sa[4] << 8 | (u32)sa[5] << 16;
	if (route.gateway_addr != src_radio)
		zarn_pl_eth_publish_last(priv, route.gateway_addr,
					 hdr->gateway_tag, hdr->local_tag,
					 hdr->gateway_ep);
}

static void zarn_rx_length_error(struct zarn_pl_eth_priv *priv, u32 len_in,
				 u32 embedded)
{
	priv->ndev->stats.rx_length_errors++;
	priv->ndev->stats.rx_dropped++;
	dev_err_ratelimited(&priv->pdev->dev,
			    "S2MM the length is horrible: length in=%d, embedded bytes=%d\n",
			    len_in, embedded);
}

/*
 * A frame is taken only from a descriptor that starts and ends it and that
 * the engine wrote without an error: anything else a buffer holds is the
 * rest of a frame, and bytes there that look like a header are payload
 * (anyone who can send a long packet chooses them).  One drop is counted
 * per frame, at its first descriptor; the descriptors after it, up to the
 * next start of frame, go with it.  Returns true when the descriptor holds
 * a frame to check.
 */
static bool zarn_rx_whole(struct zarn_pl_eth_priv *priv, u32 status,
			  u32 embedded)
{
	bool start = status & ZARN_DESC_SOF;

	if (likely((status & (ZARN_DESC_SOF | ZARN_DESC_EOF |
			      ZARN_DESC_ERRORS)) ==
		   (ZARN_DESC_SOF | ZARN_DESC_EOF))) {
		priv->rx_discard = false;
		return true;
	}

	if (start || !priv->rx_discard) {
		if (start && !(status & ZARN_DESC_ERRORS)) {
			/* Longer than a buffer, as its header may say too. */
			zarn_rx_length_error(priv, status & ZARN_DESC_LEN_MASK,
					     embedded);
		} else {
			priv->ndev->stats.rx_dropped++;
			if (!(status & ZARN_DESC_ERRORS))
				priv->ndev->stats.rx_length_errors++;
			dev_err_ratelimited(&priv->pdev->dev,
					    "S2MM frame dropped: descriptor status 0x%08x\n",
					    status);
		}
	}
	priv->rx_discard = !(status & ZARN_DESC_EOF);
	return false;
}

static void zarn_rx_frame(struct zarn_pl_eth_priv *priv, u32 i)
{
	struct net_device *ndev = priv->ndev;
	struct zarn_slot *slot = &priv->rx_slots[i];
	struct sk_buff *skb = slot->skb;
	const struct zarn_rx_hdr *hdr;
	u32 status, len_in, embedded;

	slot->skb = NULL;
	/* A descriptor whose refill failed is never handed over or taken. */
	if (unlikely(!skb))
		return;

	dma_unmap_single(priv->dma_dev, slot->dma, ZARN_RX_BUF_LEN,
			 DMA_FROM_DEVICE);
	slot->dma = 0;

	hdr = (const struct zarn_rx_hdr *)(skb->data - ZARN_HDR_LEN);
	status = le32_to_cpu(READ_ONCE(priv->rx_ring[i].status));
	len_in = status & ZARN_DESC_LEN_MASK;
	embedded = le16_to_cpu(hdr->len);

	if (unlikely(!zarn_rx_whole(priv, status, embedded))) {
		dev_kfree_skb_any(skb);
		return;
	}

	/* A runt would leave eth_type_trans() nothing to pull. */
	/* The engine must have written the header and the whole frame. */
	if (len_in < embedded + ZARN_HDR_LEN || len_in > ZARN_RX_BUF_LEN ||
	    embedded + ZARN_HDR_LEN > ZARN_RX_BUF_LEN || embedded < ETH_HLEN) {
		zarn_rx_length_error(priv, len_in, embedded);
		dev_kfree_skb_any(skb);
		return;
	}

	zarn_rx_learn(priv, hdr, skb->data);

	skb_put(skb, embedded);
	skb->protocol = eth_type_trans(skb, ndev);
	skb->ip_summed = CHECKSUM_NONE;

	if (netif_rx(skb) == NET_RX_SUCCESS) {
		ndev->stats.rx_packets++;
		ndev->stats.rx_bytes += embedded;
	} else {
		ndev->stats.rx_fifo_errors++;
		ndev->stats.rx_dropped++;
	}
}

/*
 * A refill that failed leaves its descriptor empty, and the hand-over stops
 * there; once the engine reaches it reception would stop for good.  Each
 * later pass tries that descriptor again while it holds the others up.
 * Open's refill loop and close own the slots meanwhile and are left alone.
 */
static void zarn_rx_retry_refill(struct zarn_pl_eth_priv *priv)
{
	unsigned long flags;
	bool retry;
	u32 i;

	spin_lock_irqsave(&priv->rx_lock, flags);
	i = priv->rx_tail;
	retry = priv->rx_active && !priv->rx_refill_hold && priv->rx_pending &&
		!priv->rx_slots[i].skb;
	spin_unlock_irqrestore(&priv->rx_lock, flags);

	if (retry)
		zarn_pl_eth_reload_s2mm_ring_entry(priv, i, ZARN_RX_BUF_LEN);
}

int zarn_pl_eth_s2mm_process(struct zarn_pl_eth_priv *priv, int budget)
{
	unsigned long flags;
	bool taken;
	int done;
	u32 i;

	if (budget <= 0)
		return 0;

	zarn_rx_retry_refill(priv);

	for (done = 0; done < budget; done++) {
		spin_lock_irqsave(&priv->rx_lock, flags);
		taken = priv->rx_active &&
			zarn_pl_eth_reclaim(priv->rx_ring, priv->rx_count,
					    &priv->rx_head, &priv->rx_pending,
					    &i);
		spin_unlock_irqrestore(&priv->rx_lock, flags);
		if (!taken)
			break;

		zarn_rx_frame(priv, i);
		zarn_pl_eth_reload_s2mm_ring_entry(priv, i, ZARN_RX_BUF_LEN);
	}
	return done;
}
