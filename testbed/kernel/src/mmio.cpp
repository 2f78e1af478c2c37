// Kernel stand-in: register windows (ioremap, readl, writel) and the
// barriers that order the CPU's accesses for the device.
#include "internal.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace ksub;
using namespace ksub::detail;

namespace {

// Register windows.
struct Region {
    // Handles come from g_next_region, which only counts up, so a stale handle can't match a later
    // region.
    int handle;
    uint64_t phys;
    uint64_t size;
    MmioRead rd;
    MmioWrite wr;
    // Set for a RegWindow's region, whose rd and wr are then null; null for a region served by
    // callbacks.
    RegWindow::State *plain;
};
struct IoMapping {
    // A malloc block that only lends its address range: the accessors look the address up and
    // never touch these bytes.
    char *cpu;
    uint64_t size;
    Region *region;  // null once the region is unregistered
    // Where the mapping starts in its region. Region at 0x1000, mapping at 0x1100: an access at
    // byte 4 is passed on as offset 0x104.
    uint64_t offset;
};
SpinMutex g_mmio_mu;
std::vector<std::unique_ptr<Region>> g_regions;  // stable: callbacks run unlocked
std::vector<IoMapping> g_iomaps;
std::vector<IoremapCall> g_ioremap_calls;
int g_next_region = 1;

}  // namespace

struct RegWindow::State {
    uint64_t phys;
    uint32_t size;
    std::vector<uint32_t> regs;
    // Offset and value of each writel, oldest first; RegWindow::set() adds nothing here.
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    // Counts every successful ioremap and never goes down, while live drops again at iounmap.
    int maps = 0;
    int live = 0;
    std::function<void(uint32_t, uint32_t)> on_write;  // runs unlocked, after the write
};

namespace ksub {
namespace detail {

// Clears the call log alone: regions, mappings and the handle counter stay as they are.
void mmio_reset()
{
    std::lock_guard<SpinMutex> g(g_mmio_mu);
    g_ioremap_calls.clear();
}

}  // namespace detail

int mmio_register(uint64_t phys, uint64_t size, MmioRead rd, MmioWrite wr)
{
    std::lock_guard<SpinMutex> g(g_mmio_mu);
    int h = g_next_region++;
    g_regions.push_back(std::make_unique<Region>(Region{h, phys, size, std::move(rd), std::move(wr), nullptr}));
    return h;
}

void mmio_unregister(int handle)
{
    std::lock_guard<SpinMutex> g(g_mmio_mu);
    // The mappings let go of the region before the erase below destroys it. Their entries stay, so
    // iounmap still finds and frees the block.
    for (auto &m : g_iomaps)
        if (m.region && m.region->handle == handle)
            m.region = nullptr;  // later accesses are reported
    g_regions.erase(std::remove_if(g_regions.begin(), g_regions.end(),
                                   [&](const std::unique_ptr<Region> &r) { return r->handle == handle; }),
                    g_regions.end());
}

std::vector<IoremapCall> ioremap_calls()
{
    std::lock_guard<SpinMutex> g(g_mmio_mu);
    return g_ioremap_calls;
}

RegWindow::RegWindow(uint64_t phys, uint32_t size) : s_(new State)
{
    s_->phys = phys;
    s_->size = size;
    // Whole 32-bit registers only, all zero: a size of 10 gives two. The state is filled in before
    // the region goes on the list, where other threads can find it.
    s_->regs.assign(size / 4, 0);
    std::lock_guard<SpinMutex> g(g_mmio_mu);
    handle_ = g_next_region++;
    g_regions.push_back(std::make_unique<Region>(Region{handle_, phys, size, nullptr, nullptr, s_}));
}

RegWindow::~RegWindow()
{
    // Unregister first: it cuts every mapping's path to the state that is then deleted.
    mmio_unregister(handle_);
    delete s_;
}

uint32_t RegWindow::get(uint32_t offset) const
{
    std::lock_guard<SpinMutex> g(g_mmio_mu);
    // Offsets 4 to 7 all name register 1. Past the last register the result is 0, without a fault.
    return offset / 4 < s_->regs.size() ? s_->regs[offset / 4] : 0;
}

// Changes a register from the device's side: no log entry and no hook call, and an offset past the
// end is ignored.
void RegWindow::set(uint32_t offset, uint32_t value)
{
    std::lock_guard<SpinMutex> g(g_mmio_mu);
    if (offset / 4 < s_->regs.size())
        s_->regs[offset / 4] = value;
}

std::vector<std::pair<uint32_t, uint32_t>> RegWindow::writes() const
{
    std::lock_guard<SpinMutex> g(g_mmio_mu);
    return s_->writes;
}

void RegWindow::clear_writes()
{
    std::lock_guard<SpinMutex> g(g_mmio_mu);
    s_->writes.clear();
}

void RegWindow::set_write_hook(std::function<void(uint32_t offset, uint32_t value)> hook)
{
    std::lock_guard<SpinMutex> g(g_mmio_mu);
    s_->on_write = std::move(hook);
}

int RegWindow::maps() const
{
    std::lock_guard<SpinMutex> g(g_mmio_mu);
    return s_->maps;
}

bool RegWindow::mapped() const
{
    std::lock_guard<SpinMutex> g(g_mmio_mu);
    return s_->live > 0;
}

}  // namespace ksub

extern "C" {

// A real fence: ordering for the engine model's thread without making every
// barrier a synchronisation point that would hide races from ThreadSanitizer.
void ksub_barrier(void)
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void ksub_barrier_dev(void)
{
    ksub::detail::device_barrier();
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

// The caller holds g_mmio_mu. The three outputs are set only when the result is true.
static bool find_iomap(const volatile void *addr, unsigned width, const Region **out_region,
                       uint32_t *off, RegWindow::State **plain)
{
    const char *a = const_cast<const char *>(static_cast<const volatile char *>(addr));
    for (auto &m : g_iomaps) {
        if (a >= m.cpu && a < m.cpu + m.size) {
            uint64_t o = static_cast<uint64_t>(a - m.cpu);
            // The access must fit and be aligned to its width: in a 10-byte mapping a 4-byte
            // access at 8 would end at 12 and fails, as does one at 2.
            if (o + width > m.size || (o % width))
                return false;
            if (!m.region)
                return false;
            *out_region = m.region;
            *off = static_cast<uint32_t>(m.offset + o);
            *plain = m.region->plain;
            return true;
        }
    }
    return false;
}

u32 ksub_readl(const volatile void __iomem *addr)
{
    const Region *r;
    uint32_t off;
    RegWindow::State *plain;
    std::unique_lock<SpinMutex> g(g_mmio_mu);
    if (!find_iomap(addr, 4, &r, &off, &plain)) {
        // The report is made without the lock, so fault() isn't run inside the spin lock.
        g.unlock();
        fault("readl of an address outside any mapped register window");
        return 0xffffffff;
    }
    if (plain) {
        u32 v = off / 4 < plain->regs.size() ? plain->regs[off / 4] : 0;
        return v;
    }
    // Unlocked, so the callback may itself call functions that take g_mmio_mu. A region without a
    // read callback reads as 0.
    g.unlock();
    u32 v = r->rd ? r->rd(off) : 0;
    ksub_barrier();
    return v;
}

void ksub_writel(u32 val, volatile void __iomem *addr)
{
    // The barrier goes before the store: what the driver wrote to memory is ordered ahead of the
    // register write that tells the device to look at it.
    ksub_barrier_dev();
    ksub_writel_relaxed(val, addr);
}

void ksub_writel_relaxed(u32 val, volatile void __iomem *addr)
{
    const Region *r;
    uint32_t off;
    RegWindow::State *plain;
    std::unique_lock<SpinMutex> g(g_mmio_mu);
    if (!find_iomap(addr, 4, &r, &off, &plain)) {
        g.unlock();
        fault("writel of an address outside any mapped register window");
        return;
    }
    if (plain) {
        if (off / 4 < plain->regs.size())
            plain->regs[off / 4] = val;
        plain->writes.emplace_back(off, val);
        // A copy, so that set_write_hook can replace the hook while this one runs. With the lock
        // dropped the hook may call get() or set(), and it sees the new value.
        auto hook = plain->on_write;
        g.unlock();
        if (hook)
            hook(off, val);
        return;
    }
    g.unlock();
    if (r->wr)
        r->wr(off, val);
}

// The narrow accessors fault whatever the address is; the reads return all ones in their own
// width.
u16 ksub_readw(const volatile void __iomem *addr)
{
    (void)addr;
    fault("16-bit register read: the engine has 32-bit registers only");
    return 0xffff;
}

void ksub_writew(u16 val, volatile void __iomem *addr)
{
    (void)val;
    (void)addr;
    fault("16-bit register write: the engine has 32-bit registers only");
}

u8 ksub_readb(const volatile void __iomem *addr)
{
    (void)addr;
    fault("8-bit register read: the engine has 32-bit registers only");
    return 0xff;
}

void ksub_writeb(u8 val, volatile void __iomem *addr)
{
    (void)val;
    (void)addr;
    fault("8-bit register write: the engine has 32-bit registers only");
}

void __iomem *ioremap(phys_addr_t phys, size_t size)
{
    // An injected failure takes the same path as a miss: it is logged as failed and returns null.
    bool fail_now = should_fail(Fail::Ioremap);
    std::lock_guard<SpinMutex> g(g_mmio_mu);
    Region *hit = nullptr;
    if (!fail_now && size) {
        // The whole range must lie in one region: 0x100 bytes at 0x1000 accept 0x10 bytes at
        // 0x10f0 but not 0x20. The loop runs on after a hit, so of overlapping regions the last
        // registered wins.
        for (auto &r : g_regions)
            if (phys >= r->phys && phys + size <= r->phys + r->size)
                hit = r.get();
    }
    g_ioremap_calls.push_back(IoremapCall{phys, size, hit != nullptr});
    if (!hit)
        return nullptr;
    char *cpu = static_cast<char *>(std::malloc(size));
    g_iomaps.push_back(IoMapping{cpu, size, hit, phys - hit->phys});
    if (hit->plain) {
        hit->plain->maps++;
        hit->plain->live++;
    }
    counters().ioremaps++;
    return cpu;
}

void iounmap(volatile void __iomem *addr)
{
    char *a = const_cast<char *>(static_cast<volatile char *>(addr));
    std::unique_lock<SpinMutex> g(g_mmio_mu);
    for (auto it = g_iomaps.begin(); it != g_iomaps.end(); ++it) {
        // Only the exact address ioremap returned matches, not one inside the mapping. If the
        // region is gone there is no live count left to lower.
        if (it->cpu == a) {
            if (it->region && it->region->plain)
                it->region->plain->live--;
            std::free(it->cpu);
            g_iomaps.erase(it);
            counters().ioremaps--;
            return;
        }
    }
    g.unlock();
    fault("iounmap of an address that is not mapped");
}

void __iomem *devm_ioremap(struct device *dev, resource_size_t phys, resource_size_t size)
{
    // The release action is added only for a mapping that succeeded.
    void __iomem *p = ioremap(phys, size);
    if (p)
        devres_add(dev, "ioremap", p, [p] { iounmap(p); });
    return p;
}

}  // extern "C"
