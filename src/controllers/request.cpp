#include "controllers/request.h"

#include <charconv>

#include "core/log.h"
#include "core/uuid.h"
#include "services/site_service.h"

namespace controllers {

std::string BadBodyMessage(const BodyRule& rule, std::string_view cause) {
  if (rule.message.empty()) return std::string(cause);
  if (!rule.withCause) return std::string(rule.message);
  std::string out(rule.message);
  out += ": ";
  out += cause;
  return out;
}

std::optional<std::string> RequiredParam(http::Context& c, std::string_view name, std::string_view message) {
  std::string_view v = c.Param(name);
  if (v.empty()) {
    c.Error(400, message);
    return std::nullopt;
  }
  return std::string(v);
}

std::optional<std::string> UUIDParam(http::Context& c, std::string_view name, std::string_view message) {
  auto id = core::CanonicalUUID(c.Param(name));
  if (!id) {
    c.Error(400, message);
    return std::nullopt;
  }
  return id;
}

boost::asio::awaitable<std::optional<models::SiteResponse>> SiteInScope(http::Context& c,
                                                                       services::SiteService& sites,
                                                                       SiteScope scope, std::string siteID) {
  core::Result<models::SiteResponse> site;
  if (scope == SiteScope::Own) {
    auto who = identity(c);
    if (!who) co_return std::nullopt;
    site = co_await sites.GetSiteByIDAndOwner(std::move(siteID), who->userID);
  } else {
    site = co_await sites.GetSiteByID(std::move(siteID));
  }
  if (!site) {
    c.Error(404, "site not found");
    co_return std::nullopt;
  }
  co_return std::move(*site);
}

boost::asio::awaitable<core::Result<models::SiteResponse>> AccessibleSite(services::SiteService& sites,
                                                                         const Identity& caller,
                                                                         std::string siteID) {
  co_return co_await sites.GetAccessibleSite(std::move(siteID), caller.userID, caller.role);
}

int StatusOf(core::ErrorKind kind) {
  switch (kind) {
    case core::ErrorKind::NotFound: return 404;
    case core::ErrorKind::Invalid: return 400;
    case core::ErrorKind::Conflict: return 409;
    case core::ErrorKind::Forbidden: return 403;
    case core::ErrorKind::Unavailable: return 503;
    case core::ErrorKind::Internal: break;
  }
  return 500;
}

void AnswerError(http::Context& c, const core::Error& e, std::span<const ErrorAnswer> known,
                 std::string_view serverText) {
  for (const auto& line : known) {
    if (!core::Is(e, line.id)) continue;
    std::string text = BadBodyMessage({line.text, line.withCause}, e.text);
    int status = line.status != 0 ? line.status : StatusOf(e.kind);
    if (status >= 500) return ServerError(c, status, text, e);
    return c.Error(status, text);
  }
  ServerError(c, 500, serverText.empty() ? std::string_view(e.text) : serverText, e);
}

int64_t QueryIntByRule(const std::optional<std::string>& value, const QueryIntRule& rule) {
  if (!value) return rule.absent;
  std::string_view s = *value;
  bool negative = false;
  // The sign is taken off by hand because from_chars into an unsigned type accepts none. "+-7"
  // still fails, as the second sign is no digit.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return rule.bad;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // On overflow from_chars still moves end past the digits, so a too long number is told from one
  // with trailing text, such as "12x".
  if (end != s.data() + s.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) return rule.bad;

  int64_t v = 0;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The smallest int64_t also lands here, its magnitude being one above kMax; unless overflowIsBad
  // is set it gets its exact value from min().
  if (ec == std::errc::result_out_of_range || magnitude > kMax) {
    if (rule.overflowIsBad) return rule.bad;
    v = negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  } else {
    v = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  }
  if (v < rule.min) return rule.outsideIsAbsent ? rule.absent : rule.min;
  if (v > rule.max) return rule.outsideIsAbsent ? rule.absent : rule.max;
  return v;
}

Page ReadPage(const http::Context& c, const PageRule& rule) {
  return Page{QueryIntByRule(c.Query("limit"), rule.limit), QueryIntByRule(c.Query("offset"), rule.offset)};
}

}  // namespace controllers
