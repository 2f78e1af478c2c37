// Kernel stand-in: kobjects with their sysfs directory materialised as real
// files (so that user-space programs can read them), and the radix tree.
#include "internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

using namespace ksub;
using namespace ksub::detail;

namespace {

// Allocated by kobject_init() and freed by the last kobject_put(). It keeps the callers' attribute
// pointers, not copies, so an attribute has to outlive its entry here.
struct KobjInfo {
    std::vector<const attribute *> attrs;
    std::map<const attribute *, unsigned> modes;  // the files' modes (chmod changes them)
};

// Guards the root, the directory list and the attribute lists; helpers with _locked in their name
// expect it held. Show and store callbacks run under it and it is not recursive, so a callback
// must not call a function here that takes it.
std::mutex g_sys_mu;
// While this is empty nothing is written to disk, but the lists and counters are kept just the
// same.
std::string g_root;
std::vector<kobject *> g_in_sysfs;  // top-level directories, in creation order

KobjInfo *ki(kobject *k) { return static_cast<KobjInfo *>(k->ksub); }

// Root "/tmp/r" and name "foo" give "/tmp/r/foo". Without a root the result is empty, so code that
// appends a file name tests g_root first; otherwise the path would begin at "/".
std::string dir_of(const kobject *k) { return g_root.empty() ? "" : g_root + "/" + k->name; }

// A mode recorded in the map wins over the attribute's own. The lookup uses find() so that asking
// for a mode never adds an entry.
unsigned mode_locked(kobject *k, const attribute *a)
{
    auto it = ki(k)->modes.find(a);
    return it != ki(k)->modes.end() ? it->second : a->mode & 07777;
}

std::string show_locked(kobject *k, const attribute *a, ssize_t *ret)
{
    char *page = static_cast<char *>(std::aligned_alloc(PAGE_SIZE, PAGE_SIZE));
    std::memset(page, 0, PAGE_SIZE);
    // This stays in place when the type has no show operation, and the content then comes out
    // empty.
    ssize_t n = -EIO;
    if (k->ktype && k->ktype->sysfs_ops && k->ktype->sysfs_ops->show)
        n = k->ktype->sysfs_ops->show(k, const_cast<attribute *>(a), page);
    if (n >= static_cast<ssize_t>(PAGE_SIZE)) {
        // sysfs_kf_seq_show(): "fill_read_buffer: ... returned bad count"
        fault(std::string("sysfs show of ") + a->name + " returned a page or more");
        // Keeps the string below inside the page: with 4096-byte pages, a returned 4096 or 5000
        // becomes 4095.
        n = PAGE_SIZE - 1;
    }
    // An error or a zero count yields an empty string; the code itself reaches the caller only
    // through ret.
    std::string s = n > 0 ? std::string(page, static_cast<size_t>(n)) : std::string();
    std::free(page);
    if (ret)
        *ret = n;
    return s;
}

void write_file_locked(kobject *k, const attribute *a)
{
    if (g_root.empty())
        return;
    std::string content = show_locked(k, a, nullptr);
    std::string path = dir_of(k) + "/" + a->name;
    // The content goes to a temporary name and is renamed over the real one, so a program reading
    // the file meanwhile sees the old text or the new, not a half-written one.
    std::string tmp = path + ".tmp";
    // The owner needs write access here even if the attribute is read-only; the final mode is set
    // by fchmod() after the write, which also keeps the umask out of it.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        fault("cannot write " + tmp);
        return;
    }
    if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        fault("short write to " + tmp);
    ::fchmod(fd, mode_locked(k, a));
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()))
        fault("cannot rename " + tmp);
}

// Needs kobj->name still set and the object still in sysfs, since the counter drops each time. The
// attribute list is left alone; it goes with the KobjInfo.
void remove_dir_locked(kobject *k)
{
    if (!g_root.empty()) {
        // The files go first because rmdir() refuses a directory that is not empty.
        for (const attribute *a : ki(k)->attrs)
            ::unlink((dir_of(k) + "/" + a->name).c_str());
        ::rmdir(dir_of(k).c_str());
    }
    g_in_sysfs.erase(std::remove(g_in_sysfs.begin(), g_in_sysfs.end(), k), g_in_sysfs.end());
    k->state_in_sysfs = 0;
    counters().sysfs_dirs--;
}

// dump_stack(): what the kernel prints after a warning of this kind.
void dump_stack_lines()
{
    printk("CPU: %d PID: %d Comm: ksub\n", thread_number() - 1, thread_number());
    printk("Call Trace:\n");
}

// sysfs_warn_dup(): the path of the parent directory ("/" for the top),
// then the name.
void warn_dup(const std::string &parent, const char *name)
{
    // A second top-level "foo" prints '//foo', a second file "bar" in it prints '/foo/bar'.
    printk(KERN_WARNING "sysfs: cannot create duplicate filename '%s/%s'\n", parent.c_str(), name);
    dump_stack_lines();
}

void remove_attr_locked(kobject *k, const attribute *a)
{
    auto &v = ki(k)->attrs;
    // After kobject_del() the flag is clear and the files are gone, so only the lists are trimmed.
    // An attribute that was not added, such as an invisible one of a group, is simply not found in
    // them.
    if (!g_root.empty() && k->state_in_sysfs)
        ::unlink((dir_of(k) + "/" + a->name).c_str());
    v.erase(std::remove(v.begin(), v.end(), a), v.end());
    ki(k)->modes.erase(a);
}

int add_attr_locked(kobject *k, const attribute *a)
{
    // Duplicates are judged by name, not by pointer, because two attributes of one name would
    // share one file.
    for (const attribute *x : ki(k)->attrs)
        if (!std::strcmp(x->name, a->name)) {
            warn_dup(std::string("/") + k->name, a->name);
            return -EEXIST;
        }
    ki(k)->attrs.push_back(a);
    ki(k)->modes[a] = a->mode & 07777;
    // With a root set this calls the show operation at once, so whatever it reads has to be ready
    // before the attribute is added.
    write_file_locked(k, a);
    return 0;
}

// A group's files, all or none (create_files()).
int add_group_locked(kobject *k, const attribute_group *grp)
{
    // Counts hidden attributes too, so that is_visible() gets the position in the array: with A,
    // B, C and B hidden, C is still asked about as 2.
    int i = 0;
    std::vector<const attribute *> added;
    for (struct attribute **a = grp->attrs; a && *a; a++, i++) {
        if (grp->is_visible && !grp->is_visible(k, *a, i))
            continue;
        int r = add_attr_locked(k, *a);
        if (r) {
            // Takes back only what this call added. If the third name clashes with an existing
            // file, the first two go and the existing file stays.
            for (const attribute *x : added)
                remove_attr_locked(k, x);
            return r;
        }
        added.push_back(*a);
    }
    return 0;
}

kobject *find_locked(const std::string &name)
{
    for (kobject *k : g_in_sysfs)
        if (name == k->name)
            return k;
    return nullptr;
}

const attribute *find_attr_locked(kobject *k, const std::string &attr)
{
    for (const attribute *a : ki(k)->attrs)
        if (attr == a->name)
            return a;
    return nullptr;
}

}  // namespace

extern "C" {

void kobject_init(struct kobject *kobj, KSUB_KTYPE_CONST struct kobj_type *ktype)
{
    if (!kobj || !ktype) {
        fault("kobject_init without an object or a type");
        return;
    }
    if (kobj->state_initialized)
        printk(KERN_ERR "kobject (%p): tried to init an initialized object, something is seriously wrong.\n",
               static_cast<void *>(kobj));
    kobj->ktype = ktype;
    // The first reference belongs to the caller. The object is counted from here until
    // kobject_put() drops the last one, whether or not it is ever added.
    kobj->kref.refcount = 1;
    kobj->state_initialized = 1;
    kobj->state_in_sysfs = 0;
    kobj->parent = nullptr;
    kobj->name = nullptr;
    kobj->ksub = new KobjInfo;
    counters().kobjects++;
}

// Names the object, claims a top-level directory and fills it from the type. Failures after the
// name is set leave the name and the KobjInfo in place for the final kobject_put() to free.
static int kobject_vadd(struct kobject *kobj, struct kobject *parent, const char *fmt, va_list ap)
{
    if (!kobj)
        return -EINVAL;
    if (!kobj->state_initialized) {
        printk(KERN_ERR "kobject '%s' (%p): tried to add an uninitialized object, something is seriously wrong.\n",
               kobj->name ? kobj->name : "", static_cast<void *>(kobj));
        fault("kobject_add of an uninitialised kobject");
        return -EINVAL;
    }
    // Formatted before the old name is freed, so an argument may still point into that name.
    std::string name = kvformat(fmt, ap);
    kfree(kobj->name);
    char *nm = static_cast<char *>(kmalloc(name.size() + 1, GFP_KERNEL));
    if (!nm)
        return -ENOMEM;
    std::memcpy(nm, name.c_str(), name.size() + 1);
    kobj->name = nm;
    if (parent)
        fault("kobject_add under a parent: the stand-in materialises top-level directories only");
    // The injected failure comes before the directory is claimed, so there is nothing in sysfs to
    // undo.
    if (should_fail(Fail::KobjectAdd))
        return -ENOMEM;
    std::lock_guard<std::mutex> g(g_sys_mu);
    auto failed = [&](int err) {
        // kobject_add_internal()
        if (err == -EEXIST)
            printk(KERN_ERR "kobject_add_internal failed for %s with -EEXIST, don't try to register things with the same name in the same directory.\n",
                   nm);
        else
            printk(KERN_ERR "kobject_add_internal failed for %s (error: %d parent: 'none')\n", nm, err);
        return err;
    };
    // The list decides what is a duplicate, not the disk: a directory that merely exists on disk
    // is accepted by the mkdir() below.
    if (find_locked(name)) {
        warn_dup("/", nm);
        return failed(-EEXIST);
    }
    if (!g_root.empty() && ::mkdir(dir_of(kobj).c_str(), 0755) && errno != EEXIST)
        fault("cannot create " + dir_of(kobj));
    // Set before the files are created, because remove_attr_locked() unlinks only while this flag
    // is on and the rollback below depends on that.
    kobj->state_in_sysfs = 1;
    g_in_sysfs.push_back(kobj);
    counters().sysfs_dirs++;
    // create_dir(): the type's files, or no directory at all.
    int err = 0;
#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 18, 0)
    // Versions from 5.2 up to but not including 5.18 compile both loops, so a type may use either
    // form there. The first error ends the loops and leads to the rollback.
    if (kobj->ktype->default_attrs)
        for (struct attribute **a = kobj->ktype->default_attrs; *a && !err; a++)
            err = add_attr_locked(kobj, *a);
#endif
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 2, 0)
    if (kobj->ktype->default_groups)
        for (const struct attribute_group **gp = kobj->ktype->default_groups; *gp && !err; gp++)
            err = add_group_locked(kobj, *gp);
#endif
    if (err) {
        // Each call erases the entry it is given, so the loop ends with an empty directory that
        // remove_dir_locked() can then delete.
        while (!ki(kobj)->attrs.empty())
            remove_attr_locked(kobj, ki(kobj)->attrs.back());
        remove_dir_locked(kobj);
        return failed(err);
    }
    return 0;
}

int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = kobject_vadd(kobj, parent, fmt, ap);
    va_end(ap);
    return r;
}

// When the add fails the object is still initialised and holds its reference, so the caller gives
// it up with kobject_put(), which runs the release function, rather than freeing it directly.
int kobject_init_and_add(struct kobject *kobj, KSUB_KTYPE_CONST struct kobj_type *ktype,
                         struct kobject *parent, const char *fmt, ...)
{
    kobject_init(kobj, ktype);
    va_list ap;
    va_start(ap, fmt);
    int r = kobject_vadd(kobj, parent, fmt, ap);
    va_end(ap);
    return r;
}

struct kobject *kobject_get(struct kobject *kobj)
{
    if (kobj) {
        if (!kobj->state_initialized)
            fault("kobject_get of an uninitialised kobject");
        // Relaxed order is enough because the caller already holds a reference; the decrement in
        // kobject_put() does the ordering.
        __atomic_add_fetch(&kobj->kref.refcount, 1, __ATOMIC_RELAXED);
    }
    return kobj;
}

// Takes the directory away but leaves the reference count alone. A second call finds the flag
// clear and does nothing, so kobject_put() can call this after an explicit delete.
void kobject_del(struct kobject *kobj)
{
    if (!kobj || !kobj->state_in_sysfs)
        return;
    std::lock_guard<std::mutex> g(g_sys_mu);
    remove_dir_locked(kobj);
}

void kobject_put(struct kobject *kobj)
{
    if (!kobj)
        return;
    if (!kobj->state_initialized) {
        fault("kobject_put of an uninitialised kobject");
        return;
    }
    int left = __atomic_sub_fetch(&kobj->kref.refcount, 1, __ATOMIC_ACQ_REL);
    if (left > 0)
        return;
    if (left < 0) {
        fault("kobject_put below zero");
        return;
    }
    // Has to come before the name is cleared, since the directory's path is built from it.
    kobject_del(kobj);
    // The release function may free the memory that holds kobj, so all that is needed afterwards
    // is copied out first and kobj is not touched once release has run.
    KobjInfo *info = ki(kobj);
    const char *name = kobj->name;
    void (*release)(struct kobject *) = kobj->ktype ? kobj->ktype->release : nullptr;
    kobj->ksub = nullptr;
    kobj->state_initialized = 0;
    kobj->name = nullptr;
    if (release)
        release(kobj);
    kfree(name);
    delete info;
    counters().kobjects--;
}

int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp)
{
    if (!kobj || !kobj->state_in_sysfs || !grp)
        return -EINVAL;
    if (grp->name)
        fault("named attribute groups are not materialised");
    std::lock_guard<std::mutex> g(g_sys_mu);
    return add_group_locked(kobj, grp);
}

void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp)
{
    // Tests for the KobjInfo rather than for the directory, so removal still works between
    // kobject_del() and the last kobject_put().
    if (!kobj || !kobj->ksub || !grp)
        return;
    std::lock_guard<std::mutex> g(g_sys_mu);
    for (struct attribute **a = grp->attrs; a && *a; a++)
        remove_attr_locked(kobj, *a);
}

int sysfs_create_file(struct kobject *kobj, const struct attribute *attr)
{
    if (!kobj || !kobj->state_in_sysfs || !attr)
        return -EINVAL;
    std::lock_guard<std::mutex> g(g_sys_mu);
    return add_attr_locked(kobj, attr);
}

void sysfs_remove_file(struct kobject *kobj, const struct attribute *attr)
{
    if (!kobj || !kobj->ksub || !attr)
        return;
    std::lock_guard<std::mutex> g(g_sys_mu);
    remove_attr_locked(kobj, attr);
}

}  // extern "C"

namespace ksub {

// Directories that were added earlier are created under the new root and their files written,
// which runs their show operations. Files under a previous root stay where they are.
void sysfs_set_root(const std::string &dir)
{
    std::lock_guard<std::mutex> g(g_sys_mu);
    g_root = dir;
    for (kobject *k : g_in_sysfs) {
        ::mkdir(dir_of(k).c_str(), 0755);
        for (const attribute *a : ki(k)->attrs)
            write_file_locked(k, a);
    }
}

// The files on disk are snapshots from the last add, chmod, show or store. Call this after driver
// state has changed by other means, so that readers get current values.
void sysfs_sync()
{
    std::lock_guard<std::mutex> g(g_sys_mu);
    for (kobject *k : g_in_sysfs)
        for (const attribute *a : ki(k)->attrs)
            write_file_locked(k, a);
}

bool sysfs_has(const std::string &kobj, const std::string &attr)
{
    std::lock_guard<std::mutex> g(g_sys_mu);
    kobject *k = find_locked(kobj);
    if (!k)
        return false;
    // An empty attribute name asks only whether the directory exists.
    return attr.empty() || find_attr_locked(k, attr);
}

std::vector<std::string> sysfs_attrs(const std::string &kobj)
{
    std::lock_guard<std::mutex> g(g_sys_mu);
    std::vector<std::string> r;
    if (kobject *k = find_locked(kobj))
        for (const attribute *a : ki(k)->attrs)
            r.push_back(a->name);
    return r;
}

unsigned sysfs_mode(const std::string &kobj, const std::string &attr)
{
    std::lock_guard<std::mutex> g(g_sys_mu);
    kobject *k = find_locked(kobj);
    const attribute *a = k ? find_attr_locked(k, attr) : nullptr;
    // A missing file gives 0, the same as a file whose mode is 0; sysfs_has() tells them apart.
    return a ? mode_locked(k, a) : 0;
}

int sysfs_chmod(const std::string &kobj, const std::string &attr, unsigned mode)
{
    std::lock_guard<std::mutex> g(g_sys_mu);
    kobject *k = find_locked(kobj);
    const attribute *a = k ? find_attr_locked(k, attr) : nullptr;
    if (!a)
        return -ENOENT;
    // Only the recorded mode changes, not the driver's attribute. sysfs_store() consults it: a
    // 0444 file answers -EACCES, and after a chmod to 0644 it can reach the store operation.
    ki(k)->modes[a] = mode & 07777;
    write_file_locked(k, a);
    return 0;
}

std::string sysfs_show(const std::string &kobj, const std::string &attr)
{
    std::lock_guard<std::mutex> g(g_sys_mu);
    kobject *k = find_locked(kobj);
    const attribute *a = k ? find_attr_locked(k, attr) : nullptr;
    if (!a) {
        fault("sysfs_show of a missing file " + kobj + "/" + attr);
        return "";
    }
    // With a root set the show operation runs twice, here for the returned text and again for the
    // file, so one with side effects sees two reads.
    std::string s = show_locked(k, a, nullptr);
    write_file_locked(k, a);
    return s;
}

long sysfs_store(const std::string &kobj, const std::string &attr, const std::string &text)
{
    std::lock_guard<std::mutex> g(g_sys_mu);
    kobject *k = find_locked(kobj);
    const attribute *a = k ? find_attr_locked(k, attr) : nullptr;
    if (!a) {
        fault("sysfs_store to a missing file " + kobj + "/" + attr);
        return -ENOENT;
    }
    // kernfs_fop_open(): a file without a write bit, or of a type without a
    // store operation, does not open for writing (not even for root).
    if (!(mode_locked(k, a) & 0222) || !k->ktype->sysfs_ops || !k->ktype->sysfs_ops->store)
        return -EACCES;
    // kernfs_fop_write(): at most a page, copied with a NUL after it;
    // sysfs_kf_write() passes nothing on for an empty write.
    size_t n = std::min(text.size(), static_cast<size_t>(PAGE_SIZE));
    // An empty text succeeds without the store operation being called.
    if (!n)
        return 0;
    // The extra byte holds the NUL. With 4096-byte pages a text of 5000 bytes is passed on as its
    // first 4096.
    char *buf = static_cast<char *>(std::malloc(n + 1));
    std::memcpy(buf, text.data(), n);
    buf[n] = 0;
    ssize_t r = k->ktype->sysfs_ops->store(k, const_cast<attribute *>(a), buf, n);
    std::free(buf);
    // Refreshed even when the store operation returned an error, since it may have changed part of
    // the state.
    write_file_locked(k, a);
    return r;
}

}  // namespace ksub

// ============================================================ radix tree

namespace {
using Tree = std::map<unsigned long, void *>;
// Null until the first insert and again after the last delete, so callers check it before use.
Tree *tree(const radix_tree_root *root) { return static_cast<Tree *>(root->ksub_impl); }
}  // namespace

extern "C" {

static int radix_insert(struct radix_tree_root *root, unsigned long index, unsigned int order, void *item)
{
    if (order)
        fault("multi-order radix tree entries are not supported");
    // A stored null could not be told from a missing index, because lookup returns null for both.
    if (!item)
        return -EINVAL;
    if (should_fail(Fail::RadixInsert))
        return -ENOMEM;
    if (!root->ksub_impl)
        root->ksub_impl = new Tree;
    // emplace() leaves an existing entry as it is, so inserting at a used index returns -EEXIST
    // and keeps the old item.
    auto res = tree(root)->emplace(index, item);
    if (!res.second)
        return -EEXIST;
    counters().radix_entries++;
    return 0;
}

#if LINUX_VERSION_CODE < KERNEL_VERSION(4, 20, 0)
int __radix_tree_insert(struct radix_tree_root *root, unsigned long index, unsigned int order, void *item)
{
    return radix_insert(root, index, order, item);
}
#endif

int radix_tree_insert(struct radix_tree_root *root, unsigned long index, void *item)
{
    return radix_insert(root, index, 0, item);
}

void *radix_tree_lookup(const struct radix_tree_root *root, unsigned long index)
{
    Tree *t = tree(root);
    if (!t)
        return nullptr;
    auto it = t->find(index);
    return it == t->end() ? nullptr : it->second;
}

void __rcu **radix_tree_lookup_slot(const struct radix_tree_root *root, unsigned long index)
{
    Tree *t = tree(root);
    if (!t)
        return nullptr;
    auto it = t->find(index);
    // Nodes of a std::map do not move, so the slot stays valid while other entries come and go,
    // until its own entry is deleted.
    return it == t->end() ? nullptr : &it->second;
}

void *radix_tree_delete(struct radix_tree_root *root, unsigned long index)
{
    Tree *t = tree(root);
    if (!t)
        return nullptr;
    auto it = t->find(index);
    if (it == t->end())
        return nullptr;
    void *item = it->second;
    t->erase(it);
    counters().radix_entries--;
    // Dropping the empty map means that a root whose entries were all deleted owns no memory and
    // needs no destroy call.
    if (t->empty()) {
        delete t;
        root->ksub_impl = nullptr;
    }
    return item;
}

// The slot points at the value inside the map, so the write replaces the item in place; the index
// and the entry count do not change.
void radix_tree_replace_slot(struct radix_tree_root *root, void __rcu **slot, void *item)
{
    (void)root;
    if (!item)
        fault("radix_tree_replace_slot with NULL: use radix_tree_delete");
    *slot = item;
}

unsigned int radix_tree_gang_lookup(const struct radix_tree_root *root, void **results,
                                    unsigned long first_index, unsigned int max_items)
{
    Tree *t = tree(root);
    unsigned n = 0;
    if (!t)
        return 0;
    // Items come in ascending index order without their indexes. With entries at 1, 4 and 9, a
    // start of 2 and room for five yield the items at 4 and 9.
    for (auto it = t->lower_bound(first_index); it != t->end() && n < max_items; ++it)
        results[n++] = it->second;
    return n;
}

void radix_tree_iter_delete(struct radix_tree_root *root, struct radix_tree_iter *iter,
                            void __rcu **slot)
{
    // Checked before the delete, while the slot's address can still be compared with the entry at
    // the iterator's index.
    if (radix_tree_lookup_slot(root, iter->index) != slot)
        fault("radix_tree_iter_delete with a slot that is not the iterator's");
    radix_tree_delete(root, iter->index);
}

bool radix_tree_empty(const struct radix_tree_root *root)
{
    return !tree(root) || tree(root)->empty();
}

void __rcu **ksub_radix_iter_first(const struct radix_tree_root *root, struct radix_tree_iter *iter,
                                   unsigned long start)
{
    Tree *t = tree(root);
    if (!t)
        return nullptr;
    auto it = t->lower_bound(start);
    if (it == t->end())
        return nullptr;
    iter->index = it->first;
    // The iterator keeps a number, not a map position, so the current entry may be deleted inside
    // the loop. Entries at 3 and 7 with start 0 give index 3 and next_index 4.
    iter->next_index = it->first + 1;
    return &it->second;
}

void __rcu **ksub_radix_iter_next(const struct radix_tree_root *root, struct radix_tree_iter *iter)
{
    Tree *t = tree(root);
    // After an entry at the largest index, next_index wraps to 0. Without this test the search
    // would start again at the lowest entry and the loop would not end.
    if (!t || iter->next_index == 0)
        return nullptr;
    auto it = t->lower_bound(iter->next_index);
    if (it == t->end())
        return nullptr;
    iter->index = it->first;
    iter->next_index = it->first + 1;
    return &it->second;
}

}  // extern "C"
