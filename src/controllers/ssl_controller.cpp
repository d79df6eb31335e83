/*
 * Serves the requesting, uploading and listing of a site's certificates. Each handler takes the id
 * from the route and passes it through SiteInScope with the scope its public wrapper fixed, so the
 * certificate service is called only with the ID of the site that lookup returned. When
 * RequiredParam, SiteInScope or BindBody comes back empty, the handler returns at once and writes
 * no answer of its own.
 */
#include "controllers/ssl_controller.h"

#include "controllers/request.h"
#include "controllers/ssl_upload_form.h"
#include "models/ssl.h"

namespace controllers {

namespace asio = boost::asio;

namespace {

void bindIssue(json::Binder& b, models::RequestSslIssueRequest& r) {
  b.Str("email", r.Email, true).StrList("domains", r.Domains);
}

// An optional file that is not in the form at all is empty content, not an
// error; a form that could not be read is still an error.
core::Result<std::string> readOptionalUploadFile(const core::Result<UploadForm>& form, std::string_view name) {
  if (!form) {
    if (core::Is(form.error(), kErrNoForm)) return std::string();
    return std::unexpected(form.error());
  }
  auto file = form->File(name);
  // Only this one error turns into empty content. A file over the part limit fails with a
  // different error and is passed on, so an oversized file is refused rather than treated as left
  // out.
  if (!file && core::Is(file.error(), kErrNoSuchFile)) return std::string();
  return file;
}

// A failed form and a failed file come out through the same result, so the caller needs a single
// check for both.
core::Result<std::string> readUploadFile(const core::Result<UploadForm>& form, std::string_view name) {
  if (!form) return std::unexpected(form.error());
  return form->File(name);
}

}  // namespace

asio::awaitable<void> SslController::handleRequestSslIssue(http::Context& c, SiteScope scope) {
  auto id = RequiredParam(c, "id", "site ID is required");
  if (!id) co_return;
  auto site = co_await SiteInScope(c, sites_, scope, std::move(*id));
  if (!site) co_return;
  auto req = co_await BindBody<models::RequestSslIssueRequest>(c, bindIssue, kBodyInvalidWithCause);
  if (!req) co_return;
  auto cert = co_await ssl_.RequestLetsEncrypt(std::move(site->ID), std::move(req->Email), std::move(req->Domains));
  if (!cert) co_return c.Error(400, cert.error().text);
  DataRecord(c, 202, *cert);
}

asio::awaitable<void> SslController::handleUploadSsl(http::Context& c, SiteScope scope) {
  auto id = RequiredParam(c, "id", "site ID is required");
  if (!id) co_return;
  auto site = co_await SiteInScope(c, sites_, scope, std::move(*id));
  if (!site) co_return;

  // A form over the bound is an unreadable upload like any other.
  auto form = co_await UploadForm::Read(c.Body(), c.Header("Content-Type"));

  // This first read also reports a form that failed as a whole: its error is answered as "invalid
  // certificate upload: ...", and the two reads below run only on a form that was read.
  auto certificate = readUploadFile(form, "certificate");
  if (!certificate) co_return c.Error(400, "invalid certificate upload: " + certificate.error().text);
  auto privateKey = readUploadFile(form, "private_key");
  if (!privateKey) co_return c.Error(400, "invalid private key upload: " + privateKey.error().text);
  auto caBundle = readOptionalUploadFile(form, "ca_bundle");
  if (!caBundle) co_return c.Error(400, "invalid CA bundle upload: " + caBundle.error().text);

  // The CA bundle is an empty string both when its part is absent and when an empty file was sent,
  // so the service cannot tell the two apart.
  auto cert = co_await ssl_.UploadCustomCertificate(std::move(site->ID), std::move(*certificate),
                                                    std::move(*privateKey), std::move(*caBundle));
  if (!cert) co_return c.Error(400, cert.error().text);
  DataRecord(c, 202, *cert);
}

asio::awaitable<void> SslController::handleListSiteSslCertificates(http::Context& c, SiteScope scope) {
  auto id = RequiredParam(c, "id", "site ID is required");
  if (!id) co_return;
  auto site = co_await SiteInScope(c, sites_, scope, std::move(*id));
  if (!site) co_return;
  auto certs = co_await ssl_.ListCertificatesBySiteID(std::move(site->ID));
  if (!certs)
    co_return ServerError(c, 500, "failed to list SSL certificates: " + certs.error().text, certs.error());
  DataList(c, *certs);
}

}  // namespace controllers
