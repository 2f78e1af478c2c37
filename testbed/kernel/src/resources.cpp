// Kernel stand-in: the resource counters a test compares before and after.
#include "internal.h"

#include <cstdio>

using namespace ksub;
using namespace ksub::detail;

namespace ksub {
namespace detail {

Counters g_counters;

}  // namespace detail

// Compares the same sixteen fields that resources() copies and to_string() prints. A new counter
// has to go into all three, or a difference in it goes unnoticed or unexplained.
bool Resources::operator==(const Resources &o) const
{
    return kmalloc == o.kmalloc && skbs == o.skbs && pages == o.pages && dma_maps == o.dma_maps &&
           coherent == o.coherent && ioremaps == o.ioremaps && irqs == o.irqs &&
           netdevs == o.netdevs && netdevs_registered == o.netdevs_registered &&
           fixed_links == o.fixed_links && phys_attached == o.phys_attached &&
           kobjects == o.kobjects && sysfs_dirs == o.sysfs_dirs &&
           radix_entries == o.radix_entries && of_refs == o.of_refs && devres == o.devres;
}

// The fields are read one after another and no lock is taken here, so a thread that changes counts
// meanwhile can yield a snapshot that matches no single moment.
Resources resources()
{
    Counters &c = counters();
    Resources r;
    r.kmalloc = c.kmalloc;
    r.skbs = c.skbs;
    r.pages = c.pages;
    r.dma_maps = c.dma_maps;
    r.coherent = c.coherent;
    r.ioremaps = c.ioremaps;
    r.irqs = c.irqs;
    r.netdevs = c.netdevs;
    r.netdevs_registered = c.netdevs_registered;
    r.fixed_links = c.fixed_links;
    r.phys_attached = c.phys_attached;
    r.kobjects = c.kobjects;
    r.sysfs_dirs = c.sysfs_dirs;
    r.radix_entries = c.radix_entries;
    r.of_refs = c.of_refs;
    r.devres = c.devres;
    return r;
}

std::string to_string(const Resources &r)
{
    // Labels and spaces take 152 characters and sixteen 64-bit values at most 20 each: 472 in all,
    // so the text fits with its NUL.
    char b[512];
    std::snprintf(b, sizeof b,
                  "kmalloc=%ld skbs=%ld pages=%ld dma_maps=%ld coherent=%ld ioremaps=%ld irqs=%ld "
                  "netdevs=%ld registered=%ld fixed_links=%ld phys_attached=%ld kobjects=%ld "
                  "sysfs_dirs=%ld radix=%ld of_refs=%ld devres=%ld",
                  r.kmalloc, r.skbs, r.pages, r.dma_maps, r.coherent, r.ioremaps, r.irqs, r.netdevs,
                  r.netdevs_registered, r.fixed_links, r.phys_attached, r.kobjects, r.sysfs_dirs,
                  r.radix_entries, r.of_refs, r.devres);
    return b;
}

// These three are not fields of Resources, so operator== does not take them into account.
long skb_tstamps() { return counters().tstamps; }
long skbs_dropped() { return counters().skb_dropped; }
long skbs_consumed() { return counters().skb_consumed; }

}  // namespace ksub
