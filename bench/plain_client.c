/* The floor for the runner's CPU per round: a plain libmodbus client that
 * reads the meter's fifteen register blocks per round and does nothing with
 * them.   plain_client PORT ROUNDS [BAUD] */
#include <modbus.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

static const struct {
  int start, count;
} kBlocks[15] = {
    {256, 84}, {424, 4},  {434, 2},  {432, 2},   {512, 6},   {518, 62}, {580, 62}, {642, 62},
    {704, 62}, {766, 62}, {828, 62}, {1268, 24}, {1292, 24}, {438, 1},  {439, 1},
};

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s PORT ROUNDS [BAUD]\n", argv[0]);
    return 1;
  }
  const long rounds = atol(argv[2]);
  const int baud = argc > 3 ? atoi(argv[3]) : 9600;
  modbus_t* ctx = modbus_new_rtu(argv[1], baud, 'N', 8, 1);
  if (ctx == NULL || modbus_set_slave(ctx, 1) != 0 || modbus_connect(ctx) != 0) {
    fprintf(stderr, "%s: %s\n", argv[1], modbus_strerror(errno));
    return 1;
  }
  modbus_set_response_timeout(ctx, 1, 0);
  uint16_t regs[125];
  long failed = 0;
  for (long r = 0; r < rounds; ++r)
    for (int i = 0; i < 15; ++i)
      if (modbus_read_registers(ctx, kBlocks[i].start, kBlocks[i].count, regs) != kBlocks[i].count)
        ++failed;
  modbus_close(ctx);
  modbus_free(ctx);
  if (failed) fprintf(stderr, "%ld failed reads\n", failed);
  return failed ? 2 : 0;
}
