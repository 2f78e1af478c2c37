// builds: 6.1
#include <linux/etherdevice.h>

// Copies the address from a const source through the helper, not through dev_addr.
void set(struct net_device *ndev, const u8 *a) { eth_hw_addr_set(ndev, a); }
