// builds: 4.19
#include <linux/dma-mapping.h>

// Allocates 4096 zeroed coherent bytes and stores their bus address through h.
void *ring(struct device *dev, dma_addr_t *h) { return dma_zalloc_coherent(dev, 4096, h, GFP_KERNEL); }
