// SPDX-License-Identifier: GPL-2.0
/*
 * Test-only fabric for an emulated unit: gives a window of physical memory
 * the behaviour of the fabric's AXI DMA engine (scatter-gather, MM2S and
 * S2MM) and puts the engine's streams on a real network card, the way the
 * unit's radio gateway would.  Never shipped; loaded before zarn_pl_eth in
 * the emulated units of scripts/qemu-units.sh.
 *
 * Registers: nothing traps a register write, so a kernel thread polls the
 * window (and a 1 ms timer answers resets, see reset_tick()).  A soft reset
 * (bit 2, also set by the all-ones stop write) halts the channel and clears
 * the bit; the fabric keeps bit 1 ("an
 * engine answers") set and its tail register at 0, loads the current
 * descriptor when the run bit comes on and processes descriptors in ring
 * order, by their next pointers, from the first tail write on, up to and
 * including the tail descriptor, never beyond it: the driver counts a
 * descriptor as handed over only when its hand-over finds it still unfilled
 * by the engine.  A poller can miss tail writes, and after a whole ring the
 * tail comes back to a value it had (open hands over all 8192 receive
 * descriptors at once; a unit whose fabric took the unchanged value for
 * "nothing new" stalled that way), so the 1 ms timer also notes any tail
 * movement; no driver hands over a whole ring within 1 ms.  A channel is taken up once its
 * completion interrupt is enabled (the last step of a channel start), so a
 * descriptor left from before a stop is never fetched while open is still
 * marking the ring.
 *
 * Interrupts: after completing descriptors the fabric sets the status
 * register's complete flag (0x1000) and makes the channel's SPI pending in
 * the GIC distributor (GICD_ISPENDR), which is the real interrupt path up
 * to the driver's handler.  It completes at most one handler budget (64)
 * of descriptors per interrupt and waits for the handler's 0x7000
 * acknowledgement before completing more, so no completed descriptor is
 * left behind by the handler's budget.  Like a level-triggered line, an
 * interrupt that is not acknowledged is raised again after a while.
 *
 * Memory: descriptors and buffers are read and written through an
 * uncached mapping of their bus address (bus address = physical address on
 * this board), made with vmap() and pgprot_noncached(), never through the
 * kernel's cached linear alias.  That is what a device sees: memory, not
 * the CPU's caches.  A driver that skipped the cache maintenance of its
 * streaming mappings, or read a descriptor through a cached alias, would
 * read stale data on real hardware.  TCG emulates no caches, so under QEMU
 * both aliases read the same bytes; the mapping choice keeps the model
 * right for a CPU that has caches, and the ordering (buffer bytes first,
 * write barrier, then the status word; status word and register writes
 * before the interrupt) is what the driver may rely on from a device.
 * The mappings are made a page at a time and kept in a small direct-mapped
 * table, so the rings' pages are mapped once: mapping and unmapping for
 * every descriptor word made the fabric too slow for steady traffic on a
 * kernel with KASAN and lock proving (a ping every 10 ms queued up behind
 * it for tens of seconds).
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/kthread.h>
#include <linux/delay.h>
#include <linux/io.h>
#include <linux/mm.h>
#include <linux/vmalloc.h>
#include <linux/netdevice.h>
#include <linux/etherdevice.h>
#include <linux/skbuff.h>
#include <linux/rtnetlink.h>
#include <linux/jiffies.h>
#include <linux/hrtimer.h>
#include <linux/spinlock.h>
#include <linux/version.h>

/* Built for the unit's 4.19 as well as for 6.1. */
#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 10, 0)
#define sysfs_emit(buf, fmt, ...)	scnprintf(buf, PAGE_SIZE, fmt, ##__VA_ARGS__)
#endif
#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 0, 0)
#define dev_open(dev, extack)		dev_open(dev)
#endif

#define FAB_NAME		"zarn_fabric"

#define CH_MM2S			0x00
#define CH_S2MM			0x30
#define REG_CR			0x00
#define REG_SR			0x04
#define REG_CURDESC		0x08
#define REG_TAILDESC		0x10

#define CR_RUN			BIT(0)
#define CR_PRESENT		BIT(1)
#define CR_RESET		BIT(2)
#define CR_IOC_IRQ		BIT(12)
#define SR_HALTED		BIT(0)
#define SR_IOC_IRQ		BIT(12)
#define SR_ACK			0x7000

#define D_NEXT			0x00
#define D_BUF			0x08
#define D_CONTROL		0x18
#define D_STATUS		0x1c
#define D_SIZE			64
#define D_CMPLT			BIT(31)
#define D_SOF			BIT(27)
#define D_EOF			BIT(26)
#define D_LEN_MASK		0x007fffff

#define HDR_LEN			18
#define BATCH			64	/* the driver's per-interrupt budget */
#define RX_QUEUE_MAX		4096
#define REPEND_MS		20
#define RESET_TICK_MS		1

static unsigned long regs_phys = 0x5f000000;
module_param(regs_phys, ulong, 0444);
MODULE_PARM_DESC(regs_phys, "physical address of the engine's register window");
static unsigned long gicd_phys = 0x08000000;
module_param(gicd_phys, ulong, 0444);
static unsigned int spi_mm2s = 100;
module_param(spi_mm2s, uint, 0444);
static unsigned int spi_s2mm = 101;
module_param(spi_s2mm, uint, 0444);
static char *wire = "eth0";
module_param(wire, charp, 0444);
MODULE_PARM_DESC(wire, "network card that carries the radio side");
/* Receive header values, as this unit's gateway would put them. */
static unsigned int gw_addr = 0x123456;
module_param(gw_addr, uint, 0444);
static unsigned int gw_ep = 0x07;
module_param(gw_ep, uint, 0444);
static unsigned int gw_tag = 0xa5;
module_param(gw_tag, uint, 0444);
static unsigned int local_tag = 0x3c;
module_param(local_tag, uint, 0444);

/* What the fabric saw, for the tests. */
static unsigned long tx_frames, rx_frames, rx_dropped, tx_bad, irqs;
module_param(tx_frames, ulong, 0444);
module_param(rx_frames, ulong, 0444);
module_param(rx_dropped, ulong, 0444);
module_param(tx_bad, ulong, 0444);
module_param(irqs, ulong, 0444);
/* Header bytes 3..7 and destination of the last unicast MM2S frame. */
static char last_tx_route[64] = "none";
module_param_string(last_tx_route, last_tx_route, sizeof(last_tx_route), 0444);

struct fab_chan {
	u32 base;		/* CH_MM2S or CH_S2MM */
	unsigned int spi;
	bool active;		/* running, completion interrupt enabled */
	u32 cur;		/* bus address of the next descriptor */
	bool at_tail;		/* cur was the tail and is done */
	u32 done_tail;		/* the tail that at_tail refers to */
	bool tail_moved;	/* the timer saw the tail leave done_tail */
	bool fresh;		/* no descriptor taken since the run bit */
	ktime_t fresh_seen;	/* when the first one was seen filled */
	unsigned int unacked;	/* completions since the last raise */
	bool raised;
	unsigned long raised_at;
	bool busy;		/* the thread is inside a descriptor */
	unsigned int epoch;	/* resets answered */
	unsigned int seen_epoch;
};


static int chan_state_get(char *buf, const struct kernel_param *kp)
{
	const struct fab_chan *ch = kp->arg;

	return sysfs_emit(buf, "active %d cur 0x%08x at_tail %d done_tail 0x%08x tail_moved %d fresh %d unacked %u raised %d busy %d epoch %u seen %u\n",
			  ch->active, ch->cur, ch->at_tail, ch->done_tail,
			  ch->tail_moved, ch->fresh, ch->unacked, ch->raised,
			  ch->busy, ch->epoch, ch->seen_epoch);
}

static const struct kernel_param_ops chan_state_ops = { .get = chan_state_get };
static struct sk_buff_head rx_queue;

/* Frames from the wire waiting for an S2MM descriptor. */
static int rx_queued_get(char *buf, const struct kernel_param *kp)
{
	return sysfs_emit(buf, "%u\n", skb_queue_len(&rx_queue));
}

static const struct kernel_param_ops rx_queued_ops = { .get = rx_queued_get };
module_param_cb(rx_queued, &rx_queued_ops, NULL, 0444);
static void __iomem *regs;
static void __iomem *gicd;
static struct net_device *wire_dev;
static struct task_struct *thread;
static DECLARE_WAIT_QUEUE_HEAD(fab_wait);
static struct fab_chan mm2s = { .base = CH_MM2S };
static struct fab_chan s2mm = { .base = CH_S2MM };
static struct hrtimer reset_timer;
module_param_cb(mm2s_state, &chan_state_ops, &mm2s, 0444);
module_param_cb(s2mm_state, &chan_state_ops, &s2mm, 0444);
/* Orders a reset against the thread working on a descriptor. */
static DEFINE_SPINLOCK(fab_lock);

static u32 reg_rd(struct fab_chan *ch, u32 off)
{
	return readl(regs + ch->base + off);
}

static void reg_wr(struct fab_chan *ch, u32 off, u32 val)
{
	writel(val, regs + ch->base + off);
}

/*
 * Uncached views of bus pages, what a bus master would see, made by the
 * fabric's thread only (vmap and vunmap may sleep) and kept until a page
 * with the same slot is needed.  Keeping a view of a page the kernel has
 * since reused reads and writes nothing but what the driver hands over.
 */
#define MAP_SLOTS		1024

static struct {
	unsigned long pfn;
	void *va;
} map_slot[MAP_SLOTS];

static void *bus_page(unsigned long pfn)
{
	typeof(map_slot[0]) *slot = &map_slot[pfn % MAP_SLOTS];
	struct page *page;

	if (slot->va && slot->pfn == pfn)
		return slot->va;
	if (!pfn_valid(pfn))
		return NULL;
	if (slot->va) {
		vunmap(slot->va);
		slot->va = NULL;
	}
	page = pfn_to_page(pfn);
	slot->va = vmap(&page, 1, VM_MAP, pgprot_noncached(PAGE_KERNEL));
	slot->pfn = pfn;
	return slot->va;
}

static void bus_unmap_all(void)
{
	unsigned int i;

	for (i = 0; i < MAP_SLOTS; i++) {
		if (map_slot[i].va)
			vunmap(map_slot[i].va);
		map_slot[i].va = NULL;
	}
}

/* The word at bus; a word the engine could not address is no word. */
static __le32 *bus_word(u32 bus)
{
	u8 *page;

	if (bus & 3)
		return NULL;
	page = bus_page(bus >> PAGE_SHIFT);

	return page ? (__le32 *)(page + offset_in_page(bus)) : NULL;
}

/* Copies [bus, bus + len) out, or in with to_bus; page by page. */
static bool bus_copy(u32 bus, void *mem, size_t len, bool to_bus)
{
	while (len) {
		size_t chunk = min_t(size_t, len, PAGE_SIZE - offset_in_page(bus));
		u8 *page = bus_page(bus >> PAGE_SHIFT);

		if (!page)
			return false;
		if (to_bus)
			memcpy(page + offset_in_page(bus), mem, chunk);
		else
			memcpy(mem, page + offset_in_page(bus), chunk);
		bus += chunk;
		mem += chunk;
		len -= chunk;
	}
	return true;
}

/* A frame's bytes into [bus, bus + len), page by page. */
static bool bus_copy_skb(u32 bus, const struct sk_buff *skb, size_t len)
{
	int off = 0;

	while (len) {
		size_t chunk = min_t(size_t, len, PAGE_SIZE - offset_in_page(bus));
		u8 *page = bus_page(bus >> PAGE_SHIFT);

		if (!page || skb_copy_bits(skb, off, page + offset_in_page(bus), chunk))
			return false;
		bus += chunk;
		off += chunk;
		len -= chunk;
	}
	return true;
}

static bool desc_rd(u32 bus, u32 off, u32 *val)
{
	__le32 *w = bus_word(bus + off);

	if (!w)
		return false;
	*val = le32_to_cpu(READ_ONCE(*w));
	return true;
}

static bool desc_wr(u32 bus, u32 off, u32 val)
{
	__le32 *w = bus_word(bus + off);

	if (!w)
		return false;
	WRITE_ONCE(*w, cpu_to_le32(val));
	return true;
}

static void gic_pend(unsigned int spi)
{
	unsigned int n = spi + 32;

	writel(BIT(n % 32), gicd + 0x200 + 4 * (n / 32));
}

static void raise(struct fab_chan *ch)
{
	reg_wr(ch, REG_SR, SR_IOC_IRQ);
	gic_pend(ch->spi);
	ch->raised = true;
	ch->raised_at = jiffies;
	ch->unacked = 0;
	irqs++;
}

/* Under fab_lock: a soft reset halts the channel and clears the bit. */
static void chan_reset(struct fab_chan *ch)
{
	reg_wr(ch, REG_SR, SR_HALTED);
	/* The stop write sets every bit; the engine comes back halted. */
	reg_wr(ch, REG_CR, CR_PRESENT);
	/*
	 * Registers come back at their reset values: a tail from before the
	 * reset hands nothing over to the next start.
	 */
	reg_wr(ch, REG_TAILDESC, 0);
	ch->epoch++;
}

/*
 * The driver waits for a reset by reading the control register a bounded
 * number of times, possibly on the CPU this thread would need; a timer
 * answers the reset from interrupt context when the thread is not inside a
 * descriptor, so the engine's buffers are never touched after the driver
 * saw the channel halted.
 */
static enum hrtimer_restart reset_tick(struct hrtimer *t)
{
	struct fab_chan *chans[] = { &mm2s, &s2mm };
	unsigned long flags;
	int i;

	spin_lock_irqsave(&fab_lock, flags);
	for (i = 0; i < ARRAY_SIZE(chans); i++) {
		struct fab_chan *ch = chans[i];

		if (!ch->busy && (reg_rd(ch, REG_CR) & CR_RESET))
			chan_reset(ch);
		if (ch->at_tail && reg_rd(ch, REG_TAILDESC) != ch->done_tail)
			ch->tail_moved = true;
	}
	spin_unlock_irqrestore(&fab_lock, flags);
	hrtimer_forward_now(t, ms_to_ktime(RESET_TICK_MS));
	return HRTIMER_RESTART;
}

/* Register side: reset, run, acknowledgement.  True, with the channel
 * marked busy, when it may complete another descriptor now.
 */
static bool chan_poll_locked(struct fab_chan *ch)
{
	u32 cr = reg_rd(ch, REG_CR);

	if (cr & CR_RESET) {
		chan_reset(ch);
		cr = reg_rd(ch, REG_CR);
	}
	if (ch->seen_epoch != ch->epoch) {
		ch->seen_epoch = ch->epoch;
		ch->active = false;
		ch->raised = false;
		ch->unacked = 0;
	}
	if (!(cr & CR_PRESENT))
		reg_wr(ch, REG_CR, cr | CR_PRESENT);
	if (!(cr & CR_RUN) || !(cr & CR_IOC_IRQ)) {
		ch->active = false;
		return false;
	}
	if (!ch->active) {
		ch->active = true;
		ch->cur = reg_rd(ch, REG_CURDESC);
		ch->at_tail = false;
		ch->tail_moved = false;
		ch->fresh = true;
		ch->fresh_seen = 0;
		ch->raised = false;
		ch->unacked = 0;
	}
	if (ch->raised) {
		if (reg_rd(ch, REG_SR) == SR_IOC_IRQ) {
			if (time_after(jiffies, ch->raised_at +
				       msecs_to_jiffies(REPEND_MS)))
				raise(ch);
			return false;
		}
		ch->raised = false;
	}
	if (ch->at_tail) {
		u32 tail = reg_rd(ch, REG_TAILDESC);

		if (tail == ch->done_tail && !ch->tail_moved)
			return false;
		/* A new tail: go on from the descriptor after the old one. */
		ch->at_tail = false;
		ch->tail_moved = false;
	}
	return ch->unacked < BATCH;
}

static bool chan_poll(struct fab_chan *ch)
{
	unsigned long flags;
	bool ready;

	spin_lock_irqsave(&fab_lock, flags);
	ready = chan_poll_locked(ch);
	ch->busy = ready;
	spin_unlock_irqrestore(&fab_lock, flags);
	return ready;
}

static void chan_idle(struct fab_chan *ch)
{
	unsigned long flags;

	spin_lock_irqsave(&fab_lock, flags);
	ch->busy = false;
	spin_unlock_irqrestore(&fab_lock, flags);
}

/* The descriptor at cur, if it is handed over and not yet complete. */
static bool chan_next(struct fab_chan *ch, u32 *buf, u32 *control)
{
	u32 status;

	if (!desc_rd(ch->cur, D_STATUS, &status) || (status & D_CMPLT))
		return false;
	/*
	 * Like the engine, fetch nothing before the first tail write of this
	 * start: a descriptor the driver is still filling is not handed over.
	 */
	if (!reg_rd(ch, REG_TAILDESC))
		return false;
	/*
	 * The tail was written before the run bit, so it does not hand over
	 * the first descriptor; the driver's first hand-over writes the same
	 * value again, which no poll can tell apart.  The driver hands a
	 * descriptor over within microseconds of filling it: give it 2 ms.
	 */
	if (ch->fresh) {
		if (!ch->fresh_seen) {
			ch->fresh_seen = ktime_get();
			return false;
		}
		if (ktime_ms_delta(ktime_get(), ch->fresh_seen) < 2)
			return false;
		ch->fresh = false;
	}
	if (!desc_rd(ch->cur, D_BUF, buf) ||
	    !desc_rd(ch->cur, D_CONTROL, control))
		return false;
	return *buf && (*control & D_LEN_MASK);
}

static void chan_complete(struct fab_chan *ch, u32 status)
{
	u32 next = 0;
	u32 tail = reg_rd(ch, REG_TAILDESC);

	/* Buffer bytes are out before the status word says so. */
	wmb();
	desc_wr(ch->cur, D_STATUS, status | D_CMPLT);
	ch->unacked++;
	if (ch->cur == tail) {
		unsigned long flags;

		spin_lock_irqsave(&fab_lock, flags);
		ch->at_tail = true;
		ch->done_tail = tail;
		ch->tail_moved = false;
		spin_unlock_irqrestore(&fab_lock, flags);
	}
	desc_rd(ch->cur, D_NEXT, &next);
	ch->cur = next;
}

static int mm2s_one(void)
{
	struct sk_buff *skb;
	u32 buf, control, len, xfer;
	u8 hdr[HDR_LEN];

	if (!chan_poll(&mm2s))
		return 0;
	if (!chan_next(&mm2s, &buf, &control)) {
		chan_idle(&mm2s);
		return 0;
	}
	xfer = control & D_LEN_MASK;
	if (xfer < HDR_LEN || !bus_copy(buf, hdr, HDR_LEN, false)) {
		tx_bad++;
		goto done;
	}
	len = hdr[16] | hdr[17] << 8;
	if (len < ETH_HLEN || len + HDR_LEN > xfer) {
		tx_bad++;
		goto done;
	}
	skb = netdev_alloc_skb(wire_dev, len);
	if (!skb || !bus_copy(buf + HDR_LEN, skb_put(skb, len), len, false)) {
		kfree_skb(skb);
		tx_bad++;
		goto done;
	}
	if (!(skb->data[0] & 1))
		snprintf(last_tx_route, sizeof(last_tx_route),
			 "%pM %02x %02x%02x%02x %02x", skb->data,
			 hdr[3], hdr[6], hdr[5], hdr[4], hdr[7]);
	skb->dev = wire_dev;
	skb_reset_mac_header(skb);
	skb->protocol = eth_hdr(skb)->h_proto;
	dev_queue_xmit(skb);
	tx_frames++;
done:
	chan_complete(&mm2s, xfer);
	chan_idle(&mm2s);
	return 1;
}

static void rx_header(u8 *hdr, unsigned int len)
{
	memset(hdr, 0, HDR_LEN);
	hdr[0] = gw_addr & 0xff;
	hdr[1] = (gw_addr >> 8) & 0xff;
	hdr[2] = (gw_addr >> 16) & 0xff;
	hdr[3] = gw_ep;
	hdr[8] = gw_tag;
	hdr[9] = local_tag;
	hdr[16] = len & 0xff;
	hdr[17] = len >> 8;
}

static int s2mm_one(void)
{
	struct sk_buff *skb;
	u32 buf, control;
	u8 hdr[HDR_LEN];

	if (skb_queue_empty(&rx_queue))
		return 0;
	if (!chan_poll(&s2mm))
		return 0;
	skb = chan_next(&s2mm, &buf, &control) ? skb_dequeue(&rx_queue) : NULL;
	if (!skb) {
		chan_idle(&s2mm);
		return 0;
	}
	rx_header(hdr, skb->len);
	if (skb->len + HDR_LEN > (control & D_LEN_MASK) ||
	    !bus_copy(buf, hdr, HDR_LEN, true) ||
	    !bus_copy_skb(buf + HDR_LEN, skb, skb->len)) {
		rx_dropped++;
		kfree_skb(skb);
		chan_idle(&s2mm);
		return 1;
	}
	chan_complete(&s2mm, D_SOF | D_EOF | (skb->len + HDR_LEN));
	chan_idle(&s2mm);
	rx_frames++;
	kfree_skb(skb);
	return 1;
}

static void raise_pending(struct fab_chan *ch)
{
	unsigned long flags;

	spin_lock_irqsave(&fab_lock, flags);
	/* Nothing to raise for a channel reset since it completed. */
	if (ch->seen_epoch != ch->epoch)
		ch->unacked = 0;
	else if (ch->unacked && !ch->raised)
		raise(ch);
	spin_unlock_irqrestore(&fab_lock, flags);
}

static int fab_thread(void *unused)
{
	while (!kthread_should_stop()) {
		int work = 0, i;

		for (i = 0; i < BATCH; i++) {
			int n = mm2s_one() + s2mm_one();

			if (!n)
				break;
			work += n;
		}
		/* Raise for what was completed in this pass. */
		raise_pending(&mm2s);
		raise_pending(&s2mm);
		if (!work) {
			chan_poll(&mm2s);
			chan_idle(&mm2s);
			chan_poll(&s2mm);
			chan_idle(&s2mm);
			usleep_range(100, 300);
		} else {
			cond_resched();
		}
	}
	return 0;
}

static rx_handler_result_t fab_wire_rx(struct sk_buff **pskb)
{
	struct sk_buff *skb = skb_share_check(*pskb, GFP_ATOMIC);

	if (!skb)
		return RX_HANDLER_CONSUMED;
	/* Give the frame back its Ethernet header: the stack pulled it. */
	skb_push(skb, ETH_HLEN);
	if (skb_queue_len(&rx_queue) >= RX_QUEUE_MAX) {
		rx_dropped++;
		kfree_skb(skb);
	} else {
		skb_queue_tail(&rx_queue, skb);
	}
	return RX_HANDLER_CONSUMED;
}

static void fab_regs_init(struct fab_chan *ch, unsigned int spi)
{
	ch->spi = spi;
	reg_wr(ch, REG_CR, CR_PRESENT);
	reg_wr(ch, REG_SR, SR_HALTED);
	reg_wr(ch, REG_CURDESC, 0);
	reg_wr(ch, REG_TAILDESC, 0);
}

static int __init fab_init(void)
{
	int ret;

	skb_queue_head_init(&rx_queue);
	regs = ioremap(regs_phys, 0x100);
	gicd = ioremap(gicd_phys, 0x1000);
	if (!regs || !gicd) {
		ret = -ENOMEM;
		goto fail;
	}
	fab_regs_init(&mm2s, spi_mm2s);
	fab_regs_init(&s2mm, spi_s2mm);

	rtnl_lock();
	wire_dev = __dev_get_by_name(&init_net, wire);
	if (!wire_dev) {
		rtnl_unlock();
		pr_err(FAB_NAME ": no network card %s\n", wire);
		ret = -ENODEV;
		goto fail;
	}
	dev_hold(wire_dev);
	ret = netdev_rx_handler_register(wire_dev, fab_wire_rx, NULL);
	if (!ret)
		ret = dev_set_promiscuity(wire_dev, 1);
	if (!ret)
		ret = dev_open(wire_dev, NULL);
	rtnl_unlock();
	if (ret)
		goto fail_dev;

	hrtimer_init(&reset_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	reset_timer.function = reset_tick;
	hrtimer_start(&reset_timer, ms_to_ktime(RESET_TICK_MS), HRTIMER_MODE_REL);
	thread = kthread_run(fab_thread, NULL, FAB_NAME);
	if (IS_ERR(thread)) {
		hrtimer_cancel(&reset_timer);
		ret = PTR_ERR(thread);
		goto fail_dev;
	}
	pr_info(FAB_NAME ": engine at %#lx, SPIs %u/%u, wire %s\n",
		regs_phys, spi_mm2s, spi_s2mm, wire);
	return 0;

fail_dev:
	rtnl_lock();
	netdev_rx_handler_unregister(wire_dev);
	rtnl_unlock();
	dev_put(wire_dev);
fail:
	if (gicd)
		iounmap(gicd);
	if (regs)
		iounmap(regs);
	return ret;
}

static void __exit fab_exit(void)
{
	kthread_stop(thread);
	bus_unmap_all();
	hrtimer_cancel(&reset_timer);
	rtnl_lock();
	netdev_rx_handler_unregister(wire_dev);
	dev_set_promiscuity(wire_dev, -1);
	rtnl_unlock();
	synchronize_net();
	skb_queue_purge(&rx_queue);
	dev_put(wire_dev);
	iounmap(gicd);
	iounmap(regs);
}

module_init(fab_init);
module_exit(fab_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Test-only AXI DMA fabric for emulated units");
