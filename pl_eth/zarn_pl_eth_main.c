// SPDX-License-Identifier: GPL-2.0
/*
 * Velmora Wireless PL Ethernet driver: module record, platform binding,
 * probe and remove.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/io.h>
#include <linux/of.h>
#include <linux/of_mdio.h>
#include <linux/platform_device.h>
#include <linux/dma-mapping.h>
#include <linux/etherdevice.h>
#include <linux/netdevice.h>
#include <linux/phy.h>
#include <linux/random.h>
#include <linux/interrupt.h>
#include <linux/rtnetlink.h>
#include <linux/workqueue.h>

#include "zarn_pl_eth.h"

// Binds the driver to its device tree node and builds or tears down one network interface per
// device. Probe allocates the net device with the private state inside it, maps the registers,
// allocates both descriptor rings, resets the engine, requests the interrupts, registers the
// interface and finally connects the fixed-link PHY. A failure after the net device exists leads
// to one release helper, which remove uses as well. The route table is shared by all bound
// devices, so it is emptied at module exit and not in remove.
#define ZARN_IRQ_NAME	"xilinx-dma-controller"

// dma_free_coherent() must be given the size the ring was allocated with, so both sides take it
// from here.
#define ZARN_TX_RING_BYTES	(ZARN_TX_RING_SIZE * ZARN_DESC_SIZE)
#define ZARN_RX_RING_BYTES	(ZARN_RX_RING_SIZE * ZARN_DESC_SIZE)

static void *zarn_alloc_ring(struct device *dev, size_t size,
			     dma_addr_t *handle)
{
#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 0, 0)
	return dma_zalloc_coherent(dev, size, handle, GFP_KERNEL);
#else
	/* dma_alloc_coherent() always zeroes since 5.0 */
	return dma_alloc_coherent(dev, size, handle, GFP_KERNEL);
#endif
}

static void zarn_set_mac(struct zarn_pl_eth_priv *priv)
{
	struct net_device *ndev = priv->ndev;

	get_random_bytes(priv->hw_addr, ETH_ALEN);
	priv->hw_addr[0] = ZARN_OUI_0;
	priv->hw_addr[1] = ZARN_OUI_1;
	priv->hw_addr[2] = ZARN_OUI_2;
	/*
	 * Into the net device's own address entry, on every series: the stack
	 * keeps the address there (and since 5.17 dev_addr must not point
	 * elsewhere); open takes it back into hw_addr.
	 */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 15, 0)
	eth_hw_addr_set(ndev, priv->hw_addr);
#else
	ether_addr_copy(ndev->dev_addr, priv->hw_addr);
#endif
	ndev->addr_assign_type = NET_ADDR_RANDOM;
}

static void zarn_setup_netdev(struct zarn_pl_eth_priv *priv)
{
	struct net_device *ndev = priv->ndev;

	SET_NETDEV_DEV(ndev, &priv->pdev->dev);
	ndev->netdev_ops = &zarn_pl_eth_netdev_ops;
	ndev->features = NETIF_F_GSO | NETIF_F_GRO;
	ndev->hw_features = NETIF_F_GSO | NETIF_F_GRO;
	// Asks the stack to leave room for the fabric header, so that transmit can avoid copying
	// frames whose headroom is also suitably aligned.
	ndev->needed_headroom = ZARN_HDR_LEN;
	zarn_set_mac(priv);
}

/* Releases what a probe took; every step copes with "not taken". */
static void zarn_release_engine(struct zarn_pl_eth_priv *priv)
{
	struct device *dev = &priv->pdev->dev;

	// devm_free_irq() waits for a running handler, so the rings and registers below are released
	// with no handler still using them. Zero means no interrupt is held.
	if (priv->mm2s_irq) {
		devm_free_irq(dev, priv->mm2s_irq, priv);
		priv->mm2s_irq = 0;
	}
	if (priv->s2mm_irq) {
		devm_free_irq(dev, priv->s2mm_irq, priv);
		priv->s2mm_irq = 0;
	}
	if (priv->tx_ring) {
		dma_free_coherent(priv->dma_dev, ZARN_TX_RING_BYTES,
				  priv->tx_ring, priv->tx_ring_dma);
		priv->tx_ring = NULL;
	}
	if (priv->rx_ring) {
		dma_free_coherent(priv->dma_dev, ZARN_RX_RING_BYTES,
				  priv->rx_ring, priv->rx_ring_dma);
		priv->rx_ring = NULL;
	}
	if (priv->dma_regs) {
		iounmap(priv->dma_regs);
		priv->dma_regs = NULL;
	}
}

// Returns at the first failure without undoing earlier steps. Whatever was taken is recorded in
// priv, and probe's error path releases it from there.
static int zarn_setup_engine(struct zarn_pl_eth_priv *priv)
{
	struct platform_device *pdev = priv->pdev;
	struct device *dev = &pdev->dev;
	struct resource *res;

	res = platform_get_resource(pdev, IORESOURCE_MEM, 0);
	if (!res)
		return -ENODEV;
	priv->dma_regs = ioremap(res->start, resource_size(res));
	if (!priv->dma_regs)
		return -ENOMEM;

	// Must come before the ring allocations, so that their bus addresses fit in 32 bits.
	if (dma_set_coherent_mask(dev, DMA_BIT_MASK(32))) {
		dev_err(dev, "Failed to dma_set_coherent_mask()!\n");
		return -EIO;
	}

	priv->tx_ring = zarn_alloc_ring(priv->dma_dev, ZARN_TX_RING_BYTES,
					&priv->tx_ring_dma);
	// The second ring is tried only if the first exists; a lone tx_ring is left for the caller to
	// release.
	if (priv->tx_ring)
		priv->rx_ring = zarn_alloc_ring(priv->dma_dev,
						ZARN_RX_RING_BYTES,
						&priv->rx_ring_dma);
	if (!priv->tx_ring || !priv->rx_ring) {
		dev_err(dev, "Failed to dma_zalloc_coherent()!\n");
		return -ENOMEM;
	}

	zarn_pl_eth_link_ring(priv->tx_ring, priv->tx_count, priv->tx_ring_dma);
	zarn_pl_eth_link_ring(priv->rx_ring, priv->rx_count, priv->rx_ring_dma);

	return zarn_pl_eth_reset_engine(priv->dma_regs);
}

static int zarn_request_irq(struct zarn_pl_eth_priv *priv, unsigned int index,
			    irq_handler_t handler, const char *chan)
{
	struct device *dev = &priv->pdev->dev;
	int irq;

	irq = platform_get_irq(priv->pdev, index);
	dev_info(dev, "%s IRQ = %d\n", chan, irq);
	/* The interrupt controller is not there yet: the probe is retried. */
	if (irq == -EPROBE_DEFER)
		return irq;
	if (!irq)
		return 0;
	if (devm_request_threaded_irq(dev, irq, handler, NULL, IRQF_SHARED,
				      ZARN_IRQ_NAME, priv)) {
		dev_err(dev, "Failed to map IRQ for %s\n", chan);
		return 0;
	}
	return irq;
}

static int zarn_pl_eth_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct device_node *np = dev->of_node;
	struct zarn_pl_eth_priv *priv;
	struct net_device *ndev;
	int ret = -1;

	dev_notice(dev, "Initialize ethernet...\n");

	ndev = alloc_etherdev_mqs(sizeof(*priv), 1, 1);
	if (!ndev) {
		dev_err(dev, "Failed to setup network device!\n");
		return -1;
	}

	priv = netdev_priv(ndev);
	priv->pdev = pdev;
	priv->dma_dev = dev;
	priv->ndev = ndev;
	priv->phydev = NULL;
	priv->cfg_base = NULL;
	priv->tx_ring = NULL;
	priv->rx_ring = NULL;
	priv->mm2s_irq = 0;
	priv->s2mm_irq = 0;
	spin_lock_init(&priv->rx_lock);
	spin_lock_init(&priv->tx_lock);
	/* Disabled until open starts the rings. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 1, 0)
	netif_napi_add(ndev, &priv->rx_napi, zarn_pl_eth_s2mm_poll);
	netif_napi_add_tx(ndev, &priv->tx_napi, zarn_pl_eth_mm2s_poll);
#else
	netif_napi_add(ndev, &priv->rx_napi, zarn_pl_eth_s2mm_poll,
		       ZARN_IRQ_BUDGET);
	netif_tx_napi_add(ndev, &priv->tx_napi, zarn_pl_eth_mm2s_poll,
			  ZARN_IRQ_BUDGET);
#endif
	priv->napi_on = false;
	/* Before the interrupts: a handler that sees an engine error queues it. */
	INIT_WORK(&priv->err_work, zarn_pl_eth_err_work);
	priv->dma_err = 0;
	priv->bufs_kept = false;
	priv->stuck_said = false;
	priv->cfg_allowed = false;
	seqlock_init(&priv->last_lock);
	priv->last_local_tag = 0;
	priv->last_gateway_addr = 0;
	priv->last_gateway_tag = 0;
	priv->last_gateway_ep = 0;
	priv->tx_count = ZARN_TX_RING_SIZE;
	priv->rx_count = ZARN_RX_RING_SIZE;
	zarn_setup_netdev(priv);
	platform_set_drvdata(pdev, priv);

	if (zarn_setup_engine(priv)) {
		dev_err(dev, "Failed to setup AXI DMA engine!\n");
		goto err_engine;
	}

	priv->mm2s_irq = zarn_request_irq(priv, 0, zarn_pl_eth_mm2s_irq,
					  "MM2S");
	if (priv->mm2s_irq >= 0)
		priv->s2mm_irq = zarn_request_irq(priv, 1,
						  zarn_pl_eth_s2mm_irq, "S2MM");
	if (priv->mm2s_irq < 0 || priv->s2mm_irq < 0) {
		/* Bound without it the channel would never complete. */
		priv->mm2s_irq = max(priv->mm2s_irq, 0);
		priv->s2mm_irq = max(priv->s2mm_irq, 0);
		ret = -EPROBE_DEFER;
		goto err_engine;
	}

	if (register_netdev(ndev)) {
		dev_err(dev, "Failed to register net device\n");
		goto err_engine;
	}

	if (!of_phy_is_fixed_link(np) || of_phy_register_fixed_link(np)) {
		dev_err(dev, "broken fixed-link specification\n");
		unregister_netdev(ndev);
		goto err_engine;
	}

	/*
	 * The interface is registered: the stack (udev, a network manager)
	 * may have opened it already, and open then found no PHY to start.
	 * Under the lock open runs under, connect, and start the PHY if so.
	 */
	rtnl_lock();
	priv->phydev = of_phy_connect(ndev, np, zarn_pl_eth_handle_link_change,
				      0, PHY_INTERFACE_MODE_SGMII);
	if (priv->phydev)
		phy_attached_info(priv->phydev);

	netif_carrier_off(ndev);
	if (priv->phydev && netif_running(ndev))
		phy_start(priv->phydev);
	rtnl_unlock();

	zarn_pl_eth_load_sysfs(priv);

	dev_notice(dev, "Ethernet ready!\n");
	return 0;

err_engine:
	/* Interrupts go first: a shared line may call the handler any time. */
	zarn_release_engine(priv);
	cancel_work_sync(&priv->err_work);
	netif_napi_del(&priv->rx_napi);
	netif_napi_del(&priv->tx_napi);
	platform_set_drvdata(pdev, NULL);
	free_netdev(ndev);
	return ret;
}

static int zarn_pl_eth_remove(struct platform_device *pdev)
{
	struct zarn_pl_eth_priv *priv = platform_get_drvdata(pdev);
	struct net_device *ndev = priv->ndev;

	dev_notice(&pdev->dev, "Cleanup device...\n");

	zarn_pl_eth_unload_sysfs(priv);

	/*
	 * Detach the PHY while the net device is still registered: detaching
	 * removes the "phydev" link from the device's sysfs directory, which
	 * unregistering takes away (the kernel warns about the missing
	 * directory otherwise).  Disconnecting also stops a running PHY, so an
	 * interface still up is then closed without one.
	 */
	if (priv->phydev) {
		phy_disconnect(priv->phydev);
		priv->phydev = NULL;
	}

	netif_carrier_off(ndev);
	unregister_netdev(ndev);

	of_phy_deregister_fixed_link(pdev->dev.of_node);

	/* Buffers and rings an engine that never stopped may still write. */
	if (zarn_pl_eth_release_kept(priv)) {
		priv->tx_ring = NULL;
		priv->rx_ring = NULL;
	}
	zarn_release_engine(priv);
	/* No handler can queue the recovery any more; it finds the device down. */
	cancel_work_sync(&priv->err_work);

	netif_napi_del(&priv->rx_napi);
	netif_napi_del(&priv->tx_napi);
	free_netdev(ndev);
	return 0;
}

static const struct of_device_id zarn_pl_eth_dt_ids[] = {
	{ .compatible = "zarn,pl-eth" },
	{ /* sentinel */ }
};
MODULE_DEVICE_TABLE(of, zarn_pl_eth_dt_ids);

static struct platform_driver zarn_pl_eth_driver = {
	.driver = {
		.name = ZARN_DRV_NAME,
		.of_match_table = zarn_pl_eth_dt_ids,
	},
	.probe = zarn_pl_eth_probe,
	.remove = zarn_pl_eth_remove,
};

static int __init zarn_pl_eth_driver_init(void)
{
	return platform_driver_register(&zarn_pl_eth_driver);
}
module_init(zarn_pl_eth_driver_init);

static void __exit zarn_pl_eth_driver_exit(void)
{
	// Runs remove for each device still bound.
	platform_driver_unregister(&zarn_pl_eth_driver);
	/* No device is bound any more, so no path can reach an entry. */
	zarn_release_routes();
}
module_exit(zarn_pl_eth_driver_exit);

MODULE_ALIAS("platform:" ZARN_DRV_NAME);
MODULE_DESCRIPTION("Velmora Wireless PL Ethernet driver");
MODULE_LICENSE("GPL");
