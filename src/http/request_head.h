#pragma once
// The head of an HTTP/1.1 request (request line and header fields) as the
// server reads it: the parser's settings, and what the server takes from a
// finished head before it routes the request. The server parses from its
// connection buffer; ParseRequestHead does the same over bytes in memory,
// with no connection, for tests and fuzzing.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>

#include "http/context.h"

namespace http {

using HeadParser = bhttp::request_parser<bhttp::empty_body>;

// Sets a fresh parser up as the server uses it: the header limit, and no
// body limit (each route enforces its own when it reads the body).
void ConfigureHeadParser(HeadParser& p, size_t headerLimit);

struct RequestHead {
  RequestHeader header;
  std::string path;             // the decoded URL path, without the query
  bool expectContinue = false;  // "Expect: 100-continue"
  size_t used = 0;              // bytes of the input that the head took (ParseRequestHead)
};

// Takes the header out of a parser whose head is complete. The parser keeps
// what the body needs (length, chunking) for a body parser built from it.
RequestHead TakeRequestHead(HeadParser& p);

// Parses the head at the start of `bytes`. Fails with the parser's error:
// bhttp::error::need_more when the head is not complete, header_limit when
// it is longer than the limit (the server answers 431), any other for a
// malformed head (400).
std::expected<RequestHead, boost::system::error_code> ParseRequestHead(std::string_view bytes,
                                                                      size_t headerLimit);

}  // namespace http
