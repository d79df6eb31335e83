#include "core/blocking.h"

#include <algorithm>

#include "core/os.h"

namespace blocking {

boost::asio::thread_pool& Pool() {
  // Short jobs only: a few health checks and statistics at once.
  static boost::asio::thread_pool pool(std::max(4u, core::UsableCPUs() * 2));
  return pool;
}

boost::asio::thread_pool& FilePool() {
  // Long file work is disk-bound: more threads would only make the jobs
  // share the same disk, and hold more descriptors open.
  static boost::asio::thread_pool pool(2);
  return pool;
}

}  // namespace blocking
