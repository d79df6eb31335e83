#pragma once
// The typed error of the authentication services: a code word, a message and
// an HTTP status. Its text is "[CODE] message"; its identity is the code, so
// that controllers recognise it after any wrapping.

#include <string>
#include <string_view>

#include "core/error.h"

namespace core {

struct AppError {
  std::string_view Code;
  std::string Message;
  int Status = 0;

  Error ToError() const { return Error{"[" + std::string(Code) + "] " + Message, Code}; }
  operator Error() const { return ToError(); }
};

}  // namespace core
