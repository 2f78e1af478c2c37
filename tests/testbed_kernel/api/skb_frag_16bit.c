// builds: 4.19
/* The unit's 32-bit kernel keeps a fragment's offset and size in 16 bits. */
#include <linux/skbuff.h>

_Static_assert(sizeof(((skb_frag_t *)0)->size) == 2, "16-bit fragment size");
_Static_assert(sizeof(((skb_frag_t *)0)->page_offset) == 2, "16-bit fragment offset");
