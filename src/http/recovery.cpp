/*
 * Runs the rest of the chain, holds whatever it throws, and only after the catch logs it and sets
 * the error answer.
 */
#include "http/recovery.h"

#include <exception>

#include "core/log.h"

namespace http {

boost::asio::awaitable<void> Recovery(Context& c) {
  std::exception_ptr failure;
  try {
    co_await c.Next();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // Stays as the logged text when the thrown object, say an int, doesn't derive from
  // std::exception.
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  logx::Printf("[Recovery] panic recovered: {} {}: {}", c.MethodString(),
               c.Path(), what);
  // A step may have set this before throwing; other headers already set stay.
  c.Res().headers.erase(bhttp::field::content_type);
  c.Status(500);
  c.Abort();
}

}  // namespace http
