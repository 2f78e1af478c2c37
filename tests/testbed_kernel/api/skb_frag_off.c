// builds: 6.1
#include <linux/skbuff.h>

// Reads the offset through the accessor, which must accept a const fragment.
unsigned int off(const skb_frag_t *f) { return skb_frag_off(f); }
