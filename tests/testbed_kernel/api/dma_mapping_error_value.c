// builds: 6.1
#include <linux/dma-mapping.h>

// Returns the all-ones error address; it needs no device to compare against.
dma_addr_t none(void) { return DMA_MAPPING_ERROR; }
