#include "http/server_error.h"

#include <string>

#include "core/log.h"

namespace http {

void ServerError(Context& c, unsigned status, std::string_view message, const core::Error& cause) {
  c.Error(status, message);
  std::string line = "request ";
  logx::AppendEscaped(line, c.values.requestID.value_or("-"));
  line += ": ";
  line += c.MethodString();
  line += ' ';
  logx::AppendEscaped(line, c.Path());
  line += ": ";
  line += std::to_string(status);
  line += ' ';
  logx::AppendEscaped(line, message);
  // A message that already ends with the cause (as many 500 texts do) is
  // not followed by it a second time.
  std::string_view msg = message;
  if (!cause.text.empty() && !msg.ends_with(cause.text)) {
    line += ": ";
    logx::AppendEscaped(line, cause.text);
  }
  logx::Printf("{}", line);
}

}  // namespace http
