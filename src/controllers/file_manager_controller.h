#pragma once
// The file manager of a site: listing, storage figures, download, folders,
// renames, deletions, ZIP extraction, and the upload and archive jobs. Every
// route is in the signed-in user group; an administrator reaches every site
// through the accessible-site rule of the service.

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "http/context.h"
#include "services/file_manager_service.h"

namespace controllers {

class FileManagerController {
 public:
  explicit FileManagerController(services::FileManagerService& files) : files_(files) {}

  boost::asio::awaitable<void> StorageStats(http::Context& c);
  boost::asio::awaitable<void> List(http::Context& c);
  boost::asio::awaitable<void> Download(http::Context& c);
  boost::asio::awaitable<void> Mkdir(http::Context& c);
  boost::asio::awaitable<void> Rename(http::Context& c);
  boost::asio::awaitable<void> Delete(http::Context& c);
  boost::asio::awaitable<void> Extract(http::Context& c);
  boost::asio::awaitable<void> Upload(http::Context& c);
  boost::asio::awaitable<void> Archive(http::Context& c);

 private:
  services::FileManagerService& files_;
};

// The last element of an upload's file name ("dir/x.txt" gives "x.txt");
// empty stays empty.
std::string uploadFileName(std::string_view sent);

}  // namespace controllers
