#include "redis/reply.h"

#include <hiredis/hiredis.h>

#include <new>

#include "redis/errors.h"

namespace redis::detail {
namespace {

// hiredis calls these while it parses. Elements of an array live inside
// their parent's vector (sized when the array header is read), so only the
// root is allocated and only the root is ever handed to freeObject.
// Allocation failures become hiredis's out-of-memory error instead of an
// exception crossing C code.

Reply* slotFor(const redisReadTask* task) {
  if (task->parent != nullptr) {
    auto* parent = static_cast<Reply*>(task->parent->obj);
    return &parent->elements[static_cast<size_t>(task->idx)];
  }
  return new Reply();
}

void* createString(const redisReadTask* task, char* str, size_t len) try {
  Reply* r = slotFor(task);
  switch (task->type) {
    case REDIS_REPLY_ERROR:
      r->type = Reply::Type::kError;
      break;
    case REDIS_REPLY_STATUS:
      r->type = Reply::Type::kStatus;
      break;
    default:
      r->type = Reply::Type::kString;
      break;
  }
  r->str.assign(str, len);
  return r;
} catch (const std::bad_alloc&) {
  return nullptr;
}

void* createArray(const redisReadTask* task, int elements) try {
  Reply* r = slotFor(task);
  r->type = Reply::Type::kArray;
  r->elements.resize(static_cast<size_t>(elements));
  return r;
} catch (const std::bad_alloc&) {
  return nullptr;
}

void* createInteger(const redisReadTask* task, long long value) try {
  Reply* r = slotFor(task);
  r->type = Reply::Type::kInteger;
  r->integer = value;
  return r;
} catch (const std::bad_alloc&) {
  return nullptr;
}

void* createNil(const redisReadTask* task) try {
  Reply* r = slotFor(task);
  r->type = Reply::Type::kNil;
  return r;
} catch (const std::bad_alloc&) {
  return nullptr;
}

void freeObject(void* obj) { delete static_cast<Reply*>(obj); }

redisReplyObjectFunctions kFunctions = {createString, createArray, createInteger, createNil,
                                        freeObject};

}  // namespace

void ReplyReader::Free::operator()(redisReader* r) const { redisReaderFree(r); }

ReplyReader::ReplyReader() : r_(redisReaderCreateWithFunctions(&kFunctions)) {
  if (!r_) throw std::bad_alloc();
}

ReplyReader::~ReplyReader() = default;

core::Status ReplyReader::Feed(std::string_view bytes) {
  if (redisReaderFeed(r_.get(), bytes.data(), bytes.size()) != REDIS_OK) {
    return core::Fail(std::string("redis: protocol error: ") + r_->errstr, kErrTransport);
  }
  return {};
}

core::Result<std::optional<Reply>> ReplyReader::Next() {
  void* raw = nullptr;
  if (redisReaderGetReply(r_.get(), &raw) != REDIS_OK) {
    return core::Fail(std::string("redis: protocol error: ") + r_->errstr, kErrTransport);
  }
  if (raw == nullptr) return std::optional<Reply>();
  std::unique_ptr<Reply> root(static_cast<Reply*>(raw));
  return std::optional<Reply>(std::move(*root));
}

bool ReplyReader::Buffered() const {
  // A reply whose first bytes were consumed sits on the task stack with its
  // type known; an empty stack slot has type -1.
  return r_->pos < r_->len || (r_->ridx >= 0 && r_->rstack[0].type >= 0);
}

}  // namespace redis::detail
