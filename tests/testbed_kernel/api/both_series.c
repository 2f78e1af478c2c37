// builds: 4.19 6.1
/* What both series have: the check itself works when this builds. */
#include <linux/dma-mapping.h>
#include <linux/etherdevice.h>
#include <linux/interrupt.h>
#include <linux/netdevice.h>
#include <linux/platform_device.h>
#include <linux/skbuff.h>

int probe(struct platform_device *pdev, struct net_device *ndev, struct sk_buff *skb, void *sa)
{
	dma_addr_t h;
	void *ring = dma_alloc_coherent(&pdev->dev, 4096, &h, GFP_KERNEL);

	if (!ring || dma_mapping_error(&pdev->dev, h) || in_irq())
		return -ENOMEM;
	if (skb_frag_size(&skb_shinfo(skb)->frags[0]) || eth_mac_addr(ndev, sa))
		return -EINVAL;
	return platform_get_irq(pdev, 0) + netif_rx(skb);
}
