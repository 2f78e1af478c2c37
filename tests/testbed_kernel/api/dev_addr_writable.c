// builds: 4.19
#include <linux/netdevice.h>

// Stores into the address in place, which compiles only while dev_addr's bytes aren't const.
void set(struct net_device *ndev) { ndev->dev_addr[5] = 1; }
