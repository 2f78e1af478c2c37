// builds: 6.1
#include <linux/device.h>

// Logs the message and hands -ENODEV back, so one return statement suffices.
int fail(struct device *dev) { return dev_err_probe(dev, -ENODEV, "no engine\n"); }
