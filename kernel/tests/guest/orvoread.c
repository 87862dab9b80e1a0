/*
 * orvoread - what a program on a real kernel receives from the two modules,
 * one line per item, for the real-kernel run's guest script to judge.
 *
 * Both readers print "# open" first, once their device is open.
 *
 *   orvoread records [wait | stamp]
 *                          /dev/panelio's key records, "R <type> <code>",
 *                          until SIGTERM; the device is polled (it never
 *                          blocks); with "wait" the first read waits for
 *                          SIGUSR1; with "stamp" the records of each read
 *                          follow a line "# at <ms since the open>"
 *   orvoread events        the "Orvo Keyboard" event device's events,
 *                          "E <type> <code> <value> <ms since the first>",
 *                          until SIGTERM or until the device goes away
 *   orvoread stall         one record read into a page whose first touch
 *                          stalls the copy inside the read: "# stalled" once
 *                          it does, the copy goes on at SIGUSR1, then the
 *                          record as "R ..."
 *   orvoread fault         a read whose buffer ends after one record: it
 *                          must deliver that record and leave the next one
 *                          queued; "F <delivered> <type> <code>" then the
 *                          next record as "R ..."
 *   orvoread once [wait]   one read of up to 64 records (with "wait" it
 *                          waits for SIGUSR1 first): the records as "R ...",
 *                          then "# read <result>"
 *   orvoread churn SECONDS SEED short | hold | tight
 *                          opens, reads, writes LED commands and closes
 *                          /dev/panelio over and over for SECONDS, at random:
 *                          opens of up to 150 ms (short), of up to 2 s of
 *                          reading with 300 ms closed between (hold), or
 *                          with no sleep at all (tight); then "# churn
 *                          <opens> opens <records> records <bad> bad
 *                          <errors> errors"; a record that no scan can make
 *                          is bad
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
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

static int open_panelio(void)
{
	int fd = open("/dev/panelio", O_RDWR | O_NONBLOCK);

	if (fd < 0)
		perror("orvoread: /dev/panelio");
	return fd;
}

/* "# open", then with wait until SIGUSR1 (blocked before the line, so
 * that a signal sent on seeing it is not lost). */
static void report_open(int wait)
{
	sigset_t usr1;
	int sig;

	sigemptyset(&usr1);
	sigaddset(&usr1, SIGUSR1);
	sigprocmask(SIG_BLOCK, &usr1, NULL);
	puts("# open");
	fflush(stdout);
	if (wait)
		sigwait(&usr1, &sig);
}

static double now(void)
{
	struct timespec t;

	clock_gettime(CLOCK_MONOTONIC, &t);
	return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int records(int wait, int stamp)
{
	static unsigned char buf[4096 * RECORD];
	int fd = open_panelio();
	double start = now();
	ssize_t n, i;

	if (fd < 0)
		return 1;
	signal(SIGTERM, on_term);
	report_open(wait);
	/* Stop asked for: one last drain, so nothing queued before it is left. */
	for (;;) {
		int last = stop;

		n = read(fd, buf, sizeof(buf) / RECORD);
		if (n < 0 && errno != EINTR) {
			perror("orvoread: read");
			return 1;
		}
		if (stamp && n > 0)
			printf("# at %.0f\n", (now() - start) * 1e3);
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

static int once(int wait)
{
	static unsigned char buf[64 * RECORD];
	int fd = open_panelio();
	ssize_t n, i;

	if (fd < 0)
		return 1;
	report_open(wait);
	n = read(fd, buf, sizeof(buf) / RECORD);
	for (i = 0; i < n; i++)
		print_record(buf + i * RECORD);
	printf("# read %ld\n", (long)n);
	return close(fd) || n < 0 ? 1 : 0;
}

/* What a scan can queue: a known type, one key's value with bit 7 while
 * the modifier is down, or the modifier's own press or release. */
static int record_ok(const unsigned char *b)
{
	unsigned type = le16(b), code = le16(b + 2), key = code & 0x7F;

	if (type < 1 || type > 3 || code > 255 || (b[4] | b[5] | b[6] | b[7]))
		return 0;
	if (key == 0)
		return code == 128 && type != 2;
	return (key & (key - 1)) == 0;
}

static unsigned next_random(unsigned *state)
{
	*state ^= *state << 13;
	*state ^= *state >> 17;
	*state ^= *state << 5;
	return *state;
}

enum churn_mode { SHORT, HOLD, TIGHT };

/*
 * Every open may be the first and every close the last, so the block is
 * made and freed with scans running; short opens now and then span a scan.
 * A tight churn needs no timer of its own, for a CPU whose timer is slow.
 */
static int churn(int seconds, unsigned seed, enum churn_mode mode)
{
	static unsigned char buf[64 * RECORD];
	unsigned long opens = 0, records = 0, bad = 0, errors = 0;
	double end = now() + seconds, until;
	unsigned r, state = seed * 2654435761u + 1;
	unsigned char cmd;
	ssize_t n, i;
	int fd;

	while (now() < end) {
		fd = open_panelio();
		if (fd < 0) {
			errors++;
			break;
		}
		opens++;
		r = next_random(&state);
		until = now() + (mode == HOLD ? (double)(r % 2000) / 1e3 : 0);
		do {
			n = read(fd, buf, next_random(&state) % 65);
			if (n < 0) {
				perror("orvoread: read");
				errors++;
				break;
			}
			records += (unsigned long)n;
			for (i = 0; i < n; i++) {
				if (!record_ok(buf + i * RECORD)) {
					print_record(buf + i * RECORD);
					bad++;
				}
			}
			if (mode == HOLD)
				usleep(POLL_US);
		} while (now() < until);
		if (r & 0x100) {
			cmd = (unsigned char)(0x10 | (r >> 9 & 1));
			if (write(fd, &cmd, 1) != 1) {
				perror("orvoread: write");
				errors++;
			}
		}
		if (mode == SHORT && (r & 0x400))
			usleep(r % 150000);
		if (close(fd)) {
			perror("orvoread: close");
			errors++;
		}
		if (mode == HOLD)
			usleep(300000);
	}
	printf("# churn %lu opens %lu records %lu bad %lu errors\n", opens, records, bad, errors);
	return bad || errors ? 1 : 0;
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
	int fd = open_panelio();
	ssize_t n;

	if (fd < 0)
		return 1;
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

struct stall {
	int uffd;
	unsigned char *page;
	long size;
};

/* Answers the read's first touch of the page only when told to. */
static void *stall_handler(void *arg)
{
	struct stall *st = arg;
	struct pollfd p = { st->uffd, POLLIN, 0 };
	struct uffd_msg msg;
	struct uffdio_zeropage zero;
	sigset_t usr1;
	int sig;

	if (poll(&p, 1, -1) != 1 || read(st->uffd, &msg, sizeof(msg)) != sizeof(msg) ||
	    msg.event != UFFD_EVENT_PAGEFAULT) {
		fprintf(stderr, "orvoread: no page fault from the read\n");
		exit(1);
	}
	puts("# stalled");
	fflush(stdout);
	sigemptyset(&usr1);
	sigaddset(&usr1, SIGUSR1);
	sigwait(&usr1, &sig);
	memset(&zero, 0, sizeof(zero));
	zero.range.start = (unsigned long)st->page;
	zero.range.len = (unsigned long)st->size;
	if (ioctl(st->uffd, UFFDIO_ZEROPAGE, &zero)) {
		perror("orvoread: UFFDIO_ZEROPAGE");
		exit(1);
	}
	return NULL;
}

static int stall(void)
{
	struct stall st;
	struct uffdio_api api = { UFFD_API, 0, 0 };
	struct uffdio_register reg;
	pthread_t handler;
	sigset_t usr1;
	int fd = open_panelio();
	ssize_t n;

	if (fd < 0)
		return 1;
	st.size = sysconf(_SC_PAGESIZE);
	st.uffd = (int)syscall(SYS_userfaultfd, O_CLOEXEC);
	st.page = mmap(NULL, (size_t)st.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (st.uffd < 0 || st.page == MAP_FAILED || ioctl(st.uffd, UFFDIO_API, &api)) {
		perror("orvoread: userfaultfd");
		return 1;
	}
	memset(&reg, 0, sizeof(reg));
	reg.range.start = (unsigned long)st.page;
	reg.range.len = (unsigned long)st.size;
	reg.mode = UFFDIO_REGISTER_MODE_MISSING;
	if (ioctl(st.uffd, UFFDIO_REGISTER, &reg)) {
		perror("orvoread: UFFDIO_REGISTER");
		return 1;
	}
	sigemptyset(&usr1);
	sigaddset(&usr1, SIGUSR1);
	pthread_sigmask(SIG_BLOCK, &usr1, NULL);
	if (pthread_create(&handler, NULL, stall_handler, &st)) {
		fprintf(stderr, "orvoread: no thread\n");
		return 1;
	}
	puts("# open");
	n = read(fd, st.page, 1);
	pthread_join(handler, NULL);
	if (n == 1)
		print_record(st.page);
	else
		printf("F %ld\n", (long)n);
	return close(fd) ? 1 : 0;
}

int main(int argc, char **argv)
{
	setvbuf(stdout, NULL, _IOLBF, 0);
	if (argc >= 2 && !strcmp(argv[1], "records"))
		return records(argc >= 3 && !strcmp(argv[2], "wait"), argc >= 3 && !strcmp(argv[2], "stamp"));
	if (argc >= 2 && !strcmp(argv[1], "events"))
		return events();
	if (argc >= 2 && !strcmp(argv[1], "fault"))
		return fault();
	if (argc >= 2 && !strcmp(argv[1], "stall"))
		return stall();
	if (argc >= 2 && !strcmp(argv[1], "once"))
		return once(argc >= 3 && !strcmp(argv[2], "wait"));
	if (argc >= 5 && !strcmp(argv[1], "churn")) {
		static const char *const modes[] = { "short", "hold", "tight" };
		unsigned m;

		for (m = 0; m < sizeof(modes) / sizeof(modes[0]); m++)
			if (!strcmp(argv[4], modes[m]))
				return churn(atoi(argv[2]), (unsigned)atoi(argv[3]), (enum churn_mode)m);
	}
	fprintf(stderr, "usage: orvoread records [wait | stamp] | events | stall | fault | once [wait] |"
		" churn SECONDS SEED short | hold | tight\n");
	return 2;
}
