#pragma once
// Where a new connection goes: to the I/O thread that runs on the CPU its
// packets arrive on, when one does, so that the connection's wake-ups and
// its data stay on one core (the kernel processes a connection's incoming
// packets on the CPU that receives them: for a local client, the client's
// own CPU; for a remote one, the CPU of the network card's queue). The
// threads are not pinned; each notes the CPU it last answered on. Locality
// gives way to balance: a thread that already holds more than twice the
// connections of the round-robin choice, plus a few, gets no more this way.

#include <atomic>
#include <cstddef>
#include <span>

namespace http {

// One I/O thread's figures, each on its own cache line: written by the
// thread, read by the acceptor.
struct alignas(64) IoLoad {
  std::atomic<int> cpu{-1};          // the CPU the thread last answered on
  std::atomic<int> connections{0};   // open connections served by the thread
};

// The index of the thread for a connection whose packets arrive on
// `incomingCpu` (negative: not known), `roundRobin` being the index the
// plain rotation would give.
size_t ChooseIoThread(int incomingCpu, std::span<const IoLoad> loads, size_t roundRobin);

}  // namespace http
