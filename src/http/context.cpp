#include "http/context.h"

#include <boost/json.hpp>

#include "core/encoding.h"
#include "core/json.h"

namespace http {
namespace {

std::string unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // An escape needs two more characters, so a "%2" at the end is copied as it is. For "%2F" hi
    // is 2 and lo is 15, and 2 << 4 | 15 gives 0x2F, the slash.
    if (c == '%' && i + 2 < s.size()) {
      int hi = core::HexDigitValue(s[i + 1]), lo = core::HexDigitValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
        continue;
      }
    }
    out += (plusIsSpace && c == '+') ? ' ' : c;
  }
  return out;
}

constexpr std::string_view kJsonType = "application/json; charset=utf-8";

}  // namespace

std::string DecodePath(std::string_view raw) { return unescape(raw, false); }
std::string QueryUnescape(std::string_view s) { return unescape(s, true); }

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 0x7F; the byte 0xE9 becomes
  // "%E9".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Context::Context(const RequestHeader& req, std::string path, std::string clientIP, BodyReader& body)
    : req_(req), path_(std::move(path)), clientIP_(std::move(clientIP)), body_(body) {}

std::string_view Context::Header(std::string_view name) const {
  auto it = req_.find(name);
  if (it == req_.end()) return {};
  return it->value();
}

std::optional<std::string> Context::Query(std::string_view name) const {
  std::string_view target = req_.target();
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    // A key without "=" counts as present with an empty value: for "?a&b=1", Query("a") gives ""
    // and not nullopt.
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (QueryUnescape(k) == name) return QueryUnescape(v);
  }
  return std::nullopt;
}

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_)
    if (k == name) return v;
  return {};
}

std::optional<std::string> Context::Cookie(std::string_view name) const {
  // A request may carry several Cookie fields; Beast keeps fields of one name together, so the
  // loop can end at the first other name.
  for (auto it = req_.find(bhttp::field::cookie); it != req_.end() && it->name() == bhttp::field::cookie;
       ++it) {
    std::string_view line = it->value();
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = line.substr(0, semi);
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view v = part.substr(eq + 1);
      // Quotes come off before unescaping, so an escaped quote (%22) at either end stays part of
      // the value.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return QueryUnescape(v);
    }
  }
  return std::nullopt;
}

void Context::SetHeader(std::string_view name, std::string_view value) {
  res_.headers.set(name, value);
}

void Context::Text(unsigned status, std::string_view contentType, std::string body) {
  res_.status = status;
  res_.headers.set(bhttp::field::content_type, contentType);
  res_.body = std::move(body);
  // An earlier file would otherwise win over the new body, because a set file makes the body
  // unused.
  res_.file.reset();
  res_.written = true;
}

void Context::Json(unsigned status, const boost::json::value& v) {
  Text(status, kJsonType, json::Serialize(v));
}

void Context::Error(unsigned status, std::string_view message) {
  std::string body = "{\"error\":";
  json::AppendString(body, message);
  body += '}';
  Text(status, kJsonType, std::move(body));
}

std::string& Context::beginJson(size_t sizeHint) {
  res_.body.clear();
  res_.body.reserve(sizeHint);
  return res_.body;
}

void Context::endJson(unsigned status) {
  res_.status = status;
  res_.headers.set(bhttp::field::content_type, kJsonType);
  res_.file.reset();
  res_.written = true;
}

void Context::Data(unsigned status, const boost::json::value& v) {
  JsonWith(status, 256, [&](json::Writer& w) { w.BeginObject().Field("data", v).EndObject(); });
}

void Context::Message(unsigned status, std::string_view text) {
  std::string body = "{\"message\":";
  json::AppendString(body, text);
  body += '}';
  Text(status, kJsonType, std::move(body));
}

void Context::DataMessage(unsigned status, const boost::json::value& v, std::string_view text) {
  std::string body = "{\"data\":";
  json::AppendTo(body, v);
  body += ",\"message\":";
  json::AppendString(body, text);
  body += '}';
  Text(status, kJsonType, std::move(body));
}

void Context::Status(unsigned status) {
  res_.status = status;
  res_.body.clear();
  res_.file.reset();
  res_.written = true;
}

core::Result<TakenConnection> Context::TakeOver() {
  if (takenOver_) return core::Fail("connection already taken over");
  if (!taker_) return core::Fail("connection cannot be taken over");
  auto conn = taker_->Take();
  // A failed Take leaves takenOver_ and written unset, so the handler can still answer normally.
  if (!conn) return conn;
  takenOver_ = true;
  res_.written = true;
  return conn;
}

// The chain is kept by pointer and the parameter names as views, so both must outlive the run; the
// values are moved in.
void Context::Bind(const HandlerChain* chain,
                   std::vector<std::pair<std::string_view, std::string>> params) {
  chain_ = chain;
  params_ = std::move(params);
  index_ = 0;
}

boost::asio::awaitable<void> Context::Run() {
  index_ = 0;
  while (chain_ && index_ < chain_->size() && !aborted_) {
    co_await (*chain_)[index_](*this);
    ++index_;
  }
}

boost::asio::awaitable<void> Context::Next() {
  // Steps past the calling handler. With three handlers of which the first calls Next, this loop
  // runs 1 and 2 and leaves index_ at 3; Run then raises it to 4 and stops, so no handler runs
  // twice.
  ++index_;
  while (chain_ && index_ < chain_->size() && !aborted_) {
    co_await (*chain_)[index_](*this);
    ++index_;
  }
}

}  // namespace http
