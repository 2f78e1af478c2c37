/*
 * zarn_unit_run - runs one program on a simulated unit.
 *
 *   zarn_unit_run FIXTURE PROGRAM [ARG...]
 *
 * In a private mount namespace the fixture's trees stand in for the unit's:
 *   FIXTURE/sys  is bind-mounted over /sys  (uio names, hwmon, iio, driver files)
 *   FIXTURE/dev  is bind-mounted over /dev  (uioN register blocks as plain files)
 *   FIXTURE/etc  is overlaid read-only on /etc (configuration files)
 * Each is only used when the fixture has it. Nothing outside the namespace
 * changes: the mounts vanish with the process. Needs CAP_SYS_ADMIN.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

/*
 * statx, not stat: a fixture dated past 2038 (the programs' test on a unit
 * whose clock is past it) makes stat fail with EOVERFLOW where time_t has
 * 32 bits.
 */
static int is_dir(const char *path)
{
	struct statx st;

	return statx(AT_FDCWD, path, 0, STATX_TYPE, &st) == 0 && S_ISDIR(st.stx_mode);
}

static void die(const char *what, const char *path)
{
	fprintf(stderr, "zarn_unit_run: %s %s: %s\n", what, path, strerror(errno));
	exit(125);
}

/* The real character devices every program may need keep working. */
static void keep_real_node(const char *fixture_dev, const char *name)
{
	char real[64], fake[4200];
	int fd;

	snprintf(real, sizeof(real), "/dev/%s", name);
	if (access(real, F_OK) != 0)
		return;
	snprintf(fake, sizeof(fake), "%s/%s", fixture_dev, name);
	fd = open(fake, O_WRONLY | O_CREAT, 0666);
	if (fd < 0)
		die("cannot create", fake);
	close(fd);
	if (mount(real, fake, NULL, MS_BIND, NULL) != 0)
		die("cannot bind", real);
}

int main(int argc, char **argv)
{
	static const char *const real_nodes[] = { "null", "zero", "full", "random", "urandom", "tty" };
	char path[4096], opts[8400];
	const char *root;
	size_t i;

	if (argc < 3) {
		fprintf(stderr, "usage: zarn_unit_run FIXTURE PROGRAM [ARG...]\n");
		return 125;
	}
	root = argv[1];

	if (unshare(CLONE_NEWNS) != 0)
		die("cannot unshare", "mount namespace");
	/* Nothing done here may propagate back to the host. */
	if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0)
		die("cannot make private", "/");

	snprintf(path, sizeof(path), "%s/dev", root);
	if (is_dir(path)) {
		for (i = 0; i < sizeof(real_nodes) / sizeof(real_nodes[0]); i++)
			keep_real_node(path, real_nodes[i]);
		if (mount(path, "/dev", NULL, MS_BIND | MS_REC, NULL) != 0)
			die("cannot bind", path);
	}

	snprintf(path, sizeof(path), "%s/sys", root);
	if (is_dir(path) && mount(path, "/sys", NULL, MS_BIND | MS_REC, NULL) != 0)
		die("cannot bind", path);

	snprintf(path, sizeof(path), "%s/etc", root);
	if (is_dir(path)) {
		snprintf(opts, sizeof(opts), "lowerdir=%s:/etc", path);
		if (mount("overlay", "/etc", "overlay", MS_RDONLY, opts) != 0)
			die("cannot overlay", path);
	}

	execvp(argv[2], &argv[2]);
	die("cannot run", argv[2]);
	return 125;
}
