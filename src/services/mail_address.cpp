#include "services/mail_address.h"

#include <algorithm>
#include <optional>

#include "services/host_name.h"

namespace services {

namespace {

constexpr std::string_view kBadDisplayName = "bad display-name";

bool isAtext(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '/':
    case '=': case '?': case '^': case '_': case '`': case '{': case '|': case '}': case '~':
      return true;
    default:
      return false;
  }
}

bool isVchar(char c) { return c >= 0x21 && c <= 0x7E; }
bool isWsp(char c) { return c == ' ' || c == '\t'; }

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  bool Empty() const { return i_ >= s_.size(); }
  char Peek() const { return s_[i_]; }
  size_t Pos() const { return i_; }
  void Seek(size_t pos) { i_ = pos; }

  // White space, line folds and comments; false on an unclosed comment.
  bool SkipCFWS() {
    for (;;) {
      while (!Empty() && (isWsp(Peek()) || Peek() == '\r' || Peek() == '\n')) ++i_;
      if (Empty() || Peek() != '(') return true;
      if (!skipComment()) return false;
    }
  }

  // dot-atom: atext runs joined by single dots.
  std::optional<std::string_view> DotAtom() {
    size_t start = i_;
    for (;;) {
      size_t run = i_;
      while (!Empty() && isAtext(Peek())) ++i_;
      if (i_ == run) {
        i_ = start;
        return std::nullopt;
      }
      if (Empty() || Peek() != '.') break;
      ++i_;
    }
    return s_.substr(start, i_ - start);
  }

  // A quoted string as written, quotes included; nullopt when there is
  // none here, an error when it does not end.
  core::Result<std::optional<std::string_view>> QuotedString() {
    if (Empty() || Peek() != '"') return std::optional<std::string_view>{};
    size_t start = i_++;
    while (!Empty()) {
      char c = Peek();
      if (c == '"') {
        ++i_;
        return std::optional<std::string_view>(s_.substr(start, i_ - start));
      }
      if (c == '\\') {
        ++i_;
        if (Empty() || !(isVchar(Peek()) || isWsp(Peek()))) break;
        ++i_;
        continue;
      }
      if (!(isVchar(c) || isWsp(c))) return core::Fail("invalid character in quoted-string");
      ++i_;
    }
    return core::Fail("unclosed quoted-string");
  }

  // The bare address: local part "@" domain, both ASCII; the text as written.
  core::Result<std::string> BareAddress() {
    std::string_view local;
    auto quoted = QuotedString();
    if (!quoted) return std::unexpected(quoted.error());
    if (*quoted) {
      local = **quoted;
    } else {
      auto atom = DotAtom();
      if (!atom) return core::Fail("invalid local part in address");
      local = *atom;
    }
    if (Empty() || Peek() != '@') return core::Fail("missing @ in address");
    ++i_;
    if (Empty()) return core::Fail("no domain in address");
    if (Peek() == '[') return core::Fail("domain literals are not accepted");
    auto domain = DotAtom();
    if (!domain) return core::Fail("invalid domain in address");
    std::string out(local);
    out += '@';
    out += *domain;
    return out;
  }

  // display-name = words (atoms, which may hold dots and UTF-8, or quoted
  // strings) separated by white space; nothing else.
  core::Status DisplayName() {
    for (;;) {
      if (!SkipCFWS()) return core::Fail("unclosed comment");
      if (Empty() || Peek() == '<') break;
      auto quoted = QuotedString();
      if (!quoted) return std::unexpected(quoted.error());
      if (*quoted) continue;
      size_t start = i_;
      while (!Empty() && (isAtext(Peek()) || Peek() == '.' || static_cast<unsigned char>(Peek()) >= 0x80)) ++i_;
      if (i_ == start) return core::Fail("invalid character in display-name", kBadDisplayName);
    }
    return {};
  }

 private:
  bool skipComment() {
    int depth = 0;
    while (!Empty()) {
      char c = s_[i_++];
      if (c == '\\') {
        if (Empty()) return false;
        ++i_;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (--depth == 0) return true;
      }
    }
    return false;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

core::Result<std::string> ParseMailbox(std::string_view text) {
  Parser p(text);
  if (!p.SkipCFWS()) return core::Fail("unclosed comment");
  if (p.Empty()) return core::Fail("no address");

  // A bare address first, then the name-addr form.
  size_t start = p.Pos();
  auto bare = p.BareAddress();
  if (bare) {
    if (!p.SkipCFWS()) return core::Fail("unclosed comment");
    if (!p.Empty()) return core::Fail("expected single address");
    return bare;
  }
  // Text that is neither an address nor a display name is reported by
  // what was wrong with it as an address ("bob@": no domain).
  p.Seek(start);
  if (auto st = p.DisplayName(); !st) {
    if (core::Is(st.error(), kBadDisplayName)) return bare;
    return std::unexpected(st.error());
  }
  if (p.Empty() || p.Peek() != '<') return core::Fail("no angle-addr");
  p.Seek(p.Pos() + 1);
  auto address = p.BareAddress();
  if (!address) return address;
  if (p.Empty() || p.Peek() != '>') return core::Fail("unclosed angle-addr");
  p.Seek(p.Pos() + 1);
  if (!p.SkipCFWS()) return core::Fail("unclosed comment");
  if (!p.Empty()) return core::Fail("expected single address");
  return address;
}

core::Status CheckCommandSafeAddress(std::string_view address) {
  size_t at = address.rfind('@');
  if (at == std::string_view::npos) return core::Fail("missing @ in address");
  std::string_view local = address.substr(0, at), domain = address.substr(at + 1);
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '%' || c == '+' || c == '-';
  };
  if (local.empty() || local.size() > 64 || !std::all_of(local.begin(), local.end(), plain))
    return core::Fail("the local part may only hold letters, digits and . _ % + -");
  // A leading hyphen would read as an option; dots as the dot-atom has them.
  if (local.front() == '-' || local.front() == '.' || local.back() == '.' ||
      local.find("..") != std::string_view::npos)
    return core::Fail("the local part may not start with - or ., end with . or hold ..");
  if (!IsHostName(domain, false)) return core::Fail("the domain is not a valid host name");
  return {};
}

}  // namespace services
