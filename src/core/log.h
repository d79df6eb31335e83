#pragma once
// The process's two log streams. Printf is the standard logger: standard
// error, "YYYY/MM/DD HH:MM:SS " and the line, in one write. Stdoutf carries
// the trace lines ("[SECURITY]", "[TRAFFIC]", start-up and heartbeat
// warnings).
//
// Both escape every text argument (control characters as \n, \r, \t or
// \xNN, see AppendEscaped), so an outside value or an error text can never
// end a line early or forge another one, and no caller has to remember it.
// A clean argument is written byte for byte. Numbers and other arguments
// are formatted as fmt does. The format string itself is ours and written as
// it is (a "\n" there is a line feed).
//
// The raw forms, WriteStderr and StdoutRaw, are for the few callers that
// write a line they built and escaped themselves (the request log line).

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace logx {

void WriteStderr(std::string_view line);  // raw: adds the date prefix and the line feed
void StdoutRaw(std::string_view text);    // raw: writes the text as it is, in one write

// Appends an outside value (a request path, a header, a user name) with its
// control characters written as \n, \r, \t or \xNN, so that no value can
// end a line early or forge another one. Escaping is idempotent: an escaped
// text escapes to itself.
void AppendEscaped(std::string& out, std::string_view value);
// The same as a new string, for texts that are not log arguments (a line
// built by hand, an answer text that repeats an outside value).
std::string Escaped(std::string_view value);

namespace detail {

// A text argument of a log line, formatted escaped.
struct EscapedArg {
  std::string_view text;
};

template <class T>
decltype(auto) logArg(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return EscapedArg{std::string_view(v)};
  } else {
    return (v);
  }
}

template <class... Args>
std::string formatEscaped(fmt::string_view f, const Args&... args) {
  return fmt::vformat(f, fmt::make_format_args(logArg(args)...));
}

}  // namespace detail

template <class... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  WriteStderr(detail::formatEscaped(fmt::string_view(f), args...));
}

// Formats and writes to standard output in one write; the format string
// brings its own line feed.
template <class... Args>
void Stdoutf(fmt::format_string<Args...> f, Args&&... args) {
  StdoutRaw(detail::formatEscaped(fmt::string_view(f), args...));
}

// The completion of a background task (a co_spawn handler): when the task
// ended by a standard exception, one line "<what>: <its text>"; nothing when
// it ended normally. Any other exception is thrown on, as the handler would.
void PrintTaskFailure(std::exception_ptr e, std::string_view what);

// "YYYY/MM/DD HH:MM:SS" of the current local time; the text belongs to the
// calling thread and holds until its next call.
const std::string& LocalStamp();

// Appends `text` padded with spaces to `width` columns, counted in code
// points as fmt's "{:>N}" / "{:<N}" do for the texts of a trace line; a
// longer text is not cut.
void AppendPadded(std::string& out, std::string_view text, size_t width, bool alignRight);

}  // namespace logx

template <>
struct fmt::formatter<logx::detail::EscapedArg> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const logx::detail::EscapedArg& a, FormatContext& ctx) const {
    thread_local std::string out;
    out.clear();
    logx::AppendEscaped(out, a.text);
    return fmt::formatter<std::string_view>::format(std::string_view(out), ctx);
  }
};
