#include "base/http_steps.h"

#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace velorand::http_steps {

void startWrite(TCPByteStream& stream, Request& req, ErrorSink done) {
  boost::beast::http::async_write(stream, req, done);
}

void startReadHeader(TCPByteStream& stream, boost::beast::flat_buffer& buf, ResponseParser& parser, ErrorSink done) {
  boost::beast::http::async_read_header(stream, buf, parser, done);
}

void startRead(TCPByteStream& stream, boost::beast::flat_buffer& buf, ResponseParser& parser, ErrorSink done) {
  boost::beast::http::async_read(stream, buf, parser, done);
}

}  // namespace velorand::http_steps
