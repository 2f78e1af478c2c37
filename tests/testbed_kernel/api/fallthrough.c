// builds: 6.1
#include <linux/compiler.h>

// Uses fallthrough as a statement between cases: f(1) gives 2, f(5) gives 5.
int f(int x)
{
	switch (x) {
	case 1:
		x++;
		fallthrough;
	default:
		return x;
	}
}
