#pragma once
// The process's two log streams. Printf is the standard logger: standard
// error, "YYYY/MM/DD HH:MM:SS " and the line, in one write. Stdout carries the
// trace lines ("[SECURITY]", "[TRAFFIC]", start-up and heartbeat warnings).

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace logx {

void WriteStderr(std::string_view line);  // adds the date prefix and the line feed
void Stdout(std::string_view text);       // writes the text as it is, in one write

template <class... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  WriteStderr(fmt::format(f, std::forward<Args>(args)...));
}

// "YYYY/MM/DD HH:MM:SS" of the current local time; the text belongs to the
// calling thread and holds until its next call.
const std::string& LocalStamp();

// Appends `text` padded with spaces to `width` columns, counted in code
// points as fmt's "{:>N}" / "{:<N}" do for the texts of a trace line; a
// longer text is not cut.
void AppendPadded(std::string& out, std::string_view text, size_t width, bool alignRight);

// Appends an outside value (a request path, a header, a user name) for a log
// line with its control characters written as \n, \r, \t or \xNN, so
// that no value can end a line early or forge another one.
void AppendEscaped(std::string& out, std::string_view value);
// The same as a new string.
std::string Escaped(std::string_view value);

}  // namespace logx
