#include "core/blocking.h"

#include <algorithm>
#include <thread>

namespace blocking {

boost::asio::thread_pool& Pool() {
  // Sized for a few concurrent password hashes and file walks beside them.
  static boost::asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency() * 2));
  return pool;
}

}  // namespace blocking
