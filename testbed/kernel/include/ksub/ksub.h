// The test side of the kernel stand-in: what a test drives and inspects.
//
// The driver sees only the kernel's API (ksub/kernel.h through the <linux/...>
// headers).  A test uses this header to describe platform devices, register
// windows and PHY links, to inject failures, to act as the network stack
// (transmit into the driver, collect what it delivers), and to check the
// device log, the managed resources and the faults the stand-in detected
// (API misuse such as an unmap with the wrong size, a lock taken twice).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Last: the kernel's macros must not reach the C++ library's headers.
#include <ksub/kernel.h>

namespace ksub {

// ---------------------------------------------------------------- device log
enum Level { LOG_EMERG = 0, LOG_ERR = 3, LOG_WARNING = 4, LOG_NOTICE = 5, LOG_INFO = 6, LOG_DEBUG = 7 };
struct LogLine {
    int level;
    std::string dev;   // device name ("" for messages without a device)
    std::string text;  // the message without its final newline
    bool operator==(const LogLine &o) const { return level == o.level && dev == o.dev && text == o.text; }
};
std::vector<LogLine> log();
// Lines of one device, optionally only those of one level.
std::vector<LogLine> log_of(const std::string &dev);
void log_clear();
void log_echo(bool on);  // also print every line on standard error

// --------------------------------------------- faults the stand-in detected
// Kernel API misuse and engine-model errors, in the order they happened.
std::vector<std::string> faults();
void faults_clear();

// --------------------------------------------------------- failure injection
enum class Fail {
    Kmalloc,         // kmalloc, kzalloc, kmem_cache_alloc
    SkbAlloc,        // __netdev_alloc_skb, alloc_skb
    DmaMap,          // dma_map_single returns DMA_MAPPING_ERROR
    CoherentAlloc,   // dma_alloc_coherent returns NULL
    CoherentMask,    // dma_set_coherent_mask refuses
    Ioremap,         // ioremap returns NULL
    RequestIrq,      // request_threaded_irq and its managed form refuse
    AllocNetdev,     // alloc_etherdev_mqs returns NULL
    RegisterNetdev,  // register_netdev refuses
    FixedLink,       // of_phy_register_fixed_link refuses
    RadixInsert,     // radix_tree_insert returns -ENOMEM
    NetifRx,         // netif_rx drops the frame
    KobjectAdd,      // kobject_add refuses
    Count_
};
// Lets `skip` calls succeed, then fails the next `count` (count < 0: all).
void fail(Fail what, long skip = 0, long count = 1);
void fail_clear();
unsigned long calls(Fail what);  // calls seen since the last reset

// ---------------------------------------------------- resource bookkeeping
struct Resources {
    long kmalloc = 0;       // kmalloc/kmem_cache objects alive
    long skbs = 0;          // socket buffers alive
    long pages = 0;         // fragment pages alive
    long dma_maps = 0;      // streaming mappings alive
    long coherent = 0;      // coherent allocations alive
    long ioremaps = 0;      // register windows mapped
    long irqs = 0;          // interrupt handlers requested
    long netdevs = 0;       // net devices allocated
    long netdevs_registered = 0;
    long fixed_links = 0;   // fixed-link PHYs registered
    long phys_attached = 0; // PHYs connected to a net device
    long kobjects = 0;      // kobjects initialised and not yet released
    long sysfs_dirs = 0;    // kobjects in sysfs
    long radix_entries = 0; // entries in all radix trees
    long of_refs = 0;       // device-node references not yet put
    long devres = 0;        // managed resources not yet released
    bool operator==(const Resources &o) const;
};
Resources resources();
std::string to_string(const Resources &r);
long skb_tstamps();        // calls of skb_tstamp_tx
long skbs_dropped();       // socket buffers freed as dropped
long skbs_consumed();      // socket buffers freed as consumed

// --------------------------------------------------------------- spin locks
// Times a thread took a spin lock while holding another one.
long lock_nesting();
std::vector<std::string> lock_nesting_pairs();

// ------------------------------------------------------- scheduling points
// The most streaming map and unmap calls one thread made in process context
// without a scheduling point (cond_resched, msleep, usleep_range) between
// them, since reset().  A kernel without preemption runs nothing else on
// that processor meanwhile.
long longest_dma_run();
void longest_dma_run_clear();

// ---------------------------------------------------------------- interrupts
// Raises a line: the handlers run now on this thread, or, while this thread
// has interrupts disabled or the line is being handled elsewhere, as soon as
// that ends (like a CPU taking a pending interrupt).
void irq_raise(int irq);
struct IrqHandler {
    std::string name;
    unsigned long flags;
    void *cookie;
    bool threaded;
};
std::vector<IrqHandler> irq_handlers(int irq);
long irq_deliveries(int irq);
// Deliveries of the line that no handler claimed (all returned IRQ_NONE).
long irq_unhandled(int irq);
// The kernel's stuck-line detection: of 100,000 interrupts more than 99,900
// unclaimed (an unclaimed one counting only within a tenth of a second of
// the last) reports "irq N: nobody cared ..." and disables the line, until
// a first handler is requested on it again.
bool irq_spurious_disabled(int irq);
// Shared lines: call the handler once at request and once at free, as the
// kernel does with CONFIG_DEBUG_SHIRQ (on by default; not reset by reset()).
void irq_shared_debug(bool on);
// Disables interrupts on this thread for its lifetime.
class IrqOff {
public:
    IrqOff();
    ~IrqOff();
    IrqOff(const IrqOff &) = delete;
    IrqOff &operator=(const IrqOff &) = delete;
private:
    unsigned long flags_;
};

// ------------------------------------------------------- memory-mapped I/O
// A device's registers at a physical range: reads and writes go to callbacks.
using MmioRead = std::function<uint32_t(uint32_t offset)>;
using MmioWrite = std::function<void(uint32_t offset, uint32_t value)>;
int mmio_register(uint64_t phys, uint64_t size, MmioRead rd, MmioWrite wr);
void mmio_unregister(int handle);
struct IoremapCall {
    uint64_t phys;
    uint64_t size;
    bool ok;
};
std::vector<IoremapCall> ioremap_calls();

// A plain register block (the fabric's Ethernet configuration block): keeps
// what is written and logs every write.
class RegWindow {
public:
    RegWindow(uint64_t phys, uint32_t size);
    ~RegWindow();
    RegWindow(const RegWindow &) = delete;
    RegWindow &operator=(const RegWindow &) = delete;
    uint32_t get(uint32_t offset) const;
    void set(uint32_t offset, uint32_t value);
    std::vector<std::pair<uint32_t, uint32_t>> writes() const;  // (offset, value)
    void clear_writes();
    // Runs after each write by the driver, on its thread, with no stand-in
    // lock held: a test acts at an exact step of the driver.
    void set_write_hook(std::function<void(uint32_t offset, uint32_t value)> hook);
    int maps() const;    // ioremap calls that hit this block
    bool mapped() const; // a mapping of it is alive

    struct State;
private:
    State *s_;
    int handle_;
};

// ----------------------------------------------------------------------- DMA
// The CPU memory behind a bus range of a live mapping, or nullptr (with a
// fault recorded) when the range lies outside one or the direction forbids
// the access.  The engine model reaches memory only through this.
void *dma_resolve(uint32_t bus, uint32_t len, bool device_writes, const char *who);
struct DmaMapping {
    uint32_t bus;
    uint32_t len;
    int dir;
    const void *cpu;
};
std::vector<DmaMapping> dma_mappings();  // live streaming mappings
// The engine wrote `len` bytes at `bus` through dma_resolve's pointer: in
// descriptor memory, the processor sees them too from now on.
void dma_engine_wrote(uint32_t bus, uint32_t len);

// How memory looks to the engine, as on the unit (all on by default; reset()
// restores the default).  A change applies to mappings and coherent
// allocations made afterwards: set it before the probe.
// - noncoherent: a streaming mapping has a device view of its own.  Mapping
//   copies the processor's bytes into it (to device, bidirectional) or fills
//   it with `fill` (from device); the engine reads and writes only that view;
//   unmapping or syncing for the processor copies it back (from device,
//   bidirectional), syncing for the device copies the processor's bytes in.
// - weak_order: coherent (descriptor) memory has an engine view of its own.
//   The processor's writes reach it at a device barrier (mb, wmb, dma_wmb,
//   the one writel implies; not rmb, dma_rmb, the smp_ ones, nor
//   writel_relaxed).  Reading 64-byte lines the processor changed with no
//   device barrier since the engine's last read of them, the engine sees a
//   seeded, reproducible random subset of the changed 32-bit words.  The
//   engine's writes reach both views.
// Off, the engine works on the processor's own bytes (the old, kind model).
struct MemoryModel {
    bool noncoherent = true;
    bool weak_order = true;
    uint8_t fill = 0xe7;
};
void set_memory_model(const MemoryModel &m);
MemoryModel memory_model();
long device_barriers();  // device barriers since reset()

// ---------------------------------------------------------- platform devices
struct EthConfigNode {
    std::vector<uint32_t> reg;                 // cells of "reg" (empty: no reg)
    std::optional<uint32_t> control_ofs;       // missing when empty
    std::vector<uint32_t> hw_addr_ofs;         // cells; missing when empty
};
struct PlatformDesc {
    std::string name = "40400000.dma";
    std::string compatible = "zarn,pl-eth";
    bool has_mem = true;
    uint64_t mem_start = 0x40400000;
    uint64_t mem_size = 0x10000;
    // Index order; 0 marks an entry that cannot be resolved, -EPROBE_DEFER one
    // whose interrupt controller has not probed yet.
    std::vector<int> irqs = {30, 31};
    bool fixed_link = true;
    uint32_t addr_cells = 1;           // #address-cells / #size-cells for the children
    uint32_t size_cells = 1;
    std::optional<EthConfigNode> eth_config;
};

class PlatformDevice {
public:
    explicit PlatformDevice(const PlatformDesc &desc);
    ~PlatformDevice();  // unbinds and removes the device
    PlatformDevice(const PlatformDevice &) = delete;
    PlatformDevice &operator=(const PlatformDevice &) = delete;
    // Adds the device to the bus: a registered matching driver probes it.
    // Returns the probe result, or 1 when no driver matched.
    int add();
    void unbind();  // the driver's remove, then managed resources released
    bool bound() const;
    // Changes what the node's interrupt `index` resolves to from now on (the
    // interrupt controller probed: a deferred entry gets its number); add()
    // then probes again, as the kernel retries a deferred probe.
    void set_irq(unsigned index, int irq);
    platform_device *pdev();
    device_node *node();
    struct State;
private:
    State *s_;
};

// -------------------------------------------------------------------- module
int module_load();    // runs the module's init
void module_unload(); // runs its exit
std::vector<std::string> module_info(const std::string &key);

// ------------------------------------------------------------ network stack
// What the stack does around the driver's operations.
// dev_open and dev_close hold the stack's configuration lock (rtnl_lock)
// around the driver's operation, as the kernel does.
int dev_open(net_device *dev);
int dev_close(net_device *dev);
// Runs right after register_netdev succeeds, before it returns to the driver
// (udev or a network manager opening a new interface at once); cleared by reset().
void on_netdev_registered(std::function<void(net_device *)> fn);
// Both under the configuration lock, as the stack calls them; dev_set_mac
// marks the address NET_ADDR_SET once the driver took it.
int dev_set_mtu(net_device *dev, int mtu);
int dev_set_mac(net_device *dev, const uint8_t mac[6]);
// The net device's own address entry, the one alloc_netdev gives it on every
// series (dev_addr_init): the stack's address list holds it, whatever the
// driver made dev_addr point at.
std::vector<uint8_t> dev_addr_entry(const net_device *dev);
net_device *netdev_by_name(const std::string &name);
std::vector<net_device *> netdevs_registered();
bool carrier(const net_device *dev);
bool queue_stopped(const net_device *dev);

// A frame as the stack would hand it over: `headroom` bytes before the data,
// the linear part, then page fragments.
sk_buff *make_skb(unsigned headroom, const std::vector<uint8_t> &linear,
                  const std::vector<std::vector<uint8_t>> &frags = {});
// Hands a frame to the driver like the stack's transmit path (queue lock
// held, queue state checked).  NETDEV_TX_BUSY leaves the frame with the caller.
netdev_tx_t xmit(net_device *dev, sk_buff *skb);

// Frames the driver handed to netif_rx.
struct RxFrame {
    net_device *dev;
    std::vector<uint8_t> frame;  // from the Ethernet header on
    uint16_t protocol;           // host order
    int pkt_type;
    int ip_summed;
    const void *head;            // the buffer's allocation
    unsigned mac_headroom;       // bytes in front of the Ethernet header
    bool in_irq;                 // delivered from an interrupt handler
};
std::vector<RxFrame> rx_take();
size_t rx_count();
// Off: netif_rx only counts and frees (benchmarks); on by default.
void rx_keep(bool keep);
long rx_discarded();
// Frames netif_rx dropped because this CPU's backlog was full (more than
// netdev_max_backlog, 1000, taken in interrupt or softirq context before the
// receive softirq ran); frames for an interface that is not running are
// dropped too, and counted nowhere but in the driver's NET_RX_DROP.
long rx_backlog_drops();

// ---------------------------------------------------------------------- PHY
// A fixed link's PHY runs the kernel's state machine for the series (see
// platform.cpp): its work runs at once after phy_start() and then once per
// poll, and the link reaches the driver's callback only from those runs
// (and, on 6.1, from phy_stop()).
//
// Sets the link of the fixed link registered on a node, and lets the PHY
// layer run until it has reported the change to a started PHY's driver.
void phy_set_link(device_node *np, bool up);
// Runs pending PHY work until nothing changes any more (the link report
// after phy_start, the link-down report after a 4.19 phy_stop).
void phy_run();
// One run of every PHY's queued work: what one poll of the PHY layer does
// (or the run phy_start() asked for).  Returns the PHYs whose state changed
// or that called their callback.
int phy_step();
// Changes what the fixed link reports without running the PHY layer: the
// next phy_step() sees it.
void phy_set_status(device_node *np, bool up);
phy_device *phy_of(device_node *np);

// --------------------------------------------------------------------- sysfs
// Directory in which the top of sysfs is materialised (empty: nowhere).
void sysfs_set_root(const std::string &dir);
// Rewrites every materialised attribute file from its show callback.
void sysfs_sync();
bool sysfs_has(const std::string &kobj, const std::string &attr = "");
std::vector<std::string> sysfs_attrs(const std::string &kobj);  // creation order
unsigned sysfs_mode(const std::string &kobj, const std::string &attr);  // the file's mode now
// What root can do to a sysfs file (kernfs_setattr): its mode changes, the
// attribute it serves does not.  0, or -ENOENT for a missing file.
int sysfs_chmod(const std::string &kobj, const std::string &attr, unsigned mode);
// Show and store through the kobject's callbacks (also refreshes the file).
std::string sysfs_show(const std::string &kobj, const std::string &attr);
// A write(2) of `text` to the file, as the kernel takes it: -EACCES for a
// file with no write bit in its mode (open fails, even for root) or whose
// type has no store; at most a page is passed on, NUL-terminated, and an
// empty write passes nothing.  Otherwise the store's result.
long sysfs_store(const std::string &kobj, const std::string &attr, const std::string &text);

// ---------------------------------------------------------------- the clock
// Moves jiffies on (HZ per second): rate limits and the stuck-interrupt
// detection measure time with it; nothing else advances it.
void jiffies_advance(unsigned long ticks);
// Busy-wait time asked for with udelay(), ndelay() and mdelay() since reset(),
// in nanoseconds: the delays return at once, the time they stand for is kept.
long long delayed_ns();

// --------------------------------------------------------------- workqueue
// Waits until no work item is queued or running (false after timeout_ms).
bool work_flush_all(int timeout_ms = 5000);
long work_runs();  // work items run since the process started

// -------------------------------------------------------------------- misc
void random_seed(uint64_t seed);
// Clears log, faults, failure injection and counters of calls; keeps objects.
void reset();

}  // namespace ksub
