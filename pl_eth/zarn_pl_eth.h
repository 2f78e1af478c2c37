/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Velmora Wireless PL Ethernet driver: shared definitions.
 *
 * Frames travel between Linux and the programmable logic through a Xilinx
 * AXI DMA engine in scatter-gather mode.  Every frame is preceded by an
 * 18-byte frame header that carries 24-bit radio addresses and tags.
 */
#ifndef ZARN_PL_ETH_H
#define ZARN_PL_ETH_H

#include <linux/types.h>
#include <linux/bitops.h>
#include <linux/compiler.h>
#include <linux/spinlock.h>
#include <linux/seqlock.h>
#include <linux/kobject.h>
#include <linux/interrupt.h>
#include <linux/if_ether.h>
#include <linux/netdevice.h>
#include <linux/platform_device.h>
#include <linux/skbuff.h>
#include <linux/phy.h>
#include <linux/version.h>
#include <linux/workqueue.h>

#define ZARN_DRV_NAME		"zarn_pl_eth"

/* Organisationally unique identifier placed in MAC bytes 0 to 2. */
#define ZARN_OUI		0x0a4d61
#define ZARN_OUI_0		((ZARN_OUI >> 16) & 0xff)
#define ZARN_OUI_1		((ZARN_OUI >> 8) & 0xff)
#define ZARN_OUI_2		(ZARN_OUI & 0xff)

/* AXI DMA register map: one block per channel. */
#define ZARN_MM2S_BASE		0x00
#define ZARN_S2MM_BASE		0x30
#define ZARN_DMACR		0x00	/* control */
#define ZARN_DMASR		0x04	/* status */
#define ZARN_CURDESC		0x08	/* current descriptor */
#define ZARN_TAILDESC		0x10	/* tail descriptor */

#define ZARN_MM2S_DMACR		(ZARN_MM2S_BASE + ZARN_DMACR)
#define ZARN_MM2S_DMASR		(ZARN_MM2S_BASE + ZARN_DMASR)
#define ZARN_MM2S_CURDESC	(ZARN_MM2S_BASE + ZARN_CURDESC)
#define ZARN_MM2S_TAILDESC	(ZARN_MM2S_BASE + ZARN_TAILDESC)
#define ZARN_S2MM_DMACR		(ZARN_S2MM_BASE + ZARN_DMACR)
#define ZARN_S2MM_DMASR		(ZARN_S2MM_BASE + ZARN_DMASR)
#define ZARN_S2MM_CURDESC	(ZARN_S2MM_BASE + ZARN_CURDESC)
#define ZARN_S2MM_TAILDESC	(ZARN_S2MM_BASE + ZARN_TAILDESC)

#define ZARN_DMACR_RUN		BIT(0)
#define ZARN_DMACR_PRESENT	BIT(1)	/* reads 1 when an engine answers */
#define ZARN_DMACR_RESET	BIT(2)
#define ZARN_DMACR_IOC_IRQ	BIT(12)
#define ZARN_DMACR_ERR_IRQ	BIT(14)
#define ZARN_DMASR_IRQ_CLEAR	0x7000	/* complete, delay, error flags */
#define ZARN_DMASR_ERR_IRQ	BIT(14)
/*
 * The causes: internal, slave, decode; scatter-gather internal, slave,
 * decode.  They stay set until a reset.  The error interrupt flag alone is
 * no error: the engine always sets a cause with it, while a fabric whose
 * registers are plain memory reads back the 0x7000 just written.
 */
#define ZARN_DMASR_ERRORS	(BIT(4) | BIT(5) | BIT(6) | BIT(8) | BIT(9) | \
				 BIT(10))

#define ZARN_RESET_LOOPS	1000000	/* reads while waiting for the engine */

/* Descriptor control and status words. */
#define ZARN_DESC_SOF		BIT(27)
#define ZARN_DESC_EOF		BIT(26)
#define ZARN_DESC_CMPLT		BIT(31)
#define ZARN_DESC_LEN_MASK	0x007fffff	/* status bits 0 to 22 */
/* Status: decode, slave and internal error of the descriptor's transfer. */
#define ZARN_DESC_ERRORS	(BIT(30) | BIT(29) | BIT(28))

/* Ring geometry. */
#define ZARN_DESC_SIZE		64
#define ZARN_TX_RING_SIZE	512
#define ZARN_RX_RING_SIZE	8192
#define ZARN_IRQ_BUDGET		64

/* Frame buffers. */
#define ZARN_HDR_LEN		18
#define ZARN_RX_BUF_LEN		2048
#define ZARN_TX_BUF_LEN		2048
#define ZARN_TX_HDR_ALIGN	16
#define ZARN_TX_MAX_COPY	(ZARN_TX_BUF_LEN - ZARN_HDR_LEN)
#define ZARN_MAX_MTU		2048

/* Hardware descriptor, little-endian words, 64 bytes back to back. */
struct zarn_dma_desc {
	__le32 next;
	__le32 next_msb;
	__le32 buf;
	__le32 buf_msb;
	__le32 reserved[2];
	__le32 control;
	__le32 status;
	__le32 app[5];
	__le32 pad[3];
};

/* Header in front of a transmitted frame. */
struct zarn_tx_hdr {
	u8 src_addr[3];		/* own MAC bytes 3, 4, 5 */
	u8 local_tag;
	u8 dst_addr[3];		/* gateway radio address, low byte first */
	u8 gateway_tag;
	u8 reserved[8];
	__le16 len;		/* Ethernet frame bytes after the header */
} __packed;

/* Header the fabric writes in front of a received frame. */
struct zarn_rx_hdr {
	u8 gateway_addr[3];	/* 24-bit, low byte first */
	u8 gateway_ep;
	u8 unused0[4];
	u8 gateway_tag;
	u8 local_tag;
	u8 unused1[6];
	__le16 len;		/* Ethernet frame bytes after the header */
} __packed;

/* Learned route, one per hash index of a source MAC address. */
struct zarn_route {
	u16 tags;		/* high byte gateway tag, low byte local tag */
	u32 gateway_addr;	/* 24-bit radio address */
};

/* Buffer owned by one descriptor. */
struct zarn_slot {
	struct sk_buff *skb;
	dma_addr_t dma;
};

struct zarn_pl_eth_priv {
	struct platform_device *pdev;
	void __iomem *cfg_base;
	u32 control_ofs;
	struct net_device *ndev;
	u8 hw_addr[ETH_ALEN];	/* the net device's address, as of open */
	u32 hw_addr_lo;
	u32 hw_addr_hi;
	struct phy_device *phydev;
	struct device *dma_dev;
	u32 tx_count;
	u32 rx_count;
	void __iomem *dma_regs;
	dma_addr_t tx_ring_dma;
	dma_addr_t rx_ring_dma;
	struct zarn_dma_desc *tx_ring;
	struct zarn_dma_desc *rx_ring;
	u32 tx_clean;
	u32 rx_head;
	u32 tx_tail;
	u32 rx_tail;
	u32 tx_pending;
	u32 rx_pending;
	spinlock_t rx_lock;	/* receive reclaim and hand-over */
	spinlock_t tx_lock;	/* all transmit ring state */
	int mm2s_irq;
	int s2mm_irq;
	struct zarn_slot rx_slots[ZARN_RX_RING_SIZE];
	struct zarn_slot tx_slots[ZARN_TX_RING_SIZE];
	u32 tx_head;
	u32 tx_free;
	struct kobject kobj;
	/* Changed together, under last_lock (zarn_pl_eth_publish_last). */
	seqlock_t last_lock;
	u32 last_local_tag;
	u32 last_gateway_addr;
	u32 last_gateway_tag;
	u32 last_gateway_ep;
	bool kobj_added;	/* the sysfs directory exists and holds a ref */
	bool rx_refill_hold;	/* open or close own the receive slots */
	/*
	 * The interrupt lines stay requested while the interface is down and
	 * may be shared, so a handler can run at any time: it touches a ring
	 * only while the ring is active.  Each flag changes under its lock.
	 */
	bool rx_active;		/* rx_lock */
	bool tx_active;		/* tx_lock */
	/*
	 * The completions, taken by NAPI polls while the channel's completion
	 * interrupt is off (zarn_pl_eth_dma.c).  napi_on: enabled, by the
	 * start of the rings, until their stop (configuration lock).
	 */
	struct napi_struct rx_napi;
	struct napi_struct tx_napi;
	bool napi_on;
	/*
	 * A stop whose reset never completed leaves the buffers with the
	 * engine, which may still write them: they are kept, not freed.
	 */
	bool bufs_kept;
	bool stuck_said;	/* the stuck engine was reported once */
	bool cfg_allowed;	/* open: a link-up may map the config window */
	/*
	 * Receive descriptors up to the next start of frame are dropped: the
	 * rest of a frame the ring does not take whole.  Receive worker only.
	 */
	bool rx_discard;
	/* Refills that found no buffer or mapping (each is logged rate-limited). */
	unsigned long rx_refill_errors;
	/*
	 * Bit per channel (ZARN_ERR_MM2S, ZARN_ERR_S2MM): the engine reported
	 * an error and halted; err_work resets and restarts it.
	 */
	unsigned long dma_err;
	struct work_struct err_work;
};

#define ZARN_ERR_MM2S		0
#define ZARN_ERR_S2MM		1

/*
 * Ring and engine helpers (zarn_pl_eth_dma.c).
 * reset_engine: S2MM then MM2S; 0, -ENODEV (bit 1 reads 0) or -ETIMEDOUT.
 * stop_channel: chan is ZARN_MM2S_BASE or ZARN_S2MM_BASE.
 * hand_over: taildesc is the channel's tail descriptor register; the caller
 * holds the ring's lock.  reclaim: true with *index set when a completed
 * descriptor was taken; the caller holds the ring's lock.
 */
void zarn_pl_eth_link_ring(struct zarn_dma_desc *ring, u32 count,
			   dma_addr_t base);
int zarn_pl_eth_reset_engine(void __iomem *regs);
void zarn_pl_eth_start_mm2s(struct zarn_pl_eth_priv *priv);
void zarn_pl_eth_start_s2mm(struct zarn_pl_eth_priv *priv);
int zarn_pl_eth_stop_channel(void __iomem *regs, u32 chan);
void zarn_pl_eth_park_ring(struct zarn_dma_desc *ring, u32 count);
void zarn_pl_eth_hold_ring(struct zarn_dma_desc *ring, u32 count);
void zarn_pl_eth_hand_over(void __iomem *taildesc, struct zarn_dma_desc *ring,
			   dma_addr_t ring_dma, u32 count, u32 *tail,
			   u32 *pending);
bool zarn_pl_eth_reclaim(struct zarn_dma_desc *ring, u32 count, u32 *clean,
			 u32 *pending, u32 *index);
irqreturn_t zarn_pl_eth_mm2s_irq(int irq, void *dev_id);
irqreturn_t zarn_pl_eth_s2mm_irq(int irq, void *dev_id);
int zarn_pl_eth_mm2s_poll(struct napi_struct *napi, int budget);
int zarn_pl_eth_s2mm_poll(struct napi_struct *napi, int budget);

/*
 * Transmit path (zarn_pl_eth_tx.c).  A queued frame keeps skb->data at its
 * Ethernet header; its mapping starts ZARN_HDR_LEN bytes before that and
 * covers ZARN_TX_MAP_LEN(skb->len) bytes (zero padding after the frame),
 * which free_ring_mm2s releases.  process returns the descriptors taken.
 */
#define ZARN_TX_MAP_LEN(len)	ALIGN((len) + ZARN_HDR_LEN, ZARN_TX_HDR_ALIGN)
netdev_tx_t zarn_pl_eth_start_xmit(struct sk_buff *skb,
				   struct net_device *ndev);
int zarn_pl_eth_mm2s_process(struct zarn_pl_eth_priv *priv, int budget);
void zarn_pl_eth_free_ring_mm2s(struct zarn_pl_eth_priv *priv,
				struct sk_buff *skb, dma_addr_t dma);

/*
 * Receive path (zarn_pl_eth_rx.c).  A receive buffer is mapped for
 * ZARN_RX_BUF_LEN bytes from its data start and then reserved by
 * ZARN_HDR_LEN; free_ring_s2mm releases the ZARN_RX_BUF_LEN mapping.
 */
int zarn_pl_eth_s2mm_process(struct zarn_pl_eth_priv *priv, int budget);
int zarn_pl_eth_fill_s2mm_ring_entry(struct zarn_pl_eth_priv *priv,
				     u32 index, u32 length);
void zarn_pl_eth_reload_s2mm_ring_entry(struct zarn_pl_eth_priv *priv,
					u32 index, u32 length);
/* Gives the descriptor back the buffer its slot holds.  No hand-over. */
void zarn_pl_eth_rearm_s2mm_ring_entry(struct zarn_pl_eth_priv *priv,
				       u32 index);
void zarn_pl_eth_free_ring_s2mm(struct zarn_pl_eth_priv *priv,
				struct sk_buff *skb, dma_addr_t dma);

/*
 * Route table (zarn_pl_eth_route.c), one for the module.  The key is the MAC
 * address read as a little-endian 48-bit number.  The entries are a fixed
 * pool: ZARN_ROUTE_SETS sets, chosen by the top ZARN_ROUTE_SET_BITS bits of
 * the index, of ZARN_ROUTE_WAYS entries each, of which up to ZARN_ROUTE_KEPT
 * hold routes used again since they were learnt.  An entry address from
 * lookup_route stays valid until the module goes; release_routes empties the
 * table (module exit).
 */
#define ZARN_ROUTE_SET_BITS	7
#define ZARN_ROUTE_SETS		BIT(ZARN_ROUTE_SET_BITS)
#define ZARN_ROUTE_WAYS		16
#define ZARN_ROUTE_KEPT		12
u64 zarn_route_key(const u8 *mac);
u32 zarn_route_index(u64 key);
void zarn_stash_route(const u64 *key, const struct zarn_route *value);
struct zarn_route *zarn_lookup_route(const u64 *key);
void zarn_release_routes(void);

/*
 * sysfs status directory (zarn_pl_eth_sysfs.c).  publish_last stores one
 * frame's four values as a set; last_lock must have been initialised.
 */
void zarn_pl_eth_publish_last(struct zarn_pl_eth_priv *priv, u32 gateway_addr,
			      u32 gateway_tag, u32 local_tag, u32 gateway_ep);
void zarn_pl_eth_load_sysfs(struct zarn_pl_eth_priv *priv);
void zarn_pl_eth_unload_sysfs(struct zarn_pl_eth_priv *priv);

/* Interface operations (zarn_pl_eth_netdev.c). */
extern const struct net_device_ops zarn_pl_eth_netdev_ops;
int zarn_pl_eth_open(struct net_device *ndev);
int zarn_pl_eth_close(struct net_device *ndev);
void zarn_pl_eth_handle_link_change(struct net_device *ndev);
void zarn_pl_eth_config_unmap(struct zarn_pl_eth_priv *priv);
int zarn_pl_eth_release_kept(struct zarn_pl_eth_priv *priv);
/* Restarts the engine after an error (work item, process context). */
void zarn_pl_eth_err_work(struct work_struct *work);
int zarn_pl_eth_change_mtu(struct net_device *ndev, int new_mtu);

#endif /* ZARN_PL_ETH_H */
