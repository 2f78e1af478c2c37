// builds: 4.19
#include <linux/netdevice.h>

// Queues skb from process context, where pending softirqs must be run afterwards.
int deliver(struct sk_buff *skb) { return netif_rx_ni(skb); }
