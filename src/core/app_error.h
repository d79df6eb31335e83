#pragma once
// The typed error of the authentication services: a code word, a message and
// a kind. Its text is "[CODE] message"; its identity is the code, so that
// controllers recognise it after any wrapping and choose the answer there.

#include <string>
#include <string_view>

#include "core/error.h"

namespace core {

struct AppError {
  std::string_view Code;
  std::string Message;
  ErrorKind Kind = ErrorKind::Internal;

  Error ToError() const { return Error{"[" + std::string(Code) + "] " + Message, Code, Kind}; }
  operator Error() const { return ToError(); }
};

}  // namespace core
