/*
 * Second half of the kernel stand-in: DMA, interrupts, platform devices and
 * the device tree, PHYs, socket buffers, net devices, the radix tree and
 * kobjects.  Included through ksub/kernel.h only.
 */
#ifndef KSUB_NET_H
#define KSUB_NET_H

#ifdef __cplusplus
extern "C" {
#endif

#ifndef PAGE_SIZE
#define PAGE_SIZE 4096UL
#endif
/* Two levels are needed because # takes its argument unexpanded. With N defined as 5,
   __stringify(N) gives "5", while __stringify_1(N) used directly would give "N". */
#define __stringify_1(x) #x
#define __stringify(x) __stringify_1(x)

/* -------------------------------------------------------------------- DMA */
enum dma_data_direction {
	/* The direction is named from the memory's side: DMA_TO_DEVICE means the engine reads the
	   buffer, DMA_FROM_DEVICE that it writes it. Map, sync and unmap of one buffer have to name
	   the same direction, since it decides which way bytes are copied between the processor's and
	   the engine's view. */
	DMA_BIDIRECTIONAL = 0,
	DMA_TO_DEVICE = 1,
	DMA_FROM_DEVICE = 2,
	DMA_NONE = 3,
};
/* 64 needs its own case because shifting a 64-bit value by 64 is undefined in C. For n = 32 the
   other branch gives (1 << 32) - 1 = 0xffffffff. The argument is evaluated more than once, so it
   must have no side effects. */
#define DMA_BIT_MASK(n) (((n) == 64) ? ~0ULL : ((1ULL << (n)) - 1))
/* Before 5.0 only the DMA operations knew their error value (ARM's is ~0). */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 0, 0)
#define DMA_MAPPING_ERROR (~(dma_addr_t)0)
#endif

int dma_set_mask(struct device *dev, u64 mask);
int dma_set_coherent_mask(struct device *dev, u64 mask);
int dma_set_mask_and_coherent(struct device *dev, u64 mask);
void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *handle, gfp_t gfp);
#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 0, 0)
/* This exists only before 5.0. Code built for both sides of that version needs a version check
   around it; in kernels from 5.0 on, dma_alloc_coherent itself hands out zeroed memory. */
void *dma_zalloc_coherent(struct device *dev, size_t size, dma_addr_t *handle, gfp_t gfp);
#endif
/* Size, processor address and bus handle must be those of the allocation. The engine has to be
   stopped first, as it reaches this memory through the handle without any further call. */
void dma_free_coherent(struct device *dev, size_t size, void *cpu, dma_addr_t handle);
void *dmam_alloc_coherent(struct device *dev, size_t size, dma_addr_t *handle, gfp_t gfp);
/* The buffer belongs to the device from here until the unmap or a sync for the processor. What the
   processor writes in between may not reach the engine, so fill the buffer before mapping it.
   Check the result with dma_mapping_error before giving it to hardware. */
dma_addr_t dma_map_single(struct device *dev, void *ptr, size_t size, enum dma_data_direction dir);
void dma_unmap_single(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir);
/* This is the portable test for a failed mapping. Comparing with DMA_MAPPING_ERROR does not build
   before 5.0, where the macro is not defined. */
int dma_mapping_error(struct device *dev, dma_addr_t addr);
/* The two syncs work as a pair on a mapping that stays alive: this one before the processor looks
   at what the engine wrote, the one for the device before the engine gets the buffer back. */
void dma_sync_single_for_cpu(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir);
void dma_sync_single_for_device(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir);

/* ------------------------------------------------------------- interrupts */
typedef enum irqreturn {
	/* A handler on a shared line has to return IRQ_NONE when its device did not interrupt. Those
	   returns feed the count of unclaimed interrupts, by which a stuck line is detected and
	   disabled. */
	IRQ_NONE = 0,
	IRQ_HANDLED = 1,
	IRQ_WAKE_THREAD = 2,
} irqreturn_t;
typedef irqreturn_t (*irq_handler_t)(int irq, void *dev_id);
#define IRQF_TRIGGER_NONE 0x0u
#define IRQF_TRIGGER_RISING 0x1u
#define IRQF_TRIGGER_HIGH 0x4u
#define IRQF_SHARED 0x80u
#define IRQF_ONESHOT 0x2000u

/* The handler may run before this call returns, so whatever dev_id points at has to be ready
   beforehand. With IRQF_SHARED that holds even for a quiet device, because the debug option calls
   the handler once at request. */
int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
			 unsigned long flags, const char *name, void *dev_id);
static inline int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
			      const char *name, void *dev_id)
{
	/* A NULL thread function means that the whole work is done in the hard handler, which
	   therefore must not return IRQ_WAKE_THREAD. */
	return request_threaded_irq(irq, handler, NULL, flags, name, dev_id);
}
/* dev_id picks the handler to remove on a shared line, so it must be the same pointer as at the
   request. The handler can still be called once during the free, so its data must outlive this
   call. */
const void *free_irq(unsigned int irq, void *dev_id);
/* The managed form ties the handler to the device: it is released with the other managed resources
   after the driver's remove has returned. Until then the handler can run, so remove must not free
   what it uses unless devm_free_irq was called first. */
int devm_request_threaded_irq(struct device *dev, unsigned int irq, irq_handler_t handler,
			      irq_handler_t thread_fn, unsigned long flags, const char *name,
			      void *dev_id);
static inline int devm_request_irq(struct device *dev, unsigned int irq, irq_handler_t handler,
				   unsigned long flags, const char *name, void *dev_id)
{
	return devm_request_threaded_irq(dev, irq, handler, NULL, flags, name, dev_id);
}
void devm_free_irq(struct device *dev, unsigned int irq, void *dev_id);
/* Waits for a running handler of the line to finish, so calling it from that handler would wait
   for itself. disable_irq_nosync is the form for use inside the handler. Disables nest: two of
   them need two calls of enable_irq. */
void disable_irq(unsigned int irq);
void disable_irq_nosync(unsigned int irq);
void enable_irq(unsigned int irq);
void synchronize_irq(unsigned int irq);

/* Deferred work at the end of the interrupt (softirq), as the kernel runs
 * it: on the thread that scheduled it, once its outermost handler returns or
 * it enables interrupts again; never twice at once. */
struct tasklet_struct {
	unsigned long state;
	void (*func)(unsigned long);
	unsigned long data;
};
void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data);
void tasklet_schedule(struct tasklet_struct *t);
/* Waits for a scheduled or running tasklet to finish. Stop whatever schedules it first, for
   instance by freeing the interrupt, or it can be queued again straight after. */
void tasklet_kill(struct tasklet_struct *t);
bool ksub_in_softirq(void);
#define in_softirq() ksub_in_softirq()

/* ------------------------------------------------------------ device tree */
struct property {
	/* Length counts bytes, and a numeric value is kept as big-endian 32-bit cells, so raw readers
	   have to convert with be32_to_cpu. The properties of a node form a list through next. */
	char *name;
	int length;
	void *value;
	struct property *next;
};

struct device_node {
	const char *name;
	const char *full_name;
	struct property *properties;
	/* The tree is held in three links: child leads to a node's first child, sibling to the next
	   one under the same parent, and parent back up. */
	struct device_node *parent;
	struct device_node *child;
	struct device_node *sibling;
	int ksub_refs;		/* references taken by of_node_get and friends */
};

struct of_device_id {
	/* A match table is an array of these that ends with an empty entry; the arrays are of fixed
	   size, so an unused field is an empty string and not NULL. */
	char name[32];
	char type[32];
	char compatible[128];
	const void *data;
};
/* Keeps the table in every build. In a kernel without device-tree support the same macro yields
   NULL. */
#define of_match_ptr(p) (p)

struct device_node *of_node_get(struct device_node *np);
void of_node_put(struct device_node *np);
/* The node comes back with a reference taken, which the caller gives up with of_node_put.
   of_get_parent works the same way. References not put show up as of_refs in the test's resource
   count. */
struct device_node *of_get_child_by_name(const struct device_node *np, const char *name);
struct device_node *of_get_parent(const struct device_node *np);
struct property *of_find_property(const struct device_node *np, const char *name, int *lenp);
const void *of_get_property(const struct device_node *np, const char *name, int *lenp);
bool of_property_read_bool(const struct device_node *np, const char *name);
int of_property_read_variable_u32_array(const struct device_node *np, const char *name,
					u32 *out, size_t sz_min, size_t sz_max);
int of_property_read_u32_index(const struct device_node *np, const char *name, u32 index,
			       u32 *out);
int of_property_count_elems_of_size(const struct device_node *np, const char *name, int elem_size);
int of_property_read_string(const struct device_node *np, const char *name, const char **out);
static inline int of_property_read_u32_array(const struct device_node *np, const char *name,
					     u32 *out, size_t sz)
{
	/* The read returns the number of cells on success, which is folded to 0 here, so callers test
	   for nonzero as failure. A negative error passes unchanged. The last argument, 0, sets no
	   separate maximum: exactly sz cells are wanted. */
	int ret = of_property_read_variable_u32_array(np, name, out, sz, 0);

	return ret >= 0 ? 0 : ret;
}
static inline int of_property_read_u32(const struct device_node *np, const char *name, u32 *out)
{
	return of_property_read_u32_array(np, name, out, 1);
}
static inline int of_property_count_u32_elems(const struct device_node *np, const char *name)
{
	/* Counts cells, not bytes: a property of 12 bytes gives 3. A negative result is an error, so
	   keep it in a signed variable. */
	return of_property_count_elems_of_size(np, name, sizeof(u32));
}
/* These two tell how to cut a "reg" property into entries. With 1 address cell and 1 size cell an
   entry takes 2 cells; with 2 and 1 it takes 3. */
int of_n_addr_cells(struct device_node *np);
int of_n_size_cells(struct device_node *np);
static inline u64 of_read_number(const __be32 *cell, int size)
{
	u64 r = 0;

	/* The first cell is the most significant. For the cells 0x1, 0x40400000 and size 2, r becomes
	   0x1 and then 0x140400000. A size of 0 gives 0, and with more than two cells the upper ones
	   are shifted out of the 64 bits. */
	while (size--)
		r = (r << 32) | be32_to_cpu(*(cell++));
	return r;
}
const __be32 *of_get_address(struct device_node *np, int index, u64 *size, unsigned int *flags);
u64 of_translate_address(struct device_node *np, const __be32 *addr);
int of_device_is_compatible(const struct device_node *np, const char *compat);
/* Follows the sibling links and leaves the reference counts alone. The step reads child->sibling
   after the body has run, so the body must not unlink or free the current child. After a full pass
   child is NULL. */
#define for_each_child_of_node(parent, child) \
	for (child = (parent)->child; child; child = child->sibling)

/* -------------------------------------------------------- platform devices */
#define IORESOURCE_IO 0x100ul
#define IORESOURCE_MEM 0x200ul
#define IORESOURCE_IRQ 0x400ul

struct resource {
	resource_size_t start;
	resource_size_t end;
	const char *name;
	unsigned long flags;
};
static inline resource_size_t resource_size(const struct resource *res)
{
	/* The end address is inclusive, hence the + 1. A window from 0x40400000 to 0x4040ffff has
	   0x10000 bytes. */
	return res->end - res->start + 1;
}

struct device_driver {
	const char *name;
	struct module *owner;
	const struct of_device_id *of_match_table;
};

struct platform_device {
	const char *name;
	int id;
	struct device dev;
	u32 num_resources;
	struct resource *resource;
};
/* Steps back from the embedded dev to the structure around it. The pointer must really be the dev
   of a platform_device; net_device and mdio_device embed a struct device too, and for those the
   result would be nonsense. */
#define to_platform_device(d) container_of((d), struct platform_device, dev)

struct platform_driver {
	int (*probe)(struct platform_device *pdev);
	int (*remove)(struct platform_device *pdev);
	void (*shutdown)(struct platform_device *pdev);
	struct device_driver driver;
};

/* num counts only among the resources of the given type, so memory window 0 and interrupt 0 are
   different entries. A missing resource gives NULL. */
struct resource *platform_get_resource(struct platform_device *pdev, unsigned int type,
				       unsigned int num);
/* A negative result is an error. -EPROBE_DEFER means that the interrupt controller has not probed
   yet, and the driver's probe has to return it unchanged so that the probe is tried again later. */
int platform_get_irq(struct platform_device *pdev, unsigned int num);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 4, 0)
int platform_get_irq_optional(struct platform_device *pdev, unsigned int num);
#endif
static inline void *platform_get_drvdata(const struct platform_device *pdev)
{
	/* The pointer is the one the driver stored with platform_set_drvdata, normally in probe, so
	   that remove and shutdown can find their state again. */
	return dev_get_drvdata(&pdev->dev);
}
static inline void platform_set_drvdata(struct platform_device *pdev, void *data)
{
	dev_set_drvdata(&pdev->dev, data);
}
int __platform_driver_register(struct platform_driver *drv, struct module *owner);
#define platform_driver_register(drv) __platform_driver_register((drv), THIS_MODULE)
void platform_driver_unregister(struct platform_driver *drv);
/* Builds the init and exit functions from the driver variable's name: for a variable foo they are
   foo_init and foo_exit, so neither name may be in use already. It also claims module_init and
   module_exit, so a module can use it once and has no room for other load-time work. */
#define module_platform_driver(drv) \
	static int __init drv##_init(void) { return platform_driver_register(&(drv)); } \
	module_init(drv##_init); \
	static void __exit drv##_exit(void) { platform_driver_unregister(&(drv)); } \
	module_exit(drv##_exit)
/* Failure comes back as an error pointer, not as NULL, so the result has to be tested with IS_ERR. */
void __iomem *devm_ioremap_resource(struct device *dev, const struct resource *res);
void __iomem *devm_platform_ioremap_resource(struct platform_device *pdev, unsigned int index);

/* -------------------------------------------------------------------- PHY */
typedef enum {
	PHY_INTERFACE_MODE_NA,
	PHY_INTERFACE_MODE_INTERNAL,
	PHY_INTERFACE_MODE_MII,
	PHY_INTERFACE_MODE_GMII,
	PHY_INTERFACE_MODE_SGMII,
	PHY_INTERFACE_MODE_TBI,
	PHY_INTERFACE_MODE_REVMII,
	PHY_INTERFACE_MODE_RMII,
	PHY_INTERFACE_MODE_RGMII,
	PHY_INTERFACE_MODE_RGMII_ID,
	PHY_INTERFACE_MODE_1000BASEX,
	PHY_INTERFACE_MODE_MAX,
} phy_interface_t;
#define SPEED_10 10
#define SPEED_100 100
#define SPEED_1000 1000
#define DUPLEX_HALF 0x00
#define DUPLEX_FULL 0x01

struct net_device;
struct mdio_device {
	struct device dev;
	int addr;
};
struct phy_device {
	struct mdio_device mdio;
	/* The PHY layer fills in link, speed and duplex before it calls adjust_link, and the callback
	   reads them from here. It can be called without the link having changed, so a driver that
	   logs or reprograms hardware compares with the last values it saw. */
	int link;
	int speed;
	int duplex;
	int pause;
	int asym_pause;
	int autoneg;
	int irq;
	phy_interface_t interface;
	struct net_device *attached_dev;
	void (*adjust_link)(struct net_device *dev);
	void *ksub;
};
struct fixed_phy_status {
	int link;
	int speed;
	int duplex;
	int pause;
	int asym_pause;
};

bool of_phy_is_fixed_link(struct device_node *np);
/* The PHY is bound to the node, not to a net device. A driver that registers it has to deregister
   it on each later error path of its probe, and after phy_disconnect. */
int of_phy_register_fixed_link(struct device_node *np);
void of_phy_deregister_fixed_link(struct device_node *np);
/* Returns NULL on failure rather than an error pointer. It does not start the PHY: no link report
   reaches hndlr until phy_start. */
struct phy_device *of_phy_connect(struct net_device *dev, struct device_node *phy_np,
				  void (*hndlr)(struct net_device *), u32 flags,
				  phy_interface_t iface);
void phy_disconnect(struct phy_device *phydev);
void phy_start(struct phy_device *phydev);
void phy_stop(struct phy_device *phydev);
void phy_attached_info(struct phy_device *phydev);
void phy_print_status(struct phy_device *phydev);
static inline const char *phydev_name(const struct phy_device *phydev)
{
	return dev_name(&phydev->mdio.dev);
}

/* ---------------------------------------------------------- socket buffers */
#define MAX_SKB_FRAGS 17
#define NET_SKB_PAD 64
/* Two bytes in front of the 14-byte Ethernet header put the IP header at offset 16, aligned to 4
   bytes. */
#define NET_IP_ALIGN 2

#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 4, 0)
/* From 5.4 on a fragment is a bio_vec and its offset has an accessor, skb_frag_off. The older
   layout below has no such accessor, so code for both has to read page_offset there. Size and page
   can be read through the same accessors on either side. */
struct bio_vec {
	struct page *bv_page;
	unsigned int bv_len;
	unsigned int bv_offset;
};
typedef struct bio_vec skb_frag_t;
static inline unsigned int skb_frag_size(const skb_frag_t *frag) { return frag->bv_len; }
static inline unsigned int skb_frag_off(const skb_frag_t *frag) { return frag->bv_offset; }
static inline struct page *skb_frag_page(const skb_frag_t *frag) { return frag->bv_page; }
#else
/* The unit's kernel is 32-bit with 4 KiB pages: 16-bit offset and size. */
struct skb_frag_struct {
	struct {
		struct page *p;
	} page;
	__u16 page_offset;
	__u16 size;
};
typedef struct skb_frag_struct skb_frag_t;
static inline unsigned int skb_frag_size(const skb_frag_t *frag) { return frag->size; }
static inline struct page *skb_frag_page(const skb_frag_t *frag) { return frag->page.p; }
#endif
/* Gives the processor address of the fragment's first byte, with the offset in the page already
   added. This is what a driver maps for DMA. */
void *skb_frag_address(const skb_frag_t *frag);

#define SKBTX_HW_TSTAMP (1 << 0)
#define SKBTX_SW_TSTAMP (1 << 1)
#define SKBTX_IN_PROGRESS (1 << 2)

struct skb_shared_info {
	__u8 flags;
	__u8 meta_len;
	/* Only the first nr_frags entries of frags are valid; the rest must not be read. */
	__u8 nr_frags;
	__u8 tx_flags;
	unsigned short gso_size;
	unsigned short gso_segs;
	unsigned int gso_type;
	skb_frag_t frags[MAX_SKB_FRAGS];
};

struct skb_shared_hwtstamps {
	ktime_t hwtstamp;
};

#define CHECKSUM_NONE 0
#define CHECKSUM_UNNECESSARY 1
#define CHECKSUM_COMPLETE 2
#define CHECKSUM_PARTIAL 3

#define PACKET_HOST 0
#define PACKET_BROADCAST 1
#define PACKET_MULTICAST 2
#define PACKET_OTHERHOST 3

/* The linear part is bounded by four pointers in the order head, data, tail, end. The gap from
   head to data is headroom and that from tail to end is tailroom. len covers linear part and
   fragments together, data_len the fragments alone. */
struct sk_buff {
	struct sk_buff *next;
	struct sk_buff *prev;
	struct net_device *dev;
	char cb[48];
	unsigned int len;
	unsigned int data_len;
	__u16 mac_len;
	__u16 queue_mapping;
	__u8 cloned;
	__u8 pkt_type;
	__u8 ip_summed;
	__be16 protocol;
	/* The three header fields are offsets from head and not pointers, so they stay right while
	   data moves with skb_push and skb_pull. */
	__u16 transport_header;
	__u16 network_header;
	__u16 mac_header;
	unsigned char *tail;
	unsigned char *end;
	unsigned char *head;
	unsigned char *data;
	unsigned int truesize;
	ktime_t tstamp;
	/* The shared info is a member here, whereas the kernel keeps it behind the data buffer at end.
	   Code that goes through skb_shinfo works with both. */
	struct skb_shared_info ksub_shinfo;
	int ksub_magic;
	int ksub_hdr_cloned;	/* the head is shared with a clone */
	int ksub_sw_tstamp;	/* times skb_tstamp_tx was called on it */
	signed char ksub_cache;	/* size class of its block in the stand-in's cache, -1 none */
	unsigned char ksub_head_inline;	/* head lies in the same block, after the struct */
};
#define skb_shinfo(skb) (&(skb)->ksub_shinfo)

struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int length, gfp_t gfp);
static inline struct sk_buff *netdev_alloc_skb(struct net_device *dev, unsigned int length)
{
	return __netdev_alloc_skb(dev, length, GFP_ATOMIC);
}
static inline struct sk_buff *dev_alloc_skb(unsigned int length)
{
	/* No net device is attached, so skb->dev has to be set before the frame is handed to the
	   stack. */
	return netdev_alloc_skb(NULL, length);
}
struct sk_buff *alloc_skb(unsigned int size, gfp_t gfp);

enum skb_free_reason {
	SKB_REASON_CONSUMED,
	SKB_REASON_DROPPED,
};
void __dev_kfree_skb_any(struct sk_buff *skb, enum skb_free_reason reason);
static inline void dev_kfree_skb_any(struct sk_buff *skb)
{
	/* Books the frame as dropped. A transmit completion that went well should use
	   dev_consume_skb_any instead, since tests count the two kinds apart. */
	__dev_kfree_skb_any(skb, SKB_REASON_DROPPED);
}
static inline void dev_consume_skb_any(struct sk_buff *skb)
{
	__dev_kfree_skb_any(skb, SKB_REASON_CONSUMED);
}
/* The _irq names lead to the same function as the _any ones, which are valid in whatever context
   the caller runs. */
#define dev_kfree_skb_irq dev_kfree_skb_any
#define dev_consume_skb_irq dev_consume_skb_any
void kfree_skb(struct sk_buff *skb);
void consume_skb(struct sk_buff *skb);
/* Despite its name this counts as a normal end of the buffer and not as a drop. */
#define dev_kfree_skb(skb) consume_skb(skb)

/* Returns the start of the added area, which is the old tail. len must fit into the tailroom, and
   the buffer must have no fragments, as bytes added at the tail would land in the middle of the
   frame. */
void *skb_put(struct sk_buff *skb, unsigned int len);
void *skb_push(struct sk_buff *skb, unsigned int len);
void *skb_pull(struct sk_buff *skb, unsigned int len);
static inline void *__skb_put(struct sk_buff *skb, unsigned int len) { return skb_put(skb, len); }
static inline void *skb_put_data(struct sk_buff *skb, const void *data, unsigned int len)
{
	void *p = skb_put(skb, len);

	memcpy(p, data, len);
	return p;
}
static inline void *skb_put_zero(struct sk_buff *skb, unsigned int len)
{
	void *p = skb_put(skb, len);

	memset(p, 0, len);
	return p;
}
/* Shifts data and tail forward together to make headroom, so it is only for a buffer that is still
   empty. */
void skb_reserve(struct sk_buff *skb, int len);
static inline unsigned int skb_headroom(const struct sk_buff *skb)
{
	return (unsigned int)(skb->data - skb->head);
}
static inline bool skb_is_nonlinear(const struct sk_buff *skb) { return skb->data_len != 0; }
static inline int skb_tailroom(const struct sk_buff *skb)
{
	/* A frame with fragments reports no room even if the linear buffer has some, because appended
	   bytes would have to follow the last fragment. */
	return skb_is_nonlinear(skb) ? 0 : (int)(skb->end - skb->tail);
}
/* The length of the linear part, which is what to map from data on. A frame with len 1514 and
   data_len 1000 has 514 bytes there. */
static inline unsigned int skb_headlen(const struct sk_buff *skb) { return skb->len - skb->data_len; }
static inline unsigned char *skb_tail_pointer(const struct sk_buff *skb) { return skb->tail; }
static inline unsigned char *skb_end_pointer(const struct sk_buff *skb) { return skb->end; }
static inline int skb_cloned(const struct sk_buff *skb) { return skb->cloned; }
/* True only if the head is shared with a clone. A driver that wants to write into the headers or
   the headroom has to check this; cloned alone also covers sharing that leaves the headers free to
   change. */
static inline int skb_header_cloned(const struct sk_buff *skb) { return skb->ksub_hdr_cloned; }
int skb_copy_bits(const struct sk_buff *skb, int offset, void *to, int len);
/* Pulls the fragments into the linear part and may have to allocate for it, so a nonzero result
   has to be handled. Pointers into the buffer taken earlier must be read again afterwards. */
int skb_linearize(struct sk_buff *skb);
static inline void skb_checksum_none_assert(const struct sk_buff *skb)
{
	(void)skb;
}
static inline void skb_reset_mac_header(struct sk_buff *skb)
{
	/* Records where data stands now, so it has to run before the Ethernet header is pulled. With
	   66 bytes of headroom it stores 66, and skb_mac_header still finds the header after data has
	   moved on by 14. */
	skb->mac_header = (__u16)(skb->data - skb->head);
}
static inline unsigned char *skb_mac_header(const struct sk_buff *skb)
{
	return skb->head + skb->mac_header;
}
void skb_tstamp_tx(struct sk_buff *orig_skb, struct skb_shared_hwtstamps *hwtstamps);
static inline void skb_tx_timestamp(struct sk_buff *skb)
{
	/* Stamps only frames that asked for software time; the NULL stands for no hardware time. Call
	   it before the engine gets the frame, as a completion could free the buffer at any moment
	   after that. */
	if (skb_shinfo(skb)->tx_flags & SKBTX_SW_TSTAMP)
		skb_tstamp_tx(skb, NULL);
}

/* ---------------------------------------------------------------- Ethernet */
#define ETH_ALEN 6
#define ETH_HLEN 14
/* The lengths leave out the 4-byte checksum at the end of a frame. ETH_FRAME_LEN is ETH_HLEN +
   ETH_DATA_LEN = 14 + 1500, and a frame shorter than ETH_ZLEN has to be padded before it goes out. */
#define ETH_ZLEN 60
#define ETH_DATA_LEN 1500
#define ETH_FRAME_LEN 1514
#define ETH_MIN_MTU 68
#define ETH_MAX_MTU 0xffffu
#define ETH_P_802_3 0x0001
#define ETH_P_802_2 0x0004
#define ETH_P_IP 0x0800
#define ETH_P_ARP 0x0806
#define ETH_P_8021Q 0x8100
#define ETH_P_IPV6 0x86dd
/* A value of h_proto from here on is a protocol type; a smaller one is the length of an 802.3
   frame. */
#define ETH_P_802_3_MIN 0x0600

struct ethhdr {
	unsigned char h_dest[ETH_ALEN];
	unsigned char h_source[ETH_ALEN];
	__be16 h_proto;
} __packed;
static inline struct ethhdr *eth_hdr(const struct sk_buff *skb)
{
	/* Depends on mac_header having been set, by skb_reset_mac_header or eth_type_trans. */
	return (struct ethhdr *)skb_mac_header(skb);
}

static inline bool is_zero_ether_addr(const u8 *a)
{
	return (a[0] | a[1] | a[2] | a[3] | a[4] | a[5]) == 0;
}
/* The lowest bit of the first byte marks a group address. Broadcast has it set too, so test for
   broadcast first where the two are treated differently. */
static inline bool is_multicast_ether_addr(const u8 *a) { return a[0] & 0x01; }
static inline bool is_broadcast_ether_addr(const u8 *a)
{
	/* The AND of all six bytes is 0xff only if each of them is 0xff. */
	return (a[0] & a[1] & a[2] & a[3] & a[4] & a[5]) == 0xff;
}
static inline bool is_unicast_ether_addr(const u8 *a) { return !is_multicast_ether_addr(a); }
static inline bool is_valid_ether_addr(const u8 *a)
{
	return !is_multicast_ether_addr(a) && !is_zero_ether_addr(a);
}
static inline void ether_addr_copy(u8 *dst, const u8 *src) { memcpy(dst, src, ETH_ALEN); }
static inline bool ether_addr_equal(const u8 *a, const u8 *b) { return !memcmp(a, b, ETH_ALEN); }
static inline u64 ether_addr_to_u64(const u8 *addr)
{
	u64 u = 0;
	int i;

	for (i = 0; i < ETH_ALEN; i++)
		u = u << 8 | addr[i];
	return u;
}
static inline void u64_to_ether_addr(u64 u, u8 *addr)
{
	int i;

	/* Runs from the last byte to the first because the lowest 8 bits of u belong at the end. The
	   upper 16 bits of u are ignored. */
	for (i = ETH_ALEN - 1; i >= 0; i--) {
		addr[i] = u & 0xff;
		u = u >> 8;
	}
}
static inline void eth_broadcast_addr(u8 *addr) { memset(addr, 0xff, ETH_ALEN); }
static inline void eth_zero_addr(u8 *addr) { memset(addr, 0, ETH_ALEN); }
static inline void eth_random_addr(u8 *addr)
{
	get_random_bytes(addr, ETH_ALEN);
	/* Clears the group bit, then sets the bit for locally administered addresses. A random first
	   byte of 0x01 becomes 0x00 and then 0x02, so the result can be neither multicast nor all zero
	   and passes is_valid_ether_addr. */
	addr[0] &= 0xfe;
	addr[0] |= 0x02;
}

/* ------------------------------------------------------------ net devices */
#define IFNAMSIZ 16
#define IFF_UP 0x1u
#define IFF_BROADCAST 0x2u
#define IFF_RUNNING 0x40u
#define IFF_MULTICAST 0x1000u
#define IFF_LIVE_ADDR_CHANGE (1u << 15)

#define NET_ADDR_PERM 0
#define NET_ADDR_RANDOM 1
#define NET_ADDR_STOLEN 2
#define NET_ADDR_SET 3

#define NETIF_F_SG (1ULL << 0)
#define NETIF_F_IP_CSUM (1ULL << 1)
#define NETIF_F_HW_CSUM (1ULL << 3)
#define NETIF_F_HIGHDMA (1ULL << 5)
#define NETIF_F_GSO (1ULL << 11)
#define NETIF_F_LLTX (1ULL << 12)
#define NETIF_F_GRO (1ULL << 14)
#define NETIF_F_LRO (1ULL << 15)
#define NETIF_F_RXCSUM (1ULL << 29)

#define NET_RX_SUCCESS 0
#define NET_RX_DROP 1

enum netdev_tx {
	NETDEV_TX_OK = 0x00,
	/* With this return the driver must not have freed, kept or mapped the frame, because the
	   caller still owns it and will offer it again. With NETDEV_TX_OK the driver owns it, even if
	   it then drops it. */
	NETDEV_TX_BUSY = 0x10,
};
typedef enum netdev_tx netdev_tx_t;

struct net_device_stats {
	unsigned long rx_packets;
	unsigned long tx_packets;
	unsigned long rx_bytes;
	unsigned long tx_bytes;
	unsigned long rx_errors;
	unsigned long tx_errors;
	unsigned long rx_dropped;
	unsigned long tx_dropped;
	unsigned long multicast;
	unsigned long collisions;
	unsigned long rx_length_errors;
	unsigned long rx_over_errors;
	unsigned long rx_crc_errors;
	unsigned long rx_frame_errors;
	unsigned long rx_fifo_errors;
	unsigned long rx_missed_errors;
	unsigned long tx_aborted_errors;
	unsigned long tx_carrier_errors;
	unsigned long tx_fifo_errors;
	unsigned long tx_heartbeat_errors;
	unsigned long tx_window_errors;
};

struct net_device;
struct net_device_ops {
	int (*ndo_init)(struct net_device *dev);
	void (*ndo_uninit)(struct net_device *dev);
	int (*ndo_open)(struct net_device *dev);
	int (*ndo_stop)(struct net_device *dev);
	/* Runs with the queue lock held, so it must not sleep. A driver stops the queue while it still
	   has room for one more worst-case frame, rather than waiting until it has to return
	   NETDEV_TX_BUSY. */
	netdev_tx_t (*ndo_start_xmit)(struct sk_buff *skb, struct net_device *dev);
	void (*ndo_set_rx_mode)(struct net_device *dev);
	int (*ndo_set_mac_address)(struct net_device *dev, void *addr);
	int (*ndo_validate_addr)(struct net_device *dev);
	int (*ndo_change_mtu)(struct net_device *dev, int new_mtu);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 6, 0)
	/* The signature changed in 5.6, so a driver for both sides needs two versions of this
	   callback. */
	void (*ndo_tx_timeout)(struct net_device *dev, unsigned int txqueue);
#else
	void (*ndo_tx_timeout)(struct net_device *dev);
#endif
	struct net_device_stats *(*ndo_get_stats)(struct net_device *dev);
};

#ifndef __cplusplus
/* Callbacks that set the MAC address get a pointer to this as void *, with the six address bytes
   at the start of sa_data. */
struct sockaddr {
	unsigned short sa_family;
	char sa_data[14];
};
#endif

struct net_device {
	char name[IFNAMSIZ];
	unsigned long state;
	struct device dev;
	const struct net_device_ops *netdev_ops;
	const void *ethtool_ops;
	unsigned int flags;
	unsigned int priv_flags;
	netdev_features_t features;
	netdev_features_t hw_features;
	netdev_features_t wanted_features;
	netdev_features_t vlan_features;
	unsigned int mtu;
	unsigned int min_mtu;
	unsigned int max_mtu;
	unsigned short type;
	unsigned short hard_header_len;
	unsigned short needed_headroom;
	unsigned short needed_tailroom;
	unsigned char addr_assign_type;
	unsigned char addr_len;
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 17, 0)
	/* From 5.17 on the address is read-only through this pointer and has to be set with
	   eth_hw_addr_set. That function is declared from 5.15, so older builds write to dev_addr
	   directly. */
	const unsigned char *dev_addr;
#else
	unsigned char *dev_addr;
#endif
	unsigned char perm_addr[32];
	unsigned char broadcast[32];
	struct net_device_stats stats;
	unsigned int num_tx_queues;
	unsigned int real_num_tx_queues;
	unsigned int num_rx_queues;
	unsigned long tx_queue_len;
	int watchdog_timeo;
	int irq;
	int ifindex;
	struct phy_device *phydev;
	unsigned char ksub_addr[32];	/* the address storage the kernel owns */
	void *ksub;
};

#define NETDEV_ALIGN 32
static inline void *netdev_priv(const struct net_device *dev)
{
	/* The driver's private data follows the structure at the next multiple of 32: if the structure
	   had 1000 bytes, it would start at 1024. It is part of the same allocation, so it is gone
	   after free_netdev. */
	return (char *)dev + ALIGN(sizeof(struct net_device), (size_t)NETDEV_ALIGN);
}
/* Sets the parent only. Do it before register_netdev. */
#define SET_NETDEV_DEV(net, pdev) ((net)->dev.parent = (pdev))

struct net_device *alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs);
#define alloc_etherdev(sizeof_priv) alloc_etherdev_mqs((sizeof_priv), 1, 1)
void ether_setup(struct net_device *dev);
void free_netdev(struct net_device *dev);
/* The interface can be opened before this returns, so rings, locks, operations and the MAC address
   have to be ready first. Nothing that open has set up may be overwritten afterwards. */
int register_netdev(struct net_device *dev);
/* Closes the interface if it is still up, so the driver's stop callback can run inside this call
   and what it needs must still exist. free_netdev comes after it. */
void unregister_netdev(struct net_device *dev);

void netif_carrier_on(struct net_device *dev);
void netif_carrier_off(struct net_device *dev);
bool netif_carrier_ok(const struct net_device *dev);
void netif_start_queue(struct net_device *dev);
void netif_stop_queue(struct net_device *dev);
void netif_wake_queue(struct net_device *dev);
bool netif_queue_stopped(const struct net_device *dev);
#define netif_tx_start_all_queues netif_start_queue
#define netif_tx_stop_all_queues netif_stop_queue
#define netif_tx_wake_all_queues netif_wake_queue
bool netif_running(const struct net_device *dev);
/* The stack's configuration lock: held around open and close. */
void rtnl_lock(void);
void rtnl_unlock(void);
int rtnl_is_locked(void);
/* Only warns, with the name of the calling function, and then lets the code go on. */
#define ASSERT_RTNL() do { if (!rtnl_is_locked()) ksub_warn_rtnl(__func__); } while (0)
void ksub_warn_rtnl(const char *func);
/* Takes the frame over whatever it returns: after NET_RX_DROP the caller must not touch or free it
   either. */
int netif_rx(struct sk_buff *skb);
#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 18, 0)
#define netif_rx_ni netif_rx
#endif

/* NAPI, as both series run it: napi_schedule queues the poll for the
 * receive softirq, which the stand-in runs where it runs tasklets (at the
 * end of the outermost interrupt, or at once in process context), polling
 * again while a poll uses its whole weight.  A context starts disabled
 * (scheduled) until napi_enable; napi_disable waits for a running poll and
 * keeps it from being scheduled; napi_complete_done returns false, and
 * schedules the poll again, when napi_schedule came while it polled. */
#define NAPI_POLL_WEIGHT 64
struct napi_struct {
	unsigned long state;
	int weight;
	int (*poll)(struct napi_struct *napi, int budget);
	struct net_device *dev;
	/* The poll is carried by a tasklet, which is why it follows the same rules for when and on
	   which thread it runs. */
	struct tasklet_struct ksub_run;	/* the stand-in's softirq pass */
	bool ksub_added;
};
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 1, 0)
/* The weight is the budget handed to poll. From 6.1 on netif_napi_add has no weight argument and
   takes the default, while the older form below requires one, so the calls differ between the two. */
void netif_napi_add_weight(struct net_device *dev, struct napi_struct *napi,
			   int (*poll)(struct napi_struct *, int), int weight);
static inline void netif_napi_add(struct net_device *dev, struct napi_struct *napi,
				  int (*poll)(struct napi_struct *, int))
{
	netif_napi_add_weight(dev, napi, poll, NAPI_POLL_WEIGHT);
}
/* A context for transmit completions only (not for busy polling). */
static inline void netif_napi_add_tx(struct net_device *dev, struct napi_struct *napi,
				     int (*poll)(struct napi_struct *, int))
{
	netif_napi_add_weight(dev, napi, poll, NAPI_POLL_WEIGHT);
}
#else
void netif_napi_add(struct net_device *dev, struct napi_struct *napi,
		    int (*poll)(struct napi_struct *, int), int weight);
static inline void netif_tx_napi_add(struct net_device *dev, struct napi_struct *napi,
				     int (*poll)(struct napi_struct *, int), int weight)
{
	netif_napi_add(dev, napi, poll, weight);
}
#endif
void netif_napi_del(struct napi_struct *napi);
void napi_enable(struct napi_struct *napi);
void napi_disable(struct napi_struct *napi);
bool napi_schedule_prep(struct napi_struct *napi);
void __napi_schedule(struct napi_struct *napi);
static inline bool napi_schedule(struct napi_struct *napi)
{
	/* The two steps are split so that only the caller that wins the scheduled state queues the
	   poll. False means that it was already scheduled, or disabled. A handler masks the device's
	   interrupt between the two steps, so that it does so once per poll. */
	if (napi_schedule_prep(napi)) {
		__napi_schedule(napi);
		return true;
	}
	return false;
}
/* Call it only if the poll used less than its budget. On true the driver enables the device's
   interrupt again; on false another poll follows and the interrupt stays masked. */
bool napi_complete_done(struct napi_struct *napi, int work_done);

/* Sets skb->dev and the MAC header and pulls the 14 header bytes, so a frame of 1514 bytes has len
   1500 afterwards. Take the length for statistics with that in mind. */
__be16 eth_type_trans(struct sk_buff *skb, struct net_device *dev);
int eth_mac_addr(struct net_device *dev, void *p);
int eth_validate_addr(struct net_device *dev);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 15, 0)
void eth_hw_addr_set(struct net_device *dev, const u8 *addr);
#endif
void eth_hw_addr_random(struct net_device *dev);

void netdev_err(const struct net_device *dev, const char *fmt, ...) __printf(2, 3);
void netdev_warn(const struct net_device *dev, const char *fmt, ...) __printf(2, 3);
void netdev_notice(const struct net_device *dev, const char *fmt, ...) __printf(2, 3);
void netdev_info(const struct net_device *dev, const char *fmt, ...) __printf(2, 3);
/* The dead branch prints nothing and does not evaluate its arguments, but the compiler still
   checks them against the format. */
#define netdev_dbg(dev, fmt, ...) do { if (0) netdev_info(dev, fmt, ##__VA_ARGS__); } while (0)
static inline const char *netdev_name(const struct net_device *dev) { return dev->name; }

/* -------------------------------------------------------------- radix tree */
struct radix_tree_root {
	void *ksub_impl;
	gfp_t ksub_gfp;
};
#define RADIX_TREE_INIT(name, mask) { NULL, (mask) }
#define RADIX_TREE(name, mask) struct radix_tree_root name = RADIX_TREE_INIT(name, mask)
/* Overwrites the implementation pointer without releasing anything, so it is for a new or emptied
   tree. */
#define INIT_RADIX_TREE(root, mask) do { (root)->ksub_impl = NULL; (root)->ksub_gfp = (mask); } while (0)
struct radix_tree_iter {
	unsigned long index;
	unsigned long next_index;
};
/* An index that is already taken is refused with -EEXIST; use the slot functions to replace an
   item. The tree holds just the pointer, and the item stays the caller's to free. */
int radix_tree_insert(struct radix_tree_root *root, unsigned long index, void *item);
#if LINUX_VERSION_CODE < KERNEL_VERSION(4, 20, 0)
int __radix_tree_insert(struct radix_tree_root *root, unsigned long index, unsigned int order,
			void *item);
#endif
void *radix_tree_lookup(const struct radix_tree_root *root, unsigned long index);
void __rcu **radix_tree_lookup_slot(const struct radix_tree_root *root, unsigned long index);
void *radix_tree_delete(struct radix_tree_root *root, unsigned long index);
void radix_tree_replace_slot(struct radix_tree_root *root, void __rcu **slot, void *item);
static inline void *radix_tree_deref_slot(void __rcu **slot) { return *slot; }
/* The lock argument is dropped, so holding it is up to the caller and is not checked here. */
#define radix_tree_deref_slot_protected(slot, lock) radix_tree_deref_slot(slot)
unsigned int radix_tree_gang_lookup(const struct radix_tree_root *root, void **results,
				    unsigned long first_index, unsigned int max_items);
bool radix_tree_empty(const struct radix_tree_root *root);
void radix_tree_iter_delete(struct radix_tree_root *root, struct radix_tree_iter *iter,
			    void __rcu **slot);
/* Reserves nothing and reports success. A shortage of memory shows up at radix_tree_insert
   instead, whose result has to be checked even after a preload. */
static inline int radix_tree_preload(gfp_t gfp) { (void)gfp; return 0; }
static inline void radix_tree_preload_end(void) { }
void __rcu **ksub_radix_iter_first(const struct radix_tree_root *root,
				   struct radix_tree_iter *iter, unsigned long start);
void __rcu **ksub_radix_iter_next(const struct radix_tree_root *root,
				  struct radix_tree_iter *iter);
/* The step to the next slot works from the iterator after the body has run, so the body must leave
   iter alone. An entry is removed during the walk with radix_tree_iter_delete. */
#define radix_tree_for_each_slot(slot, root, iter, start) \
	for (slot = ksub_radix_iter_first((root), (iter), (start)); slot; \
	     slot = ksub_radix_iter_next((root), (iter)))

/* ------------------------------------------------------- kobjects and sysfs */
struct kobject;
struct attribute {
	const char *name;
	umode_t mode;
};
struct attribute_group {
	const char *name;
	/* Returns the mode the file is to have, or 0 to leave the attribute out. */
	umode_t (*is_visible)(struct kobject *kobj, struct attribute *attr, int n);
	struct attribute **attrs;
};
struct sysfs_ops {
	ssize_t (*show)(struct kobject *kobj, struct attribute *attr, char *buf);
	ssize_t (*store)(struct kobject *kobj, struct attribute *attr, const char *buf,
			 size_t count);
};
struct kobj_type {
	/* Called when the last reference is put, and the place to free the structure that holds the
	   kobject. Freeing it elsewhere would pull it away from a holder of another reference. */
	void (*release)(struct kobject *kobj);
	const struct sysfs_ops *sysfs_ops;
#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 18, 0)
	/* From 5.2 up to 5.18 both ways of naming default files exist; before that there is only this
	   one, and from 5.18 on only default_groups. */
	struct attribute **default_attrs;
#endif
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 2, 0)
	const struct attribute_group **default_groups;
#endif
};
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 2, 0)
#define KSUB_KTYPE_CONST const
#else
#define KSUB_KTYPE_CONST
#endif
struct kref {
	int refcount;
};
struct kobject {
	const char *name;
	struct kobject *parent;
	KSUB_KTYPE_CONST struct kobj_type *ktype;
	struct kref kref;
	unsigned int state_initialized:1;
	unsigned int state_in_sysfs:1;
	void *ksub;
};
struct kobj_attribute {
	/* The plain attribute is embedded so that a callback given only the attribute can get back to
	   this structure with container_of and call its show or store. */
	struct attribute attr;
	ssize_t (*show)(struct kobject *kobj, struct kobj_attribute *attr, char *buf);
	ssize_t (*store)(struct kobject *kobj, struct kobj_attribute *attr, const char *buf,
			 size_t count);
};
/* The name is used both as text and, in the forms built on this one, as a prefix: __ATTR_RO(state)
   gives a file "state" with mode 0444, served by state_show and without a store. */
#define __ATTR(_name, _mode, _show, _store) { \
	.attr = { .name = __stringify(_name), .mode = (_mode) }, \
	.show = _show, .store = _store }
#define __ATTR_RO(_name) __ATTR(_name, 0444, _name##_show, NULL)
#define __ATTRIBUTE_GROUPS(_name) \
	static const struct attribute_group *_name##_groups[] = { &_name##_group, NULL, }
/* For a name foo this expects an array foo_attrs ending in NULL and defines foo_group and
   foo_groups, the latter ready for default_groups. */
#define ATTRIBUTE_GROUPS(_name) \
	static const struct attribute_group _name##_group = { .attrs = _name##_attrs, }; \
	__ATTRIBUTE_GROUPS(_name)
#ifndef S_IRUSR
#define S_IRUSR 00400
#define S_IWUSR 00200
#endif
#define S_IRUGO 00444
#define S_IWUGO 00222

void kobject_init(struct kobject *kobj, KSUB_KTYPE_CONST struct kobj_type *ktype);
int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...) __printf(3, 4);
/* The kobject counts as initialised even if the adding fails, so the error path has to call
   kobject_put, which leads to release, and not free the memory directly. */
int kobject_init_and_add(struct kobject *kobj, KSUB_KTYPE_CONST struct kobj_type *ktype,
			 struct kobject *parent, const char *fmt, ...) __printf(4, 5);
struct kobject *kobject_get(struct kobject *kobj);
void kobject_put(struct kobject *kobj);
/* Takes the kobject out of sysfs but keeps its reference; kobject_put is still due. */
void kobject_del(struct kobject *kobj);
static inline const char *kobject_name(const struct kobject *kobj) { return kobj->name; }
int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp);
void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp);
int sysfs_create_file(struct kobject *kobj, const struct attribute *attr);
void sysfs_remove_file(struct kobject *kobj, const struct attribute *attr);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 10, 0)
int sysfs_emit(char *buf, const char *fmt, ...) __printf(2, 3);
#endif

#ifdef __cplusplus
}
#endif

#endif /* KSUB_NET_H */
