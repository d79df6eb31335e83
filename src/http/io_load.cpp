/*
 * Chooses an I/O thread by scanning for the CPU the packets arrive on; an unknown CPU or no match
 * gives the rotation's index.
 */
#include "http/io_load.h"

namespace http {

size_t ChooseIoThread(int incomingCpu, std::span<const IoLoad> loads, size_t roundRobin) {
  if (incomingCpu < 0) return roundRobin;
  for (size_t i = 0; i < loads.size(); ++i) {
    if (loads[i].cpu.load(std::memory_order_relaxed) != incomingCpu) continue;
    int here = loads[i].connections.load(std::memory_order_relaxed);
    int rotation = loads[roundRobin].connections.load(std::memory_order_relaxed);
    // With 5 connections on the rotation's thread the limit is 18: a match holding 18 is still
    // taken, one holding 19 is not.
    return here > 2 * rotation + 8 ? roundRobin : i;
  }
  return roundRobin;
}

}  // namespace http
