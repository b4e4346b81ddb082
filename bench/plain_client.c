/* The floor for the runner's CPU per round: a plain libmodbus client that
 * reads the meter's fifteen register blocks per round and does nothing with
 * them.
 *
 *   plain_client PORT ROUNDS [BAUD [PAUSE_US [INTERVAL_MS]]]
 *
 * PAUSE_US keeps that much silence after each answer before the next
 * request (one sleep, as a client that honours the RTU frame gap does);
 * INTERVAL_MS starts a round every so many milliseconds (one sleep until
 * the round is due), as a poller in service does. Both are 0 by default. */
#include <modbus.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static const struct {
  int start, count;
} kBlocks[15] = {
    {256, 84}, {424, 4},  {434, 2},  {432, 2},   {512, 6},   {518, 62}, {580, 62}, {642, 62},
    {704, 62}, {766, 62}, {828, 62}, {1268, 24}, {1292, 24}, {438, 1},  {439, 1},
};

static void add_ns(struct timespec* t, long long ns) {
  ns += t->tv_nsec;
  t->tv_sec += (time_t)(ns / 1000000000LL);
  t->tv_nsec = (long)(ns % 1000000000LL);
}

/* Sleeps until the absolute monotonic time, unless it has passed. */
static void sleep_until(const struct timespec* t) {
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, t, NULL) == EINTR) {
  }
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s PORT ROUNDS [BAUD [PAUSE_US [INTERVAL_MS]]]\n", argv[0]);
    return 1;
  }
  const long rounds = atol(argv[2]);
  const int baud = argc > 3 ? atoi(argv[3]) : 9600;
  const long long pause_ns = argc > 4 ? atoll(argv[4]) * 1000LL : 0;
  const long long interval_ns = argc > 5 ? atoll(argv[5]) * 1000000LL : 0;
  modbus_t* ctx = modbus_new_rtu(argv[1], baud, 'N', 8, 1);
  if (ctx == NULL || modbus_set_slave(ctx, 1) != 0 || modbus_connect(ctx) != 0) {
    fprintf(stderr, "%s: %s\n", argv[1], modbus_strerror(errno));
    return 1;
  }
  modbus_set_response_timeout(ctx, 1, 0);
  uint16_t regs[125];
  long failed = 0;
  struct timespec due;
  clock_gettime(CLOCK_MONOTONIC, &due);
  for (long r = 0; r < rounds; ++r) {
    if (interval_ns > 0) {
      sleep_until(&due);
      add_ns(&due, interval_ns);
    }
    for (int i = 0; i < 15; ++i) {
      if (i > 0 && pause_ns > 0) {
        struct timespec quiet;
        clock_gettime(CLOCK_MONOTONIC, &quiet);
        add_ns(&quiet, pause_ns);
        sleep_until(&quiet);
      }
      if (modbus_read_registers(ctx, kBlocks[i].start, kBlocks[i].count, regs) != kBlocks[i].count)
        ++failed;
    }
  }
  modbus_close(ctx);
  modbus_free(ctx);
  if (failed) fprintf(stderr, "%ld failed reads\n", failed);
  return failed ? 2 : 0;
}
