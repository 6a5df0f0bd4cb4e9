// The steps of a blocking HTTP/1.1 exchange over a TCPByteStream whose io_context the calling
// thread runs one step at a time (the HTTP client and the media proxy). Beast's read and write
// operations are templates over the stream, the message and the handler; these fix all three,
// so the operations are compiled once for every such caller.
#pragma once

#include <cstddef>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

#include "base/tcp_byte_stream.h"

namespace velorand::http_steps {

// The completion of a step: keeps its error code for the caller.
struct ErrorSink {
  boost::system::error_code* out;
  void operator()(boost::system::error_code ec, std::size_t = 0) const { *out = ec; }
};

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using ResponseParser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

void startWrite(TCPByteStream& stream, Request& req, ErrorSink done);
void startReadHeader(TCPByteStream& stream, boost::beast::flat_buffer& buf, ResponseParser& parser, ErrorSink done);
// Reads until the parser's body buffer is full (need_buffer) or the message is done.
void startRead(TCPByteStream& stream, boost::beast::flat_buffer& buf, ResponseParser& parser, ErrorSink done);

}  // namespace velorand::http_steps
