// builds: 4.19
#include <linux/radix-tree.h>

// Inserts p at index 1; the separate order argument 0 means one slot.
int add(struct radix_tree_root *r, void *p) { return __radix_tree_insert(r, 1, 0, p); }
