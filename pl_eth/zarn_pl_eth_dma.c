// SPDX-License-Identifier: GPL-2.0
/*
 * Velmora Wireless PL Ethernet driver: AXI DMA engine registers and the two
 * descriptor rings.
 *
 * writel() orders every earlier memory write before the register write and
 * readl() orders the register read before any later access, so descriptors
 * filled before a tail write are visible to the engine first.  A status word
 * the engine wrote is read plainly; dma_rmb() once its completion bit is seen
 * orders the reads of what the engine wrote with it.  Between processors,
 * a refill publishes a slot with a release that the hand-over acquires.
 */
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/io.h>
#include <asm/barrier.h>
#include <linux/interrupt.h>
#include <linux/device.h>
#include <linux/workqueue.h>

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

/* Whether the engine has completed the descriptor. */
static bool zarn_desc_done(struct zarn_dma_desc *desc)
{
	if (!(le32_to_cpu(READ_ONCE(desc->status)) & ZARN_DESC_CMPLT))
		return false;
	/* Nothing the engine wrote with the status is read before it. */
	dma_rmb();
	return true;
}

/* Whether a refill, maybe on another processor, has filled the descriptor. */
static bool zarn_desc_filled(struct zarn_dma_desc *desc)
{
	/* Pairs with the refill's release: slot and descriptor complete. */
	return le32_to_cpu(smp_load_acquire(&desc->status)) == 0;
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
		/* Parked: held by software, no buffer. */
		zarn_desc_set_status(desc, ZARN_DESC_CMPLT);
	}
}

void zarn_pl_eth_park_ring(struct zarn_dma_desc *ring, u32 count)
{
	u32 i;

	for (i = 0; i < count; i++) {
		ring[i].buf = 0;
		ring[i].control = 0;
		zarn_desc_set_status(&ring[i], ZARN_DESC_CMPLT);
	}
	/* Before any register write that could let the engine fetch. */
	dma_wmb();
}

/* Held by software, each keeping its buffer (the engine is reset). */
void zarn_pl_eth_hold_ring(struct zarn_dma_desc *ring, u32 count)
{
	u32 i;

	for (i = 0; i < count; i++)
		zarn_desc_set_status(&ring[i], ZARN_DESC_CMPLT);
	dma_wmb();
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

/*
 * Every descriptor is parked (held by software, no buffer) since probe or
 * close, so whatever the engine fetches never reaches memory that is not
 * ours; the tail is first written by a hand-over, with the channel running.
 */
static void zarn_start_channel(void __iomem *regs, u32 chan, u32 count,
			       dma_addr_t ring_dma, u32 *pending)
{
	zarn_wr(regs, chan + ZARN_CURDESC, lower_32_bits(ring_dma));
	zarn_set_bits(regs, chan + ZARN_DMACR, ZARN_DMACR_RUN);
	if (pending)
		*pending += count;
	/* An error halts the channel: its interrupt brings the recovery. */
	zarn_set_bits(regs, chan + ZARN_DMACR,
		      ZARN_DMACR_IOC_IRQ | ZARN_DMACR_ERR_IRQ);
}

void zarn_pl_eth_start_mm2s(struct zarn_pl_eth_priv *priv)
{
	unsigned long flags;

	spin_lock_irqsave(&priv->tx_lock, flags);
	priv->tx_clean = 0;
	priv->tx_tail = 0;
	priv->tx_pending = 0;
	/* Open's reclaim pass brings tx_pending and tx_free to the ring size. */
	zarn_start_channel(priv->dma_regs, ZARN_MM2S_BASE, priv->tx_count,
			   priv->tx_ring_dma, NULL);
	spin_unlock_irqrestore(&priv->tx_lock, flags);
}

void zarn_pl_eth_start_s2mm(struct zarn_pl_eth_priv *priv)
{
	unsigned long flags;

	spin_lock_irqsave(&priv->rx_lock, flags);
	priv->rx_head = 0;
	priv->rx_tail = 0;
	priv->rx_pending = 0;
	priv->rx_discard = false;
	zarn_start_channel(priv->dma_regs, ZARN_S2MM_BASE, priv->rx_count,
			   priv->rx_ring_dma, &priv->rx_pending);
	/* Reset and held by software: the handler may take completions now. */
	priv->rx_active = true;
	spin_unlock_irqrestore(&priv->rx_lock, flags);
}

int zarn_pl_eth_stop_channel(void __iomem *regs, u32 chan)
{
	u32 loops;

	/*
	 * A soft reset stops the channel and drops what it holds; the data
	 * mover may still finish a transfer until the reset bit reads 0.
	 */
	zarn_wr(regs, chan + ZARN_DMACR, ZARN_DMACR_RESET);
	for (loops = 0; loops < ZARN_RESET_LOOPS; loops++) {
		if (!(zarn_rd(regs, chan + ZARN_DMACR) & ZARN_DMACR_RESET))
			return 0;
	}
	return -ETIMEDOUT;
}

void zarn_pl_eth_hand_over(void __iomem *taildesc, struct zarn_dma_desc *ring,
			   dma_addr_t ring_dma, u32 count, u32 *tail,
			   u32 *pending)
{
	u32 last = count;

	/* Strictly in ring order: an unfilled descriptor blocks the rest. */
	while (*pending && zarn_desc_filled(&ring[*tail])) {
		last = *tail;
		*tail = (*tail + 1) % count;
		(*pending)--;
	}
	/* One tail write covers them all; writel orders the descriptors. */
	if (last != count)
		writel(lower_32_bits(ring_dma + (dma_addr_t)last * ZARN_DESC_SIZE),
		       taildesc);
}

bool zarn_pl_eth_reclaim(struct zarn_dma_desc *ring, u32 count, u32 *clean,
			 u32 *pending, u32 *index)
{
	if (*pending == count)
		return false;
	if (!zarn_desc_done(&ring[*clean]))
		return false;

	*index = *clean;
	*clean = (*clean + 1) % count;
	(*pending)++;
	return true;
}

/*
 * The completion flag is a level: descriptors completed before it is cleared
 * raise no further interrupt.  A handler takes at most a budget of them; what
 * is left goes on in a tasklet, a budget per run, so that no completion waits
 * for an unrelated frame while the work per interrupt stays bounded.
 */
/*
 * Returns the channel's status, 0 when none of its interrupt flags is set:
 * the line is shared, and another device's interrupt is not ours to claim.
 */
static u32 zarn_ack(struct zarn_pl_eth_priv *priv, u32 sr)
{
	u32 status = zarn_rd(priv->dma_regs, sr);

	if (!(status & ZARN_DMASR_IRQ_CLEAR))
		return 0;
	zarn_wr(priv->dma_regs, sr, ZARN_DMASR_IRQ_CLEAR);
	/*
	 * The write is posted: read it back, so that the ring scan starts only
	 * once the flag is clear and a completion after it raises it again.
	 * The error bits stay set until a reset.
	 */
	return status | zarn_rd(priv->dma_regs, sr);
}

/*
 * The engine halted the channel with an error (and stays halted until a
 * reset).  Said and counted once per error; the reset, which restarts both
 * channels, needs process context.
 */
static void zarn_dma_error(struct zarn_pl_eth_priv *priv, int chan, u32 status)
{
	if (test_and_set_bit(chan, &priv->dma_err))
		return;
	if (chan == ZARN_ERR_S2MM)
		priv->ndev->stats.rx_errors++;
	else
		priv->ndev->stats.tx_errors++;
	dev_err_ratelimited(&priv->pdev->dev, "%s DMA error, status 0x%08x\n",
			    chan == ZARN_ERR_S2MM ? "S2MM" : "MM2S", status);
	schedule_work(&priv->err_work);
}

void zarn_pl_eth_mm2s_tasklet(unsigned long data)
{
	struct zarn_pl_eth_priv *priv = (struct zarn_pl_eth_priv *)data;

	if (zarn_pl_eth_mm2s_process(priv, ZARN_IRQ_BUDGET) == ZARN_IRQ_BUDGET)
		tasklet_schedule(&priv->tx_tasklet);
}

/*
 * The receive work runs in one context at a time: the interrupt on one
 * processor and the tasklet on another would otherwise both refill the
 * descriptor at the tail (one buffer lost) and count frames at once.  Who
 * finds the ring taken leaves the work to the tasklet, which runs again
 * once the holder is done.
 */
static void zarn_rx_work(struct zarn_pl_eth_priv *priv)
{
	int done;

	if (test_and_set_bit_lock(0, &priv->rx_busy)) {
		tasklet_schedule(&priv->rx_tasklet);
		return;
	}
	done = zarn_pl_eth_s2mm_process(priv, ZARN_IRQ_BUDGET);
	clear_bit_unlock(0, &priv->rx_busy);
	if (done == ZARN_IRQ_BUDGET)
		tasklet_schedule(&priv->rx_tasklet);
}

void zarn_pl_eth_s2mm_tasklet(unsigned long data)
{
	zarn_rx_work((struct zarn_pl_eth_priv *)data);
}

irqreturn_t zarn_pl_eth_mm2s_irq(int irq, void *dev_id)
{
	struct zarn_pl_eth_priv *priv = dev_id;
	u32 status = zarn_ack(priv, ZARN_MM2S_DMASR);

	if (!status)
		return IRQ_NONE;
	if (unlikely(status & ZARN_DMASR_ERRORS))
		zarn_dma_error(priv, ZARN_ERR_MM2S, status);
	/* What completed before an error is still good. */
	if (zarn_pl_eth_mm2s_process(priv, ZARN_IRQ_BUDGET) == ZARN_IRQ_BUDGET)
		tasklet_schedule(&priv->tx_tasklet);
	return IRQ_HANDLED;
}

irqreturn_t zarn_pl_eth_s2mm_irq(int irq, void *dev_id)
{
	struct zarn_pl_eth_priv *priv = dev_id;
	u32 status = zarn_ack(priv, ZARN_S2MM_DMASR);

	if (!status)
		return IRQ_NONE;
	if (unlikely(status & ZARN_DMASR_ERRORS))
		zarn_dma_error(priv, ZARN_ERR_S2MM, status);
	zarn_rx_work(priv);
	return IRQ_HANDLED;
}
