// builds: 6.1
#include <linux/platform_device.h>

// Looks up interrupt 0 without logging an error when the device has none.
int irq(struct platform_device *pdev) { return platform_get_irq_optional(pdev, 0); }
