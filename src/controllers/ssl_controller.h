#pragma once
// TLS certificates of a site: the ACME request, the upload of a certificate
// of the customer's own, and the list. Each route exists in the user group
// (the caller's own sites only) and in the admin group (any live site).

#include <boost/asio/awaitable.hpp>

#include "controllers/request.h"
#include "http/context.h"
#include "services/site_service.h"
#include "services/ssl_service.h"

namespace controllers {

class SslController {
 public:
  SslController(services::SslService& ssl, services::SiteService& sites) : ssl_(ssl), sites_(sites) {}

  boost::asio::awaitable<void> RequestUserSiteSslIssue(http::Context& c) { return handleRequestSslIssue(c, SiteScope::Own); }
  boost::asio::awaitable<void> RequestSiteSslIssue(http::Context& c) { return handleRequestSslIssue(c, SiteScope::Any); }
  boost::asio::awaitable<void> UploadUserSiteSsl(http::Context& c) { return handleUploadSsl(c, SiteScope::Own); }
  boost::asio::awaitable<void> UploadSiteSsl(http::Context& c) { return handleUploadSsl(c, SiteScope::Any); }
  boost::asio::awaitable<void> ListUserSiteSslCertificates(http::Context& c) {
    return handleListSiteSslCertificates(c, SiteScope::Own);
  }
  boost::asio::awaitable<void> ListSiteSslCertificates(http::Context& c) {
    return handleListSiteSslCertificates(c, SiteScope::Any);
  }

 private:
  boost::asio::awaitable<void> handleRequestSslIssue(http::Context& c, SiteScope scope);
  boost::asio::awaitable<void> handleUploadSsl(http::Context& c, SiteScope scope);
  boost::asio::awaitable<void> handleListSiteSslCertificates(http::Context& c, SiteScope scope);

  services::SslService& ssl_;
  services::SiteService& sites_;
};

}  // namespace controllers
