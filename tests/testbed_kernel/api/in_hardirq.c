// builds: 6.1
#include <linux/interrupt.h>

// Gives nonzero in hard interrupt context and zero elsewhere, as an int.
int hard(void) { return in_hardirq(); }
