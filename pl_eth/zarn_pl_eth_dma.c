// SPDX-License-Identifier: GPL-2.0
/*
 * Velmora Wireless PL Ethernet driver: AXI DMA engine registers and the two
 * descriptor rings.
 *
 * writel() orders every earlier memory write before the register write and
 * readl() orders the register read before any later access, so descriptors
 * filled before a tail write are visible to the engine first.
 */
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/io.h>
#include <asm/barrier.h>
#include <linux/interrupt.h>

#include "zarn_pl_eth.h"

static u32 zarn_rd(void __iomem *regs, u32 off)
{
	return readl(regs + off);
}

static void zarn_wr(void __iomem *regs, u32 off, u32 val)
{
	writel(val, regs + off);
}

static void zarn_set_bits(void __iomem *regs, u32 off, u32 bits)
{
	zarn_wr(regs, off, zarn_rd(regs, off) | bits);
}

static u32 zarn_desc_status(struct zarn_dma_desc *desc)
{
	/* The engine writes the status word behind our back. */
	mb();
	/* Pairs with a refill's release on another processor: slot complete. */
	return le32_to_cpu(smp_load_acquire(&desc->status));
}

static void zarn_desc_set_status(struct zarn_dma_desc *desc, u32 status)
{
	WRITE_ONCE(desc->status, cpu_to_le32(status));
}

void zarn_pl_eth_link_ring(struct zarn_dma_desc *ring, u32 count,
			   dma_addr_t base)
{
	u32 i;

	for (i = 0; i < count; i++) {
		struct zarn_dma_desc *desc = &ring[i];
		dma_addr_t next = base + (dma_addr_t)((i + 1) % count) *
				  ZARN_DESC_SIZE;

		desc->next = cpu_to_le32(lower_32_bits(next));
		desc->next_msb = 0;
		desc->buf = 0;
		desc->buf_msb = 0;
		desc->control = 0;
		zarn_desc_set_status(desc, 0);
	}
}

static int zarn_reset_channel(void __iomem *regs, u32 chan)
{
	u32 loops;

	if (!(zarn_rd(regs, chan + ZARN_DMACR) & ZARN_DMACR_PRESENT))
		return -ENODEV;

	zarn_set_bits(regs, chan + ZARN_DMACR, ZARN_DMACR_RESET);

	for (loops = 0; loops < ZARN_RESET_LOOPS; loops++) {
		if (!(zarn_rd(regs, chan + ZARN_DMACR) & ZARN_DMACR_RESET))
			return 0;
	}
	return -ETIMEDOUT;
}

int zarn_pl_eth_reset_engine(void __iomem *regs)
{
	int ret;

	ret = zarn_reset_channel(regs, ZARN_S2MM_BASE);
	if (ret)
		return ret;
	return zarn_reset_channel(regs, ZARN_MM2S_BASE);
}

static void zarn_start_channel(void __iomem *regs, u32 chan,
			       struct zarn_dma_desc *ring, dma_addr_t ring_dma,
			       u32 count, u32 *pending)
{
	u32 i;

	zarn_wr(regs, chan + ZARN_CURDESC, lower_32_bits(ring_dma));
	zarn_wr(regs, chan + ZARN_TAILDESC, lower_32_bits(ring_dma));
	zarn_set_bits(regs, chan + ZARN_DMACR, ZARN_DMACR_RUN);

	/* Every descriptor is held by software until it is filled. */
	for (i = 0; i < count; i++) {
		zarn_desc_set_status(&ring[i], ZARN_DESC_CMPLT);
		if (pending)
			(*pending)++;
	}

	zarn_set_bits(regs, chan + ZARN_DMACR, ZARN_DMACR_IOC_IRQ);
}

void zarn_pl_eth_start_mm2s(struct zarn_pl_eth_priv *priv)
{
	unsigned long flags;

	spin_lock_irqsave(&priv->tx_lock, flags);
	priv->tx_clean = 0;
	priv->tx_tail = 0;
	priv->tx_pending = 0;
	/* Open's reclaim pass brings tx_pending and tx_free to the ring size. */
	zarn_start_channel(priv->dma_regs, ZARN_MM2S_BASE, priv->tx_ring,
			   priv->tx_ring_dma, priv->tx_count, NULL);
	spin_unlock_irqrestore(&priv->tx_lock, flags);
}

void zarn_pl_eth_start_s2mm(struct zarn_pl_eth_priv *priv)
{
	unsigned long flags;

	spin_lock_irqsave(&priv->rx_lock, flags);
	priv->rx_head = 0;
	priv->rx_tail = 0;
	priv->rx_pending = 0;
	zarn_start_channel(priv->dma_regs, ZARN_S2MM_BASE, priv->rx_ring,
			   priv->rx_ring_dma, priv->rx_count, &priv->rx_pending);
	/* Reset and held by software: the handler may take completions now. */
	priv->rx_active = true;
	spin_unlock_irqrestore(&priv->rx_lock, flags);
}

void zarn_pl_eth_stop_channel(void __iomem *regs, u32 chan)
{
	u32 loops;
	u32 cr;

	/*
	 * Writing all ones but the run bit also sets soft reset: the engine
	 * drops what it holds and comes back halted.
	 */
	cr = zarn_rd(regs, chan + ZARN_DMACR);
	zarn_wr(regs, chan + ZARN_DMACR,
		ZARN_DMACR_STOP | (cr & ZARN_DMACR_RUN));

	for (loops = 0; loops < ZARN_RESET_LOOPS; loops++) {
		if (!(zarn_rd(regs, chan + ZARN_DMACR) & ZARN_DMACR_RUN))
			break;
	}
}

void zarn_pl_eth_hand_over(void __iomem *taildesc, struct zarn_dma_desc *ring,
			   dma_addr_t ring_dma, u32 count, u32 *tail,
			   u32 *pending)
{
	/* Strictly in ring order: an unfilled descriptor blocks the rest. */
	while (*pending && zarn_desc_status(&ring[*tail]) == 0) {
		writel(lower_32_bits(ring_dma +
				     (dma_addr_t)*tail * ZARN_DESC_SIZE),
		       taildesc);
		*tail = (*tail + 1) % count;
		(*pending)--;
	}
}

bool zarn_pl_eth_reclaim(struct zarn_dma_desc *ring, u32 count, u32 *clean,
			 u32 *pending, u32 *index)
{
	if (*pending == count)
		return false;
	if (!(zarn_desc_status(&ring[*clean]) & ZARN_DESC_CMPLT))
		return false;

	*index = *clean;
	*clean = (*clean + 1) % count;
	(*pending)++;
	return true;
}

irqreturn_t zarn_pl_eth_mm2s_irq(int irq, void *dev_id)
{
	struct zarn_pl_eth_priv *priv = dev_id;

	zarn_wr(priv->dma_regs, ZARN_MM2S_DMASR, ZARN_DMASR_IRQ_CLEAR);
	zarn_pl_eth_mm2s_process(priv, ZARN_IRQ_BUDGET);
	return IRQ_HANDLED;
}

irqreturn_t zarn_pl_eth_s2mm_irq(int irq, void *dev_id)
{
	struct zarn_pl_eth_priv *priv = dev_id;

	zarn_wr(priv->dma_regs, ZARN_S2MM_DMASR, ZARN_DMASR_IRQ_CLEAR);
	zarn_pl_eth_s2mm_process(priv, ZARN_IRQ_BUDGET);
	return IRQ_HANDLED;
}
