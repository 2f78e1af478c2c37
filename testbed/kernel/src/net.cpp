// Kernel stand-in, networking: socket buffers, net devices, the Ethernet
// helpers, and the stack around the driver (open, close, MTU, address,
// transmit, and the receive queue behind netif_rx).
#include "internal.h"
#include "context.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

using namespace ksub;
using namespace ksub::detail;

namespace {

// skb_new stamps ksub_magic with kSkbMagic and skb_free overwrites it with kSkbDead; check_skb
// tells a live buffer from a freed one by it.
constexpr int kSkbMagic = 0x736b6231;
constexpr int kSkbDead = 0x64656164;

struct NetdevInfo {
    // Changed under g_net_mu, together with the device's entry in g_registered.
    bool registered = false;
    std::atomic<bool> up{false};  // netif_running(), read from any context
    std::atomic<bool> carrier{false};
    // True from the start: xmit() returns busy until the driver starts its queue.
    std::atomic<bool> stopped{true};
    SpinMutex xmit_mu;  // the stack's transmit lock, a spin lock in the kernel
    // The address last given to eth_hw_addr_set; check_addr compares it with the device's own
    // bytes to find direct writes.
    unsigned char addr_shadow[32] = {};
    size_t size = 0;  // the allocation, private area included
};

std::mutex g_net_mu;

// rtnl_lock: one holder at a time; a thread taking it twice is a fault
// (it would deadlock in the kernel) and is let through here.
std::recursive_mutex g_rtnl;
// Lets any thread ask whether the lock is held, while t_rtnl_depth knows only about its own
// thread.
std::atomic<std::thread::id> g_rtnl_owner{};
thread_local int t_rtnl_depth = 0;
std::mutex g_hook_mu;
std::function<void(net_device *)> g_on_registered;
std::vector<net_device *> g_registered;
std::mutex g_rx_mu;
std::vector<RxFrame> g_rx;
// While false, netif_rx counts and frees frames instead of copying them to g_rx.
std::atomic<bool> g_rx_keep{true};
std::atomic<long> g_rx_discarded{0};
// netdev_max_backlog: a CPU's backlog takes one more frame while it holds
// this many (enqueue_to_backlog()), and drops the rest.
constexpr int kMaxBacklog = 1000;
std::atomic<long> g_backlog_drops{0};

NetdevInfo *ni(const net_device *dev) { return static_cast<NetdevInfo *>(dev->ksub); }

void check_skb(const sk_buff *skb, const char *who)
{
    if (skb->ksub_magic != kSkbMagic) {
        fault(std::string(who) + ": not a live socket buffer (freed twice?)");
        ksub_bug(__FILE__, __LINE__, "invalid socket buffer");
    }
}

// Socket-buffer data as a real kernel lays it out: a head starts on a cache
// line (kmalloc's least alignment on ARMv7 is the L1 line, 64 bytes on the
// Cortex-A9, and page fragments are handed out in SKB_DATA_ALIGN steps), so a
// headroom of NET_SKB_PAD + NET_IP_ALIGN puts the IP header where the kernel
// would.  malloc alone aligns to 8 bytes only on a 32-bit target.
constexpr size_t kSkbHeadAlign = 64;

// The memory is released with std::free. posix_memalign reports failure by its result, which
// becomes null here.
void *skb_mem(size_t size)
{
    void *p = nullptr;
    return posix_memalign(&p, kSkbHeadAlign, size) == 0 ? p : nullptr;
}

// Socket buffer memory.  The kernel takes a buffer's head from a slab cache
// and a receive buffer's data from packed page fragments, so neither costs
// much per frame; the stand-in likewise keeps freed buffers for reuse: one
// block holds the struct and then the data, in size classes of 512 bytes up
// to a page, each class a free list under its own lock.  Under
// AddressSanitizer every buffer is instead two allocations of exactly the
// struct's and the data's size, freed at once, so that an overrun of the data
// or a use after free in the driver is still caught.
#if defined(__SANITIZE_ADDRESS__)
#define KSUB_SKB_CACHE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KSUB_SKB_CACHE 0
#endif
#endif
#ifndef KSUB_SKB_CACHE
#define KSUB_SKB_CACHE 1
#endif

#if KSUB_SKB_CACHE
// Rounded up to a multiple of 64 so that the data behind the struct starts on a 64-byte line like
// the block itself: 200 would become 256.
constexpr size_t kSkbStruct = (sizeof(sk_buff) + 63) & ~size_t(63);
constexpr size_t kClassStep = 512;
constexpr int kClasses = 8;           // blocks up to 4096 bytes
constexpr size_t kCacheMax = 16384;   // blocks kept per class; more are freed

struct SkbCache {
    SpinMutex mu;
    sk_buff *free = nullptr;  // linked through sk_buff::next
    size_t n = 0;
};
SkbCache g_skb_cache[kClasses];

// Sets cls to the block's size class, or to -1 for a block too large to be cached, which block_put
// then frees at once.
sk_buff *block_get(size_t total, signed char *cls)
{
    if (total > kClassStep * kClasses) {
        *cls = -1;
        return static_cast<sk_buff *>(skb_mem(total));
    }
    // Totals of 1 to 512 give class 0, 513 gives class 1 and 4096 gives class 7; the minus one
    // keeps exact multiples in the lower class.
    int c = static_cast<int>((total - 1) / kClassStep);
    *cls = static_cast<signed char>(c);
    SkbCache &k = g_skb_cache[c];
    {
        std::lock_guard<SpinMutex> g(k.mu);
        // The last block put back is handed out first, with its old contents; skb_new clears what
        // must not survive.
        if (sk_buff *skb = k.free) {
            k.free = skb->next;
            k.n--;
            return skb;
        }
    }
    // Allocated at the full class size, so that it can later serve any request of its class: a
    // total of 600 takes 1024 bytes.
    return static_cast<sk_buff *>(skb_mem((c + 1) * kClassStep));
}

void block_put(sk_buff *skb)
{
    if (skb->ksub_cache >= 0) {
        SkbCache &k = g_skb_cache[skb->ksub_cache];
        std::lock_guard<SpinMutex> g(k.mu);
        // A full list lets the block fall through to std::free, as class -1 does.
        if (k.n < kCacheMax) {
            skb->next = k.free;
            k.free = skb;
            k.n++;
            return;
        }
    }
    std::free(skb);
}
#endif

// Builds an empty buffer: data and tail sit headroom bytes after head, and room bytes are left for
// skb_put. Returns null, with nothing counted, when memory runs out.
sk_buff *skb_new(unsigned headroom, unsigned room)
{
    // At least one byte, because posix_memalign may return a null pointer for size zero.
    size_t size = headroom + room ? headroom + room : 1;
#if KSUB_SKB_CACHE
    signed char cls;
    auto *skb = block_get(kSkbStruct + size, &cls);
    if (!skb)
        return nullptr;
    auto *head = reinterpret_cast<unsigned char *>(skb) + kSkbStruct;
#else
    auto *skb = static_cast<sk_buff *>(std::malloc(sizeof(sk_buff)));
    if (!skb)
        return nullptr;
    auto *head = static_cast<unsigned char *>(skb_mem(size));
    if (!head) {
        std::free(skb);
        return nullptr;
    }
#endif
    // Like the kernel, clear the header but not the fragment table.
    std::memset(skb, 0, offsetof(sk_buff, ksub_shinfo) + offsetof(skb_shared_info, frags));
    // Clears from the magic to the end of the struct, so only the fragment table keeps old bytes;
    // nr_frags is zero, so nobody reads them.
    std::memset(&skb->ksub_magic, 0, sizeof(sk_buff) - offsetof(sk_buff, ksub_magic));
#if KSUB_SKB_CACHE
    // Stored after the two memsets, so that they can't wipe it; block_put needs it to find the
    // list.
    skb->ksub_cache = cls;
    skb->ksub_head_inline = 1;
#else
    skb->ksub_cache = -1;
#endif
    skb->head = head;
    skb->data = head + headroom;
    skb->tail = skb->data;
    skb->end = head + headroom + room;
    skb->truesize = headroom + room + sizeof(sk_buff);
    skb->ksub_magic = kSkbMagic;
    counters().skbs++;
    return skb;
}

// Gives back the fragment pages, the head if it is separate, and the struct. A null buffer is
// ignored; dropped only picks which counter goes up.
void skb_free(sk_buff *skb, bool dropped)
{
    if (!skb)
        return;
    check_skb(skb, "freeing a socket buffer");
    skb_shared_info *sh = skb_shinfo(skb);
    for (int i = 0; i < sh->nr_frags; i++)
        put_page(skb_frag_page(&sh->frags[i]));
    // Marked dead before the block is given back: once it is on the free list another thread may
    // take it and stamp it live.
    skb->ksub_magic = kSkbDead;
    // The head is separate in the build without the cache and after skb_linearize; an inline head
    // goes with the struct's block.
    if (!skb->ksub_head_inline)
        std::free(skb->head);
#if KSUB_SKB_CACHE
    block_put(skb);
#else
    std::free(skb);
#endif
    counters().skbs--;
    (dropped ? counters().skb_dropped : counters().skb_consumed)++;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------- socket buffers

struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int length, gfp_t gfp)
{
    (void)gfp;
    if (should_fail(Fail::SkbAlloc))
        return nullptr;
    // NET_SKB_PAD bytes of headroom come on top of length, so the caller can still put all length
    // bytes.
    sk_buff *skb = skb_new(NET_SKB_PAD, length);
    if (skb)
        skb->dev = dev;
    return skb;
}

struct sk_buff *alloc_skb(unsigned int size, gfp_t gfp)
{
    (void)gfp;
    if (should_fail(Fail::SkbAlloc))
        return nullptr;
    // No headroom and no device: the caller reserves the one and sets the other.
    return skb_new(0, size);
}

void __dev_kfree_skb_any(struct sk_buff *skb, enum skb_free_reason reason)
{
    skb_free(skb, reason == SKB_REASON_DROPPED);
}

void kfree_skb(struct sk_buff *skb) { skb_free(skb, true); }
void consume_skb(struct sk_buff *skb) { skb_free(skb, false); }

// Grows the linear data at its end and returns the start of the new bytes, which the caller fills
// in.
void *skb_put(struct sk_buff *skb, unsigned int len)
{
    check_skb(skb, "skb_put");
    // The linear part ends where the fragments begin, so bytes added here would land in the middle
    // of the packet.
    if (skb_is_nonlinear(skb))
        ksub_bug(__FILE__, __LINE__, "skb_put on a socket buffer with fragments");
    unsigned char *old = skb->tail;
    if (len > static_cast<size_t>(skb->end - skb->tail)) {
        char b[120];
        std::snprintf(b, sizeof b, "skb_over_panic: put %u with %ld bytes of tail room", len,
                      static_cast<long>(skb->end - skb->tail));
        fault(b);
        ksub_bug(__FILE__, __LINE__, b);
    }
    skb->tail += len;
    skb->len += len;
    return old;
}

// Grows the data at its front into the headroom: after eth_type_trans, a push of 14 brings the
// Ethernet header back.
void *skb_push(struct sk_buff *skb, unsigned int len)
{
    check_skb(skb, "skb_push");
    if (len > static_cast<size_t>(skb->data - skb->head)) {
        fault("skb_under_panic");
        ksub_bug(__FILE__, __LINE__, "skb_under_panic");
    }
    skb->data -= len;
    skb->len += len;
    return skb->data;
}

void *skb_pull(struct sk_buff *skb, unsigned int len)
{
    check_skb(skb, "skb_pull");
    // More than the whole packet: the buffer is left unchanged and the caller gets null.
    if (len > skb->len)
        return nullptr;
    // Moving data can skip linear bytes only; those in fragments live on other pages.
    if (len > skb_headlen(skb))
        ksub_bug(__FILE__, __LINE__, "skb_pull past the linear part");
    skb->len -= len;
    skb->data += len;
    return skb->data;
}

// Moves data and tail together, so the length stays 0 and room turns into headroom. Works only
// while the buffer is empty, and a negative len may go back as far as head.
void skb_reserve(struct sk_buff *skb, int len)
{
    check_skb(skb, "skb_reserve");
    if (skb->len || skb->data + len > skb->end || skb->data + len < skb->head)
        ksub_bug(__FILE__, __LINE__, "skb_reserve outside the buffer or on a filled buffer");
    skb->data += len;
    skb->tail += len;
}

void *skb_frag_address(const skb_frag_t *frag)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 4, 0)
    return static_cast<char *>(page_address(skb_frag_page(frag))) + frag->bv_offset;
#else
    return static_cast<char *>(page_address(skb_frag_page(frag))) + frag->page_offset;
#endif
}

int skb_copy_bits(const struct sk_buff *skb, int offset, void *to, int len)
{
    check_skb(skb, "skb_copy_bits");
    // Checked against the whole packet, so the walk below meets every requested byte before it
    // runs out of fragments.
    if (offset < 0 || len < 0 || static_cast<unsigned>(offset + len) > skb->len)
        return -EFAULT;
    auto *out = static_cast<unsigned char *>(to);
    unsigned pos = 0;
    unsigned hl = skb_headlen(skb);
    // pos counts bytes from the start of the packet across all calls. With 16 linear bytes, offset
    // 10 and len 20, the first call copies 6 bytes and the fragments supply the other 14.
    auto take = [&](const unsigned char *src, unsigned n) {
        for (unsigned i = 0; i < n && len > 0; i++, pos++) {
            if (pos >= static_cast<unsigned>(offset)) {
                *out++ = src[i];
                len--;
            }
        }
    };
    take(skb->data, hl);
    const skb_shared_info *sh = &skb->ksub_shinfo;
    for (int i = 0; i < sh->nr_frags && len > 0; i++)
        take(static_cast<const unsigned char *>(skb_frag_address(&sh->frags[i])),
             skb_frag_size(&sh->frags[i]));
    return 0;
}

// Moves the whole packet into one new head with the same headroom. Pointers into the old data are
// stale afterwards, and a failed allocation leaves the buffer as it was.
int skb_linearize(struct sk_buff *skb)
{
    check_skb(skb, "skb_linearize");
    if (!skb_is_nonlinear(skb))
        return 0;
    unsigned headroom = skb_headroom(skb);
    auto *head = static_cast<unsigned char *>(skb_mem(headroom + skb->len));
    if (!head)
        return -ENOMEM;
    // Copied while the old head and the fragment pages are still held, since both are the source.
    skb_copy_bits(skb, 0, head + headroom, static_cast<int>(skb->len));
    skb_shared_info *sh = skb_shinfo(skb);
    for (int i = 0; i < sh->nr_frags; i++)
        put_page(skb_frag_page(&sh->frags[i]));
    sh->nr_frags = 0;
    if (!skb->ksub_head_inline)
        std::free(skb->head);
    // The new head is an allocation of its own, which skb_free must release separately. An old
    // inline head stays in the struct's block until then.
    skb->ksub_head_inline = 0;
    skb->head = head;
    skb->data = head + headroom;
    skb->data_len = 0;
    skb->tail = skb->data + skb->len;
    // No tailroom is left: a later skb_put of even one byte fails its check.
    skb->end = skb->tail;
    return 0;
}

void skb_tstamp_tx(struct sk_buff *orig_skb, struct skb_shared_hwtstamps *hwtstamps)
{
    (void)hwtstamps;
    check_skb(orig_skb, "skb_tstamp_tx");
    // Only counts the call, on the buffer and in total; the buffer stays with the caller.
    orig_skb->ksub_sw_tstamp++;
    counters().tstamps++;
}

// ------------------------------------------------------------ net devices

void ether_setup(struct net_device *dev)
{
    dev->type = 1; /* ARPHRD_ETHER */
    dev->hard_header_len = ETH_HLEN;
    dev->mtu = ETH_DATA_LEN;
    dev->min_mtu = ETH_MIN_MTU;
    // The default limit equals the default MTU, so dev_set_mtu refuses larger values until the
    // driver raises max_mtu.
    dev->max_mtu = ETH_DATA_LEN;
    dev->addr_len = ETH_ALEN;
    dev->tx_queue_len = 1000;
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
    std::memset(dev->broadcast, 0xff, ETH_ALEN);
}

struct net_device *alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs)
{
    if (should_fail(Fail::AllocNetdev))
        return nullptr;
    if (txqs < 1 || rxqs < 1)
        return nullptr;
    // The private area begins at base, on a NETDEV_ALIGN boundary. The total is rounded up again
    // because aligned_alloc wants a multiple of the alignment.
    size_t base = ALIGN(sizeof(struct net_device), static_cast<size_t>(NETDEV_ALIGN));
    void *mem = std::aligned_alloc(NETDEV_ALIGN, ALIGN(base + static_cast<size_t>(sizeof_priv),
                                                       static_cast<size_t>(NETDEV_ALIGN)));
    if (!mem)
        return nullptr;
    std::memset(mem, 0, base + static_cast<size_t>(sizeof_priv));
    auto *dev = static_cast<net_device *>(mem);
    dev->ksub = new NetdevInfo;
    ni(dev)->size = base + static_cast<size_t>(sizeof_priv);
    // The doubled percent sign leaves a literal %d in the name, a template that register_netdev
    // replaces with a number.
    std::snprintf(dev->name, IFNAMSIZ, "eth%%d");
    ether_setup(dev);
    dev->num_tx_queues = txqs;
    dev->real_num_tx_queues = txqs;
    dev->num_rx_queues = rxqs;
    // The address lives inside the device; check_addr faults from 5.17 on if the driver points
    // dev_addr elsewhere.
    dev->dev_addr = dev->ksub_addr;
    set_device_name(&dev->dev, dev->name);
    counters().netdevs++;
    return dev;
}

static void check_addr(struct net_device *dev, const char *when)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 17, 0)
    // First the pointer, then the bytes: a driver may have moved dev_addr or written through it.
    // Both copies start as zeros, so an address never set passes.
    if (dev->dev_addr != dev->ksub_addr)
        fault(std::string(when) + ": dev_addr points outside the net device (driver storage)");
    else if (std::memcmp(ni(dev)->addr_shadow, dev->ksub_addr, ETH_ALEN))
        fault(std::string(when) + ": dev_addr changed without eth_hw_addr_set");
#else
    (void)dev;
    (void)when;
#endif
}

void free_netdev(struct net_device *dev)
{
    if (!dev)
        return;
    if (ni(dev)->registered)
        fault("free_netdev of a registered net device");
    if (dev->phydev)
        fault("free_netdev with a PHY still attached");
    // Needs the address range while it is still allocated, and ni(dev) for its size, so it comes
    // before both are released.
    work_check_freed(dev, ni(dev)->size);
    device_info_free(&dev->dev);
    delete ni(dev);
    std::free(dev);
    counters().netdevs--;
}

int register_netdev(struct net_device *dev)
{
    if (should_fail(Fail::RegisterNetdev))
        return -ENOMEM;
    check_addr(dev, "register_netdev");
    {
        std::lock_guard<std::mutex> g(g_net_mu);
        if (ni(dev)->registered) {
            fault("register_netdev of a registered net device");
            return -EEXIST;
        }
        // A name with a percent sign becomes eth and the lowest free number: with eth0 and eth2
        // registered, the next is eth1. g_net_mu is held from the search to the push_back, so two
        // devices can't get the same name.
        if (std::strchr(dev->name, '%')) {
            for (int i = 0;; i++) {
                char nm[IFNAMSIZ];
                std::snprintf(nm, sizeof nm, "eth%d", i);
                bool used = std::any_of(g_registered.begin(), g_registered.end(),
                                        [&](net_device *d) { return !std::strcmp(d->name, nm); });
                if (!used) {
                    std::memcpy(dev->name, nm, IFNAMSIZ);
                    break;
                }
            }
        }
        set_device_name(&dev->dev, dev->name);
        ni(dev)->registered = true;
        g_registered.push_back(dev);
        counters().netdevs_registered++;
    }
    std::function<void(net_device *)> hook;
    {
        // The hook is copied and then called with neither lock held, so it may look the device up
        // or open it.
        std::lock_guard<std::mutex> g(g_hook_mu);
        hook = g_on_registered;
    }
    if (hook)
        hook(dev);
    return 0;
}

void rtnl_lock(void)
{
    // The fault is raised before locking; the recursive mutex then lets the second lock through,
    // and each needs its own unlock.
    if (t_rtnl_depth > 0)
        fault("rtnl_lock taken twice by one thread");
    g_rtnl.lock();
    t_rtnl_depth++;
    g_rtnl_owner = std::this_thread::get_id();
}

void rtnl_unlock(void)
{
    if (t_rtnl_depth == 0) {
        fault("rtnl_unlock without rtnl_lock");
        return;
    }
    // The owner is cleared only at the outermost unlock, and before the mutex is released;
    // afterwards it could wipe the next holder's id.
    if (--t_rtnl_depth == 0)
        g_rtnl_owner = std::thread::id{};
    g_rtnl.unlock();
}

// True whichever thread holds the lock, not only the caller.
int rtnl_is_locked(void) { return g_rtnl_owner.load() != std::thread::id{}; }

void ksub_warn_rtnl(const char *func) { fault(std::string("RTNL: assertion failed in ") + func); }

void unregister_netdev(struct net_device *dev)
{
    if (!ni(dev)->registered) {
        fault("unregister_netdev of a net device that is not registered");
        return;
    }
    // Closed before g_net_mu is taken, so the driver's stop function runs without it. dev_close
    // takes the RTNL lock itself, so a caller already holding it causes a fault.
    if (ni(dev)->up)
        ksub::dev_close(dev);
    check_addr(dev, "unregister_netdev");
    std::lock_guard<std::mutex> g(g_net_mu);
    ni(dev)->registered = false;
    g_registered.erase(std::remove(g_registered.begin(), g_registered.end(), dev), g_registered.end());
    counters().netdevs_registered--;
}

void netif_carrier_on(struct net_device *dev) { ni(dev)->carrier = true; }
void netif_carrier_off(struct net_device *dev) { ni(dev)->carrier = false; }
bool netif_carrier_ok(const struct net_device *dev) { return ni(dev)->carrier; }
void netif_start_queue(struct net_device *dev) { ni(dev)->stopped = false; }
void netif_stop_queue(struct net_device *dev) { ni(dev)->stopped = true; }
// Only clears the flag, as starting does: no transmit is retried from here, so the sender must
// call xmit() again.
void netif_wake_queue(struct net_device *dev) { ni(dev)->stopped = false; }
bool netif_queue_stopped(const struct net_device *dev) { return ni(dev)->stopped; }
bool netif_running(const struct net_device *dev) { return ni(dev)->up; }

// Takes over the buffer whatever it returns: dropped, discarded or copied, the frame is freed
// here, and the driver must not touch it again.
int netif_rx(struct sk_buff *skb)
{
    check_skb(skb, "netif_rx");
    if (!skb->dev)
        fault("netif_rx of a socket buffer without a device");
    if (should_fail(Fail::NetifRx)) {
        kfree_skb(skb);
        return NET_RX_DROP;
    }
    // enqueue_to_backlog(): nothing for an interface that is not running,
    // and no more than netdev_max_backlog waiting for the receive softirq.
    // In process context that softirq runs before (it had the chance) and
    // after (local_bh_enable()): only interrupt and softirq context let the
    // backlog grow.
    net_device *nd = skb->dev;
    if (__builtin_expect(!nd || !ni(nd)->up.load(std::memory_order_relaxed), 0)) {
        kfree_skb(skb);
        return NET_RX_DROP;
    }
    // Any nonzero value means interrupt or softirq context, where the backlog can only grow.
    if (t_irq_depth | t_in_handler | static_cast<int>(t_in_softirq)) {
        int queued = t_rx_backlog;
        // The test is greater-than, so counts 0 to 1000 pass: 1001 frames are taken in a row and
        // the next is dropped, until the count is reset, as a call from process context does.
        if (__builtin_expect(queued > kMaxBacklog, 0)) {
            g_backlog_drops++;
            kfree_skb(skb);
            return NET_RX_DROP;
        }
        t_rx_backlog = queued + 1;
    } else {
        t_rx_backlog = 0;
    }
    // Skips the copy but still reports success and counts the buffer as consumed.
    if (!g_rx_keep.load(std::memory_order_relaxed)) {
        g_rx_discarded++;
        consume_skb(skb);
        return NET_RX_SUCCESS;
    }
    RxFrame f;
    f.dev = skb->dev;
    const unsigned char *mac = skb_mac_header(skb);
    // After eth_type_trans the MAC header lies 14 bytes before data, so the copy includes it. If
    // the header doesn't lie between head and data, the copy starts at data.
    if (mac > skb->data || mac < skb->head)
        mac = skb->data;
    // Copies up to the end of the linear part; bytes in fragments are not recorded.
    f.frame.assign(mac, static_cast<const unsigned char *>(skb->data + skb_headlen(skb)));
    f.protocol = be16_to_cpu(skb->protocol);
    f.pkt_type = skb->pkt_type;
    f.ip_summed = skb->ip_summed;
    // Kept as an address to compare only: the buffer is consumed below and its memory may be
    // reused.
    f.head = skb->head;
    f.mac_headroom = static_cast<unsigned>(mac - skb->head);
    f.in_irq = ksub_in_irq();
    {
        std::lock_guard<std::mutex> g(g_rx_mu);
        g_rx.push_back(std::move(f));
    }
    consume_skb(skb);
    return NET_RX_SUCCESS;
}

__be16 eth_type_trans(struct sk_buff *skb, struct net_device *dev)
{
    check_skb(skb, "eth_type_trans");
    skb->dev = dev;
    skb_reset_mac_header(skb);
    // Taken before data moves on, so eth still points at the header after the pull. A frame
    // shorter than 14 bytes is not pulled.
    const ethhdr *eth = reinterpret_cast<const ethhdr *>(skb->data);
    if (skb->len >= ETH_HLEN) {
        skb->data += ETH_HLEN;
        skb->len -= ETH_HLEN;
    }
    // Broadcast is sorted out inside the multicast case because its address has the group bit set
    // too.
    if (is_multicast_ether_addr(eth->h_dest))
        skb->pkt_type = is_broadcast_ether_addr(eth->h_dest) ? PACKET_BROADCAST : PACKET_MULTICAST;
    else if (!ether_addr_equal(eth->h_dest, dev->dev_addr))
        skb->pkt_type = PACKET_OTHERHOST;
    else
        skb->pkt_type = PACKET_HOST;
    // Values from 0x600 up are a protocol type, such as 0x0800 for IPv4; a smaller one, such as
    // 100, is a length, and the frame is marked ETH_P_802_2.
    u16 proto = be16_to_cpu(eth->h_proto);
    if (proto >= ETH_P_802_3_MIN)
        skb->protocol = eth->h_proto;
    else
        skb->protocol = cpu_to_be16(ETH_P_802_2);
    return skb->protocol;
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 15, 0)
void eth_hw_addr_set(struct net_device *dev, const u8 *addr)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 17, 0)
    if (dev->dev_addr != dev->ksub_addr)
        fault("eth_hw_addr_set: dev_addr points outside the net device");
#endif
    std::memcpy(dev->ksub_addr, addr, ETH_ALEN);
    // Kept equal to the device's address, so that check_addr accepts the change.
    std::memcpy(ni(dev)->addr_shadow, addr, ETH_ALEN);
}
#endif

static void set_addr(struct net_device *dev, const u8 *addr)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 15, 0)
    eth_hw_addr_set(dev, addr);
#else
    std::memcpy(dev->dev_addr, addr, ETH_ALEN);
#endif
}

void eth_hw_addr_random(struct net_device *dev)
{
    u8 a[ETH_ALEN];
    eth_random_addr(a);
    set_addr(dev, a);
    dev->addr_assign_type = NET_ADDR_RANDOM;
}

int eth_mac_addr(struct net_device *dev, void *p)
{
    struct sa {
        unsigned short family;
        char data[14];
    };
    const sa *addr = static_cast<const sa *>(p);
    // A running interface keeps its address unless the driver set IFF_LIVE_ADDR_CHANGE. Both
    // checks come before the write, so a refused call changes nothing.
    if (netif_running(dev) && !(dev->priv_flags & IFF_LIVE_ADDR_CHANGE))
        return -EBUSY;
    if (!is_valid_ether_addr(reinterpret_cast<const u8 *>(addr->data)))
        return -EADDRNOTAVAIL;
    // eth_commit_mac_addr_change(): the address only (the stack records how
    // it was assigned).
    set_addr(dev, reinterpret_cast<const u8 *>(addr->data));
    return 0;
}

int eth_validate_addr(struct net_device *dev)
{
    return is_valid_ether_addr(dev->dev_addr) ? 0 : -EADDRNOTAVAIL;
}

// Each use defines one printf-like function that formats the text and logs it under the device's
// name at the given level.
#define KSUB_NETDEV_LOG(fn, level) \
    void fn(const struct net_device *dev, const char *fmt, ...) \
    { \
        va_list ap; \
        va_start(ap, fmt); \
        std::string s = kvformat(fmt, ap); \
        va_end(ap); \
        log_add(level, dev->name, s); \
    }
KSUB_NETDEV_LOG(netdev_err, LOG_ERR)
KSUB_NETDEV_LOG(netdev_warn, LOG_WARNING)
KSUB_NETDEV_LOG(netdev_notice, LOG_NOTICE)
KSUB_NETDEV_LOG(netdev_info, LOG_INFO)

}  // extern "C"

// ================================================================ the stack

namespace ksub {

namespace {
// Holds the RTNL lock for a scope, so that the early error returns below release it too.
struct Rtnl {
    Rtnl() { rtnl_lock(); }
    ~Rtnl() { rtnl_unlock(); }
};
}  // namespace

void detail::net_reset()
{
    // Only the hook goes: received frames, the keep flag and the discard and drop counts carry
    // over, so a test should compare counts before and after.
    std::lock_guard<std::mutex> g(g_hook_mu);
    g_on_registered = nullptr;
}

void on_netdev_registered(std::function<void(net_device *)> fn)
{
    std::lock_guard<std::mutex> g(g_hook_mu);
    g_on_registered = std::move(fn);
}

int dev_open(net_device *dev)
{
    Rtnl rtnl;
    NetdevInfo *n = ni(dev);
    if (!n->registered)
        return -ENODEV;
    // Opening an open device succeeds without calling the driver again.
    if (n->up)
        return 0;
    check_addr(dev, "dev_open");
    if (dev->netdev_ops->ndo_validate_addr) {
        int r = dev->netdev_ops->ndo_validate_addr(dev);
        if (r)
            return r;
    }
    n->up = true;  // __LINK_STATE_START is set before ndo_open runs
    int r = dev->netdev_ops->ndo_open ? dev->netdev_ops->ndo_open(dev) : 0;
    if (r) {
        // A failed open leaves the device not running, so netif_rx drops its frames and a later
        // dev_open starts afresh.
        n->up = false;
        return r;
    }
    dev->flags |= IFF_UP;
    return 0;
}

// Clears up, then takes and releases xmit_mu: a transmit already in the driver finishes first, and
// a later one sees up false and returns busy. Closing a closed device does nothing.
int dev_close(net_device *dev)
{
    Rtnl rtnl;
    NetdevInfo *n = ni(dev);
    if (!n->up)
        return 0;
    // __dev_close_many(): no longer running before ndo_stop (netif_rx drops
    // from here on), and no transmit in flight (dev_deactivate_many()).
    n->up = false;
    { std::lock_guard<SpinMutex> g(n->xmit_mu); }
    // An error from the driver is passed on, but the device counts as closed all the same.
    int r = dev->netdev_ops->ndo_stop ? dev->netdev_ops->ndo_stop(dev) : 0;
    dev->flags &= ~IFF_UP;
    return r;
}

int dev_set_mtu(net_device *dev, int mtu)
{
    Rtnl rtnl;  // dev_set_mtu() runs under it
    if (mtu < static_cast<int>(dev->min_mtu) || mtu > static_cast<int>(dev->max_mtu))
        return -EINVAL;
    // Both limits are allowed values. A driver with its own function must store the new MTU
    // itself, since dev->mtu is set only in the path without one.
    if (dev->netdev_ops->ndo_change_mtu)
        return dev->netdev_ops->ndo_change_mtu(dev, mtu);
    dev->mtu = static_cast<unsigned>(mtu);
    return 0;
}

int dev_set_mac(net_device *dev, const uint8_t mac[6])
{
    // dev_set_mac_address(), under the configuration lock as SIOCSIFHWADDR
    // and netlink call it.
    Rtnl rtnl;
    // Same layout as the struct eth_mac_addr reads: the family, then the address in the first 6 of
    // 14 bytes, the rest zero.
    struct {
        unsigned short family;
        char data[14];
    } sa{};
    sa.family = 1;  // ARPHRD_ETHER
    std::memcpy(sa.data, mac, 6);
    if (!dev->netdev_ops->ndo_set_mac_address)
        return -EOPNOTSUPP;
    if (sa.family != dev->type)
        return -EINVAL;
    int r = dev->netdev_ops->ndo_set_mac_address(dev, &sa);
    if (r)
        return r;
    // Recorded only once the driver has accepted the address; eth_mac_addr leaves this to its
    // caller.
    dev->addr_assign_type = NET_ADDR_SET;
    return 0;
}

std::vector<uint8_t> dev_addr_entry(const net_device *dev)
{
    // Reads the device's own storage, not dev_addr, which a driver could have pointed elsewhere.
    return std::vector<uint8_t>(dev->ksub_addr, dev->ksub_addr + ETH_ALEN);
}

net_device *netdev_by_name(const std::string &name)
{
    std::lock_guard<std::mutex> g(g_net_mu);
    for (auto *d : g_registered)
        if (name == d->name)
            return d;
    return nullptr;
}

std::vector<net_device *> netdevs_registered()
{
    std::lock_guard<std::mutex> g(g_net_mu);
    return g_registered;
}

bool carrier(const net_device *dev) { return ni(dev)->carrier; }
bool queue_stopped(const net_device *dev) { return ni(dev)->stopped; }

sk_buff *make_skb(unsigned headroom, const std::vector<uint8_t> &linear,
                  const std::vector<std::vector<uint8_t>> &frags)
{
    // The stack's buffers come from alloc_skb, which rounds the data area up
    // to a cache line (SKB_DATA_ALIGN): the rest is tailroom.
    size_t data = (headroom + linear.size() + kSkbHeadAlign - 1) / kSkbHeadAlign * kSkbHeadAlign;
    // With 2 bytes of headroom and 100 of data, 102 is rounded up to 128: room is 126, of which 26
    // stay free as tailroom.
    sk_buff *skb = skb_new(headroom, static_cast<unsigned>(data - headroom));
    if (!skb)
        return nullptr;
    if (!linear.empty())
        std::memcpy(skb_put(skb, static_cast<unsigned>(linear.size())), linear.data(), linear.size());
    skb_shared_info *sh = skb_shinfo(skb);
    for (auto &f : frags) {
        auto *pg = new page{};
        // The fragment starts 8 bytes into its page, so a driver that ignores the offset sends the
        // wrong bytes.
        pg->ksub_addr = std::malloc(f.size() + 8);
        pg->ksub_len = static_cast<unsigned>(f.size() + 8);
        // The buffer holds the only reference, which skb_free or skb_linearize gives back through
        // put_page.
        pg->ksub_refs = 1;
        std::memcpy(static_cast<char *>(pg->ksub_addr) + 8, f.data(), f.size());
        counters().pages++;
        skb_frag_t *fr = &sh->frags[sh->nr_frags++];
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 4, 0)
        fr->bv_page = pg;
        fr->bv_offset = 8;
        fr->bv_len = static_cast<unsigned>(f.size());
#else
        fr->page.p = pg;
        fr->page_offset = 8;
        fr->size = static_cast<unsigned>(f.size());
#endif
        // len covers the whole packet and data_len the fragments alone; their difference is the
        // linear length skb_headlen gives.
        skb->len += static_cast<unsigned>(f.size());
        skb->data_len += static_cast<unsigned>(f.size());
    }
    skb->protocol = cpu_to_be16(ETH_P_IP);
    return skb;
}

// One transmit at a time per device. If the device is down or its queue stopped, the driver isn't
// called and the buffer stays with the caller.
netdev_tx_t xmit(net_device *dev, sk_buff *skb)
{
    NetdevInfo *n = ni(dev);
    std::lock_guard<SpinMutex> g(n->xmit_mu);
    if (!n->up || n->stopped)
        return NETDEV_TX_BUSY;
    skb->dev = dev;
    netdev_tx_t r = dev->netdev_ops->ndo_start_xmit(skb, dev);
    // The queue was running when the driver was called, so a busy result means it took no frame
    // without having stopped the queue first.
    if (r != NETDEV_TX_OK)
        fault("ndo_start_xmit returned busy");
    return r;
}

std::vector<RxFrame> rx_take()
{
    std::lock_guard<std::mutex> g(g_rx_mu);
    std::vector<RxFrame> r;
    // The swap hands over all frames received so far and leaves the queue empty in one step under
    // the lock, so none is lost or returned twice.
    r.swap(g_rx);
    return r;
}

void rx_keep(bool keep) { g_rx_keep = keep; }
long rx_discarded() { return g_rx_discarded; }
long rx_backlog_drops() { return g_backlog_drops; }

size_t rx_count()
{
    std::lock_guard<std::mutex> g(g_rx_mu);
    return g_rx.size();
}

}  // namespace ksub
