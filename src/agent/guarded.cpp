#include "agent/guarded.h"

#include <stdexcept>

#include <fmt/format.h>

#include "core/utf8.h"
#include "db/pool.h"

namespace agent {

namespace {

// A programmer's mistake, not a runtime condition: names are literals.
const std::string& identifier(const std::string& name) {
  bool ok = !name.empty() && name.size() <= 63;
  for (char c : name) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
  if (!ok || (name[0] >= '0' && name[0] <= '9')) throw std::logic_error("bad SQL identifier: " + name);
  return name;
}

}  // namespace

GuardedUpdate::GuardedUpdate(std::string table, std::string id, bool hasDeletedAt, std::string statusColumn)
    : table_(std::move(table)), id_(std::move(id)), statusColumn_(std::move(statusColumn)),
      hasDeletedAt_(hasDeletedAt) {
  identifier(table_);
  identifier(statusColumn_);
}

GuardedUpdate& GuardedUpdate::From(std::vector<std::string> expected) {
  from_ = std::move(expected);
  return *this;
}

GuardedUpdate& GuardedUpdate::To(std::string status) {
  to_ = std::move(status);
  return *this;
}

GuardedUpdate& GuardedUpdate::Set(std::string column, db::Param value, std::string cast) {
  identifier(column);
  if (!cast.empty()) identifier(cast);
  sets_.push_back({std::move(column), std::move(value), std::move(cast)});
  return *this;
}

GuardedUpdate& GuardedUpdate::SetNow(std::string column) {
  identifier(column);
  sets_.push_back({std::move(column), std::nullopt, {}});
  return *this;
}

GuardedUpdate& GuardedUpdate::WithoutUpdatedAt() {
  updatedAt_ = false;
  return *this;
}

std::string GuardedUpdate::Sql() const {
  // An update that expects nothing would move a row whatever it holds.
  if (from_.empty()) throw std::logic_error("guarded update of " + table_ + " without expected statuses");
  std::string sets;
  int n = 3;  // $1 id, $2 expected statuses
  auto add = [&](std::string s) {
    if (!sets.empty()) sets += ", ";
    sets += s;
  };
  if (to_) add(fmt::format("{} = ${}", statusColumn_, n++));
  for (const auto& a : sets_) {
    if (!a.value) add(a.column + " = now()");
    else if (a.cast.empty()) add(fmt::format("{} = ${}", a.column, n++));
    else add(fmt::format("{} = ${}::{}", a.column, n++, a.cast));
  }
  if (updatedAt_) add("updated_at = now()");
  if (sets.empty()) throw std::logic_error("guarded update of " + table_ + " sets nothing");
  return fmt::format("UPDATE {} SET {} WHERE id = $1::uuid{} AND {} = ANY($2::text[])", table_, sets,
                     hasDeletedAt_ ? " AND deleted_at IS NULL" : "", statusColumn_);
}

std::vector<db::Param> GuardedUpdate::Params() const {
  std::vector<db::Param> p;
  p.emplace_back(id_);
  p.emplace_back(from_);
  if (to_) p.emplace_back(*to_);
  for (const auto& a : sets_)
    if (a.value) p.push_back(*a.value);
  return p;
}

boost::asio::awaitable<core::Result<int64_t>> GuardedUpdate::Run(db::Pool& pool) const {
  const std::string sql = Sql();
  const std::vector<db::Param> params = Params();
  auto r = co_await pool.ExecParams(sql, params);
  if (!r) co_return core::FailWrap("update " + table_ + ": ", std::move(r.error()));
  co_return *r;
}

boost::asio::awaitable<core::Result<int64_t>> GuardedUpdate::Run(db::Tx& tx) const {
  const std::string sql = Sql();
  const std::vector<db::Param> params = Params();
  auto r = co_await tx.ExecParams(sql, params);
  if (!r) co_return core::FailWrap("update " + table_ + ": ", std::move(r.error()));
  co_return *r;
}

std::string RowText(std::string_view text, size_t maxBytes) {
  std::string clean;
  clean.reserve(std::min(text.size(), maxBytes));
  for (char ch : text) {
    const auto u = static_cast<unsigned char>(ch);
    clean.push_back((u < 0x20 && ch != '\n' && ch != '\t') || u == 0x7f ? ' ' : ch);
  }
  if (clean.size() <= maxBytes) return clean;
  const std::string_view cut = core::CutUTF8(clean, maxBytes > 6 ? maxBytes - 6 : 0);
  return std::string(cut) + " [...]";
}

}  // namespace agent
