/*
 * Finds a content type either from a file name or from leading bytes. FileExtension cuts out the
 * extension that MimeTypeByExtension looks up in a sorted constant table. SniffContentType works
 * on content alone and goes from specific to general: markup, then signatures, then a scan for
 * binary bytes. The tables are fixed at compile time and the types returned are views of literals,
 * while FileExtension returns a piece of its argument, valid only as long as that text.
 */
#include "http/mime.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "core/text.h"

namespace http {
namespace {

// Sorted by extension (lower case) for the binary search below.
constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
    {".7z", "application/x-7z-compressed"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".bz2", "application/x-bzip2"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".eot", "application/vnd.ms-fontobject"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".odt", "application/vnd.oasis.opendocument.text"},
    {".ogg", "audio/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".rar", "application/vnd.rar"},
    {".sql", "application/sql"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".tgz", "application/gzip"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xml", "text/xml; charset=utf-8"},
    {".xz", "application/x-xz"},
    {".zip", "application/zip"},
};

// The strict comparison refuses duplicates as well as disorder. A prefix sorts before its
// extensions, so ".js" comes before ".json".
constexpr bool sortedTable() {
  for (size_t i = 1; i < std::size(kTypes); ++i)
    if (!(kTypes[i - 1].first < kTypes[i].first)) return false;
  return true;
}
// The binary search would silently miss entries in an unsorted table, so a misplaced row stops the
// build instead.
static_assert(sortedTable(), "kTypes must stay sorted");

// Case-insensitive prefix test of the HTML signatures, which are upper case.
bool startsWithFolded(std::string_view s, std::string_view upperPattern) {
  if (s.size() < upperPattern.size()) return false;
  for (size_t i = 0; i < upperPattern.size(); ++i) {
    char c = s[i];
    // Only the input is folded: a lower-case letter in a pattern could never match.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upperPattern[i]) return false;
  }
  return true;
}

bool isWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Bytes that never appear in text (control characters other than the
// whitespace ones and ESC).
bool isBinary(unsigned char c) {
  // Bytes from 0x80 up pass as text, which lets UTF-8 through. The parameter is unsigned because
  // such a byte in a signed char would be negative and meet the first test.
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

struct Signature {
  std::string_view prefix;  // "?" matches any byte
  std::string_view type;
};

// Tried in order against the very start of the data. Prefixes that contain a zero byte need the
// explicit length, since a view built from a plain literal ends at its first zero.
constexpr Signature kSignatures[] = {
    {"%PDF-", "application/pdf"},
    {"%!PS-Adobe-", "application/postscript"},
    {"\xFE\xFF", "text/plain; charset=utf-16be"},
    {"\xFF\xFE", "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"\x89PNG\r\n\x1A\n", "image/png"},
    {"\xFF\xD8\xFF", "image/jpeg"},
    {"BM", "image/bmp"},
    {"RIFF????WEBPVP", "image/webp"},
    {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
    {"RIFF????WAVE", "audio/wave"},
    {"ID3", "audio/mpeg"},
    {std::string_view("OggS\x00", 5), "application/ogg"},
    {"\x1A\x45\xDF\xA3", "video/webm"},
    {"\x1F\x8B\x08", "application/x-gzip"},
    {"PK\x03\x04", "application/zip"},
    {std::string_view("Rar!\x1A\x07\x00", 7), "application/x-rar-compressed"},
    {std::string_view("Rar!\x1A\x07\x01\x00", 8), "application/x-rar-compressed"},
    {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
    {"7z\xBC\xAF\x27\x1C", "application/x-7z-compressed"},
};

bool matches(std::string_view data, std::string_view prefix) {
  if (data.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (prefix[i] != '?' && data[i] != prefix[i]) return false;
  return true;
}

constexpr std::string_view kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",     "<BODY",   "<BR", "<P",  "<!--",
};

}  // namespace

std::string_view MimeTypeByExtension(std::string_view ext) {
  // The longest key in the table has 6 characters, so the cap loses no match and spares
  // lower-casing a long text.
  if (ext.empty() || ext.size() > 16) return {};
  std::string key = core::LowerASCII(ext);
  auto it = std::lower_bound(std::begin(kTypes), std::end(kTypes), key,
                             [](const auto& entry, const std::string& k) { return entry.first < k; });
  // lower_bound gives the first key not less than the one sought, which need not be equal: ".jp"
  // lands on ".jpeg".
  if (it != std::end(kTypes) && it->first == key) return it->second;
  return {};
}

std::string_view FileExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = name.substr(dot);
  // A dot before the last slash belongs to a directory: "dir.d/file" has no extension, while
  // "a.tar.gz" gives ".gz".
  if (ext.find('/') != std::string_view::npos) return {};
  return ext;
}

std::string_view SniffContentType(std::string_view head) {
  std::string_view data = head.substr(0, std::min(head.size(), kSniffLength));

  // Markup may follow leading white space; the tag must be followed by a
  // space or ">" to count.
  std::string_view trimmed = data;
  while (!trimmed.empty() && isWhitespace(static_cast<unsigned char>(trimmed.front())))
    trimmed.remove_prefix(1);
  for (std::string_view tag : kHtmlTags) {
    // A tag that ends the data has no following byte to judge and does not count.
    if (!startsWithFolded(trimmed, tag) || trimmed.size() == tag.size()) continue;
    char next = trimmed[tag.size()];
    // The following byte also keeps short tags from claiming longer ones: "<BODY>" fails at "<B"
    // because "O" follows, then matches "<BODY".
    if (next == ' ' || next == '>') return "text/html; charset=utf-8";
  }
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";

  // Signatures are compared with the untrimmed data, and before the binary scan: the PNG signature
  // itself holds 0x1A, which that scan would report as binary.
  for (const auto& sig : kSignatures)
    if (matches(data, sig.prefix)) return sig.type;

  for (unsigned char c : data)
    if (isBinary(c)) return "application/octet-stream";
  // Empty content also ends here, as no byte of it looks binary.
  return "text/plain; charset=utf-8";
}

}  // namespace http
