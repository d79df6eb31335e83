#pragma once
// A Redis reply as a value tree, and the decoder that turns the bytes of a
// connection into replies (hiredis's reader building our Reply directly).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

struct redisReader;

namespace redis {

struct Reply {
  enum class Type { kString, kStatus, kInteger, kNil, kArray, kError } type = Type::kNil;
  std::string str;  // kString, kStatus, kError
  int64_t integer = 0;
  std::vector<Reply> elements;  // kArray

  bool IsNil() const { return type == Type::kNil; }
  bool IsError() const { return type == Type::kError; }
};

namespace detail {

class ReplyReader {
 public:
  ReplyReader();
  ~ReplyReader();
  ReplyReader(ReplyReader&&) noexcept = default;
  ReplyReader& operator=(ReplyReader&&) noexcept = default;

  core::Status Feed(std::string_view bytes);
  // The next complete reply, or nullopt while more bytes are needed. A
  // protocol error leaves the reader unusable: the connection must go.
  core::Result<std::optional<Reply>> Next();
  // Whether bytes beyond the replies taken so far are held.
  bool Buffered() const;

 private:
  struct Free {
    void operator()(redisReader* r) const;
  };
  std::unique_ptr<redisReader, Free> r_;
};

}  // namespace detail
}  // namespace redis
