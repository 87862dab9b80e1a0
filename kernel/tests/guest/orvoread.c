/*
 * orvoread - what a program on a real kernel receives from the two modules,
 * one line per item, for the real-kernel run's guest script to judge.
 *
 * Both readers print "# open" first, once their device is open.
 *
 *   orvoread records       /dev/panelio's key records, "R <type> <code>",
 *                          until SIGTERM; the device is polled (it never
 *                          blocks)
 *   orvoread events        the "Orvo Keyboard" event device's events,
 *                          "E <type> <code> <value> <ms since the first>",
 *                          until SIGTERM or until the device goes away
 *   orvoread fault         a read whose buffer ends after one record: it
 *                          must deliver that record and leave the next one
 *                          queued; "F <delivered> <type> <code>" then the
 *                          next record as "R ..."
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

enum { RECORD = 8, POLL_US = 2000 };

static volatile sig_atomic_t stop;

static void on_term(int sig)
{
	(void)sig;
	stop = 1;
}

static unsigned le16(const unsigned char *b)
{
	return (unsigned)b[0] | (unsigned)b[1] << 8;
}

/* One record as received; the reserved bytes must be zero. */
static void print_record(const unsigned char *b)
{
	if (b[4] | b[5] | b[6] | b[7])
		printf("R %u %u reserved %02x%02x%02x%02x\n", le16(b), le16(b + 2), b[4], b[5], b[6], b[7]);
	else
		printf("R %u %u\n", le16(b), le16(b + 2));
}

static int records(void)
{
	static unsigned char buf[4096 * RECORD];
	int fd = open("/dev/panelio", O_RDONLY | O_NONBLOCK);
	ssize_t n, i;

	if (fd < 0) {
		perror("orvoread: /dev/panelio");
		return 1;
	}
	signal(SIGTERM, on_term);
	puts("# open");
	/* Stop asked for: one last drain, so nothing queued before it is left. */
	for (;;) {
		int last = stop;

		n = read(fd, buf, sizeof(buf) / RECORD);
		if (n < 0 && errno != EINTR) {
			perror("orvoread: read");
			return 1;
		}
		for (i = 0; i < n; i++)
			print_record(buf + i * RECORD);
		fflush(stdout);
		if (last)
			break;
		if (n <= 0)
			usleep(POLL_US);
	}
	return close(fd) ? 1 : 0;
}

static int open_keyboard(void)
{
	char path[32], name[64];
	int i, fd;

	for (i = 0; i < 32; i++) {
		snprintf(path, sizeof(path), "/dev/input/event%d", i);
		fd = open(path, O_RDONLY | O_NONBLOCK);
		if (fd < 0)
			continue;
		memset(name, 0, sizeof(name));
		if (ioctl(fd, EVIOCGNAME(sizeof(name) - 1), name) >= 0 && !strcmp(name, "Orvo Keyboard"))
			return fd;
		close(fd);
	}
	fprintf(stderr, "orvoread: no Orvo Keyboard event device\n");
	return -1;
}

static int events(void)
{
	struct input_event ev[64];
	long long first = -1, t;
	int fd = open_keyboard();
	ssize_t n, i;

	if (fd < 0)
		return 1;
	signal(SIGTERM, on_term);
	puts("# open");
	for (;;) {
		int last = stop;

		n = read(fd, ev, sizeof(ev));
		if (n < 0) {
			if (errno != EAGAIN && errno != EINTR) {
				perror("orvoread: read");
				return 1;
			}
			if (last)
				break;
			usleep(POLL_US);
			continue;
		}
		for (i = 0; i < n / (ssize_t)sizeof(ev[0]); i++) {
			t = (long long)ev[i].input_event_sec * 1000 + ev[i].input_event_usec / 1000;
			if (first < 0)
				first = t;
			printf("E %u %u %d %lld\n", ev[i].type, ev[i].code, ev[i].value, t - first);
		}
		fflush(stdout);
	}
	return close(fd) ? 1 : 0;
}

static int fault(void)
{
	long page = sysconf(_SC_PAGESIZE);
	unsigned char *map, *buf;
	unsigned char rec[RECORD];
	int fd = open("/dev/panelio", O_RDONLY | O_NONBLOCK);
	ssize_t n;

	if (fd < 0) {
		perror("orvoread: /dev/panelio");
		return 1;
	}
	map = mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (map == MAP_FAILED || mprotect(map + page, page, PROT_NONE)) {
		perror("orvoread: mmap");
		return 1;
	}
	/* Room for one record before the hole. */
	buf = map + page - RECORD;
	n = read(fd, buf, 2);
	printf("F %ld %u %u\n", (long)n, le16(buf), le16(buf + 2));
	n = read(fd, rec, 1);
	if (n == 1)
		print_record(rec);
	return close(fd) ? 1 : 0;
}

int main(int argc, char **argv)
{
	setvbuf(stdout, NULL, _IOLBF, 0);
	if (argc >= 2 && !strcmp(argv[1], "records"))
		return records();
	if (argc >= 2 && !strcmp(argv[1], "events"))
		return events();
	if (argc >= 2 && !strcmp(argv[1], "fault"))
		return fault();
	fprintf(stderr, "usage: orvoread records | events | fault\n");
	return 2;
}
