// SPDX-License-Identifier: GPL-2.0
/*
 * Velmora Wireless PL Ethernet driver: transmit path (MM2S channel).
 */
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/io.h>
#include <linux/device.h>
#include <linux/dma-mapping.h>
#include <linux/etherdevice.h>
#include <linux/netdevice.h>
#include <linux/skbuff.h>

#include "zarn_pl_eth.h"

void zarn_pl_eth_free_ring_mm2s(struct zarn_pl_eth_priv *priv,
				struct sk_buff *skb, dma_addr_t dma)
{
	dma_unmap_single(priv->dma_dev, dma, ZARN_TX_MAP_LEN(skb->len),
			 DMA_TO_DEVICE);
	dev_kfree_skb_any(skb);
}

/*
 * The header must start 16-byte aligned in the headroom in front of it, and
 * the engine reads up to the next 16 bytes: the tailroom takes the padding.
 */
static bool zarn_tx_skb_usable(struct sk_buff *skb)
{
	unsigned int headroom = skb_headroom(skb);

	/* A shared header area must not be overwritten: copy instead. */
	return !skb_shinfo(skb)->nr_frags && !skb_header_cloned(skb) &&
	       headroom >= ZARN_HDR_LEN &&
	       headroom % ZARN_TX_HDR_ALIGN == ZARN_HDR_LEN % ZARN_TX_HDR_ALIGN &&
	       skb_tailroom(skb) >= ZARN_TX_MAP_LEN(skb->len) - ZARN_HDR_LEN -
				    skb->len;
}

// A copied frame passes here twice, but the copy's tx_flags are clear, so only the original is
// stamped.
static void zarn_tx_timestamp(struct sk_buff *skb)
{
	if (skb_shinfo(skb)->tx_flags & SKBTX_SW_TSTAMP)
		skb_tstamp_tx(skb, NULL);
}

/* Returns the frame to send, or NULL when it was dropped. */
static struct sk_buff *zarn_tx_prepare(struct zarn_pl_eth_priv *priv,
				       struct sk_buff *skb)
{
	struct net_device *ndev = priv->ndev;
	struct sk_buff *nskb;
	u8 *dst;
	int i;

	if (zarn_tx_skb_usable(skb))
		return skb;

	/* The copy buffer cannot take more; never write past it. */
	if (unlikely(skb->len > ZARN_TX_MAX_COPY)) {
		dev_err_ratelimited(&priv->pdev->dev,
				    "Frame too long for the tx ring: %u\n",
				    skb->len);
		dev_kfree_skb_any(skb);
		ndev->stats.tx_dropped++;
		return NULL;
	}

	nskb = netdev_alloc_skb(ndev, ZARN_TX_BUF_LEN);
	if (!nskb) {
		dev_kfree_skb_any(skb);
		dev_err_ratelimited(&priv->pdev->dev,
				    "Failed to netdev_alloc_skb() - tx ring!\n");
		ndev->stats.tx_dropped++;
		return NULL;
	}
	skb_reserve(nskb, ZARN_HDR_LEN);

	dst = skb_put(nskb, skb_headlen(skb));
	memcpy(dst, skb->data, skb_headlen(skb));
	for (i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
		const skb_frag_t *frag = &skb_shinfo(skb)->frags[i];

		dst = skb_put(nskb, skb_frag_size(frag));
		memcpy(dst, skb_frag_address(frag), skb_frag_size(frag));
	}

	nskb->dev = skb->dev;
	nskb->protocol = skb->protocol;
	/* The copy has no socket to report to: stamp the original now. */
	zarn_tx_timestamp(skb);
	dev_kfree_skb_any(skb);
	return nskb;
}

static void zarn_tx_fill_header(struct zarn_pl_eth_priv *priv,
				struct sk_buff *skb)
{
	struct zarn_tx_hdr *hdr = (struct zarn_tx_hdr *)(skb->data -
							 ZARN_HDR_LEN);
	const u8 *da = skb->data;
	struct zarn_route *route;
	u64 key;

	memset(hdr, 0, sizeof(*hdr));

	/* Own radio address: MAC bytes 3 to 5, from the words open computed. */
	hdr->src_addr[0] = (priv->hw_addr_lo >> 24) & 0xff;
	hdr->src_addr[1] = priv->hw_addr_hi & 0xff;
	hdr->src_addr[2] = (priv->hw_addr_hi >> 8) & 0xff;
	hdr->len = cpu_to_le16(skb->len);

	if (is_multicast_ether_addr(da))
		goto no_route;

	key = zarn_route_key(da);
	route = zarn_lookup_route(&key);
	if (route) {
		u16 tags = READ_ONCE(route->tags);
		u32 gw = READ_ONCE(route->gateway_addr);

		hdr->local_tag = tags & 0xff;
		hdr->dst_addr[0] = gw & 0xff;
		hdr->dst_addr[1] = (gw >> 8) & 0xff;
		hdr->dst_addr[2] = (gw >> 16) & 0xff;
		hdr->gateway_tag = tags >> 8;
		return;
	}

	if (da[0] == (u8)(priv->hw_addr_lo & 0xff) &&
	    da[1] == (u8)((priv->hw_addr_lo >> 8) & 0xff) &&
	    da[2] == (u8)((priv->hw_addr_lo >> 16) & 0xff)) {
		/* A line per frame otherwise, to any station not heard yet. */
		dev_info_ratelimited(&priv->pdev->dev,
				     "MM2S zarn_lookup_route unknown %.12llx -> ?\n",
				     (unsigned long long)ether_addr_to_u64(da));
		hdr->local_tag = 0xff;
		hdr->dst_addr[0] = da[3];
		hdr->dst_addr[1] = da[4];
		hdr->dst_addr[2] = da[5];
		hdr->gateway_tag = 0;
		return;
	}

no_route:
	hdr->local_tag = 0xff;
	hdr->dst_addr[0] = 0xff;
	hdr->dst_addr[1] = 0xff;
	hdr->dst_addr[2] = 0xff;
	hdr->gateway_tag = 0xff;
}

netdev_tx_t zarn_pl_eth_start_xmit(struct sk_buff *skb,
				   struct net_device *ndev)
{
	struct zarn_pl_eth_priv *priv = netdev_priv(ndev);
	struct zarn_dma_desc *desc;
	unsigned long flags;
	unsigned int len;
	dma_addr_t dma;
	u32 i;

	/* The header needs the destination address. */
	if (unlikely(skb->len < ETH_HLEN)) {
		dev_kfree_skb_any(skb);
		ndev->stats.tx_dropped++;
		return NETDEV_TX_OK;
	}

	skb = zarn_tx_prepare(priv, skb);
	if (!skb)
		return NETDEV_TX_OK;

	zarn_tx_fill_header(priv, skb);
	len = skb->len;
	/* The engine reads the padding too: never old memory. */
	memset(skb->data + len, 0, ZARN_TX_MAP_LEN(len) - ZARN_HDR_LEN - len);

	dma = dma_map_single(priv->dma_dev, skb->data - ZARN_HDR_LEN,
			     ZARN_TX_MAP_LEN(len), DMA_TO_DEVICE);
	if (dma_mapping_error(priv->dma_dev, dma)) {
		dev_err_ratelimited(&priv->pdev->dev,
				    "Failed to dma_map_single() - tx ring!\n");
		dev_kfree_skb_any(skb);
		ndev->stats.tx_dropped++;
		return NETDEV_TX_OK;
	}

	zarn_tx_timestamp(skb);

	spin_lock_irqsave(&priv->tx_lock, flags);

	/* The ring is being reset after an engine error: nothing goes in. */
	if (unlikely(!priv->tx_active)) {
		zarn_pl_eth_free_ring_mm2s(priv, skb, dma);
		ndev->stats.tx_dropped++;
		goto out;
	}

	if (!priv->tx_free) {
		zarn_pl_eth_free_ring_mm2s(priv, skb, dma);
		ndev->stats.tx_fifo_errors++;
		ndev->stats.tx_dropped++;
		dev_err_ratelimited(&priv->pdev->dev,
				    "zarn_tx_pl_dma no space!\n");
		goto out;
	}

	ndev->stats.tx_packets++;
	ndev->stats.tx_bytes += len;

	i = priv->tx_head;
	priv->tx_head = (priv->tx_head + 1) % priv->tx_count;
	priv->tx_free--;
	priv->tx_slots[i].skb = skb;
	priv->tx_slots[i].dma = dma;

	desc = &priv->tx_ring[i];
	desc->buf = cpu_to_le32(lower_32_bits(dma));
	desc->control = cpu_to_le32(ZARN_TX_MAP_LEN(len) |
				    ZARN_DESC_SOF | ZARN_DESC_EOF);
	WRITE_ONCE(desc->status, 0);
	/* The hand-over's tail write orders the descriptor for the engine. */
	zarn_pl_eth_hand_over(priv->dma_regs + ZARN_MM2S_TAILDESC,
			      priv->tx_ring, priv->tx_ring_dma, priv->tx_count,
			      &priv->tx_tail, &priv->tx_pending);
out:
	spin_unlock_irqrestore(&priv->tx_lock, flags);
	return NETDEV_TX_OK;
}

int zarn_pl_eth_mm2s_process(struct zarn_pl_eth_priv *priv, int budget)
{
	struct net_device *ndev = priv->ndev;
	unsigned long flags;
	int done;
	u32 i;

	if (budget <= 0)
		return 0;

	spin_lock_irqsave(&priv->tx_lock, flags);
	for (done = 0; done < budget && priv->tx_active; done++) {
		if (!zarn_pl_eth_reclaim(priv->tx_ring, priv->tx_count,
					 &priv->tx_clean, &priv->tx_pending, &i))
			break;
		/* The engine could not read it whole: it was not sent. */
		if (unlikely(le32_to_cpu(READ_ONCE(priv->tx_ring[i].status)) &
			     ZARN_DESC_ERRORS) && priv->tx_slots[i].skb)
			ndev->stats.tx_dropped++;
		if (priv->tx_slots[i].skb) {
			zarn_pl_eth_free_ring_mm2s(priv, priv->tx_slots[i].skb,
						   priv->tx_slots[i].dma);
			priv->tx_slots[i].skb = NULL;
			priv->tx_slots[i].dma = 0;
		}
		priv->tx_free++;
	}
	spin_unlock_irqrestore(&priv->tx_lock, flags);
	return done;
}
