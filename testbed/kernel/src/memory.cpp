// Kernel stand-in: kmalloc and its kin, object caches, pages.
#include "internal.h"

#include <cstdlib>

using namespace ksub;
using namespace ksub::detail;

extern "C" {

void *kmalloc(size_t size, gfp_t flags)
{
    if (should_fail(Fail::Kmalloc))
        return nullptr;
    void *p = (flags & __GFP_ZERO) ? std::calloc(1, size ? size : 1) : std::malloc(size ? size : 1);
    if (p)
        counters().kmalloc++;
    return p;
}

void *kzalloc(size_t size, gfp_t flags) { return kmalloc(size, flags | __GFP_ZERO); }

void *kcalloc(size_t n, size_t size, gfp_t flags)
{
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
    counters().kmalloc--;
    std::free(const_cast<void *>(p));
}

void *vmalloc(unsigned long size) { return kmalloc(size, GFP_KERNEL); }
void *vzalloc(unsigned long size) { return kzalloc(size, GFP_KERNEL); }
void vfree(const void *p) { kfree(p); }
void *kvzalloc(size_t size, gfp_t flags) { return kzalloc(size, flags); }
void kvfree(const void *p) { kfree(p); }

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

void put_page(struct page *page)
{
    if (--page->ksub_refs == 0) {
        std::free(page->ksub_addr);
        delete page;
        counters().pages--;
    }
}

}  // extern "C"
