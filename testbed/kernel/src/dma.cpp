// Kernel stand-in, DMA: 32-bit bus addresses for streaming mappings and
// coherent memory, resolved back to CPU memory for the engine model, with
// the checks the kernel's DMA debugging makes (size and direction at unmap,
// mapping errors tested, frees of what was never mapped).
#include "internal.h"

#include <link.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace ksub;
using namespace ksub::detail;

namespace {

// Bus space runs from 0x10000000 up to, but not including, 0x20000000, so neither 0 nor kMapError
// can be the address of a mapping.
constexpr uint32_t kBusBase = 0x10000000;
// What a failed mapping returns: DMA_MAPPING_ERROR since 5.0, ARM's own
// error value (the same) before.
constexpr dma_addr_t kMapError = ~static_cast<dma_addr_t>(0);
constexpr uint32_t kPageSize = 4096;
constexpr uint32_t kPages = 0x10000;  // 256 MiB of bus space

// One record per mapping, at the index of its first bus page, so that a bus
// address leads to its record in two array reads.
struct Map {
    void *cpu = nullptr;
    // The address given to the driver. It includes the buffer's offset within 64 bytes, so it need
    // not lie on a page boundary.
    uint32_t bus = 0;
    uint32_t len = 0;
    uint32_t npages = 0;
    uint8_t dir = DMA_NONE;
    bool coherent = false;
    // Set by dma_mapping_error() and tested at unmap; a mapping that reaches unmap without it is
    // reported.
    bool checked = false;
    bool live = false;
    // The engine's own view: the device view of a streaming mapping
    // (noncoherent) or of coherent memory (weak_order), and per 64-byte line
    // of the latter the device barrier at which the engine last read it.
    bool shadow = false;
    // Streaming records keep this vector's storage after release, so the next mapping at the same
    // page can reuse it.
    std::vector<uint8_t> view;
    std::vector<uint64_t> seen;
};

constexpr uint32_t kLine = 64;
MemoryModel g_model;
// Starts at 1 and only goes up, so the 0 that record_locked() puts in Map::seen matches no epoch
// and the first read of a line copies it whole.
std::atomic<uint64_t> g_dev_epoch{1};
uint64_t g_epoch_base = 1;
// State of the xorshift generator below. It must not be 0, because shifts and xors of 0 give 0 for
// ever.
uint64_t g_coin = 0x243f6a8885a308d3ull;

// Advances the generator one step and returns its lowest bit. The same seed and the same order of
// calls give the same decisions, which makes a run repeatable.
bool coin_locked()
{
    g_coin ^= g_coin << 13;
    g_coin ^= g_coin >> 7;
    g_coin ^= g_coin << 17;
    return g_coin & 1;
}

// Guards the tables, the model and the coin. Functions whose names end in _locked expect the
// caller to hold it.
SpinMutex g_mu;
std::vector<Map> g_maps;         // by first page
std::vector<int32_t> g_owner;    // page -> first page of its mapping, -1 free
// Pages given back by one-page streaming mappings. An entry can be out of date, since
// alloc_run_locked() looks only at g_owner and may take a page that is still listed here.
std::vector<uint32_t> g_free_small;
uint32_t g_small_next = 0;

void init_locked()
{
    // The tables are sized once, at the first mapping, and not resized later. Map pointers and the
    // index arithmetic in release_locked() depend on that.
    if (__builtin_expect(g_owner.empty(), 0)) {
        g_owner.assign(kPages, -1);
        g_maps.resize(kPages);
    }
}

// One page, from the bottom of the bus space.
bool alloc_small_locked(uint32_t *page)
{
    while (!g_free_small.empty()) {
        uint32_t p = g_free_small.back();
        g_free_small.pop_back();
        // Skips an entry whose page a run has taken since it was freed; handing it out would give
        // one page two owners.
        if (g_owner[p] == -1) {
            *page = p;
            return true;
        }
    }
    // Runs grow down from the top and may have reached this far, so pages they own are stepped
    // over.
    while (g_small_next < kPages && g_owner[g_small_next] != -1)
        g_small_next++;
    if (g_small_next >= kPages)
        return false;
    *page = g_small_next++;
    return true;
}

// A run of pages, from the top of the bus space.
bool alloc_run_locked(uint32_t n, uint32_t *first)
{
    uint32_t run = 0;
    // Scans downwards and counts neighbouring free pages; the page that completes the count is the
    // lowest of the run. With an empty table and n = 3 it passes 65535 and 65534 and returns
    // 65533. n must be at least 1, which map_locked() ensures.
    for (uint32_t p = kPages; p-- > 0;) {
        if (g_owner[p] == -1) {
            if (++run == n) {
                *first = p;
                return true;
            }
        } else {
            run = 0;
        }
    }
    return false;
}

// Fills the record of a mapping whose pages start at `first`.
inline dma_addr_t record_locked(uint32_t first, void *cpu, uint32_t lead, uint32_t len, uint32_t npages,
                                int dir, bool coherent)
{
    Map &m = g_maps[first];
    m.cpu = cpu;
    // For first = 2 and lead = 16 this gives 0x10000000 + 0x2000 + 0x10 = 0x10002010.
    m.bus = kBusBase + first * kPageSize + lead;
    m.len = len;
    m.npages = npages;
    m.dir = static_cast<uint8_t>(dir);
    m.coherent = coherent;
    m.checked = false;
    m.live = true;
    // Decided once per mapping, so a later set_memory_model() changes new mappings only and live
    // ones keep the behaviour they started with.
    m.shadow = coherent ? g_model.weak_order : g_model.noncoherent;
    if (m.shadow) {
        if (coherent) {
            // Rounds up to whole lines: 100 bytes need 2 lines, and the view is then padded to 128
            // bytes while m.len stays 100.
            uint32_t lines = (len + kLine - 1) / kLine;
            m.view.assign(static_cast<const uint8_t *>(cpu), static_cast<const uint8_t *>(cpu) + len);
            m.view.resize(size_t(lines) * kLine);
            m.seen.assign(lines, 0);
        } else if (dir == DMA_FROM_DEVICE) {
            // The engine's buffer starts with the fill byte, not the processor's data. Bytes the
            // engine leaves unwritten therefore reach the processor as fill when the view is
            // copied back.
            m.view.assign(len, g_model.fill);
        } else {
            // A snapshot taken at map time. What the processor writes afterwards stays hidden from
            // the engine until dma_sync_single_for_device() copies it.
            m.view.assign(static_cast<const uint8_t *>(cpu), static_cast<const uint8_t *>(cpu) + len);
        }
    }
    // Each page points to the first one, so an address in the middle of a long mapping finds the
    // same record.
    for (uint32_t p = first; p < first + npages; p++)
        g_owner[p] = static_cast<int32_t>(first);
    return m.bus;
}

dma_addr_t map_locked(void *cpu, uint32_t len, int dir, bool coherent)
{
    init_locked();
    // Keeps the buffer's low six address bits in the bus address, so the engine sees the same
    // alignment within 64 bytes as the processor. Coherent memory is page aligned and needs no
    // lead.
    uint32_t lead = coherent ? 0 : static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cpu) & 63);
    // The lead counts towards the pages: lead 60 and length 4090 end at byte 4150 and take 2
    // pages, although the data alone would fit in one.
    uint32_t npages = (lead + len + kPageSize - 1) / kPageSize;
    // An empty buffer with no lead comes out as 0 pages; it still takes one so that it has an
    // address and a record of its own.
    if (!npages)
        npages = 1;
    uint32_t first;
    // Coherent memory comes from the top even when it is one page, which keeps it apart from the
    // short streaming mappings at the bottom.
    bool ok = npages == 1 && !coherent ? alloc_small_locked(&first) : alloc_run_locked(npages, &first);
    if (!ok) {
        fault("DMA bus space exhausted");
        return kMapError;
    }
    return record_locked(first, cpu, lead, len, npages, dir, coherent);
}

// The common streaming mapping: one page, from the bottom of the bus space.
inline dma_addr_t map_small_locked(void *cpu, uint32_t len, int dir)
{
    uint32_t lead = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cpu) & 63);
    // The general path takes over when the tables do not exist yet or the buffer crosses a page,
    // as with lead 32 and length 4080, which end at byte 4112.
    if (__builtin_expect(g_owner.empty() || lead + len > kPageSize, 0))
        return map_locked(cpu, len, dir, false);
    uint32_t first;
    if (!alloc_small_locked(&first)) {
        fault("DMA bus space exhausted");
        return kMapError;
    }
    return record_locked(first, cpu, lead, len, 1, dir, false);
}

// Matches by page, not by byte: an address in the lead before the buffer or in the slack after it
// still finds the record. Callers compare against m->bus and m->len themselves.
Map *find_locked(dma_addr_t bus)
{
    if (g_owner.empty() || bus < kBusBase || bus >= kBusBase + uint64_t(kPages) * kPageSize)
        return nullptr;
    int32_t first = g_owner[(bus - kBusBase) / kPageSize];
    if (first < 0)
        return nullptr;
    return &g_maps[first];
}

void release_locked(Map *m)
{
    // The record's position in g_maps is its first page, so no separate index is stored.
    uint32_t first = static_cast<uint32_t>(m - g_maps.data());
    for (uint32_t p = first; p < first + m->npages; p++)
        g_owner[p] = -1;
    if (m->npages == 1 && !m->coherent)
        g_free_small.push_back(first);
    m->live = false;
    m->shadow = false;
    // Coherent views and stamps are freed outright by swapping with an empty vector; clear() would
    // keep their storage.
    if (m->coherent) {
        std::vector<uint8_t>().swap(m->view);
        std::vector<uint64_t>().swap(m->seen);
    }
}

// The engine reads descriptor memory: lines with a device barrier since its
// last read take the processor's bytes, others a random part of the
// processor's pending changes.
void engine_sync_locked(Map *m, uint32_t off, uint32_t len)
{
    // The acquire load pairs with the increment in device_barrier(): an engine that sees the new
    // epoch also sees what the processor wrote before the barrier.
    uint64_t epoch = g_dev_epoch.load(std::memory_order_acquire);
    const uint8_t *cpu = static_cast<const uint8_t *>(m->cpu);
    uint32_t end = std::min(off + len, m->len);
    for (uint32_t l = off / kLine; l * kLine < end; l++) {
        uint32_t a = l * kLine;
        uint32_t n = std::min(kLine, m->len - a);
        // First read of this line since the latest barrier: everything the processor wrote is
        // taken, and the stamp sends further reads in this epoch to the word loop below.
        if (m->seen[l] != epoch) {
            std::memcpy(&m->view[a], cpu + a, n);
            m->seen[l] = epoch;
            continue;
        }
        // Without a new barrier each changed 4-byte word arrives or not by the toss of a coin. The
        // engine can thus see a descriptor's new ownership word beside an old address, the
        // reordering a missing barrier allows. A word left out stays pending and may arrive at a
        // later read.
        for (uint32_t w = a; w + 4 <= a + n; w += 4)
            if (std::memcmp(&m->view[w], cpu + w, 4) && coin_locked())
                std::memcpy(&m->view[w], cpu + w, 4);
    }
}

// Memory the DMA API refuses, as the kernel's DMA debugging checks it: the
// mapping thread's stack, and the program's text and read-only data.
struct Range {
    // Half open: hi is the first address past the end. The default 0, 0 overlaps nothing, so a
    // failed lookup matches no buffer.
    uintptr_t lo = 0, hi = 0;
    bool overlaps(const void *p, size_t len) const
    {
        auto a = reinterpret_cast<uintptr_t>(p);
        return a < hi && a + len > lo;
    }
};

Range stack_of_this_thread()
{
    Range r;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void *base;
        size_t size;
        if (pthread_attr_getstack(&attr, &base, &size) == 0) {
            r.lo = reinterpret_cast<uintptr_t>(base);
            r.hi = r.lo + size;
        }
        // pthread_getattr_np() may allocate inside attr, so it is destroyed even when the stack
        // query fails.
        pthread_attr_destroy(&attr);
    }
    return r;
}

// The program's own segments without write permission, from its first to
// its last (text and read-only data lie together before the data).
Range readonly_of_program()
{
    Range r;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *arg) -> int {
            auto *out = static_cast<Range *>(arg);
            for (int i = 0; i < info->dlpi_phnum; i++) {
                const auto &ph = info->dlpi_phdr[i];
                // Writable segments are left out, so that ordinary globals can be mapped without a
                // report.
                if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W))
                    continue;
                // p_vaddr is relative to where the program was loaded; dlpi_addr adds that offset
                // for position-independent programs.
                uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
                uintptr_t hi = lo + ph.p_memsz;
                // hi is still 0 at the first segment, whose lo must be taken as it is; compared
                // with the initial lo of 0, no segment would be lower.
                if (!out->hi || lo < out->lo)
                    out->lo = lo;
                if (hi > out->hi)
                    out->hi = hi;
            }
            return 1;  // the program comes first
        },
        &r);
    return r;
}

// Known before the first mapping: main() runs after it.
const Range g_readonly = readonly_of_program();
const Range &program_readonly() { return g_readonly; }

thread_local Range t_stack;  // hi 0: not looked up yet

// Builds the messages out of line to keep check_area() short. It only reports: a stack or
// read-only buffer is still mapped afterwards, and one that matches both tests gives two faults.
[[gnu::cold, gnu::noinline]] void check_area_slow(const void *ptr, size_t size, bool on_stack)
{
    char b[160];
    if (on_stack) {
        std::snprintf(b, sizeof b, "DMA-API: device driver maps memory from stack [addr=%p]", ptr);
        fault(b);
    }
    if (program_readonly().overlaps(ptr, size)) {
        std::snprintf(b, sizeof b,
                      "DMA-API: device driver maps memory from kernel text or rodata [addr=%p] [len=%zu]",
                      ptr, size);
        fault(b);
    }
}

// True when the mapping must be refused (vmalloc memory, as 5.x does).
inline bool check_area(const void *ptr, size_t size)
{
    // Looked up once per thread, since each has its own stack. If the lookup fails, hi stays 0 and
    // the next mapping tries again.
    if (__builtin_expect(!t_stack.hi, 0))
        t_stack = stack_of_this_thread();
    // As object_is_on_stack(): where the buffer starts.
    auto a = reinterpret_cast<uintptr_t>(ptr);
    // One unsigned comparison tests both ends. With lo = 0x1000 and hi = 0x3000, address 0x0ff0
    // wraps to a huge number, which is not below 0x2000.
    bool on_stack = a - t_stack.lo < t_stack.hi - t_stack.lo;
    if (__builtin_expect(on_stack || g_readonly.overlaps(ptr, size), 0))
        check_area_slow(ptr, size, on_stack);
    // is_vmalloc() is called only while the count of live areas is not zero, which spares the
    // usual mapping that call.
    if (__builtin_expect(g_vmalloc_live.load(std::memory_order_relaxed) != 0, 0) && is_vmalloc(ptr, size)) {
        char b[160];
        std::snprintf(b, sizeof b, "DMA-API: device driver maps memory from vmalloc area [addr=%p] [len=%zu]",
                      ptr, size);
        fault(b);
        // From 5.0 on the mapping is refused; for earlier kernels the fault is recorded and the
        // mapping goes ahead.
        return LINUX_VERSION_CODE >= KERNEL_VERSION(5, 0, 0);
    }
    return false;
}

const char *dir_name(int dir)
{
    switch (dir) {
    case DMA_BIDIRECTIONAL: return "bidirectional";
    case DMA_TO_DEVICE: return "to device";
    case DMA_FROM_DEVICE: return "from device";
    default: return "none";
    }
}

}  // namespace

namespace ksub {

// Turns a bus range the engine is about to use into a pointer, to the processor's memory or to the
// engine's view of it. The lock is released on return, so the mapping must stay alive while the
// pointer is in use.
void *dma_resolve(uint32_t bus, uint32_t len, bool device_writes, const char *who)
{
    std::unique_lock<SpinMutex> g(g_mu);
    Map *m = find_locked(bus);
    char b[200];
    // The whole range must lie inside one mapping. With 100 bytes mapped at 0x10002010, the end is
    // 0x10002074, so 8 bytes at 0x10002070 are refused although the page is right. The sums are
    // 64-bit so that they cannot wrap.
    if (!m || bus < m->bus || uint64_t(bus) + len > uint64_t(m->bus) + m->len) {
        g.unlock();
        std::snprintf(b, sizeof b, "%s: bus range 0x%08x+%u is not inside a live mapping", who, bus, len);
        fault(b);
        return nullptr;
    }
    // Coherent and bidirectional memory may be used both ways; otherwise the engine writes only to
    // "from device" buffers and reads only from "to device" ones.
    bool ok = m->coherent || m->dir == DMA_BIDIRECTIONAL ||
              (device_writes ? m->dir == DMA_FROM_DEVICE : m->dir == DMA_TO_DEVICE);
    if (!ok) {
        // The text is built before the unlock because it reads m->dir, which another thread could
        // change afterwards.
        std::snprintf(b, sizeof b, "%s: device %s a buffer mapped %s (bus 0x%08x)", who,
                      device_writes ? "writes" : "reads", dir_name(m->dir), bus);
        g.unlock();
        fault(b);
        return nullptr;
    }
    uint32_t off = bus - m->bus;
    if (!m->shadow)
        return static_cast<char *>(m->cpu) + off;
    // Coherent views are brought up to date at each access. A streaming view is left alone, since
    // only the driver's sync calls may refresh it.
    if (m->coherent)
        engine_sync_locked(m, off, len);
    return m->view.data() + off;
}

// Carries the engine's writes from the view of coherent memory to the processor, so it must follow
// the write made through dma_resolve()'s pointer. Streaming mappings return early: their data
// waits for a sync or the unmap. Without a view the engine wrote to the processor's memory
// directly.
void dma_engine_wrote(uint32_t bus, uint32_t len)
{
    std::lock_guard<SpinMutex> g(g_mu);
    Map *m = find_locked(bus);
    if (!m || !m->shadow || !m->coherent || bus < m->bus || uint64_t(bus) + len > uint64_t(m->bus) + m->len)
        return;
    uint32_t off = bus - m->bus;
    std::memcpy(static_cast<char *>(m->cpu) + off, &m->view[off], len);
}

void set_memory_model(const MemoryModel &m)
{
    std::lock_guard<SpinMutex> g(g_mu);
    g_model = m;
}

MemoryModel memory_model()
{
    std::lock_guard<SpinMutex> g(g_mu);
    return g_model;
}

long device_barriers()
{
    return static_cast<long>(g_dev_epoch.load() - g_epoch_base);
}

void detail::dma_model_reset(uint64_t seed)
{
    std::lock_guard<SpinMutex> g(g_mu);
    g_model = MemoryModel{};
    // The base moves up and the epoch itself is not rewound; a repeated epoch could equal an old
    // stamp in Map::seen and make a stale line look current. Live mappings are left as they are.
    g_epoch_base = g_dev_epoch.load();
    // Seed 0 is replaced by the default state, as the generator cannot leave 0.
    g_coin = seed ? seed : 0x243f6a8885a308d3ull;
}

void detail::dma_seed(uint64_t seed)
{
    std::lock_guard<SpinMutex> g(g_mu);
    g_coin = seed ? seed : 0x243f6a8885a308d3ull;
}

void detail::device_barrier()
{
    // One increment makes the stamps of all lines out of date at once, without the lock and
    // without visiting any mapping.
    g_dev_epoch.fetch_add(1, std::memory_order_acq_rel);
}

// Returns a copy, ordered by first page, that the caller can walk without the lock. Coherent
// memory is left out.
std::vector<DmaMapping> dma_mappings()
{
    std::lock_guard<SpinMutex> g(g_mu);
    std::vector<DmaMapping> r;
    for (auto &m : g_maps)
        if (m.live && !m.coherent)
            r.push_back(DmaMapping{m.bus, m.len, m.dir, m.cpu});
    return r;
}

}  // namespace ksub

extern "C" {

int dma_set_mask(struct device *dev, u64 mask)
{
    // The mask is stored through a pointer, which must already be set up in the device. Masks
    // narrower than 32 bits are refused because bus addresses here use up to 29 bits and the model
    // offers no narrower range.
    if (!dev->dma_mask || mask < DMA_BIT_MASK(32))
        return -EIO;
    *dev->dma_mask = mask;
    return 0;
}

int dma_set_coherent_mask(struct device *dev, u64 mask)
{
    if (should_fail(Fail::CoherentMask) || mask < DMA_BIT_MASK(32))
        return -EIO;
    dev->coherent_dma_mask = mask;
    return 0;
}

int dma_set_mask_and_coherent(struct device *dev, u64 mask)
{
    int r = dma_set_mask(dev, mask);
    // The coherent mask is tried only if the first succeeded; if the second then fails, the
    // streaming mask stays changed.
    return r ? r : dma_set_coherent_mask(dev, mask);
}

void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *handle, gfp_t gfp)
{
    (void)gfp;
    // fault() records and returns, so a missing device or a narrow mask is noted and the
    // allocation still goes on.
    if (!dev)
        fault("dma_alloc_coherent without a device");
    if (should_fail(Fail::CoherentAlloc))
        return nullptr;
    if (dev && dev->coherent_dma_mask < DMA_BIT_MASK(32))
        fault("dma_alloc_coherent with a coherent mask narrower than 32 bits");
    // aligned_alloc() wants a multiple of the alignment: 5000 becomes 8192, and a size of 0 still
    // gets one page.
    size_t rounded = (size + kPageSize - 1) / kPageSize * kPageSize;
    void *cpu = std::aligned_alloc(kPageSize, rounded ? rounded : kPageSize);
    if (!cpu)
        return nullptr;
    std::memset(cpu, 0, rounded);
    std::lock_guard<SpinMutex> g(g_mu);
    // The record holds the size asked for, not the rounded one, so engine accesses past it are
    // caught and the free must name the same size.
    dma_addr_t bus = map_locked(cpu, static_cast<uint32_t>(size), DMA_BIDIRECTIONAL, true);
    if (bus == kMapError) {
        std::free(cpu);
        return nullptr;
    }
    *handle = bus;
    counters().coherent++;
    return cpu;
}

void *dma_zalloc_coherent(struct device *dev, size_t size, dma_addr_t *handle, gfp_t gfp)
{
    return dma_alloc_coherent(dev, size, handle, gfp);
}

void dma_free_coherent(struct device *dev, size_t size, void *cpu, dma_addr_t handle)
{
    (void)dev;
    std::unique_lock<SpinMutex> g(g_mu);
    Map *m = find_locked(handle);
    if (!m || !m->coherent || m->bus != handle) {
        g.unlock();
        fault("dma_free_coherent of memory that was not allocated coherent");
        return;
    }
    // A mismatch is reported and nothing is released; the mapping stays live.
    if (m->cpu != cpu || m->len != size) {
        char b[160];
        std::snprintf(b, sizeof b, "dma_free_coherent with a different size or address (%zu, allocated %u)",
                      size, m->len);
        g.unlock();
        fault(b);
        return;
    }
    // The record goes before the memory, so that dma_resolve() cannot hand out a pointer to freed
    // memory.
    release_locked(m);
    g.unlock();
    std::free(cpu);
    counters().coherent--;
}

void *dmam_alloc_coherent(struct device *dev, size_t size, dma_addr_t *handle, gfp_t gfp)
{
    void *p = dma_alloc_coherent(dev, size, handle, gfp);
    if (p) {
        // The handle is copied because the caller's variable may be gone by the time the release
        // action runs.
        dma_addr_t h = *handle;
        devres_add(dev, "coherent", p, [dev, size, p, h] { dma_free_coherent(dev, size, p, h); });
    }
    return p;
}

dma_addr_t dma_map_single(struct device *dev, void *ptr, size_t size, enum dma_data_direction dir)
{
    if (!dev)
        fault("dma_map_single without a device");
    if (dir != DMA_TO_DEVICE && dir != DMA_FROM_DEVICE && dir != DMA_BIDIRECTIONAL)
        fault("dma_map_single with an invalid direction");
    if (should_fail(Fail::DmaMap))
        return kMapError;
    // The largest length accepted is 8388607 bytes, what 23 bits can hold.
    if (size > 0x7fffff) {
        fault("dma_map_single of more than the engine can move");
        return kMapError;
    }
    if (__builtin_expect(check_area(ptr, size), 0))
        return kMapError;
    std::lock_guard<SpinMutex> g(g_mu);
    dma_addr_t bus = map_small_locked(ptr, static_cast<uint32_t>(size), dir);
    // Only a mapping that was made is counted; dma_unmap_single() takes the count back.
    if (bus != kMapError) {
        counters().dma_maps++;
        note_dma_op();
    }
    return bus;
}

int dma_mapping_error(struct device *dev, dma_addr_t addr)
{
    (void)dev;
    if (addr == kMapError)
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 0, 0)
        return -ENOMEM;
#else
        return 1;  // arm_dma_mapping_error(): a comparison
#endif
    std::lock_guard<SpinMutex> g(g_mu);
    Map *m = find_locked(addr);
    // Only the exact address that was returned marks the mapping as checked; an address further
    // inside it does not.
    if (m && m->bus == addr)
        m->checked = true;
    return 0;
}

}  // extern "C"

namespace {

[[gnu::cold, gnu::noinline]] void unmap_unknown(dma_addr_t addr)
{
    if (addr == kMapError) {
        fault("DMA-API: device driver tries to free an invalid DMA memory address");
        return;
    }
    char b[200];
    std::snprintf(b, sizeof b, "dma_unmap_single of bus address 0x%llx that is not mapped",
                  static_cast<unsigned long long>(addr));
    fault(b);
}

// The three tests are independent, so one unmap can record up to three faults. It reads the record
// and must run before release_locked().
[[gnu::cold, gnu::noinline]] void unmap_mismatch(const Map *m, size_t size, int dir)
{
    char b[200];
    if (m->len != size) {
        std::snprintf(b, sizeof b, "dma_unmap_single with size %zu of a mapping of %u bytes", size, m->len);
        fault(b);
    }
    if (m->dir != dir) {
        std::snprintf(b, sizeof b, "dma_unmap_single with direction %s of a mapping made %s", dir_name(dir),
                      dir_name(m->dir));
        fault(b);
    }
    if (!m->checked)
        fault("device driver failed to check map error");
}

}  // namespace

extern "C" {

void dma_unmap_single(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir)
{
    (void)dev;
    std::unique_lock<SpinMutex> g(g_mu);
    Map *m = find_locked(addr);
    // Unlike a sync, an unmap must give the very address dma_map_single() returned.
    if (__builtin_expect(!m || m->coherent || m->bus != addr, 0)) {
        g.unlock();
        unmap_unknown(addr);
        return;
    }
    // Mismatches are only reported. The copy and the release below use the recorded length and
    // direction, not the caller's.
    if (__builtin_expect(m->len != size || m->dir != dir || !m->checked, 0))
        unmap_mismatch(m, size, dir);
    // This is where the engine's data reaches the processor if no sync came before. It must
    // precede release_locked(), which ends the record's use of the view.
    if (m->shadow && m->dir != DMA_TO_DEVICE)
        std::memcpy(m->cpu, m->view.data(), m->len);
    release_locked(m);
    g.unlock();
    counters().dma_maps--;
    note_dma_op();
}

}  // extern "C"

namespace {

// The kernel's DMA debugging checks of a sync against its mapping.
[[gnu::cold, gnu::noinline]] void sync_mismatch(const Map *m, int dir, bool to_cpu)
{
    char b[200];
    if (dir != m->dir) {
        std::snprintf(b, sizeof b, "DMA-API: device driver syncs DMA memory with different direction "
                      "[mapped with %s] [synced with %s]", dir_name(m->dir), dir_name(dir));
        fault(b);
    }
    // Mapped "to device" and synced "from device" for the processor gives this fault as well as
    // the one above; when both say "to device", the last condition keeps it quiet.
    if (to_cpu && m->dir != DMA_FROM_DEVICE && dir != DMA_TO_DEVICE) {
        std::snprintf(b, sizeof b, "DMA-API: device driver syncs device read-only DMA memory for cpu "
                      "[mapped with %s] [synced with %s]", dir_name(m->dir), dir_name(dir));
        fault(b);
    }
    if (!to_cpu && m->dir != DMA_TO_DEVICE && dir != DMA_FROM_DEVICE) {
        std::snprintf(b, sizeof b, "DMA-API: device driver syncs device write-only DMA memory to device "
                      "[mapped with %s] [synced with %s]", dir_name(m->dir), dir_name(dir));
        fault(b);
    }
}

inline bool sync_ok(const Map *m, int dir, bool to_cpu)
{
    // A bidirectional mapping accepts a sync in whichever direction the caller names.
    if (m->dir == DMA_BIDIRECTIONAL)
        return true;
    if (__builtin_expect(dir != m->dir || (to_cpu ? m->dir != DMA_FROM_DEVICE && dir != DMA_TO_DEVICE
                                                  : m->dir != DMA_TO_DEVICE && dir != DMA_FROM_DEVICE),
                         0)) {
        sync_mismatch(m, dir, to_cpu);
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

void dma_sync_single_for_cpu(struct device *dev, dma_addr_t addr, size_t size,
                             enum dma_data_direction dir)
{
    (void)dev;
    std::unique_lock<SpinMutex> g(g_mu);
    Map *m = find_locked(addr);
    // A part of a mapping may be synced, so the address can lie inside it, but the range must not
    // leave it.
    if (!m || m->coherent || addr < m->bus || addr + size > uint64_t(m->bus) + m->len) {
        g.unlock();
        fault("dma_sync_single_for_cpu outside a mapping");
        return;
    }
    sync_ok(m, dir, true);
    // Copies only the bytes named: for a mapping at 0x10002010, a sync of 64 bytes at 0x10002050
    // updates offsets 64 to 127. sync_ok() only reports, so the caller's direction decides whether
    // anything is copied.
    if (m->shadow && dir != DMA_TO_DEVICE)
        std::memcpy(static_cast<char *>(m->cpu) + (addr - m->bus), &m->view[addr - m->bus], size);
}

void dma_sync_single_for_device(struct device *dev, dma_addr_t addr, size_t size,
                                enum dma_data_direction dir)
{
    (void)dev;
    std::unique_lock<SpinMutex> g(g_mu);
    Map *m = find_locked(addr);
    if (!m || m->coherent || addr < m->bus || addr + size > uint64_t(m->bus) + m->len) {
        g.unlock();
        fault("dma_sync_single_for_device outside a mapping");
        return;
    }
    sync_ok(m, dir, false);
    // The opposite copy, from processor to view. With "from device" nothing is copied, so the
    // engine's buffer keeps its contents.
    if (m->shadow && dir != DMA_FROM_DEVICE)
        std::memcpy(&m->view[addr - m->bus], static_cast<const char *>(m->cpu) + (addr - m->bus), size);
}

}  // extern "C"
