// SPDX-License-Identifier: GPL-2.0
/*
 * Test-only fabric for an emulated unit: gives a window of physical memory
 * the behaviour of the fabric's AXI DMA engine (scatter-gather, MM2S and
 * S2MM) and puts the engine's streams on a real network card, the way the
 * unit's radio gateway would.  Never shipped; loaded before zarn_pl_eth in
 * the emulated units of scripts/qemu-units.sh.
 *
 * Registers: nothing traps a register access, so a kernel thread polls the
 * window (and a 1 ms timer answers resets, see reset_tick()).  A soft reset (bit 2 of either channel, also set by the
 * all-ones stop write) resets the whole engine: it halts both channels,
 * brings their registers back to their reset values
 * (control 0x00010002: threshold 1, bit 1 "an engine answers"; tail 0) and
 * clears the bit.  The fabric loads the current descriptor when the run bit
 * comes on and processes descriptors in ring order, by their next pointers,
 * from the first tail write on, up to and including the tail descriptor,
 * never beyond it: the driver counts a descriptor as handed over only when
 * its hand-over finds it still unfilled by the engine.  A poller can miss
 * tail writes, and after a whole ring the tail comes back to a value it had
 * (open hands over all 8192 receive descriptors at once; a unit whose fabric
 * took the unchanged value for "nothing new" stalled that way), so the 1 ms
 * timer also notes any tail movement; no driver hands over a whole ring
 * within 1 ms.  A channel is taken up once its completion interrupt is
 * enabled (the last step of a channel start), so a descriptor left from
 * before a stop is never fetched while open is still marking the ring;
 * masking that interrupt later (as a polling driver does) stops nothing.
 *
 * Completions and interrupts, as the engine documents them: descriptors are
 * completed as frames come, whatever the driver is doing.  Each completed
 * packet (its end-of-frame descriptor) counts the interrupt threshold
 * (control bits 16-23) down; at zero the status register's complete flag
 * (bit 12) is set and the count starts again; with a delay (control bits
 * 24-31, in units of 125 cycles of a 100 MHz clock) the delay flag (bit 13)
 * is set when no packet followed the last one for that long.  The flags are
 * cleared only by writing 1 to them; bits 16-23 show the threshold count,
 * never 0.  The channel's interrupt line is a level, asserted while a flag
 * is set and enabled in the control register (bits 12, 13 and 14 for the
 * error flag): the fabric makes the channel's SPI pending in the GIC
 * distributor (GICD_ISPENDR, the real path up to the driver's handler) when
 * a flag is set and the line is neither pending nor active, so a handler
 * that returns with a flag still set is entered again, and descriptors
 * completed before an acknowledgement raise nothing more after it.  Status
 * writes are recognised by the change they make to the word the fabric
 * last showed (a write of exactly that word is not seen).
 *
 * Frames longer than one receive buffer are spread over as many descriptors
 * as they need, in ring order: start-of-frame (bit 27) on the first,
 * end-of-frame (bit 26) on the last, each status with the bytes written to
 * its own buffer.  A stream that finds no descriptor waits for one, as the
 * engine's stream does.
 *
 * Engine errors (inject_error): a DMA error (internal, slave, decode) hits
 * the next descriptor the channel transfers, which is written back with the
 * error bit (bits 28-30) and the completion bit; a scatter-gather error
 * hits the descriptor fetch and writes nothing.  Either way the channel
 * halts: the run bit is cleared, the status register shows halted, the
 * error's bit (4-6, 8-10) and the error flag (bit 14), and the line is
 * asserted if the error interrupt is enabled.  Only a reset brings the
 * channel back.
 *
 * Memory: descriptors are read and written through an uncached mapping of
 * their bus address (bus address = physical address on this board), made
 * with vmap() and pgprot_noncached(), never through the kernel's cached
 * linear alias.  That is what a device sees: memory, not the CPU's caches;
 * a driver that read a descriptor through a cached alias would read stale
 * data on real hardware.  The views are made a group of pages at a time and
 * kept in a small direct-mapped table, so the rings' pages are mapped once:
 * mapping and unmapping for every descriptor word made the fabric too slow
 * for steady traffic on a kernel with KASAN and lock proving (a ping every
 * 10 ms queued up behind it for tens of seconds).  Buffers are copied
 * through the kernel's own mapping of their pages (see bus_copy()).  TCG
 * emulates no caches, so under QEMU both aliases read the same bytes; the
 * ordering (buffer bytes first, write barrier, then the status word; status
 * word and register writes before the interrupt) is what the driver may
 * rely on from a device.
 *
 * The radio side, for the tests: "send" puts frames on the wire as a peer
 * would (a burst, over-long frames carrying a forged frame header where
 * the next receive buffer starts, frames from random source addresses), and
 * "flood_ms" makes the S2MM channel deliver small frames as fast as it can;
 * "rx_hold" makes the stream hold what the wire brings until that many
 * frames are queued (10 s at most), then complete them back to back and
 * raise the line only after the last: a burst at the radio link's rate (256
 * small frames in about 170 us) as a processor sees it that had its
 * interrupts masked meanwhile, many completions behind one interrupt.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/kthread.h>
#include <linux/delay.h>
#include <linux/io.h>
#include <linux/mm.h>
#include <linux/vmalloc.h>
#include <linux/highmem.h>
#include <linux/netdevice.h>
#include <linux/etherdevice.h>
#include <linux/skbuff.h>
#include <linux/rtnetlink.h>
#include <linux/jiffies.h>
#include <linux/hrtimer.h>
#include <linux/random.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/version.h>
#include <linux/sched/signal.h>
#include <asm/unaligned.h>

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
#define CR_DLY_IRQ		BIT(13)
#define CR_ERR_IRQ		BIT(14)
#define CR_RESET_VALUE		0x00010002
#define CR_THRESHOLD(cr)	(((cr) >> 16) & 0xff)
#define CR_DELAY(cr)		((cr) >> 24)
#define SR_HALTED		BIT(0)
#define SR_IDLE			BIT(1)
#define SR_SG_INCLD		BIT(3)
#define SR_DMA_INT_ERR		BIT(4)
#define SR_DMA_SLV_ERR		BIT(5)
#define SR_DMA_DEC_ERR		BIT(6)
#define SR_SG_INT_ERR		BIT(8)
#define SR_SG_SLV_ERR		BIT(9)
#define SR_SG_DEC_ERR		BIT(10)
#define SR_IOC_IRQ		BIT(12)
#define SR_DLY_IRQ		BIT(13)
#define SR_ERR_IRQ		BIT(14)
#define SR_IRQS			(SR_IOC_IRQ | SR_DLY_IRQ | SR_ERR_IRQ)
#define SR_THRESHOLD_SHIFT	16

#define D_NEXT			0x00
#define D_BUF			0x08
#define D_CONTROL		0x18
#define D_STATUS		0x1c
#define D_SIZE			64
#define D_CMPLT			BIT(31)
#define D_DMA_DEC_ERR		BIT(30)
#define D_DMA_SLV_ERR		BIT(29)
#define D_DMA_INT_ERR		BIT(28)
#define D_SOF			BIT(27)
#define D_EOF			BIT(26)
#define D_LEN_MASK		0x007fffff

#define HDR_LEN			18
#define BATCH			64	/* descriptors per pass of the thread */
#define RX_QUEUE_MAX		4096
#define RESET_TICK_MS		1
/* A delay count is 125 cycles of a 100 MHz clock. */
#define DELAY_UNIT_NS		1250

/* What the radio side sends, for the tests. */
#define TEST_ETHERTYPE		0x88b5	/* local experimental */
#define SMALL_FRAME		60
#define FORGED_AT		(2048 - HDR_LEN)	/* next buffer's start */
#define FORGED_INNER		62
#define FORGED_FRAME		(FORGED_AT + HDR_LEN + FORGED_INNER)
#define FORGED_GW_ADDR		0xabcdef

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
/* Received frames spread over more than one descriptor. */
static unsigned long rx_spread;
module_param(rx_spread, ulong, 0444);
/* Frames the radio side sent (send), frames the flood delivered. */
static unsigned long sent, flood_frames;
module_param(sent, ulong, 0444);
module_param(flood_frames, ulong, 0444);
/* Engine errors raised so far (inject_error). */
static unsigned long errors;
module_param(errors, ulong, 0444);
/* Header bytes 3..7 and destination of the last unicast MM2S frame. */
static char last_tx_route[64] = "none";
module_param_string(last_tx_route, last_tx_route, sizeof(last_tx_route), 0444);

enum fab_error {
	ERR_NONE,
	ERR_INTERNAL,
	ERR_SLAVE,
	ERR_DECODE,
	ERR_SG_INTERNAL,
	ERR_SG_SLAVE,
	ERR_SG_DECODE,
};

static const char *const error_names[] = {
	[ERR_INTERNAL] = "internal",
	[ERR_SLAVE] = "slave",
	[ERR_DECODE] = "decode",
	[ERR_SG_INTERNAL] = "sg-internal",
	[ERR_SG_SLAVE] = "sg-slave",
	[ERR_SG_DECODE] = "sg-decode",
};

struct fab_chan {
	const char *name;
	u32 base;		/* CH_MM2S or CH_S2MM */
	unsigned int spi;
	bool active;		/* running, completion interrupt enabled */
	u32 cur;		/* bus address of the next descriptor */
	bool at_tail;		/* cur was the tail and is done */
	u32 done_tail;		/* the tail that at_tail refers to */
	bool tail_moved;	/* the timer saw the tail leave done_tail */
	bool fresh;		/* no descriptor taken since the run bit */
	ktime_t fresh_seen;	/* when the first one was seen filled */
	bool busy;		/* the thread is inside a descriptor */
	unsigned int epoch;	/* resets answered */
	unsigned int seen_epoch;
	/* Status register: flags and error bits; the word last shown. */
	u32 sr;
	u32 sr_shown;
	unsigned int count;	/* threshold count, 1..threshold */
	ktime_t delay_end;	/* delay flag due then; 0: no delay running */
	bool pended;		/* SPI made pending since the last status write */
	enum fab_error inject;	/* error for the next transfer or fetch */
	bool halted_by_error;	/* until the next reset */
	unsigned long acks;	/* status writes seen */
	u32 ring;		/* current descriptor at the last start */
};

static int chan_state_get(char *buf, const struct kernel_param *kp)
{
	const struct fab_chan *ch = kp->arg;

	return sysfs_emit(buf, "active %d cur 0x%08x at_tail %d done_tail 0x%08x tail_moved %d fresh %d sr 0x%08x count %u pended %d error %d busy %d epoch %u seen %u acks %lu\n",
			  ch->active, ch->cur, ch->at_tail, ch->done_tail,
			  ch->tail_moved, ch->fresh, ch->sr_shown, ch->count,
			  ch->pended, ch->halted_by_error, ch->busy, ch->epoch,
			  ch->seen_epoch, ch->acks);
}

static const struct kernel_param_ops chan_state_ops = { .get = chan_state_get };
/*
 * The ring as the engine sees it, from where the channel last started, by
 * the next pointers: how many descriptors are complete, handed back empty
 * (status 0) or otherwise, and where the runs of each kind start.
 */
/* A descriptor word, read through the kernel's own alias (not the thread's). */
static bool desc_peek(u32 bus, u32 off, u32 *val)
{
	phys_addr_t pa = bus + off;

	if ((pa & 3) || !pfn_valid(PHYS_PFN(pa)))
		return false;
	*val = le32_to_cpu(READ_ONCE(*(__le32 *)phys_to_virt(pa)));
	return true;
}

static int chan_ring_get(char *buf, const struct kernel_param *kp)
{
	const struct fab_chan *ch = kp->arg;
	unsigned int i, done = 0, zero = 0, other = 0, runs = 0;
	u32 at = ch->ring, status, prev = ~0u;
	int n = 0;

	if (!at)
		return sysfs_emit(buf, "never started\n");
	for (i = 0; i < 16384; i++) {
		u32 kind;

		if (!desc_peek(at, D_STATUS, &status))
			break;
		kind = status & D_CMPLT ? 1 : status ? 2 : 0;
		if (kind == 1)
			done++;
		else if (kind == 2)
			other++;
		else
			zero++;
		if (kind != prev && runs++ < 8)
			n += scnprintf(buf + n, PAGE_SIZE - n, "%s@%u(%#x) ",
				       kind == 1 ? "done" : kind ? "other" : "zero",
				       i, status);
		prev = kind;
		if (!desc_peek(at, D_NEXT, &at) || at == ch->ring)
			break;
	}
	n += scnprintf(buf + n, PAGE_SIZE - n,
		       "\n%u descriptors: %u complete, %u status 0, %u other; %u runs; cur at %#x\n",
		       i + 1, done, zero, other, runs, ch->cur);
	return n;
}

static const struct kernel_param_ops chan_ring_ops = { .get = chan_ring_get };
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
static struct fab_chan mm2s = { .name = "mm2s", .base = CH_MM2S };
static struct fab_chan s2mm = { .name = "s2mm", .base = CH_S2MM };
module_param_cb(mm2s_state, &chan_state_ops, &mm2s, 0444);
module_param_cb(s2mm_state, &chan_state_ops, &s2mm, 0444);
module_param_cb(mm2s_ring, &chan_ring_ops, &mm2s, 0444);
module_param_cb(s2mm_ring, &chan_ring_ops, &s2mm, 0444);
/* Orders a reset and the status register against the thread's work. */
static DEFINE_SPINLOCK(fab_lock);

static struct hrtimer reset_timer;

/* The flood: until when, in jiffies; 0 when off. */
static unsigned long flood_until;
static unsigned int rx_hold;
static unsigned long rx_hold_until;
/* Frames of a held burst still to complete: its completion line waits. */
static unsigned int rx_quiet;

static u32 reg_rd(struct fab_chan *ch, u32 off)
{
	return readl(regs + ch->base + off);
}

static void reg_wr(struct fab_chan *ch, u32 off, u32 val)
{
	writel(val, regs + ch->base + off);
}

/*
 * Uncached views of the descriptor rings, what a bus master would see, made
 * by the fabric's thread only (vmap and vunmap may sleep) and kept until a
 * group with the same slot is needed.  A view covers an aligned group of
 * pages; the rings take a few dozen groups, so they are mapped once per
 * driver load.  Only descriptors go through these views: mapping buffer
 * pages, which come from the kernel's page fragments and move through far
 * more pages than there are slots, made the fabric spend its time in vmap()
 * (about 17 us a frame under a flood), and on a kernel with KASAN every new
 * mapping took shadow pages that were not given back as fast: a flood ran
 * the debug kernel out of memory ("System is deadlocked on memory").
 */
#define MAP_SLOTS		1024
#define MAP_GROUP_SHIFT		3	/* 8 pages a view */
#define MAP_GROUP		(1 << MAP_GROUP_SHIFT)

static struct {
	unsigned long group;
	void *va;
} map_slot[MAP_SLOTS];

/* Views made so far, for the tests: a few dozen per driver load. */
static unsigned long views;
module_param(views, ulong, 0444);

static void *bus_page(unsigned long pfn)
{
	unsigned long group = pfn >> MAP_GROUP_SHIFT;
	typeof(map_slot[0]) *slot = &map_slot[group % MAP_SLOTS];
	struct page *pages[MAP_GROUP];
	unsigned int i;

	if (!slot->va || slot->group != group) {
		for (i = 0; i < MAP_GROUP; i++) {
			if (!pfn_valid((group << MAP_GROUP_SHIFT) + i))
				return NULL;
			pages[i] = pfn_to_page((group << MAP_GROUP_SHIFT) + i);
		}
		if (slot->va)
			vunmap(slot->va);
		slot->va = vmap(pages, MAP_GROUP, VM_MAP,
				pgprot_noncached(PAGE_KERNEL));
		slot->group = group;
		if (!slot->va)
			return NULL;
		views++;
	}
	return slot->va + ((pfn & (MAP_GROUP - 1)) << PAGE_SHIFT);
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

/* The descriptor word at bus; a word the engine could not address is none. */
static __le32 *bus_word(u32 bus)
{
	u8 *page;

	if (bus & 3)
		return NULL;
	page = bus_page(bus >> PAGE_SHIFT);

	return page ? (__le32 *)(page + offset_in_page(bus)) : NULL;
}

/*
 * Buffers: through the kernel's own mapping of the page (the linear map for
 * low memory, which the driver's streaming mappings always are; a temporary
 * mapping for a high page, should one come).  TCG emulates no caches, so
 * this alias reads and writes the same bytes a bus master would; the order
 * of buffer bytes, barrier and status word below is what the driver may
 * rely on.  On a kernel with KASAN the copies are checked like any kernel
 * access: the engine writing a buffer the driver has already freed is
 * reported there.
 */
static struct page *bus_buf_page(u32 bus)
{
	unsigned long pfn = bus >> PAGE_SHIFT;

	return pfn_valid(pfn) ? pfn_to_page(pfn) : NULL;
}

/* Copies [bus, bus + len) out, or in with to_bus; page by page. */
static bool bus_copy(u32 bus, void *mem, size_t len, bool to_bus)
{
	while (len) {
		size_t chunk = min_t(size_t, len, PAGE_SIZE - offset_in_page(bus));
		struct page *pg = bus_buf_page(bus);
		u8 *va;

		if (!pg)
			return false;
		va = kmap_atomic(pg);
		if (to_bus)
			memcpy(va + offset_in_page(bus), mem, chunk);
		else
			memcpy(mem, va + offset_in_page(bus), chunk);
		kunmap_atomic(va);
		bus += chunk;
		mem += chunk;
		len -= chunk;
	}
	return true;
}

/* A frame's bytes from off on into [bus, bus + len), page by page. */
static bool bus_copy_skb(u32 bus, const struct sk_buff *skb, int off,
			 size_t len)
{
	while (len) {
		size_t chunk = min_t(size_t, len, PAGE_SIZE - offset_in_page(bus));
		struct page *pg = bus_buf_page(bus);
		int err;
		u8 *va;

		if (!pg)
			return false;
		va = kmap_atomic(pg);
		err = skb_copy_bits(skb, off, va + offset_in_page(bus), chunk);
		kunmap_atomic(va);
		if (err)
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

/* ------------------------------------------------ status and the line */

static void gic_pend(unsigned int spi)
{
	unsigned int n = spi + 32;

	writel(BIT(n % 32), gicd + 0x200 + 4 * (n / 32));
}

/* The SPI is pending or being handled (GICD_ISPENDR, GICD_ISACTIVER). */
static bool gic_busy(unsigned int spi)
{
	unsigned int n = spi + 32;
	u32 bit = BIT(n % 32);

	return (readl(gicd + 0x200 + 4 * (n / 32)) & bit) ||
	       (readl(gicd + 0x300 + 4 * (n / 32)) & bit);
}

static unsigned int chan_threshold(u32 cr)
{
	/* The engine ignores a threshold of 0. */
	return CR_THRESHOLD(cr) ? CR_THRESHOLD(cr) : 1;
}

/* Under fab_lock: the status word as the driver reads it. */
static void sr_show(struct fab_chan *ch)
{
	u32 v = ch->sr | SR_SG_INCLD | ch->count << SR_THRESHOLD_SHIFT;

	if (!ch->active)
		v |= SR_HALTED;
	else if (ch->at_tail)
		v |= SR_IDLE;
	if (v != ch->sr_shown) {
		reg_wr(ch, REG_SR, v);
		ch->sr_shown = v;
	}
}

/*
 * Under fab_lock: a status word unlike the one shown is the driver's
 * write; its flag bits clear those flags.
 */
static void sr_sync(struct fab_chan *ch)
{
	u32 w = reg_rd(ch, REG_SR);

	if (w == ch->sr_shown)
		return;
	ch->sr &= ~(w & SR_IRQS);
	ch->pended = false;
	ch->acks++;
	/* Shown again at once: the next write is told from this one. */
	ch->sr_shown = ~0u;
	sr_show(ch);
}

/* Under fab_lock: the line, from the flags and their enables. */
static bool chan_line(struct fab_chan *ch)
{
	u32 cr = reg_rd(ch, REG_CR);
	/* Completions of a held burst: the line waits for its end. */
	bool quiet = ch == &s2mm && READ_ONCE(rx_quiet);

	return ((ch->sr & SR_IOC_IRQ) && (cr & CR_IOC_IRQ) && !quiet) ||
	       ((ch->sr & SR_DLY_IRQ) && (cr & CR_DLY_IRQ)) ||
	       ((ch->sr & SR_ERR_IRQ) && (cr & CR_ERR_IRQ));
}

/*
 * Under fab_lock: an asserted line makes the SPI pending.  Right after a
 * flag was set, once per status write (the GIC keeps a pending made while
 * the handler runs for after its end); otherwise whenever the SPI is
 * neither pending nor active, as a level is seen again after the handler.
 */
static void line_update(struct fab_chan *ch, bool just_set)
{
	if (!chan_line(ch))
		return;
	if (just_set ? ch->pended : gic_busy(ch->spi))
		return;
	gic_pend(ch->spi);
	ch->pended = true;
	irqs++;
}

/* Under fab_lock: one packet (its end-of-frame descriptor) completed. */
static void count_packet(struct fab_chan *ch)
{
	u32 cr = reg_rd(ch, REG_CR);
	unsigned int threshold = chan_threshold(cr);

	sr_sync(ch);
	if (ch->count > threshold)
		ch->count = threshold;
	if (--ch->count == 0) {
		ch->sr |= SR_IOC_IRQ;
		ch->count = threshold;
		ch->delay_end = 0;
	} else if (CR_DELAY(cr)) {
		ch->delay_end = ktime_add_ns(ktime_get(),
					     (u64)CR_DELAY(cr) * DELAY_UNIT_NS);
	}
	sr_show(ch);
	line_update(ch, true);
}

/* Under fab_lock: the delay flag when no packet came for the delay. */
static void delay_check(struct fab_chan *ch)
{
	if (!ch->delay_end || ktime_before(ktime_get(), ch->delay_end))
		return;
	ch->delay_end = 0;
	ch->sr |= SR_DLY_IRQ;
	ch->count = chan_threshold(reg_rd(ch, REG_CR));
}

/* ---------------------------------------------------- register side */

/* Under fab_lock: a soft reset halts the channel and clears the bit. */
static void chan_reset(struct fab_chan *ch)
{
	/* The stop write sets every bit; the engine comes back halted. */
	reg_wr(ch, REG_CR, CR_RESET_VALUE);
	/*
	 * Registers come back at their reset values: a tail from before the
	 * reset hands nothing over to the next start.
	 */
	reg_wr(ch, REG_TAILDESC, 0);
	ch->active = false;
	ch->at_tail = false;
	ch->sr = 0;
	ch->count = 1;
	ch->delay_end = 0;
	ch->pended = false;
	ch->halted_by_error = false;
	ch->inject = ERR_NONE;
	ch->sr_shown = ~0u;
	sr_show(ch);
	ch->epoch++;
}

/*
 * Under fab_lock, neither channel inside a descriptor: the reset bit of
 * either channel resets the whole engine, both channels.
 */
static bool engine_reset_asked(void)
{
	if (!((reg_rd(&mm2s, REG_CR) | reg_rd(&s2mm, REG_CR)) & CR_RESET))
		return false;
	chan_reset(&mm2s);
	chan_reset(&s2mm);
	return true;
}

/*
 * How resets were answered, for a failed reset wait: by the thread, by the
 * timer, and timer ticks that found a reset asked while the thread was
 * inside a descriptor; how late the timer ran at most (the host leaves a
 * virtual processor unscheduled now and then); and what one register read
 * costs here, which makes a wait bounded by a count of reads a time.
 */
static unsigned long resets_thread, resets_timer, reset_held;
static s64 tick_late_max_ns;
static unsigned int read_ns;

static int reset_stats_get(char *buf, const struct kernel_param *kp)
{
	return sysfs_emit(buf, "thread %lu timer %lu held %lu tick_late_max_us %lld read_ns %u\n",
			  resets_thread, resets_timer, reset_held,
			  div_s64(tick_late_max_ns, 1000), read_ns);
}

static const struct kernel_param_ops reset_stats_ops = { .get = reset_stats_get };
module_param_cb(reset_stats, &reset_stats_ops, NULL, 0444);

/* The cost of one register read, from a run of them. */
static void read_cost(void)
{
	ktime_t t0 = ktime_get();
	unsigned int i;

	for (i = 0; i < 100000; i++)
		(void)reg_rd(&mm2s, REG_CR);
	read_ns = div_s64(ktime_to_ns(ktime_sub(ktime_get(), t0)), 100000);
}

/*
 * The driver waits for a reset by reading the control register a bounded
 * number of times, possibly on the CPU this thread would need; a timer
 * answers the reset from interrupt context when the thread is not inside a
 * descriptor, so the engine's buffers are never touched after the
 * driver saw the channel halted.
 */
static enum hrtimer_restart reset_tick(struct hrtimer *t)
{
	s64 late = ktime_to_ns(ktime_sub(ktime_get(), hrtimer_get_expires(t)));
	struct fab_chan *chans[] = { &mm2s, &s2mm };
	unsigned long flags;
	int i;

	spin_lock_irqsave(&fab_lock, flags);
	if (late > tick_late_max_ns)
		tick_late_max_ns = late;
	if (!mm2s.busy && !s2mm.busy) {
		if (engine_reset_asked())
			resets_timer++;
	} else if ((reg_rd(&mm2s, REG_CR) | reg_rd(&s2mm, REG_CR)) & CR_RESET) {
		reset_held++;
	}
	for (i = 0; i < ARRAY_SIZE(chans); i++) {
		struct fab_chan *ch = chans[i];

		if (ch->at_tail && reg_rd(ch, REG_TAILDESC) != ch->done_tail)
			ch->tail_moved = true;
	}
	spin_unlock_irqrestore(&fab_lock, flags);
	hrtimer_forward_now(t, ms_to_ktime(RESET_TICK_MS));
	return HRTIMER_RESTART;
}

/*
 * "COUNT" waits for COUNT resets of the S2MM channel the way the driver
 * does (set the bit, then at most 1,000,000 reads of the control register
 * until it clears), 1 ms apart, from the writer's processor; the driver
 * must not be loaded.  Reads give the waits, how many ran out, the most
 * reads and the longest time one took.  Such a wait lasts 4-20 ms here (read_ns), and on a
 * loaded host about 2 in 100 ran out on Debian's 6.1 (none in 9,000 on
 * 4.19), with this timer and with one pinned to every processor alike.
 */
#define PROBE_READS		1000000
static unsigned long probe_waits, probe_failed, probe_max_reads;
static s64 probe_max_ns;

static int reset_probe_set(const char *val, const struct kernel_param *kp)
{
	unsigned int count, i, n;

	if (kstrtouint(val, 0, &count) || count > 100000)
		return -EINVAL;
	probe_waits = probe_failed = probe_max_reads = 0;
	probe_max_ns = 0;
	for (i = 0; i < count; i++) {
		ktime_t t0 = ktime_get();
		s64 ns;

		writel(readl(regs + CH_S2MM + REG_CR) | CR_RESET,
		       regs + CH_S2MM + REG_CR);
		for (n = 0; n < PROBE_READS; n++)
			if (!(readl(regs + CH_S2MM + REG_CR) & CR_RESET))
				break;
		ns = ktime_to_ns(ktime_sub(ktime_get(), t0));
		if (ns > probe_max_ns)
			probe_max_ns = ns;
		probe_waits++;
		if (n == PROBE_READS)
			probe_failed++;
		if (n > probe_max_reads)
			probe_max_reads = n;
		usleep_range(1000, 1100);
		if (signal_pending(current))
			return -EINTR;
	}
	return 0;
}

static int reset_probe_get(char *buf, const struct kernel_param *kp)
{
	return sysfs_emit(buf, "waits %lu failed %lu max_reads %lu max_us %lld\n",
			  probe_waits, probe_failed, probe_max_reads,
			  div_s64(probe_max_ns, 1000));
}

static const struct kernel_param_ops reset_probe_ops = {
	.set = reset_probe_set,
	.get = reset_probe_get,
};
module_param_cb(reset_probe, &reset_probe_ops, NULL, 0600);

/* Under fab_lock: the channel halts on an error. */
static void chan_halt_error(struct fab_chan *ch, enum fab_error e, u32 at)
{
	static const u32 sr_bit[] = {
		[ERR_INTERNAL] = SR_DMA_INT_ERR,
		[ERR_SLAVE] = SR_DMA_SLV_ERR,
		[ERR_DECODE] = SR_DMA_DEC_ERR,
		[ERR_SG_INTERNAL] = SR_SG_INT_ERR,
		[ERR_SG_SLAVE] = SR_SG_SLV_ERR,
		[ERR_SG_DECODE] = SR_SG_DEC_ERR,
	};

	sr_sync(ch);
	reg_wr(ch, REG_CR, reg_rd(ch, REG_CR) & ~CR_RUN);
	ch->active = false;
	ch->halted_by_error = true;
	ch->inject = ERR_NONE;
	ch->sr |= sr_bit[e] | SR_ERR_IRQ;
	ch->delay_end = 0;
	/* The descriptor the engine stopped at, as the hardware shows it. */
	reg_wr(ch, REG_CURDESC, at);
	sr_show(ch);
	line_update(ch, true);
	errors++;
}

/*
 * Register side: reset, run, tail, status writes and the line.  True, with
 * the channel marked busy, when it may complete another descriptor now.
 */
static bool chan_poll_locked(struct fab_chan *ch)
{
	u32 cr;

	/* The thread is inside no descriptor of either channel here. */
	if (engine_reset_asked())
		resets_thread++;
	cr = reg_rd(ch, REG_CR);
	if (ch->seen_epoch != ch->epoch) {
		ch->seen_epoch = ch->epoch;
		ch->active = false;
	}
	if (!(cr & CR_PRESENT))
		reg_wr(ch, REG_CR, cr | CR_PRESENT);
	sr_sync(ch);
	/*
	 * Taken up at the first completion interrupt enable after the run bit;
	 * from then on a masked interrupt only masks the line.
	 */
	if (ch->halted_by_error || !(cr & CR_RUN) ||
	    (!ch->active && !(cr & CR_IOC_IRQ))) {
		ch->active = false;
		sr_show(ch);
		return false;
	}
	if (!ch->active) {
		ch->active = true;
		ch->cur = reg_rd(ch, REG_CURDESC);
		ch->ring = ch->cur;
		ch->at_tail = false;
		ch->tail_moved = false;
		ch->fresh = true;
		ch->fresh_seen = 0;
		sr_show(ch);
	}
	if (ch->at_tail) {
		u32 tail = reg_rd(ch, REG_TAILDESC);

		if (tail == ch->done_tail && !ch->tail_moved)
			return false;
		/* A new tail: go on from the descriptor after the old one. */
		ch->at_tail = false;
		ch->tail_moved = false;
		sr_show(ch);
	}
	return true;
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

/* Between descriptors: status writes, the delay, the level of the line. */
static void chan_tick(struct fab_chan *ch)
{
	unsigned long flags;

	spin_lock_irqsave(&fab_lock, flags);
	sr_sync(ch);
	delay_check(ch);
	sr_show(ch);
	line_update(ch, false);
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

/*
 * The descriptor at cur is complete (or failed): status written, cur on to
 * the next.  Whether it is the tail is decided before its status is
 * written: once it is, the driver may take it back, hand the whole ring
 * over and write the same tail again, which no poll could tell from "no
 * new tail" (a unit stalled that way after a flood, the fabric's thread held
 * off its processor for the lap); with at_tail already set the timer sees
 * the tail move on the way.
 */
static void chan_finish(struct fab_chan *ch, u32 status)
{
	u32 next = 0;
	u32 tail = reg_rd(ch, REG_TAILDESC);

	desc_rd(ch->cur, D_NEXT, &next);
	if (ch->cur == tail) {
		unsigned long flags;

		spin_lock_irqsave(&fab_lock, flags);
		ch->at_tail = true;
		ch->done_tail = tail;
		ch->tail_moved = false;
		spin_unlock_irqrestore(&fab_lock, flags);
	}
	/* Buffer bytes are out before the status word says so. */
	wmb();
	desc_wr(ch->cur, D_STATUS, status);
	ch->cur = next;
}

/* eop: the descriptor ends a packet (end-of-frame). */
static void chan_complete(struct fab_chan *ch, u32 status, bool eop)
{
	unsigned long flags;

	chan_finish(ch, status | D_CMPLT);
	if (!eop)
		return;
	/* The status word is out before the flag and the interrupt. */
	wmb();
	spin_lock_irqsave(&fab_lock, flags);
	count_packet(ch);
	spin_unlock_irqrestore(&fab_lock, flags);
}

/*
 * An error asked for with inject_error, at the descriptor at cur: a DMA
 * error when the channel transfers it (have_desc), a scatter-gather error
 * at its fetch.  True when the channel halted.
 */
static bool chan_error(struct fab_chan *ch, bool have_desc)
{
	static const u32 desc_bit[] = {
		[ERR_INTERNAL] = D_DMA_INT_ERR,
		[ERR_SLAVE] = D_DMA_SLV_ERR,
		[ERR_DECODE] = D_DMA_DEC_ERR,
	};
	enum fab_error e = READ_ONCE(ch->inject);
	unsigned long flags;
	u32 at = ch->cur;

	if (e == ERR_NONE)
		return false;
	if (e <= ERR_DECODE) {
		if (!have_desc)
			return false;
		chan_finish(ch, desc_bit[e] | D_CMPLT);
	}
	wmb();
	spin_lock_irqsave(&fab_lock, flags);
	chan_halt_error(ch, e, at);
	spin_unlock_irqrestore(&fab_lock, flags);
	pr_info(FAB_NAME ": %s %s error at descriptor %#x\n", ch->name,
		error_names[e], at);
	return true;
}

/* ------------------------------------------------------------ MM2S */

static int mm2s_one(void)
{
	struct sk_buff *skb;
	u32 buf, control, len, xfer;
	u8 hdr[HDR_LEN];

	if (!chan_poll(&mm2s))
		return 0;
	/* A fetch error needs no descriptor to be there. */
	if (mm2s.inject >= ERR_SG_INTERNAL && chan_error(&mm2s, false)) {
		chan_idle(&mm2s);
		return 1;
	}
	if (!chan_next(&mm2s, &buf, &control)) {
		chan_idle(&mm2s);
		return 0;
	}
	if (chan_error(&mm2s, true)) {
		chan_idle(&mm2s);
		return 1;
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
	chan_complete(&mm2s, xfer, control & D_EOF);
	chan_idle(&mm2s);
	return 1;
}

/* ------------------------------------------------------------ S2MM */

/* The packet the S2MM stream is writing: header, then the frame. */
static struct {
	struct sk_buff *skb;	/* a frame from the wire, or */
	const u8 *flat;		/* one the flood makes */
	unsigned int len;	/* frame bytes; 0: no packet */
	unsigned int off;	/* stream bytes written so far */
	unsigned int descs;	/* descriptors it took so far */
	unsigned int epoch;	/* the channel's, when it started */
	u8 hdr[HDR_LEN];
} rxp;

/* A small broadcast frame nobody on the unit listens to. */
static u8 flood_frame[SMALL_FRAME];

static bool flood_on(void)
{
	unsigned long until = READ_ONCE(flood_until);

	return until && time_before(jiffies, until);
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

static bool rx_start(void)
{
	rxp.skb = skb_dequeue(&rx_queue);
	if (rxp.skb) {
		rxp.flat = NULL;
		rxp.len = rxp.skb->len;
	} else if (flood_on()) {
		rxp.flat = flood_frame;
		rxp.len = sizeof(flood_frame);
	} else {
		return false;
	}
	rxp.off = 0;
	rxp.descs = 0;
	rxp.epoch = s2mm.seen_epoch;
	rx_header(rxp.hdr, rxp.len);
	return true;
}

static void rx_end(bool delivered)
{
	if (rxp.skb && rx_quiet)
		WRITE_ONCE(rx_quiet, rx_quiet - 1);
	if (delivered) {
		if (rxp.flat)
			flood_frames++;
		else
			rx_frames++;
		if (rxp.descs > 1)
			rx_spread++;
	} else {
		rx_dropped++;
	}
	kfree_skb(rxp.skb);
	rxp.skb = NULL;
	rxp.flat = NULL;
	rxp.len = 0;
}

/* Stream bytes [rxp.off, rxp.off + len) into [bus, bus + len). */
static bool rx_write(u32 bus, unsigned int len)
{
	unsigned int off = rxp.off;

	if (off < HDR_LEN) {
		unsigned int n = min(len, HDR_LEN - off);

		if (!bus_copy(bus, rxp.hdr + off, n, true))
			return false;
		bus += n;
		off += n;
		len -= n;
	}
	if (!len)
		return true;
	if (rxp.skb)
		return bus_copy_skb(bus, rxp.skb, off - HDR_LEN, len);
	return bus_copy(bus, (void *)(rxp.flat + off - HDR_LEN), len, true);
}

/* The stream is holding frames for a burst (see "rx_hold"). */
static bool rx_held(void)
{
	unsigned int n = READ_ONCE(rx_hold);

	if (!n)
		return false;
	if (skb_queue_len(&rx_queue) < n &&
	    time_before(jiffies, READ_ONCE(rx_hold_until)))
		return true;
	WRITE_ONCE(rx_quiet, skb_queue_len(&rx_queue));
	WRITE_ONCE(rx_hold, 0);
	return false;
}

static int s2mm_one(void)
{
	bool sg_error = READ_ONCE(s2mm.inject) >= ERR_SG_INTERNAL;
	u32 buf, control, chunk, status, total;

	if (!rxp.len && skb_queue_empty(&rx_queue) && !flood_on() && !sg_error) {
		WRITE_ONCE(rx_quiet, 0);
		return 0;
	}
	if (!rxp.len && rx_held())
		return 0;
	if (!chan_poll(&s2mm)) {
		/* A reset drops what the stream was writing. */
		if (rxp.len && rxp.epoch != s2mm.seen_epoch)
			rx_end(false);
		return 0;
	}
	if (rxp.len && rxp.epoch != s2mm.seen_epoch)
		rx_end(false);
	if (sg_error && chan_error(&s2mm, false)) {
		if (rxp.len)
			rx_end(false);
		chan_idle(&s2mm);
		return 1;
	}
	if (!chan_next(&s2mm, &buf, &control) ||
	    (!rxp.len && !rx_start())) {
		/* No descriptor, or nothing left: the line comes up. */
		WRITE_ONCE(rx_quiet, 0);
		chan_idle(&s2mm);
		return 0;
	}
	/* A DMA error hits a transfer: the packet it was writing is lost. */
	if (chan_error(&s2mm, true)) {
		rx_end(false);
		chan_idle(&s2mm);
		return 1;
	}
	total = rxp.len + HDR_LEN;
	chunk = min_t(u32, control & D_LEN_MASK, total - rxp.off);
	if (!rx_write(buf, chunk)) {
		/* A buffer the engine cannot address: the packet is lost. */
		rx_end(false);
		chan_idle(&s2mm);
		return 1;
	}
	status = chunk;
	if (!rxp.off)
		status |= D_SOF;
	if (rxp.off + chunk == total)
		status |= D_EOF;
	rxp.off += chunk;
	rxp.descs++;
	chan_complete(&s2mm, status, status & D_EOF);
	if (status & D_EOF)
		rx_end(true);
	chan_idle(&s2mm);
	return 1;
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
		chan_tick(&mm2s);
		chan_tick(&s2mm);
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

/* ----------------------------------------------- knobs for the tests */

/* "CHANNEL KIND": the next transfer (or fetch) of CHANNEL fails. */
static int inject_error_set(const char *val, const struct kernel_param *kp)
{
	char chan[8], kind[16];
	struct fab_chan *ch;
	int e;

	if (sscanf(val, "%7s %15s", chan, kind) != 2)
		return -EINVAL;
	if (!strcmp(chan, "mm2s"))
		ch = &mm2s;
	else if (!strcmp(chan, "s2mm"))
		ch = &s2mm;
	else
		return -EINVAL;
	for (e = ERR_INTERNAL; e <= ERR_SG_DECODE; e++)
		if (!strcmp(kind, error_names[e]))
			break;
	if (e > ERR_SG_DECODE)
		return -EINVAL;
	WRITE_ONCE(ch->inject, e);
	return 0;
}

static const struct kernel_param_ops inject_error_ops = {
	.set = inject_error_set,
};
module_param_cb(inject_error, &inject_error_ops, NULL, 0200);

/* A frame of len bytes to everyone from src, of the test type. */
static struct sk_buff *test_frame(const u8 *src, unsigned int len)
{
	struct sk_buff *skb = netdev_alloc_skb(wire_dev, len);
	struct ethhdr *eth;

	if (!skb)
		return NULL;
	eth = skb_put_zero(skb, len);
	eth_broadcast_addr(eth->h_dest);
	ether_addr_copy(eth->h_source, src);
	eth->h_proto = htons(TEST_ETHERTYPE);
	return skb;
}

/*
 * A frame that spills into a second receive buffer, the bytes at that
 * buffer's start a frame header of their own (gateway FORGED_GW_ADDR) and a
 * frame behind it: a receive path that takes every buffer for a frame of
 * its own learns the forged route and delivers the inner frame.
 */
static struct sk_buff *forged_frame(void)
{
	static const u8 inner_src[ETH_ALEN] = { 0x0a, 0x4d, 0x61, 0xab, 0xcd, 0x01 };
	struct sk_buff *skb = test_frame(wire_dev->dev_addr, FORGED_FRAME);
	u8 *hdr, *inner;

	if (!skb)
		return NULL;
	hdr = skb->data + FORGED_AT;
	hdr[0] = FORGED_GW_ADDR & 0xff;
	hdr[1] = (FORGED_GW_ADDR >> 8) & 0xff;
	hdr[2] = FORGED_GW_ADDR >> 16;
	hdr[3] = 0xee;
	hdr[8] = 0x77;
	hdr[9] = 0x88;
	hdr[16] = FORGED_INNER;
	inner = hdr + HDR_LEN;
	eth_broadcast_addr(inner);
	memcpy(inner + ETH_ALEN, inner_src, ETH_ALEN);
	inner[12] = TEST_ETHERTYPE >> 8;
	inner[13] = TEST_ETHERTYPE & 0xff;
	return skb;
}

/*
 * "KIND COUNT" puts COUNT frames on the wire as the radio side would:
 *   burst   small frames from one source, back to back
 *   steady  small frames from one source, about 32 a millisecond
 *   random  as steady, each from a random source address
 *   forged  over-long frames with a forged header inside, 2 ms apart
 */
static int send_set(const char *val, const struct kernel_param *kp)
{
	char kind[16];
	unsigned int count, i;
	bool paced;

	if (sscanf(val, "%15s %u", kind, &count) != 2 || count > 1000000)
		return -EINVAL;
	if (strcmp(kind, "burst") && strcmp(kind, "steady") &&
	    strcmp(kind, "random") && strcmp(kind, "forged"))
		return -EINVAL;
	paced = kind[0] == 's' || kind[0] == 'r';
	for (i = 0; i < count; i++) {
		struct sk_buff *skb;
		u8 src[ETH_ALEN];

		if (kind[0] == 'f') {
			skb = forged_frame();
		} else if (kind[0] == 'r') {
			eth_random_addr(src);
			skb = test_frame(src, SMALL_FRAME);
		} else {
			skb = test_frame(wire_dev->dev_addr, SMALL_FRAME);
		}
		if (!skb)
			return -ENOMEM;
		put_unaligned_be32(i, skb->data + ETH_HLEN);
		skb->dev = wire_dev;
		skb_reset_mac_header(skb);
		skb->protocol = htons(TEST_ETHERTYPE);
		if (dev_queue_xmit(skb) == NET_XMIT_SUCCESS)
			sent++;
		if (kind[0] == 'f')
			usleep_range(2000, 2500);
		else if (paced && i % 32 == 31)
			usleep_range(1000, 1100);
		if (signal_pending(current))
			return -EINTR;
	}
	return 0;
}

static const struct kernel_param_ops send_ops = { .set = send_set };
module_param_cb(send, &send_ops, NULL, 0200);

/* Milliseconds the flood goes on for (0 stops it); reads what is left. */
static int flood_ms_set(const char *val, const struct kernel_param *kp)
{
	unsigned int ms;

	if (kstrtouint(val, 0, &ms) || ms > 600000)
		return -EINVAL;
	WRITE_ONCE(flood_until, ms ? (jiffies + msecs_to_jiffies(ms)) | 1 : 0);
	return 0;
}

static int flood_ms_get(char *buf, const struct kernel_param *kp)
{
	unsigned long until = READ_ONCE(flood_until);

	return sysfs_emit(buf, "%u\n", flood_on() ?
			  jiffies_to_msecs(until - jiffies) : 0);
}

static const struct kernel_param_ops flood_ms_ops = {
	.set = flood_ms_set,
	.get = flood_ms_get,
};
module_param_cb(flood_ms, &flood_ms_ops, NULL, 0600);

/* "COUNT": hold received frames until COUNT are queued (0 lets them go). */
static int rx_hold_set(const char *val, const struct kernel_param *kp)
{
	unsigned int n;

	if (kstrtouint(val, 0, &n) || n > RX_QUEUE_MAX)
		return -EINVAL;
	WRITE_ONCE(rx_hold_until, jiffies + 10 * HZ);
	WRITE_ONCE(rx_hold, n);
	return 0;
}

static int rx_hold_get(char *buf, const struct kernel_param *kp)
{
	return sysfs_emit(buf, "%u\n", READ_ONCE(rx_hold));
}

static const struct kernel_param_ops rx_hold_ops = {
	.set = rx_hold_set,
	.get = rx_hold_get,
};
module_param_cb(rx_hold, &rx_hold_ops, NULL, 0600);

/* ------------------------------------------------------------ load */

static void fab_regs_init(struct fab_chan *ch, unsigned int spi)
{
	unsigned long flags;

	ch->spi = spi;
	reg_wr(ch, REG_CURDESC, 0);
	spin_lock_irqsave(&fab_lock, flags);
	chan_reset(ch);
	spin_unlock_irqrestore(&fab_lock, flags);
}

static int __init fab_init(void)
{
	static const u8 flood_src[ETH_ALEN] = { 0x0a, 0x4d, 0x61, 0x0f, 0x10, 0x0d };
	struct ethhdr *eth = (struct ethhdr *)flood_frame;
	int ret;

	eth_broadcast_addr(eth->h_dest);
	ether_addr_copy(eth->h_source, flood_src);
	eth->h_proto = htons(TEST_ETHERTYPE);

	skb_queue_head_init(&rx_queue);
	regs = ioremap(regs_phys, 0x100);
	gicd = ioremap(gicd_phys, 0x1000);
	if (!regs || !gicd) {
		ret = -ENOMEM;
		goto fail;
	}
	fab_regs_init(&mm2s, spi_mm2s);
	fab_regs_init(&s2mm, spi_s2mm);
	read_cost();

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
	kfree_skb(rxp.skb);
	dev_put(wire_dev);
	iounmap(gicd);
	iounmap(regs);
}

module_init(fab_init);
module_exit(fab_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Test-only AXI DMA fabric for emulated units");
