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
#include <linux/delay.h>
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

/*
 * Waits until the channel's reset has completed: at most ZARN_RESET_LOOPS
 * reads, a microsecond apart, so that the bound is about a second whatever
 * a register read costs (a fast bus or an emulated engine would otherwise
 * give up after a few milliseconds).  Process context only.
 */
static int zarn_wait_reset(void __iomem *regs, u32 chan)
{
	u32 loops;

	for (loops = 0; loops < ZARN_RESET_LOOPS; loops++) {
		if (!(zarn_rd(regs, chan + ZARN_DMACR) & ZARN_DMACR_RESET))
			return 0;
		udelay(1);
	}
	return -ETIMEDOUT;
}

static int zarn_reset_channel(void __iomem *regs, u32 chan)
{
	if (!(zarn_rd(regs, chan + ZARN_DMACR) & ZARN_DMACR_PRESENT))
		return -ENODEV;

	zarn_set_bits(regs, chan + ZARN_DMACR, ZARN_DMACR_RESET);
	return zarn_wait_reset(regs, chan);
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
	/*
	 * A soft reset stops the channel and drops what it holds; the data
	 * mover may still finish a transfer until the reset bit reads 0.
	 */
	zarn_wr(regs, chan + ZARN_DMACR, ZARN_DMACR_RESET);
	return zarn_wait_reset(regs, chan);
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

static void zarn_ioc_switch(void __iomem *cr, bool on)
{
	/*
	 * Nothing in memory is ordered by the switch (the tail writes order
	 * the descriptors), and accesses to the engine's registers stay in
	 * program order: relaxed, no barriers.
	 */
	u32 val = readl_relaxed(cr);

	if (on)
		val |= ZARN_DMACR_IOC_IRQ;
	else
		val &= ~ZARN_DMACR_IOC_IRQ;
	writel_relaxed(val, cr);
}

/*
 * The completions of a channel are taken by its NAPI poll, never in the
 * hard interrupt: the handler turns the channel's completion interrupt off
 * and schedules the poll, which takes a budget per call, is called again
 * while it uses the whole budget, and turns the interrupt back on once the
 * ring is drained.  Under a flood the work thus stays in the receive
 * softirq, which the kernel hands to ksoftirqd when it lasts, so that user
 * space keeps its share of the processor.  (A tasklet would not do: tasklet
 * softirqs run at every interrupt's exit even while ksoftirqd has the
 * rest.)
 * The completion flag is a level that any completion after it was cleared
 * sets again, and turning the interrupt on while it is set raises the
 * line: a completion just before the interrupt goes back on is taken by the
 * next round.  The error interrupt stays on throughout.
 *
 * DMACR is changed by read-modify-write.  Its writers are probe's reset
 * (before the interrupts are requested), the start and stop of a channel
 * (open, close, the recovery; serialised by the configuration lock) and
 * this switch (handlers, polls).  The switch runs under the ring's lock
 * and only while the ring is active, which the start makes it under that
 * lock after its own writes and the stop's callers end under it before
 * theirs: the switch never meets another writer, and a late one cannot undo
 * a stop.  Returns whether the ring is active.
 */
static bool zarn_completion_irq(struct zarn_pl_eth_priv *priv, u32 chan,
				bool on)
{
	unsigned long flags;
	bool active;

	if (chan == ZARN_S2MM_BASE) {
		spin_lock_irqsave(&priv->rx_lock, flags);
		active = priv->rx_active;
		if (active)
			zarn_ioc_switch(priv->dma_regs + ZARN_S2MM_DMACR, on);
		spin_unlock_irqrestore(&priv->rx_lock, flags);
	} else {
		spin_lock_irqsave(&priv->tx_lock, flags);
		active = priv->tx_active;
		if (active)
			zarn_ioc_switch(priv->dma_regs + ZARN_MM2S_DMACR, on);
		spin_unlock_irqrestore(&priv->tx_lock, flags);
	}
	return active;
}

/*
 * Takes the channel's interrupt: returns its status, 0 when none of its
 * interrupt flags is set (the line is shared, and another device's
 * interrupt is not ours to claim); *poll says whether the NAPI poll is to
 * take the completions.
 */
static u32 zarn_ack(struct zarn_pl_eth_priv *priv, u32 chan, bool *poll)
{
	u32 status = zarn_rd(priv->dma_regs, chan + ZARN_DMASR);

	if (!(status & ZARN_DMASR_IRQ_CLEAR))
		return 0;
	*poll = zarn_completion_irq(priv, chan, false);
	zarn_wr(priv->dma_regs, chan + ZARN_DMASR, ZARN_DMASR_IRQ_CLEAR);
	/*
	 * The writes are posted: read back, so that the flag is clear before
	 * the poll scans the ring and a completion after the scan sets it
	 * again.  The cause bits of an error stay set until a reset.
	 */
	return status | zarn_rd(priv->dma_regs, chan + ZARN_DMASR);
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

/*
 * NAPI runs one poll of a context at a time.  Fewer than the budget means
 * the ring is drained: the interrupt goes back on, unless napi_schedule
 * came meanwhile and the poll runs again.
 */
int zarn_pl_eth_mm2s_poll(struct napi_struct *napi, int budget)
{
	struct zarn_pl_eth_priv *priv = container_of(napi,
						     struct zarn_pl_eth_priv,
						     tx_napi);
	int done = zarn_pl_eth_mm2s_process(priv, budget);

	if (done < budget && napi_complete_done(napi, done))
		zarn_completion_irq(priv, ZARN_MM2S_BASE, true);
	return done;
}

int zarn_pl_eth_s2mm_poll(struct napi_struct *napi, int budget)
{
	struct zarn_pl_eth_priv *priv = container_of(napi,
						     struct zarn_pl_eth_priv,
						     rx_napi);
	int done = zarn_pl_eth_s2mm_process(priv, budget);

	if (done < budget && napi_complete_done(napi, done))
		zarn_completion_irq(priv, ZARN_S2MM_BASE, true);
	return done;
}

irqreturn_t zarn_pl_eth_mm2s_irq(int irq, void *dev_id)
{
	struct zarn_pl_eth_priv *priv = dev_id;
	bool poll = false;
	u32 status = zarn_ack(priv, ZARN_MM2S_BASE, &poll);

	if (!status)
		return IRQ_NONE;
	if (unlikely(status & ZARN_DMASR_ERRORS))
		zarn_dma_error(priv, ZARN_ERR_MM2S, status);
	/* What completed before an error is still good. */
	if (poll)
		napi_schedule(&priv->tx_napi);
	return IRQ_HANDLED;
}

irqreturn_t zarn_pl_eth_s2mm_irq(int irq, void *dev_id)
{
	struct zarn_pl_eth_priv *priv = dev_id;
	bool poll = false;
	u32 status = zarn_ack(priv, ZARN_S2MM_BASE, &poll);

	if (!status)
		return IRQ_NONE;
	if (unlikely(status & ZARN_DMASR_ERRORS))
		zarn_dma_error(priv, ZARN_ERR_S2MM, status);
	if (poll)
		napi_schedule(&priv->rx_napi);
	return IRQ_HANDLED;
}
