/*
 * Decides how to answer a request for an open file and fills the response with the descriptor and
 * the byte ranges to send. ServeFile collects the conditional headers and passes them to
 * PlanFileAnswer, which does no I/O: it checks the preconditions first, then the cache conditions,
 * then the range. ServeFile turns the resulting plan into a status, headers and a FileBody. The
 * file's content is read here just to detect a type that neither the caller nor the name supplied.
 * Dates are compared in whole seconds, and an unknown modification time switches the date
 * conditions off.
 */
#include "http/file_answer.h"

#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/blocking.h"
#include "core/uuid.h"
#include "http/mime.h"

namespace http {
namespace {

constexpr std::string_view kTextType = "text/plain; charset=utf-8";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A non-negative decimal number made of digits only.
std::optional<uint64_t> parseNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  // For an unsigned value from_chars accepts no sign, and it reports overflow through ec; the end
  // check rejects leftovers such as "12x".
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Calls fn on each comma-separated, trimmed, non-empty element.
template <class F>
void forEachElement(std::string_view list, F&& fn) {
  // The items are views into list, so fn must copy what it wants to keep. Empty elements are
  // skipped: ", ,a" yields just "a".
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (!item.empty()) fn(item);
  }
}

bool listHasStar(std::string_view list) {
  bool star = false;
  forEachElement(list, [&](std::string_view item) { star = star || item == "*"; });
  return star;
}

bool isGetOrHead(bhttp::verb m) { return m == bhttp::verb::get || m == bhttp::verb::head; }

// kNone means that the condition is absent or unusable, and the plan then goes on as if it had not
// been sent.
enum class Cond { kNone, kTrue, kFalse };

Cond ifUnmodifiedSince(const FileConditions& r, std::optional<int64_t> mod) {
  if (r.ifUnmodifiedSince.empty() || !mod) return Cond::kNone;
  auto t = ParseHTTPDate(r.ifUnmodifiedSince);
  if (!t) return Cond::kNone;
  return *mod <= *t ? Cond::kTrue : Cond::kFalse;
}

Cond ifModifiedSince(const FileConditions& r, std::optional<int64_t> mod) {
  if (!isGetOrHead(r.method) || r.ifModifiedSince.empty() || !mod) return Cond::kNone;
  auto t = ParseHTTPDate(r.ifModifiedSince);
  if (!t) return Cond::kNone;
  // kFalse means unchanged since that date, which the plan turns into a 304; an equal second
  // counts as unchanged.
  return *mod <= *t ? Cond::kFalse : Cond::kTrue;
}

// Whether a Range header still applies given If-Range. An entity tag never
// matches (files have none); a date matches the modification time exactly.
bool ifRangeHolds(const FileConditions& r, std::optional<int64_t> mod) {
  if (!isGetOrHead(r.method) || r.ifRange.empty()) return true;
  std::string_view v = trim(r.ifRange);
  if (v.starts_with('"') || v.starts_with("W/\"")) return false;
  if (!mod) return false;
  auto t = ParseHTTPDate(v);
  return t && *t == *mod;
}

// The ranges of a "bytes=" header against a file of `size` bytes.
FilePlan parseRanges(std::string_view header, uint64_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  FilePlan invalid{FileOutcome::kInvalidRange, {}};
  if (!header.starts_with(kPrefix)) return invalid;
  FilePlan plan{FileOutcome::kPartial, {}};
  bool noOverlap = false, bad = false;
  forEachElement(header.substr(kPrefix.size()), [&](std::string_view item) {
    // A return in this lambda ends one element and not the walk, so the remaining elements have to
    // be skipped here.
    if (bad) return;
    size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
      bad = true;
      return;
    }
    std::string_view first = trim(item.substr(0, dash)), last = trim(item.substr(dash + 1));
    if (first.empty()) {
      // "-N": the last N bytes.
      auto n = parseNumber(last);
      if (!n) {
        bad = true;
        return;
      }
      if (*n == 0 || size == 0) {
        noOverlap = true;
        return;
      }
      // With 1000 bytes, "-200" gives start 800 and length 200, while "-5000" is cut to the whole
      // file.
      uint64_t len = std::min(*n, size);
      plan.ranges.push_back({size - len, len});
      return;
    }
    auto start = parseNumber(first);
    if (!start) {
      bad = true;
      return;
    }
    // This also catches every start in an empty file, so size - 1 below cannot wrap around.
    if (*start >= size) {
      noOverlap = true;
      return;
    }
    uint64_t end = size - 1;
    if (!last.empty()) {
      auto e = parseNumber(last);
      if (!e || *e < *start) {
        bad = true;
        return;
      }
      // The last position is inclusive and cut to the file: with 1000 bytes, "900-2000" ends at
      // 999 and gives length 100.
      end = std::min(*e, size - 1);
    }
    plan.ranges.push_back({*start, end - *start + 1});
  });
  if (bad) return invalid;
  // Elements beyond the file are dropped as long as another one overlaps it; noOverlap matters
  // when no range is left.
  if (plan.ranges.empty()) {
    // "bytes=" alone names no range: answer the whole file.
    return {noOverlap ? FileOutcome::kNoOverlap : FileOutcome::kFull, {}};
  }
  return plan;
}

// The end is inclusive, so length must be at least 1; parseRanges adds no empty range.
std::string contentRange(uint64_t start, uint64_t length, uint64_t size) {
  return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
}

std::string newBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string b;
  for (int round = 0; round < 2; ++round)
    for (uint8_t byte : core::NewUUIDBytes()) {
      b += kHex[byte >> 4];
      b += kHex[byte & 15];
    }
  return b;
}

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// strptime stops where the format ends, so the check on end rejects trailing text. timegm reads
// the fields as UTC, whatever the local time zone is.
std::optional<int64_t> parseWith(const std::string& text, const char* format) {
  struct tm tm {};
  const char* end = ::strptime(text.c_str(), format, &tm);
  if (!end || *end != '\0') return std::nullopt;
  return static_cast<int64_t>(::timegm(&tm));
}

}  // namespace

std::string FormatHTTPDate(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  // The names come from fixed tables, so the date stays English in any locale. tm_wday and tm_mon
  // count from 0 and index the tables directly, while tm_year counts from 1900.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<int64_t> ParseHTTPDate(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  for (const char* f : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"})
    if (auto t = parseWith(s, f)) return t;
  return std::nullopt;
}

FilePlan PlanFileAnswer(const FileConditions& req, std::optional<int64_t> mod, uint64_t size) {
  // If-Match, or else If-Unmodified-Since.
  Cond c = req.ifMatch.empty() ? ifUnmodifiedSince(req, mod)
                               : (listHasStar(req.ifMatch) ? Cond::kTrue : Cond::kFalse);
  if (c == Cond::kFalse) return {FileOutcome::kPreconditionFailed, {}};

  // If-None-Match, or else If-Modified-Since.
  if (!req.ifNoneMatch.empty()) {
    // A list without "*" matches nothing and falls through to the range check; If-Modified-Since
    // is then not consulted, because If-None-Match takes its place.
    if (listHasStar(req.ifNoneMatch))
      return {isGetOrHead(req.method) ? FileOutcome::kNotModified : FileOutcome::kPreconditionFailed,
              {}};
  } else if (ifModifiedSince(req, mod) == Cond::kFalse) {
    return {FileOutcome::kNotModified, {}};
  }

  // A failed If-Range does not fail the request, it just drops the range: the client's partial
  // copy may be stale, so it gets the whole file.
  if (req.range.empty() || !ifRangeHolds(req, mod)) return {FileOutcome::kFull, {}};
  FilePlan plan = parseRanges(req.range, size);
  if (plan.outcome != FileOutcome::kPartial) return plan;
  // Ranges that together ask for more than the file holds are not worth a
  // multipart answer: the whole file is cheaper for both sides.
  uint64_t total = 0;
  // For 1000 bytes, "0-599,500-999" asks for 600 + 500 = 1100 and so becomes a full answer.
  for (const auto& r : plan.ranges) total += r.length;
  if (total > size) return {FileOutcome::kFull, {}};
  return plan;
}

std::string AttachmentDisposition(std::string_view filename) {
  std::string out = "attachment; filename=\"";
  out.reserve(out.size() + filename.size() + 1);
  for (char ch : filename) {
    // A line break would end the header field early. Quotes and backslashes get a backslash in
    // front, so a"b is written as a\"b.
    if (ch == '\r' || ch == '\n') {
      out += ' ';
      continue;
    }
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

boost::asio::awaitable<void> ServeFile(Context& c, core::UniqueFd fd, std::string name,
                                       core::Time modTime, uint64_t size) {
  auto& h = c.Res().headers;
  std::optional<int64_t> mod;
  // A zero time and the Unix epoch both count as unknown.
  if (!modTime.IsZero() && !(modTime.sec == 0 && modTime.nsec == 0)) mod = modTime.sec;
  if (mod) h.set(bhttp::field::last_modified, FormatHTTPDate(*mod));

  FileConditions cond{c.Method(),
                      c.Header("Range"),
                      c.Header("If-Range"),
                      c.Header("If-Match"),
                      c.Header("If-None-Match"),
                      c.Header("If-Modified-Since"),
                      c.Header("If-Unmodified-Since")};
  FilePlan plan = PlanFileAnswer(cond, mod, size);
  if (plan.outcome == FileOutcome::kNotModified) {
    // A 304 has no body to describe, so a type that the caller set beforehand is removed.
    h.erase(bhttp::field::content_type);
    c.Status(304);
    co_return;
  }
  if (plan.outcome == FileOutcome::kPreconditionFailed) {
    c.Status(412);
    co_return;
  }

  // Copied into a string because the set calls below replace the field that a view would point
  // into.
  std::string type(h[bhttp::field::content_type]);
  if (type.empty()) type = MimeTypeByExtension(FileExtension(name));
  if (type.empty()) {
    // The lambda carries just the descriptor number; fd stays in this coroutine's frame and keeps
    // the file open until the read is done.
    int rawFd = fd.get();
    auto sniff = [rawFd]() -> std::string {
      std::string head(kSniffLength, '\0');
      ssize_t n;
      // pread takes its own offset and leaves the file position alone; a read interrupted by a
      // signal is repeated.
      do n = ::pread(rawFd, head.data(), head.size(), 0);
      while (n < 0 && errno == EINTR);
      // A failed read counts as an empty head, which SniffContentType reports as plain text.
      head.resize(n > 0 ? static_cast<size_t>(n) : 0);
      return head;
    };
    std::string head = co_await blocking::Run(sniff);
    type = SniffContentType(head);
  }

  // The two 416 answers return while fd still belongs to the coroutine, so the file is closed with
  // it. The other outcomes left at this point are kFull and kPartial.
  switch (plan.outcome) {
    case FileOutcome::kInvalidRange:
      c.Text(416, kTextType, "invalid range\n");
      co_return;
    case FileOutcome::kNoOverlap:
      h.set(bhttp::field::content_range, fmt::format("bytes */{}", size));
      c.Text(416, kTextType, "invalid range: failed to overlap\n");
      co_return;
    default:
      break;
  }

  auto body = std::make_unique<FileBody>();
  body->fd = std::move(fd);
  body->name = std::move(name);
  unsigned status = 200;
  if (plan.outcome == FileOutcome::kFull) {
    body->parts.push_back({{}, 0, size});
    body->length = size;
    h.set(bhttp::field::content_type, type);
  } else if (plan.ranges.size() == 1) {
    status = 206;
    const auto& r = plan.ranges.front();
    body->parts.push_back({{}, r.start, r.length});
    body->length = r.length;
    h.set(bhttp::field::content_range, contentRange(r.start, r.length, size));
    h.set(bhttp::field::content_type, type);
  } else {
    status = 206;
    std::string boundary = newBoundary();
    bool first = true;
    for (const auto& r : plan.ranges) {
      // The line break before a later boundary ends the bytes of the part before it; the first
      // boundary has nothing to end.
      std::string head = fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n",
                                     first ? "" : "\r\n", boundary,
                                     contentRange(r.start, r.length, size), type);
      first = false;
      // Added up before head is moved away on the next line; a head of 90 bytes and a range of 100
      // add 190.
      body->length += head.size() + r.length;
      body->parts.push_back({std::move(head), r.start, r.length});
    }
    body->tail = fmt::format("\r\n--{}--\r\n", boundary);
    body->length += body->tail.size();
    h.set(bhttp::field::content_type, "multipart/byteranges; boundary=" + boundary);
  }
  h.set(bhttp::field::accept_ranges, "bytes");
  // Status resets the file, so it has to run before the file is attached.
  c.Status(status);
  c.Res().file = std::move(body);
}

}  // namespace http
