// Heap held by one device after its first document build: live bytes
// counted through the global allocation functions, before the device exists
// and after its first round, in each operator mode's workload.
#include "bench/bench_support.h"
#include "bench/workload.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

long long g_live = 0;
long long g_allocations = 0;

}  // namespace

void* operator new(std::size_t n) {
  // Size header so delete can subtract; 16 keeps alignment for any type.
  void* p = std::malloc(n + 16);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  g_live += static_cast<long long>(n);
  ++g_allocations;
  return static_cast<char*>(p) + 16;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  char* base = static_cast<char*>(p) - 16;
  g_live -= static_cast<long long>(*reinterpret_cast<std::size_t*>(base));
  std::free(base);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

int main() {
  std::printf("%-6s %12s %12s %14s\n", "mode", "device", "heap bytes", "allocations");
  for (int mode : {1, 2, 3, 5}) {
    const long long liveBefore = g_live;
    const long long allocsBefore = g_allocations;
    long long held = 0, allocs = 0;
    {
      korvane::bench::QuietStdout quiet;
      korvane::bench::RoundWorkload workload(mode);
      workload.Round();
      // Everything the process holds now beyond what it held before belongs
      // to this device: its tables, its document and its host members.
      held = g_live - liveBefore;
      allocs = g_allocations - allocsBefore;
    }
    std::printf("%-6d %12zu %12lld %14lld\n", mode, sizeof(KORVANE), held, allocs);
  }
  // The 53 alarm-bit reports of a mode-1 round, on their own.
  long long made = 0;
  size_t configured = 0;
  {
    korvane::bench::QuietStdout quiet;
    korvane::bench::RoundWorkload workload(1);
    workload.Round();
    const long long before = g_allocations;
    workload.device().RunCheckThreshold();
    made = g_allocations - before;
    configured = workload.device().signalAlarmIds.size();
  }
  std::printf("alarm-bit reports: %zu configured, %lld allocations\n", configured, made);
  return 0;
}
