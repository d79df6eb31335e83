// The multipart/form-data reader under hostile bodies. The input's first
// line is a Content-Type value (its boundary is used when it names one,
// else "XyZ"); the next byte chooses how the body is cut into pieces and
// when the sink stops the reader; the rest is the body. The body is read
// once whole and once in pieces: a reader over a connection sees arbitrary
// pieces, so both readings must give the same parts and the same outcome.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "http/multipart.h"

namespace {

struct Recorder final : http::MultipartSink {
  std::vector<std::string> parts;  // "name|filename|content" of each ended part
  std::string current;
  bool inPart = false;
  size_t stopAfter = 0;  // 0: never stop

  bool OnPartBegin(const http::MultipartPart& p) override {
    FUZZ_CHECK(!inPart);
    inPart = true;
    current = p.formName + "|" + (p.fileName ? "f:" + *p.fileName : "-") + "|";
    return true;
  }
  bool OnPartData(std::string_view d) override {
    FUZZ_CHECK(inPart);
    FUZZ_CHECK(!d.empty());
    current.append(d);
    return true;
  }
  bool OnPartEnd() override {
    FUZZ_CHECK(inPart);
    inPart = false;
    parts.push_back(current);
    return stopAfter == 0 || parts.size() < stopAfter;
  }
};

struct Outcome {
  bool ok = false;
  std::vector<std::string> parts;
};

Outcome readBody(const std::string& boundary, std::string_view body, size_t piece, size_t stopAfter) {
  Recorder rec;
  rec.stopAfter = stopAfter;
  http::MultipartParser p(boundary, rec);
  bool ok = true;
  for (size_t i = 0; ok && i < body.size(); i += piece) {
    ok = p.Feed(body.substr(i, piece)).has_value();
    // A failed reader keeps failing.
    if (!ok) FUZZ_CHECK(!p.Feed("more").has_value());
  }
  if (ok) ok = p.Finish().has_value();
  if (ok) FUZZ_CHECK(p.Done());
  return {ok, std::move(rec.parts)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  if (nl == std::string_view::npos || nl + 1 >= in.size()) return 0;
  std::string_view contentType = in.substr(0, nl);
  auto control = static_cast<unsigned char>(in[nl + 1]);
  std::string_view body = in.substr(nl + 2);

  auto b = http::MultipartBoundary(contentType);
  if (b) FUZZ_CHECK(!b->empty() && b->size() <= 70);
  // The header helpers must cope with any value.
  (void)http::HeaderParam(contentType, "name");
  (void)http::ParseHeaderType(contentType);

  std::string boundary = b ? *b : "XyZ";
  size_t piece = 1 + (control & 0x1f);
  size_t stopAfter = control >> 5;  // 0..7
  Outcome whole = readBody(boundary, body, body.empty() ? 1 : body.size(), stopAfter);
  Outcome pieces = readBody(boundary, body, piece, stopAfter);
  FUZZ_CHECK(whole.ok == pieces.ok);
  FUZZ_CHECK(whole.parts == pieces.parts);
  if (stopAfter > 0) FUZZ_CHECK(whole.parts.size() <= stopAfter);
  return 0;
}
