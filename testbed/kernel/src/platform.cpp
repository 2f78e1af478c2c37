// Kernel stand-in, devices: managed resources, device names and the log,
// the device tree a test describes, platform devices and drivers, and
// fixed-link PHYs.
#include "internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using namespace ksub;
using namespace ksub::detail;

#ifndef ENODATA
// Fallback for a host errno.h that lacks the code; the property readers below return it for a
// property that has no value.
#define ENODATA 61
#endif

namespace {

// One managed resource. The pair of what and key identifies it for devres_remove(); release is the
// action that gives it back.
struct Devres {
    std::string what;
    const void *key;
    std::function<void()> release;
};

// Per-device bookkeeping that hangs off dev->ksub. The order of res is the order of acquisition,
// and devres_release_all() relies on it to undo the newest entry first.
struct DevInfo {
    std::string name;
    std::vector<Devres> res;
};

// Guards the DevInfo records, their resource lists and the devres counter. It is not recursive, so
// release functions are called after it has been dropped.
std::mutex g_dev_mu;

// Takes no lock itself: the callers hold g_dev_mu. With create false the result is null for a
// device that has neither a name nor a managed resource yet.
DevInfo *info_of(struct device *dev, bool create)
{
    if (!dev->ksub && create)
        dev->ksub = new DevInfo;
    return static_cast<DevInfo *>(dev->ksub);
}

void dev_log(int level, const struct device *dev, const char *fmt, va_list ap)
{
    std::string s = kvformat(fmt, ap);
    log_add(level, dev ? dev_name(dev) : "", s);
}

}  // namespace

namespace ksub {
namespace detail {

void set_device_name(struct ::device *dev, const std::string &name)
{
    std::lock_guard<std::mutex> g(g_dev_mu);
    info_of(dev, true)->name = name;
}

// Records a resource that the caller has already acquired. Without a device there is nowhere to
// keep the record, so a fault is reported and release is not called.
void devres_add(struct ::device *dev, const char *what, const void *key, std::function<void()> release)
{
    if (!dev) {
        fault(std::string("managed ") + what + " without a device");
        return;
    }
    std::lock_guard<std::mutex> g(g_dev_mu);
    info_of(dev, true)->res.push_back(Devres{what, key, std::move(release)});
    counters().devres++;
}

// Ends the bookkeeping of a device. Resources still listed are reported as a fault and their
// release functions do not run, so devres_release_all() has to come first. Clearing dev->ksub
// makes a later lookup start from nothing instead of following a freed pointer.
void device_info_free(struct ::device *dev)
{
    std::lock_guard<std::mutex> g(g_dev_mu);
    DevInfo *di = info_of(dev, false);
    if (di && !di->res.empty())
        fault("device freed with managed resources left");
    delete di;
    dev->ksub = nullptr;
}

// Takes one record out of the list and, when run is true, also releases the resource. With run
// false the caller takes over the duty of releasing it. Returns false when the device has no
// matching record.
bool devres_remove(struct ::device *dev, const char *what, const void *key, bool run)
{
    std::function<void()> fn;
    {
        std::lock_guard<std::mutex> g(g_dev_mu);
        DevInfo *di = dev ? info_of(dev, false) : nullptr;
        if (!di)
            return false;
        // Searches from the newest record, so that when two share the same what and key the later
        // one goes first.
        auto it = std::find_if(di->res.rbegin(), di->res.rend(),
                               [&](const Devres &r) { return r.what == what && r.key == key; });
        if (it == di->res.rend())
            return false;
        fn = std::move(it->release);
        // A reverse iterator's base() lies one element past the one it refers to, hence the step
        // with next(). With three records and a match on the last, it.base() is index 3 and
        // next(it).base() is index 2, the record to erase.
        di->res.erase(std::next(it).base());
        counters().devres--;
    }
    // Runs outside the lock, because a release function that touches managed resources itself
    // would otherwise block on g_dev_mu.
    if (run)
        fn();
    return true;
}

// Releases in reverse order of acquisition, so a resource goes before those it was built on. The
// lock is taken afresh for each record and the list is read again, which lets a release function
// add or remove records while the loop runs.
void devres_release_all(struct ::device *dev)
{
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> g(g_dev_mu);
            DevInfo *di = info_of(dev, false);
            if (!di || di->res.empty())
                return;
            fn = std::move(di->res.back().release);
            di->res.pop_back();
            counters().devres--;
        }
        fn();
    }
}

}  // namespace detail
}  // namespace ksub

extern "C" {

// The pointer returned belongs to the device's record or to init_name; it stops being valid when
// the device is renamed or its record is freed. Once a record exists its name is used, even if
// init_name is set.
const char *dev_name(const struct device *dev)
{
    if (!dev)
        return "(NULL device *)";
    if (dev->ksub)
        return static_cast<DevInfo *>(dev->ksub)->name.c_str();
    return dev->init_name ? dev->init_name : "";
}

// Generates the variadic log functions, which differ just in name and level. A variadic function
// cannot pass its arguments on directly, so each one wraps them in a va_list for dev_log().
#define KSUB_DEV_LOG(fn, level) \
    void fn(const struct device *dev, const char *fmt, ...) \
    { \
        va_list ap; \
        va_start(ap, fmt); \
        dev_log(level, dev, fmt, ap); \
        va_end(ap); \
    }
KSUB_DEV_LOG(_dev_emerg, LOG_EMERG)
KSUB_DEV_LOG(_dev_err, LOG_ERR)
KSUB_DEV_LOG(_dev_warn, LOG_WARNING)
KSUB_DEV_LOG(_dev_notice, LOG_NOTICE)
KSUB_DEV_LOG(_dev_info, LOG_INFO)

}  // extern "C"

// dev_err_probe(), which the stand-in's own platform_get_irq uses on a kernel
// that has it.
static int err_probe(const struct device *dev, int err, const char *fmt, va_list ap)
{
    // A deferred probe is expected to be tried again, so it is left out of the log; the code is
    // still returned to the caller.
    if (err != -EPROBE_DEFER) {
        std::string s = kvformat(fmt, ap);
        // Drops the newline that kernel format strings carry, so the logged text ends with the
        // message itself.
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        // %pe of a kernel with symbolic error names (Debian's).
        const char *name = err == -ENXIO ? "ENXIO" : err == -EINVAL ? "EINVAL" : err == -ENOMEM ? "ENOMEM"
                         : err == -ENODEV ? "ENODEV" : nullptr;
        char b[64];
        if (name)
            std::snprintf(b, sizeof b, "error -%s: ", name);
        else
            std::snprintf(b, sizeof b, "error %d: ", err);
        // For -ENXIO and "IRQ index 0 not found\n" the logged text is "error -ENXIO: IRQ index 0
        // not found"; a code without a name here, such as -5, gives "error -5: " in front.
        log_add(LOG_ERR, dev_name(dev), b + s);
    }
    return err;
}

// Variadic front end for callers inside this file. It exists apart from dev_err_probe() because
// that one is compiled in from 5.9, while platform_get_irq() needs the message from 5.4 on. In
// between, this is the only way to it.
[[maybe_unused]] static int err_probe_msg(const struct device *dev, int err, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = err_probe(dev, err, fmt, ap);
    va_end(ap);
    return r;
}

extern "C" {

#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 9, 0)
int dev_err_probe(const struct device *dev, int err, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = err_probe(dev, err, fmt, ap);
    va_end(ap);
    return r;
}
#endif

// The address serves as the key, which is how devm_kfree() finds the record again. A failed
// allocation leaves no record behind.
void *devm_kmalloc(struct device *dev, size_t size, gfp_t gfp)
{
    void *p = kmalloc(size, gfp);
    if (p)
        devres_add(dev, "kmalloc", p, [p] { kfree(p); });
    return p;
}

void *devm_kzalloc(struct device *dev, size_t size, gfp_t gfp)
{
    return devm_kmalloc(dev, size, gfp | __GFP_ZERO);
}

// Frees through the record's own release function and drops the record with it, so the later
// devres_release_all() does not free the same memory twice.
void devm_kfree(struct device *dev, const void *p)
{
    if (!devres_remove(dev, "kmalloc", p, true))
        fault("devm_kfree of memory not from devm_kmalloc");
}

// ------------------------------------------------------------ device tree

struct device_node *of_node_get(struct device_node *np)
{
    if (np) {
        // Counts start at zero for a node built by State::node(), so they measure the references
        // taken by the code under test. Gets and puts must balance back to zero, which the
        // PlatformDevice destructor checks.
        __atomic_add_fetch(&np->ksub_refs, 1, __ATOMIC_RELAXED);
        counters().of_refs++;
    }
    return np;
}

void of_node_put(struct device_node *np)
{
    if (!np)
        return;
    // Going below zero means a put without a matching get. It is reported by node name, and the
    // global count is lowered regardless.
    if (__atomic_sub_fetch(&np->ksub_refs, 1, __ATOMIC_RELAXED) < 0)
        fault(std::string("of_node_put without a reference: ") + (np->full_name ? np->full_name : "?"));
    counters().of_refs--;
}

// Compares without the unit address: "dma@1000" equals "dma" because strcspn() stops at the "@".
// The length test keeps "dm" or "dma2" from matching.
static bool node_name_eq(const struct device_node *np, const char *name)
{
    const char *n = np->name ? np->name : "";
    size_t len = std::strcspn(n, "@");
    return std::strlen(name) == len && !std::strncmp(n, name, len);
}

// Returns the first match among the direct children with a reference taken; the caller has to drop
// it with of_node_put(). Grandchildren are not searched.
struct device_node *of_get_child_by_name(const struct device_node *np, const char *name)
{
    if (!np)
        return nullptr;
    for (struct device_node *c = np->child; c; c = c->sibling)
        if (node_name_eq(c, name))
            return of_node_get(c);
    return nullptr;
}

// Like the child lookup, hands the caller a reference to put. The root has no parent and yields
// null.
struct device_node *of_get_parent(const struct device_node *np)
{
    return np ? of_node_get(np->parent) : nullptr;
}

struct property *of_find_property(const struct device_node *np, const char *name, int *lenp)
{
    if (!np)
        return nullptr;
    for (struct property *p = np->properties; p; p = p->next) {
        if (!std::strcmp(p->name, name)) {
            // The length is written just when the property is found, so callers must test the
            // result before they use it.
            if (lenp)
                *lenp = p->length;
            return p;
        }
    }
    return nullptr;
}

const void *of_get_property(const struct device_node *np, const char *name, int *lenp)
{
    struct property *p = of_find_property(np, name, lenp);
    return p ? p->value : nullptr;
}

bool of_property_read_bool(const struct device_node *np, const char *name)
{
    return of_find_property(np, name, nullptr) != nullptr;
}

// Common check for the integer readers. The limits are in bytes, and a max of 0 means no upper
// limit. The failures differ: -EINVAL for a missing property, -ENODATA for one without a value,
// -EOVERFLOW for a length outside the limits. A property built empty by State::prop() has a
// non-null value, so a read of one cell from it ends in -EOVERFLOW.
static const void *value_of_size(const struct device_node *np, const char *name, size_t min,
                                 size_t max, size_t *len, int *err)
{
    struct property *p = of_find_property(np, name, nullptr);
    if (!p) {
        *err = -EINVAL;
        return nullptr;
    }
    if (!p->value) {
        *err = -ENODATA;
        return nullptr;
    }
    if (static_cast<size_t>(p->length) < min || (max && static_cast<size_t>(p->length) > max)) {
        *err = -EOVERFLOW;
        return nullptr;
    }
    if (len)
        *len = static_cast<size_t>(p->length);
    return p->value;
}

// Returns the number of cells copied, or a negative error with out untouched. With sz_min 1 and
// sz_max 4, a 12-byte property gives 3 cells, and a 20-byte one exceeds 16 and fails with
// -EOVERFLOW.
int of_property_read_variable_u32_array(const struct device_node *np, const char *name, u32 *out,
                                        size_t sz_min, size_t sz_max)
{
    size_t len;
    int err = 0;
    const void *v = value_of_size(np, name, sz_min * 4, sz_max * 4, &len, &err);
    if (!v)
        return err;
    // An sz_max of 0 asks for exactly sz_min cells. A longer property is then accepted and its
    // tail ignored, so out needs room for sz_min cells in that case and sz_max otherwise.
    size_t count = sz_max ? len / 4 : sz_min;
    const __be32 *cells = static_cast<const __be32 *>(v);
    for (size_t i = 0; i < count; i++)
        out[i] = be32_to_cpup(cells + i);
    return static_cast<int>(count);
}

int of_property_read_u32_index(const struct device_node *np, const char *name, u32 index, u32 *out)
{
    int err = 0;
    // Requires enough bytes to reach the cell: index 2 needs a length of at least 12. There is no
    // upper limit, since later cells do not matter.
    const void *v = value_of_size(np, name, (index + 1) * 4, 0, nullptr, &err);
    if (!v)
        return err;
    *out = be32_to_cpup(static_cast<const __be32 *>(v) + index);
    return 0;
}

// A length that is not a multiple of elem_size counts as malformed. Ten bytes with elem_size 4
// give -EINVAL, twelve give 3, and an empty property gives 0.
int of_property_count_elems_of_size(const struct device_node *np, const char *name, int elem_size)
{
    struct property *p = of_find_property(np, name, nullptr);
    if (!p)
        return -EINVAL;
    if (!p->value)
        return -ENODATA;
    if (p->length % elem_size)
        return -EINVAL;
    return p->length / elem_size;
}

int of_property_read_string(const struct device_node *np, const char *name, const char **out)
{
    struct property *p = of_find_property(np, name, nullptr);
    if (!p)
        return -EINVAL;
    if (!p->value)
        return -ENODATA;
    // Looks for the terminator within the stated length before the bytes are handed out as a C
    // string. The caller gets a pointer into the property, not a copy.
    if (!memchr(p->value, 0, static_cast<size_t>(p->length)))
        return -EILSEQ;
    *out = static_cast<const char *>(p->value);
    return 0;
}

// Cell counts come from an ancestor, because a node's own "#address-cells" describes its children.
// The walk therefore steps to the parent before the first read and continues upward until a node
// has the property. The root, having no parent, is read itself; if nothing is found the count is
// 1.
static int n_cells(struct device_node *np, const char *name)
{
    do {
        if (np->parent)
            np = np->parent;
        u32 cells;
        if (!of_property_read_u32(np, name, &cells))
            return static_cast<int>(cells);
    } while (np->parent);
    return 1;
}

int of_n_addr_cells(struct device_node *np) { return n_cells(np, "#address-cells"); }
int of_n_size_cells(struct device_node *np) { return n_cells(np, "#size-cells"); }

// Returns a pointer to the raw big-endian address cells inside "reg", or null when there is no
// such entry. size and flags may be null and are written on success alone.
const __be32 *of_get_address(struct device_node *np, int index, u64 *size, unsigned int *flags)
{
    int na = of_n_addr_cells(np);
    int ns = of_n_size_cells(np);
    if (na <= 0 || na > 4)
        return nullptr;
    int psize;
    const __be32 *prop = static_cast<const __be32 *>(of_get_property(np, "reg", &psize));
    if (!prop)
        return nullptr;
    psize /= 4;
    int onesize = na + ns;
    // psize now counts cells. With one address and one size cell, a 16-byte "reg" has 4 cells and
    // two entries of 2; index 1 leads to prop + 2. A trailing partial entry ends the loop.
    for (int i = 0; psize >= onesize; psize -= onesize, prop += onesize, i++) {
        if (i == index) {
            if (size)
                *size = of_read_number(prop + na, ns);
            if (flags)
                *flags = IORESOURCE_MEM;
            return prop;
        }
    }
    return nullptr;
}

// Reads the address as it stands. No "ranges" of parent nodes are applied, so a bus address equals
// the CPU address in this tree.
u64 of_translate_address(struct device_node *np, const __be32 *addr)
{
    return of_read_number(addr, of_n_addr_cells(np));
}

int of_device_is_compatible(const struct device_node *np, const char *compat)
{
    int len;
    const char *p = static_cast<const char *>(of_get_property(np, "compatible", &len));
    if (!p)
        return 0;
    // "compatible" holds several NUL-terminated strings back to back; strlen() + 1 steps to the
    // next. The match is on the whole string and yields 1 whatever its position in the list.
    for (const char *e = p + len; p < e; p += std::strlen(p) + 1)
        if (!std::strcmp(p, compat))
            return 1;
    return 0;
}

}  // extern "C"

// ====================================================== platform devices

struct ksub::PlatformDevice::State {
    PlatformDesc desc;
    // Owns the tree. Nodes, properties, strings and value bytes are held through unique_ptr
    // because raw pointers to them are stored across the tree, and these must stay valid when the
    // vectors grow. A short std::string held by value would move its characters.
    std::vector<std::unique_ptr<device_node>> nodes;
    std::vector<std::unique_ptr<property>> props;
    std::vector<std::unique_ptr<std::string>> strings;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> blobs;
    platform_device pdev{};
    // pdev.resource points into this vector, so it must not grow after the constructor has set
    // that pointer.
    std::vector<resource> res;
    // Lives here because the device holds a pointer to its mask, not the mask itself.
    u64 dma_mask = DMA_BIT_MASK(32);
    bool added = false;
    // The bound driver; set after a successful probe and cleared by unbind(). During the probe it
    // is still null, although pdev.dev.driver is already set.
    platform_driver *drv = nullptr;
    device_node *np = nullptr;

    const char *str(const std::string &s)
    {
        strings.push_back(std::make_unique<std::string>(s));
        return strings.back()->c_str();
    }
    device_node *node(const std::string &name, device_node *parent)
    {
        nodes.push_back(std::make_unique<device_node>());
        device_node *n = nodes.back().get();
        *n = device_node{};
        n->name = str(name);
        // Builds the path from the parent's. The root is treated apart to avoid a double slash:
        // "dma@1000" below "/" becomes "/dma@1000", and its child becomes "/dma@1000/fixed-link".
        n->full_name = str(parent && parent->full_name && std::strcmp(parent->full_name, "/")
                               ? std::string(parent->full_name) + "/" + name
                               : "/" + name);
        n->parent = parent;
        if (parent) {
            // Appends at the end of the sibling chain, so walks over the children see them in the
            // order in which they were created.
            device_node **pp = &parent->child;
            while (*pp)
                pp = &(*pp)->sibling;
            *pp = n;
        }
        return n;
    }
    // Adds a property with its own copy of the bytes, at the end of the node's list. A name given
    // twice stays in the list twice, and lookups return the first.
    void prop(device_node *n, const std::string &name, const std::vector<uint8_t> &bytes, bool empty = false)
    {
        props.push_back(std::make_unique<property>());
        property *p = props.back().get();
        *p = property{};
        p->name = const_cast<char *>(str(name));
        blobs.push_back(std::make_unique<std::vector<uint8_t>>(bytes));
        p->length = static_cast<int>(bytes.size());
        (void)empty;
        static uint8_t none;
        // A present but empty property needs a non-null value: the readers take null as "no
        // value", and data() of an empty vector may be null.
        p->value = bytes.empty() ? &none : blobs.back()->data();
        property **pp = &n->properties;
        while (*pp)
            pp = &(*pp)->next;
        *pp = p;
    }
    // Stores cells in the big-endian order of a device tree, whatever the host's order: 1000
    // becomes 00 00 03 E8, which be32_to_cpup() turns back.
    void cells(device_node *n, const std::string &name, const std::vector<uint32_t> &v)
    {
        std::vector<uint8_t> b;
        for (uint32_t c : v) {
            b.push_back(static_cast<uint8_t>(c >> 24));
            b.push_back(static_cast<uint8_t>(c >> 16));
            b.push_back(static_cast<uint8_t>(c >> 8));
            b.push_back(static_cast<uint8_t>(c));
        }
        prop(n, name, b);
    }
    void string(device_node *n, const std::string &name, const std::string &v)
    {
        std::vector<uint8_t> b(v.begin(), v.end());
        // The terminator is part of the property's length. of_property_read_string() looks for it
        // there, and the walk over "compatible" depends on it.
        b.push_back(0);
        prop(n, name, b);
    }
};

namespace {
// Guards the two lists below and the interrupt numbers of the devices. It must not be held across
// probe or remove: a probe that calls platform_get_irq() takes it again in irq_of().
std::mutex g_bus_mu;
std::vector<platform_driver *> g_drivers;
// Devices from their first add() until their destruction, bound or not, so that a driver
// registered later can find them.
std::vector<ksub::PlatformDevice::State *> g_devices;

bool matches(const platform_driver *drv, const device_node *np)
{
    if (!drv->driver.of_match_table || !np)
        return false;
    // The table ends at an entry whose three fields are empty. Entries that have just a name or a
    // type do not end it, but they match nothing here.
    for (const of_device_id *id = drv->driver.of_match_table;
         id->compatible[0] || id->name[0] || id->type[0]; id++)
        if (id->compatible[0] && of_device_is_compatible(np, id->compatible))
            return true;
    return false;
}

// Probes the device and undoes the traces of a failure: driver pointer, managed resources and
// driver data are cleared, so a later add() or driver registration can try again from a clean
// start. Returns the probe's result. Called without g_bus_mu.
int bind(ksub::PlatformDevice::State *s, platform_driver *drv)
{
    s->pdev.dev.driver = &drv->driver;
    int r = drv->probe(&s->pdev);
    if (r) {
        s->pdev.dev.driver = nullptr;
        devres_release_all(&s->pdev.dev);
        dev_set_drvdata(&s->pdev.dev, nullptr);
        // These three codes mean that the device is absent or has to wait, and they pass without a
        // warning.
        if (r != -ENODEV && r != -ENXIO && r != -EPROBE_DEFER)
            printk(KERN_WARNING "%s: probe of %s failed with error %d\n", drv->driver.name,
                   dev_name(&s->pdev.dev), r);
        return r;
    }
    s->drv = drv;
    return 0;
}

// Does nothing for an unbound device, so it may be called repeatedly. Called without g_bus_mu.
void unbind(ksub::PlatformDevice::State *s)
{
    platform_driver *drv = s->drv;
    if (!drv)
        return;
    // The driver's remove runs before the managed resources go, since it may still use its
    // mappings and memory. Its return value leads to a warning at most; the unbinding goes on.
    int r = drv->remove ? drv->remove(&s->pdev) : 0;
    if (r)
        printk(KERN_WARNING "%s: remove callback returned a non-zero value. This will be ignored.\n",
               dev_name(&s->pdev.dev));
    devres_release_all(&s->pdev.dev);
    dev_set_drvdata(&s->pdev.dev, nullptr);
    s->pdev.dev.driver = nullptr;
    s->drv = nullptr;
}
}  // namespace

namespace ksub {

PlatformDevice::PlatformDevice(const PlatformDesc &desc) : s_(new State)
{
    s_->desc = desc;
    device_node *root = s_->node("", nullptr);
    root->full_name = "/";
    // The root's counts of one cell each apply to the device's "reg" below, which therefore has
    // one address and one size cell. desc.addr_cells and desc.size_cells are set on the device
    // node and apply to its children.
    s_->cells(root, "#address-cells", {1});
    s_->cells(root, "#size-cells", {1});
    char nm[64];
    std::snprintf(nm, sizeof nm, "dma@%llx", static_cast<unsigned long long>(desc.mem_start));
    device_node *np = s_->node(nm, root);
    s_->np = np;
    s_->string(np, "compatible", desc.compatible);
    if (desc.has_mem)
        s_->cells(np, "reg", {static_cast<uint32_t>(desc.mem_start), static_cast<uint32_t>(desc.mem_size)});
    s_->cells(np, "#address-cells", {desc.addr_cells});
    s_->cells(np, "#size-cells", {desc.size_cells});
    if (desc.fixed_link) {
        device_node *fl = s_->node("fixed-link", np);
        s_->cells(fl, "speed", {1000});
        s_->prop(fl, "full-duplex", {}, true);
    }
    if (desc.eth_config) {
        device_node *ec = s_->node("eth_config", np);
        if (!desc.eth_config->reg.empty())
            s_->cells(ec, "reg", desc.eth_config->reg);
        if (desc.eth_config->control_ofs)
            s_->cells(ec, "control_ofs", {*desc.eth_config->control_ofs});
        if (!desc.eth_config->hw_addr_ofs.empty())
            s_->cells(ec, "hw_addr_ofs", desc.eth_config->hw_addr_ofs);
    }

    if (desc.has_mem)
        s_->res.push_back(resource{desc.mem_start, desc.mem_start + desc.mem_size - 1, s_->str("reg"),
                                   IORESOURCE_MEM});
    for (int irq : desc.irqs) {
        // An interrupt that is deferred or missing still takes a slot, with number 0, so the
        // positions of those after it match their index in desc.irqs.
        s_->res.push_back(resource{static_cast<resource_size_t>(irq > 0 ? irq : 0),
                                   static_cast<resource_size_t>(irq > 0 ? irq : 0), nullptr,
                                   IORESOURCE_IRQ});
        if (irq > 0)
            register_irq_number(irq);
    }
    s_->pdev.name = s_->str(desc.name);
    s_->pdev.id = -1;
    s_->pdev.num_resources = static_cast<u32>(s_->res.size());
    s_->pdev.resource = s_->res.data();
    s_->pdev.dev.of_node = np;
    s_->pdev.dev.dma_mask = &s_->dma_mask;
    s_->pdev.dev.coherent_dma_mask = DMA_BIT_MASK(32);
    set_device_name(&s_->pdev.dev, desc.name);
}

PlatformDevice::~PlatformDevice()
{
    {
        // Leaves the list before unbinding, so that a driver registered meanwhile does not pick up
        // a device that is going away.
        std::lock_guard<std::mutex> g(g_bus_mu);
        g_devices.erase(std::remove(g_devices.begin(), g_devices.end(), s_), g_devices.end());
    }
    ::unbind(s_);
    // Checked after the unbinding, when the driver has had its chance to put its references. Any
    // count other than zero, above or below, is reported.
    for (auto &n : s_->nodes)
        if (n->ksub_refs)
            fault(std::string("device-node references left on ") + n->full_name);
    delete static_cast<DevInfo *>(s_->pdev.dev.ksub);
    delete s_;
}

// Returns 0 when the device is bound, 1 when no registered driver matches, and otherwise the
// probe's result. It may be called again: the device is listed once, and an unbound one is probed
// anew, which is how a deferred probe is retried.
int PlatformDevice::add()
{
    platform_driver *drv = nullptr;
    {
        std::lock_guard<std::mutex> g(g_bus_mu);
        if (!s_->added) {
            s_->added = true;
            g_devices.push_back(s_);
        }
        // The loop does not stop at a match, so among several matching drivers the one registered
        // last is chosen.
        for (auto *d : g_drivers)
            if (matches(d, s_->np))
                drv = d;
    }
    if (!drv || s_->drv)
        return s_->drv ? 0 : 1;
    return bind(s_, drv);
}

void PlatformDevice::unbind() { ::unbind(s_); }

// Changes what later interrupt lookups find, for example from -EPROBE_DEFER to a real number
// before a second add(). The resource table keeps its old entries. Slots skipped by growing the
// list hold 0, which reads as -ENXIO.
void PlatformDevice::set_irq(unsigned index, int irq)
{
    std::lock_guard<std::mutex> g(g_bus_mu);
    if (index >= s_->desc.irqs.size())
        s_->desc.irqs.resize(index + 1, 0);
    s_->desc.irqs[index] = irq;
    if (irq > 0)
        register_irq_number(irq);
}
bool PlatformDevice::bound() const { return s_->drv != nullptr; }
platform_device *PlatformDevice::pdev() { return &s_->pdev; }
device_node *PlatformDevice::node() { return s_->np; }

}  // namespace ksub

extern "C" {

struct resource *platform_get_resource(struct platform_device *pdev, unsigned int type, unsigned int num)
{
    for (u32 i = 0; i < pdev->num_resources; i++) {
        struct resource *r = &pdev->resource[i];
        // num is lowered for resources of the wanted type alone, as && skips the right side for
        // the others. For memory, irq, irq and the second interrupt (num 1), the first irq lowers
        // num to 0 and the next is returned.
        if ((r->flags & type) && num-- == 0)
            return r;
    }
    return nullptr;
}

// The interrupt of a device's node as of_irq_get() finds it now: its number,
// -EPROBE_DEFER while the interrupt controller has not probed, -ENXIO when
// the node has no such entry or it cannot be mapped.  (A node's interrupt is
// looked up at every call, as the kernel does, so that one deferred at the
// first probe is found at the next.)
static int irq_of(struct platform_device *pdev, unsigned int num)
{
    std::lock_guard<std::mutex> g(g_bus_mu);
    for (auto *s : g_devices) {
        if (&s->pdev != pdev)
            continue;
        if (num >= s->desc.irqs.size())
            return -ENXIO;
        int irq = s->desc.irqs[num];
        // Zero and negative numbers other than the deferral become -ENXIO, so a caller never
        // receives 0 as an interrupt.
        return irq > 0 || irq == -EPROBE_DEFER ? irq : -ENXIO;
    }
    // A device that is not on the bus list, because it was not added or is being destroyed, is
    // answered from its resource table. A deferred interrupt is stored there as 0 and so comes out
    // as -ENXIO.
    struct resource *r = platform_get_resource(pdev, IORESOURCE_IRQ, num);
    return r && r->start ? static_cast<int>(r->start) : -ENXIO;
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 4, 0)
int platform_get_irq_optional(struct platform_device *pdev, unsigned int num)
{
    return irq_of(pdev, num);
}
#endif

// From 5.4 on a failure is also logged, except for a deferral, which err_probe() passes over.
// platform_get_irq_optional() returns the same values without the message.
int platform_get_irq(struct platform_device *pdev, unsigned int num)
{
    int r = irq_of(pdev, num);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 4, 0)
    if (r < 0)
        return err_probe_msg(&pdev->dev, r, "IRQ index %u not found\n", num);
#endif
    return r;
}

// The driver is listed first, so devices added later find it; then the unbound devices that match
// are probed. They are gathered under the lock and probed after it is dropped. A failed probe does
// not fail the registration, and the result is 0.
int __platform_driver_register(struct platform_driver *drv, struct module *owner)
{
    (void)owner;
    std::vector<ksub::PlatformDevice::State *> todo;
    {
        std::lock_guard<std::mutex> g(g_bus_mu);
        g_drivers.push_back(drv);
        for (auto *s : g_devices)
            if (!s->drv && matches(drv, s->np))
                todo.push_back(s);
    }
    for (auto *s : todo)
        bind(s, drv);
    return 0;
}

void platform_driver_unregister(struct platform_driver *drv)
{
    std::vector<ksub::PlatformDevice::State *> todo;
    {
        std::lock_guard<std::mutex> g(g_bus_mu);
        for (auto *s : g_devices)
            if (s->drv == drv)
                todo.push_back(s);
        // Off the list before the devices are unbound, so an add() from here on no longer selects
        // this driver.
        g_drivers.erase(std::remove(g_drivers.begin(), g_drivers.end(), drv), g_drivers.end());
    }
    for (auto *s : todo)
        unbind(s);
}

// Failure is an error pointer, not null, so callers test it with IS_ERR(). A null res is accepted
// and gives -EINVAL, which lets devm_platform_ioremap_resource() pass on a failed lookup
// unchecked.
void __iomem *devm_ioremap_resource(struct device *dev, const struct resource *res)
{
    if (!res || !(res->flags & IORESOURCE_MEM)) {
        dev_err(dev, "invalid resource\n");
        return ERR_PTR(-EINVAL);
    }
    void __iomem *p = devm_ioremap(dev, res->start, resource_size(res));
    return p ? p : ERR_PTR(-ENOMEM);
}

void __iomem *devm_platform_ioremap_resource(struct platform_device *pdev, unsigned int index)
{
    return devm_ioremap_resource(&pdev->dev, platform_get_resource(pdev, IORESOURCE_MEM, index));
}

}  // extern "C"

// ================================================================ PHYs

// A fixed link's PHY as the PHY layer runs it: a state machine whose work
// runs at once after phy_start() and then at every poll (once a second),
// calling the link-change callback with the PHY's lock held.  4.19 and 6.1
// differ (drivers/net/phy/phy.c of each): 4.19 polls from connect to
// disconnect, takes UP -> AN -> RUNNING over two runs before it reports the
// link, and phy_stop() only marks the PHY halted (the next run reports the
// link down, unless phy_disconnect() cancels that run first); 6.1 reports
// the link on the first run, and phy_stop() reports it down before it
// returns and warns when the PHY was not started.
namespace {

// The states of both models. An, ChangeLink and Resuming are entered in the 4.19 model alone; the
// later one manages with the other five.
enum class PhyState { Ready, Up, An, Running, NoLink, ChangeLink, Halted, Resuming };

const char *state_name(PhyState s)
{
    switch (s) {
    case PhyState::Ready: return "READY";
    case PhyState::Up: return "UP";
    case PhyState::An: return "AN";
    case PhyState::Running: return "RUNNING";
    case PhyState::NoLink: return "NOLINK";
    case PhyState::ChangeLink: return "CHANGELINK";
    case PhyState::Halted: return "HALTED";
    case PhyState::Resuming: return "RESUMING";
    }
    return "?";
}

// Selects the model at compile time: kernels before 5.0 follow the 4.19 behaviour, later ones that
// of 6.1.
constexpr bool kPhy419 = LINUX_VERSION_CODE < KERNEL_VERSION(5, 0, 0);

// One registered fixed link and its PHY. It is created by of_phy_register_fixed_link(), may be
// connected and disconnected repeatedly, and is freed by of_phy_deregister_fixed_link().
// status_link is what the link would report; phy->link is what the state machine last read, and
// the two differ until the next run.
struct FixedPhy {
    device_node *np;
    phy_device *phy;
    std::mutex lock;          // phydev->lock: held by a run of the state machine
    bool status_link = true;  // what the fixed link reports
    PhyState state = PhyState::Ready;
    bool queued = false;      // the state machine's work is queued
    int speed = 1000;
    bool full = true;
};
// Also guards g_phy_seq. It may be taken while a PHY's lock is held, as happens when a callback
// calls phy_stop() and fixed_of() searches the list; so a PHY's lock must not be taken while this
// one is held.
std::mutex g_phy_mu;  // the list
// Never destroyed: fixed links registered by a device that outlives main()
// (a fuzzer's persistent set-up) stay reachable for the leak checker.
std::vector<FixedPhy *> &g_phys = *new std::vector<FixedPhy *>;
int g_phy_seq = 0;
// The PHY whose lock this thread holds while its callback runs.
thread_local const phy_device *t_phy_locked = nullptr;

FixedPhy *fixed_of(const phy_device *phy)
{
    std::lock_guard<std::mutex> g(g_phy_mu);
    for (auto *f : g_phys)
        if (f->phy == phy)
            return f;
    return nullptr;
}

// Tells whether the PHY is between phy_start() and phy_stop(). A PHY without link counts as
// started.
bool started(PhyState s) { return s != PhyState::Ready && s != PhyState::Halted; }

// A PHY call from the PHY's own callback waits for the lock the callback
// runs under: a deadlock in the kernel.
bool locked_by_callback(const phy_device *phy, const char *fn)
{
    // Compares with the PHY whose callback runs on this thread. On a match the caller must return
    // at once, as locking the std::mutex again would hang the test instead of reporting the fault.
    // Calls for another PHY pass.
    if (t_phy_locked != phy)
        return false;
    fault(std::string(fn) + " from the PHY's link-change callback: deadlock on phydev->lock");
    return true;
}

// Copies the link's status to the phy_device as a driver sees it. Without a link, speed and duplex
// are -1 for unknown.
void read_status_locked(FixedPhy *f)
{
    phy_device *phy = f->phy;
    phy->link = f->status_link;
    phy->speed = f->status_link ? f->speed : -1;
    phy->duplex = f->status_link ? (f->full ? DUPLEX_FULL : DUPLEX_HALF) : -1;
}

// phy_link_change(): the carrier, then the driver's callback; f->lock held.
void link_change_locked(FixedPhy *f, bool up, bool do_carrier)
{
    phy_device *phy = f->phy;
    net_device *nd = phy->attached_dev;
    if (!nd)
        return;
    // The carrier changes before the callback, so the driver's handler already sees the new state
    // of the net device.
    if (do_carrier) {
        if (up)
            netif_carrier_on(nd);
        else
            netif_carrier_off(nd);
    }
    if (phy->adjust_link) {
        // The previous value is kept because a callback may stop another PHY, whose own callback
        // then runs nested on this thread. Restoring it keeps the outer PHY marked as locked.
        const phy_device *outer = t_phy_locked;
        t_phy_locked = phy;
        phy->adjust_link(nd);
        t_phy_locked = outer;
    }
}

// One run of the state machine (phy_state_machine()) with f->lock held.
// True when the state changed or the callback ran.
bool run_locked(FixedPhy *f)
{
    PhyState old = f->state;
    bool reported = true;
    phy_device *phy = f->phy;
    // The new state is set before the callback is called, so both report paths leave the machine
    // in its final state for this run.
    auto up = [&](bool carrier) { f->state = PhyState::Running; link_change_locked(f, true, carrier); };
    auto down = [&](bool carrier) { f->state = PhyState::NoLink; link_change_locked(f, false, carrier); };
    // With the link up, Up goes to An on the first run and to Running with a report on the second.
    // A lost link also takes two runs: Running goes to ChangeLink, then ChangeLink to NoLink with
    // the report.
    if (kPhy419) {
        switch (f->state) {
        case PhyState::Ready:
            reported = false;
            break;
        case PhyState::Up:  // phy_start_aneg(): negotiation starts, the next run looks
            f->state = PhyState::An;
            reported = false;
            break;
        case PhyState::An:
        case PhyState::ChangeLink:
        case PhyState::NoLink:
            read_status_locked(f);
            if (phy->link)
                up(true);
            else if (f->state != PhyState::NoLink)
                down(true);
            else
                reported = false;
            break;
        case PhyState::Running: {
            int was = phy->link;
            read_status_locked(f);
            // A change is just noted here; the next run reads the status again and reports it. If
            // the link has come back by then, it is reported as up.
            if (was != phy->link || !phy->link)
                f->state = PhyState::ChangeLink;
            reported = false;
            break;
        }
        case PhyState::Halted:
            if (phy->link) {
                // Cleared before the report, so the callback sees the link down and later runs in
                // Halted stay silent.
                phy->link = 0;
                link_change_locked(f, false, true);
            } else {
                reported = false;
            }
            break;
        case PhyState::Resuming:
            read_status_locked(f);
            if (phy->link)
                up(true);
            else
                down(false);
            break;
        }
        // Polling: the work is queued again whatever the state.
    } else {
        switch (f->state) {
        case PhyState::Ready:
            reported = false;
            break;
        case PhyState::Up:  // phy_start_aneg() checks the link at once
        case PhyState::Running:
        case PhyState::NoLink:
            read_status_locked(f);
            // Reports on a change of state alone. Up differs from both Running and NoLink, so the
            // first run after a start reports the link whichever way it is.
            if (phy->link && f->state != PhyState::Running)
                up(true);
            else if (!phy->link && f->state != PhyState::NoLink)
                down(true);
            else
                reported = false;
            break;
        case PhyState::Halted:
            if (phy->link) {
                phy->link = 0;
                link_change_locked(f, false, true);
            } else {
                reported = false;
            }
            break;
        default:
            reported = false;
            break;
        }
        // Polling goes on while the PHY is started. In Ready and Halted the work is not queued
        // again, and phy_step() passes the PHY by.
        f->queued = started(f->state);
    }
    // A silent change, such as Up to An, counts too. Otherwise phy_run() would stop there, before
    // the run that reports the link.
    return reported || f->state != old;
}

// Copies the list's pointers so that a caller can lock the PHYs one by one, and run their
// callbacks, without holding g_phy_mu.
std::vector<FixedPhy *> phys_snapshot()
{
    std::lock_guard<std::mutex> g(g_phy_mu);
    return g_phys;
}

}  // namespace

extern "C" {

// Accepts three descriptions: a "fixed-link" child node, managed = "in-band-status", and the old
// "fixed-link" property of five cells, 20 bytes. of_phy_register_fixed_link() handles the child
// node alone and returns -ENODEV for the other two.
bool of_phy_is_fixed_link(struct device_node *np)
{
    struct device_node *dn = of_get_child_by_name(np, "fixed-link");
    if (dn) {
        // Only the child's existence matters, so its reference is dropped at once.
        of_node_put(dn);
        return true;
    }
    const char *managed;
    if (!of_property_read_string(np, "managed", &managed) && !std::strcmp(managed, "in-band-status"))
        return true;
    int len;
    if (of_get_property(np, "fixed-link", &len) && len == 5 * 4)
        return true;
    return false;
}

// Creates the PHY without attaching it; of_phy_connect() later finds it by the same np. A missing
// "speed" gives -EINVAL, while a missing "full-duplex" means half duplex. should_fail() lets a
// test force the failure.
int of_phy_register_fixed_link(struct device_node *np)
{
    if (should_fail(Fail::FixedLink))
        return -ENODEV;
    struct device_node *fl = of_get_child_by_name(np, "fixed-link");
    if (!fl)
        return -ENODEV;
    u32 speed = 0;
    int err = of_property_read_u32(fl, "speed", &speed);
    bool full = of_property_read_bool(fl, "full-duplex");
    // Put before the error check, so the failing path does not keep a reference to the child.
    of_node_put(fl);
    if (err)
        return -EINVAL;
    auto *f = new FixedPhy;
    f->np = np;
    f->speed = static_cast<int>(speed);
    f->full = full;
    f->phy = new phy_device{};
    f->phy->irq = -1;
    f->phy->autoneg = kPhy419 ? 1 : 0;
    char nm[32];
    std::lock_guard<std::mutex> g(g_phy_mu);
    // The number wraps at 32, so the 33rd link is called "fixed-0:00" again. PHYs are looked up by
    // node or pointer, not by this name.
    std::snprintf(nm, sizeof nm, "fixed-0:%02x", g_phy_seq++ % 32);
    set_device_name(&f->phy->mdio.dev, nm);
    g_phys.push_back(f);
    counters().fixed_links++;
    return 0;
}

// Takes the PHY off the list under the lock, so lookups no longer find it, and then frees it. A
// node without a registered link is ignored. The net device must be disconnected first; one still
// attached is a fault.
void of_phy_deregister_fixed_link(struct device_node *np)
{
    FixedPhy *f = nullptr;
    {
        std::lock_guard<std::mutex> g(g_phy_mu);
        for (auto it = g_phys.begin(); it != g_phys.end(); ++it) {
            if ((*it)->np == np) {
                f = *it;
                g_phys.erase(it);
                break;
            }
        }
    }
    if (!f)
        return;
    if (f->phy->attached_dev)
        fault("fixed link deregistered while its PHY is still attached");
    delete static_cast<DevInfo *>(f->phy->mdio.dev.ksub);
    delete f->phy;
    delete f;
    counters().fixed_links--;
}

// Attaches the first free PHY registered for phy_np and returns null if there is none, or if it is
// already attached. No callback comes from here: the PHY stays in Ready until phy_start().
struct phy_device *of_phy_connect(struct net_device *dev, struct device_node *phy_np,
                                  void (*hndlr)(struct net_device *), u32 flags, phy_interface_t iface)
{
    (void)flags;
    FixedPhy *found = nullptr;
    {
        std::lock_guard<std::mutex> g(g_phy_mu);
        for (auto *f : g_phys)
            if (f->np == phy_np && !f->phy->attached_dev) {
                found = f;
                break;
            }
        if (!found)
            return nullptr;
        counters().phys_attached++;
    }
    phy_device *phy = found->phy;
    {
        std::lock_guard<std::mutex> g(found->lock);
        phy->attached_dev = dev;
        phy->adjust_link = hndlr;
        phy->interface = iface;
        dev->phydev = phy;
        found->state = PhyState::Ready;
        // In the 4.19 model the work is queued from now on, but a run in Ready changes nothing.
        found->queued = kPhy419;  // 4.19's phy_connect_direct() starts the polling
    }
    // The carrier stays off until the state machine first reports the link.
    netif_carrier_off(dev);
    return phy;
}

// Sets the state and queues the work; the link is reported by a later phy_step(), not from here.
// In the 4.19 model a stopped PHY goes to Resuming and one that already runs is left alone, while
// the later model reports a second start as a fault.
void phy_start(struct phy_device *phydev)
{
    FixedPhy *f = fixed_of(phydev);
    if (!f) {
        fault("phy_start of an unknown PHY");
        return;
    }
    if (locked_by_callback(phydev, "phy_start"))
        return;
    std::lock_guard<std::mutex> g(f->lock);
    if (kPhy419) {
        if (f->state == PhyState::Ready)
            f->state = PhyState::Up;
        else if (f->state == PhyState::Halted)
            f->state = PhyState::Resuming;
    } else {
        if (f->state != PhyState::Ready && f->state != PhyState::Halted) {
            fault(std::string("phy_start called from state ") + state_name(f->state));
            return;
        }
        f->state = PhyState::Up;
    }
    f->queued = true;
}

// In the 4.19 model returns with the link still reported up and the work queued. In the later one
// the callback with the link down has run by the time it returns, if the link was up.
void phy_stop(struct phy_device *phydev)
{
    FixedPhy *f = fixed_of(phydev);
    if (!f) {
        fault("phy_stop of an unknown PHY");
        return;
    }
    if (locked_by_callback(phydev, "phy_stop"))
        return;
    std::lock_guard<std::mutex> g(f->lock);
    if (kPhy419) {
        f->state = PhyState::Halted;  // the next run reports the link down
        return;
    }
    if (!started(f->state)) {
        fault(std::string("phy_stop called from state ") + state_name(f->state));
        return;
    }
    f->state = PhyState::Halted;
    run_locked(f);
    f->queued = false;
}

void phy_disconnect(struct phy_device *phydev)
{
    FixedPhy *f = fixed_of(phydev);
    if (!f || !phydev->attached_dev) {
        fault("phy_disconnect of a PHY that is not connected");
        return;
    }
    if (locked_by_callback(phydev, "phy_disconnect"))
        return;
    // The stop comes before the lock is taken, because phy_stop() takes it too, and before
    // attached_dev is cleared, because without it the final link-down report would not reach the
    // driver.
    if (!kPhy419 && started(f->state))
        phy_stop(phydev);
    {
        std::lock_guard<std::mutex> g(f->lock);
        // phy_stop_machine(): the queued run is cancelled.
        f->queued = false;
        // A PHY that was active drops back to Up without a report: in this model a driver that
        // disconnects without letting a run follow phy_stop() gets no link-down callback.
        if (kPhy419 && f->state != PhyState::Ready && f->state != PhyState::Up &&
            f->state != PhyState::Halted)
            f->state = PhyState::Up;
        // Both directions of the connection are cut, and the PHY stays registered, so it can be
        // connected again.
        phydev->attached_dev->phydev = nullptr;
        phydev->attached_dev = nullptr;
        phydev->adjust_link = nullptr;
    }
    std::lock_guard<std::mutex> g(g_phy_mu);
    counters().phys_attached--;
}

void phy_attached_info(struct phy_device *phydev)
{
    _dev_info(&phydev->mdio.dev, "attached PHY driver [Generic PHY] (mii_bus:phy_addr=%s, irq=POLL)\n",
              dev_name(&phydev->mdio.dev));
}

void phy_print_status(struct phy_device *phydev)
{
    if (!phydev->attached_dev)
        return;
    // Speeds other than 1000 and 100 are printed as 10Mbps. The values are those of the last run,
    // so a status set since then does not show yet.
    if (phydev->link)
        netdev_info(phydev->attached_dev, "Link is Up - %s/%s - flow control off\n",
                    phydev->speed == 1000 ? "1Gbps" : phydev->speed == 100 ? "100Mbps" : "10Mbps",
                    phydev->duplex == DUPLEX_FULL ? "Full" : "Half");
    else
        netdev_info(phydev->attached_dev, "Link is Down\n");
}

}  // extern "C"

namespace ksub {

// One poll of the attached PHYs whose work is queued. Returns how many of them changed state or
// ran their callback; 0 means that they have settled. Callbacks run with the PHY's lock held.
int phy_step()
{
    int reports = 0;
    for (FixedPhy *f : phys_snapshot()) {
        std::lock_guard<std::mutex> g(f->lock);
        if (!f->queued || !f->phy->attached_dev)
            continue;
        if (run_locked(f))
            reports++;
    }
    return reports;
}

// After phy_start() with the link up, the 4.19 model needs three rounds: Up to An, An to Running,
// and one that changes nothing. The later model needs two. The limit of 16 keeps a PHY that does
// not settle from looping for ever.
void phy_run()
{
    // Runs until a round changes nothing; a fixed link settles in a few.
    for (int round = 0; round < 16 && phy_step(); round++)
        ;
}

// Changes what the link will report, not what has been reported: phy->link, the carrier and the
// driver stay as they are until the next run, so a test can place events between the two.
void phy_set_status(device_node *np, bool up)
{
    std::vector<FixedPhy *> all = phys_snapshot();
    for (FixedPhy *f : all)
        if (f->np == np) {
            std::lock_guard<std::mutex> g(f->lock);
            f->status_link = up;
        }
}

// Sets the status and lets it take effect. phy_run() steps the other queued PHYs as well, so their
// pending reports are delivered too.
void phy_set_link(device_node *np, bool up)
{
    phy_set_status(np, up);
    phy_run();
}

// Finds the PHY by its node whether or not it is attached; null when no link is registered for it.
// The pointer is valid until the link is deregistered.
phy_device *phy_of(device_node *np)
{
    std::lock_guard<std::mutex> g(g_phy_mu);
    for (auto *f : g_phys)
        if (f->np == np)
            return f->phy;
    return nullptr;
}

}  // namespace ksub
