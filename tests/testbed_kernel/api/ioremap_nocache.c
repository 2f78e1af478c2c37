// builds: 4.19
#include <linux/io.h>

// Maps 0x1000 bytes from p uncached; the result keeps its __iomem mark.
void __iomem *regs(phys_addr_t p) { return ioremap_nocache(p, 0x1000); }
