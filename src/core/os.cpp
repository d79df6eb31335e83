#include "core/os.h"

#include <fmt/format.h>

#include "core/text.h"

namespace core {

std::string OsErrorText(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, ErrnoText(err));
}

}  // namespace core
