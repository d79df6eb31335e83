/*
 * Configures a Beast parser for request heads and lifts a finished head out of it, for a live
 * connection or for bytes in memory.
 */
#include "http/request_head.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>

namespace http {

void ConfigureHeadParser(HeadParser& p, size_t headerLimit) {
  p.header_limit(static_cast<uint32_t>(headerLimit));
  p.body_limit(boost::none);
}

RequestHead TakeRequestHead(HeadParser& p) {
  RequestHead h;
  // Must come before release(), which moves the fields out of the parser.
  h.expectContinue = boost::beast::iequals(p.get()[bhttp::field::expect], "100-continue");
  h.header = p.release();
  std::string_view target = h.header.target();
  // The query is cut off before decoding, so an encoded "%3F" in the path does not start one.
  h.path = DecodePath(target.substr(0, target.find('?')));
  return h;
}

std::expected<RequestHead, boost::system::error_code> ParseRequestHead(std::string_view bytes,
                                                                      size_t headerLimit) {
  HeadParser p;
  ConfigureHeadParser(p, headerLimit);
  boost::system::error_code ec;
  size_t used = p.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (!ec && !p.is_header_done()) ec = bhttp::error::need_more;
  if (ec) return std::unexpected(ec);
  RequestHead h = TakeRequestHead(p);
  h.used = used;
  return h;
}

}  // namespace http
