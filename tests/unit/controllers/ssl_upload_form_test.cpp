// The multipart form of a certificate upload, read through the multipart
// reader from the request body.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controllers/ssl_upload_form.h"

#include "support/fake_request.h"
#include "support/run.h"

namespace {

using controllers::UploadForm;

// The boundary must stay the same as the "--XyZ" delimiters written out in filePart and in the
// test bodies.
constexpr const char* kType = "multipart/form-data; boundary=XyZ";

// The reader is a local that the coroutine refers to, so the read has to finish inside this call,
// which Await sees to.
core::Result<UploadForm> readForm(std::string_view type, std::string body) {
  testsupport::FakeBody reader(std::move(body));
  return testsupport::Await(UploadForm::Read(reader, type));
}

// Writes one file part without the closing "--XyZ--", which callers add after the last part. The
// final line break belongs to the next delimiter and not to the content. Names go in unescaped, so
// a caller escapes quotes itself.
std::string filePart(const std::string& name, const std::string& file, const std::string& content) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + file +
         "\"\r\nContent-Type: application/x-pem-file\r\n\r\n" + content + "\r\n";
}

// Text before the first delimiter and after the closing one is ignored, and line breaks inside a
// file's content are kept.
TEST(UploadForm, FindsFilePartsByName) {
  std::string body = "preamble\r\n" + filePart("certificate", "cert.pem", "CERT\r\nLINE") +
                     "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nplain value\r\n" +
                     filePart("private_key", "a \\\"b\\\".pem", "") + filePart("certificate", "second.pem", "2") +
                     "--XyZ--\r\nepilogue";
  // The type is matched in any letter case, and the boundary may be quoted and follow other
  // parameters.
  auto form = readForm("Multipart/Form-Data; charset=utf-8; boundary=\"XyZ\"", body);
  ASSERT_TRUE(form.has_value()) << form.error().text;
  EXPECT_EQ(form->File("certificate").value(), "CERT\r\nLINE");  // the first of that name
  // An empty file is still a file: it succeeds with no content, unlike a name that is missing.
  EXPECT_EQ(form->File("private_key").value(), "");
  // A plain field is not a file; a missing file is told apart from a broken one.
  for (const char* name : {"note", "ca_bundle"}) {
    auto missing = form->File(name);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(core::Is(missing.error(), controllers::kErrNoSuchFile));
  }
}

// The limit is inclusive: exactly kUploadPartLimit bytes pass and one more is refused. An
// oversized part does not fail the whole read; its error comes out when that file is asked for, so
// the certificate stays readable.
TEST(UploadForm, HoldsEachFileToItsLimit) {
  std::string big(controllers::kUploadPartLimit + 1, 'a');
  std::string fits(controllers::kUploadPartLimit, 'b');
  auto form = readForm(kType, filePart("certificate", "c.pem", fits) + filePart("private_key", "k.pem", big) +
                                           "--XyZ--\r\n");
  ASSERT_TRUE(form.has_value()) << form.error().text;
  EXPECT_EQ(form->File("certificate")->size(), controllers::kUploadPartLimit);
  auto key = form->File("private_key");
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().text, "file is larger than 1 MiB");
  // A caller that treats a missing file as optional must not mistake an oversized one for it.
  EXPECT_FALSE(core::Is(key.error(), controllers::kErrNoSuchFile));
}

// Faults in the form itself fail the read, before any file can be asked for. For example, "cut
// after a boundary" ends in "--XyZ" with neither a line break nor the closing dashes, so the
// boundary line is refused although the part before it was complete.
TEST(UploadForm, RefusesBodiesThatAreNotAForm) {
  struct Case {
    const char* name;
    std::string type;
    std::string body;
    const char* error;
  };
  std::vector<Case> cases = {
      {"JSON", "application/json", "{}", "request Content-Type isn't multipart/form-data"},
      {"no type", "", "x", "request Content-Type isn't multipart/form-data"},
      {"no boundary", "multipart/form-data", "x", "no multipart boundary param in Content-Type"},
      {"empty body", kType, "", "missing form body"},
      {"no delimiter", kType, "just text", "malformed multipart form: no opening boundary"},
      {"unterminated part", kType, "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nabc",
       "malformed multipart form: unexpected end of body"},
      {"unterminated headers", kType, "--XyZ\r\nContent-Disposition: form-data",
       "malformed multipart form: unexpected end of part headers"},
      {"bad disposition", kType, "--XyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\nx\r\n--XyZ--",
       "malformed multipart form: bad Content-Disposition"},
      {"cut after a boundary", kType, filePart("certificate", "c.pem", "C") + "--XyZ",
       "malformed multipart form: bad boundary line"},
      {"junk after a boundary", kType, "--XyZ junk\r\n\r\nx\r\n--XyZ--", "malformed multipart form: bad boundary line"},
      {"header without colon", kType, "--XyZ\r\nno colon\r\n\r\nx\r\n--XyZ--",
       "malformed multipart form: bad part header"},
      // The body is bounded before anything else is judged, its type included.
      {"over the bound", "application/json", std::string(controllers::kUploadFormLimit + 1, 'x'),
       "request body too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto form = readForm(c.type, c.body);
    // Ends the test here on an unexpected success, since there would be no error text to compare.
    ASSERT_FALSE(form.has_value());
    EXPECT_EQ(form.error().text, c.error);
  }
}

}  // namespace
