// Kernel stand-in: kmalloc and its kin, object caches, pages.
#include "internal.h"

#include <cstdlib>
#include <map>

using namespace ksub;
using namespace ksub::detail;

// vmalloc memory lives at addresses of its own: the DMA API refuses it.
namespace {
// Serves all allocation families from the C heap while counting live blocks, so that leaks and
// mismatched frees show up. kmalloc() is the common path and the place where failures are
// injected, also for vmalloc() and the object caches. vmalloc blocks are additionally entered in a
// map by start address, and the free functions consult it to tell the two kinds apart.
std::mutex g_vmalloc_mu;
std::map<uintptr_t, size_t> g_vmalloc;  // start -> size
}  // namespace

std::atomic<long> ksub::detail::g_vmalloc_live{0};

bool ksub::detail::is_vmalloc(const void *p, size_t len)
{
    auto a = reinterpret_cast<uintptr_t>(p);
    std::lock_guard<std::mutex> g(g_vmalloc_mu);
    // Blocks do not overlap, so only the last one starting at or before the range's final byte can
    // reach into it. For a block at 0x1000 of size 0x100, the range 0x10f0 with length 0x20 ends
    // at 0x110f; the step back finds the block, and 0x10f0 < 0x1100 confirms the overlap.
    auto it = g_vmalloc.upper_bound(a + (len ? len - 1 : 0));
    if (it == g_vmalloc.begin())
        return false;
    --it;
    return a < it->first + it->second && a + len > it->first;
}

static void *vmalloc_block(void *p, size_t size)
{
    if (p) {
        std::lock_guard<std::mutex> g(g_vmalloc_mu);
        g_vmalloc[reinterpret_cast<uintptr_t>(p)] = size ? size : 1;
        g_vmalloc_live++;
    }
    return p;
}

// True when p was a vmalloc block (now forgotten).
static bool vmalloc_forget(const void *p)
{
    // Lets kfree() skip the mutex while no vmalloc block is alive.
    if (!p || !g_vmalloc_live.load(std::memory_order_relaxed))
        return false;
    std::lock_guard<std::mutex> g(g_vmalloc_mu);
    if (!g_vmalloc.erase(reinterpret_cast<uintptr_t>(p)))
        return false;
    g_vmalloc_live--;
    return true;
}

extern "C" {

void *kmalloc(size_t size, gfp_t flags)
{
    if (should_fail(Fail::Kmalloc))
        return nullptr;
    // A size of 0 still allocates one byte, so null means failure only.
    void *p = (flags & __GFP_ZERO) ? std::calloc(1, size ? size : 1) : std::malloc(size ? size : 1);
    if (p)
        counters().kmalloc++;
    return p;
}

void *kzalloc(size_t size, gfp_t flags) { return kmalloc(size, flags | __GFP_ZERO); }

void *kcalloc(size_t n, size_t size, gfp_t flags)
{
    // Rejects a product that would wrap round and yield a block far too small.
    if (size && n > SIZE_MAX / size)
        return nullptr;
    return kzalloc(n * size, flags);
}

void *kmalloc_array(size_t n, size_t size, gfp_t flags)
{
    if (size && n > SIZE_MAX / size)
        return nullptr;
    return kmalloc(n * size, flags);
}

void kfree(const void *p)
{
    if (!p)
        return;
    if (__builtin_expect(vmalloc_forget(p), 0))
        fault("kfree of memory from vmalloc: vfree or kvfree frees it");
    counters().kmalloc--;
    std::free(const_cast<void *>(p));
}

void *vmalloc(unsigned long size) { return vmalloc_block(kmalloc(size, GFP_KERNEL), size); }
void *vzalloc(unsigned long size) { return vmalloc_block(kzalloc(size, GFP_KERNEL), size); }

void vfree(const void *p)
{
    if (!p)
        return;
    if (!vmalloc_forget(p))
        fault("vfree of memory that is not from vmalloc");
    // The block has left the map by now, so kfree() treats it as ordinary memory and lowers the
    // count kmalloc() raised.
    kfree(p);
}

void *kvzalloc(size_t size, gfp_t flags) { return kzalloc(size, flags); }
void kvfree(const void *p)
{
    // Accepts both kinds: the result is ignored, and forgetting the block first keeps kfree() from
    // reporting it.
    vmalloc_forget(p);
    kfree(p);
}

struct kmem_cache {
    std::string name;
    unsigned int size;
    void (*ctor)(void *);
    std::atomic<long> alive{0};
};

struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
                                     unsigned long flags, void (*ctor)(void *))
{
    (void)align;
    (void)flags;
    auto *c = new kmem_cache;
    c->name = name ? name : "";
    c->size = size;
    c->ctor = ctor;
    return c;
}

void kmem_cache_destroy(struct kmem_cache *c)
{
    if (!c)
        return;
    if (c->alive)
        fault("kmem_cache_destroy(" + c->name + ") with objects alive");
    delete c;
}

// The constructor runs on every allocation, after any zeroing, so its values survive
// kmem_cache_zalloc().
void *kmem_cache_alloc(struct kmem_cache *c, gfp_t flags)
{
    void *p = kmalloc(c->size, flags);
    if (p) {
        c->alive++;
        if (c->ctor)
            c->ctor(p);
    }
    return p;
}

void *kmem_cache_zalloc(struct kmem_cache *c, gfp_t flags)
{
    return kmem_cache_alloc(c, flags | __GFP_ZERO);
}

void kmem_cache_free(struct kmem_cache *c, void *p)
{
    if (!p)
        return;
    c->alive--;
    kfree(p);
}

void *page_address(const struct page *page) { return page->ksub_addr; }

void get_page(struct page *page) { page->ksub_refs++; }

// Dropping the last reference frees both the memory and the page structure, so the caller must not
// touch either afterwards.
void put_page(struct page *page)
{
    if (--page->ksub_refs == 0) {
        std::free(page->ksub_addr);
        delete page;
        counters().pages--;
    }
}

}  // extern "C"
