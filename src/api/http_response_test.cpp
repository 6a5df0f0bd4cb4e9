/*
 * Checks the helpers that shape HTTP answers: header bytes, plain-text errors, JSON, redirects and
 * guessed content types. The header test compares serializeHeader with Beast's own stream output
 * for the same message. The error, JSON and redirect tests drive a RecordingWriter and read back
 * what reached it, with a new writer for each answer so that no status or header carries over. The
 * sniffing test calls its function directly on byte strings.
 */
#include "api/http_response.h"

#include <sstream>

#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include "api/recording_writer_test_util.h"

namespace velorand {
namespace {

// Answers are written as one buffer built here, not by the message serializer: the bytes must
// be the serializer's, whatever the status, version, fields and connection handling.
TEST(HTTPResponse, HeaderBytesAreTheSerializers) {
  namespace http = boost::beast::http;
  struct Case {
    http::status status;
    unsigned version;
    bool keepAlive;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
  } cases[] = {
      {http::status::ok, 11, true, {{"Content-Type", "application/json"}, {"Date", "Wed, 16 Dec 2026 22:00:00 GMT"}}, "{}"},
      {http::status::ok, 11, false, {{"Content-Type", "text/plain"}}, "x"},
      {http::status::ok, 10, true, {{"Content-Type", "text/plain"}}, "hello"},
      {http::status::ok, 10, false, {}, ""},
      {http::status::not_found, 11, true, {{"X-Content-Type-Options", "nosniff"}, {"Vary", "a"}, {"Vary", "b"}}, "404"},
      {http::status::service_unavailable, 11, true, {{"Retry-After", "1"}, {"Connection", "close"}}, "busy"},
      {http::status::permanent_redirect, 11, true, {{"Location", "/ui/"}}, ""},
      {static_cast<http::status>(599), 11, true, {{"Custom-Field", "v"}}, "odd"},
      {http::status::ok, 11, true, {{"Content-Length", "999"}, {"Transfer-Encoding", "chunked"}}, "abc"},
  };
  for (const auto& c : cases) {
    http::response<http::string_body> res{c.status, c.version};
    // insert appends where set would replace, so both Vary fields stay, in order.
    for (const auto& [n, v] : c.fields) res.insert(n, v);
    res.body() = c.body;
    // Runs once the fields are in, so that it overrides them: in the last case Content-Length
    // "999" becomes 3 and the chunked Transfer-Encoding is dropped.
    res.prepare_payload();
    // Rewrites Connection by version: 1.1 gets "close" when not kept alive, 1.0 gets "keep-alive"
    // when kept. The 503 case loses its own "close" here, as its keepAlive is true.
    res.keep_alive(c.keepAlive);
    std::ostringstream beast;
    beast << res;
    EXPECT_EQ(serializeHeader(res.base()) + res.body(), beast.str()) << static_cast<int>(c.status) << " " << c.version;
  }
}

TEST(HTTPResponse, ErrorsAreNewlineEndedPlainTextThatIsNotSniffed) {
  RecordingWriter w;
  httpError(w, "no process governor", 503);
  expectPlainTextError(w, 503, "no process governor");
}

TEST(HTTPResponse, JSONAnswersEndInOneNewlineWhetherBuiltOrKept) {
  RecordingWriter built;
  writeJSON(built, R"({"status":"success"})", 201);
  EXPECT_EQ(built.status(), 201);
  EXPECT_EQ(built.body(), "{\"status\":\"success\"}\n");
  EXPECT_EQ(built.headerValue("Content-Type"), "application/json");

  // Already ends in a newline, so the body expected below proves that no second one is added.
  auto kept = std::make_shared<const std::string>("[]\n");
  RecordingWriter shared;
  writeJSON(shared, kept);
  EXPECT_EQ(shared.status(), 200);
  EXPECT_EQ(shared.body(), "[]\n");
  // A later write copies the kept answer rather than changing it for the next request.
  shared.write("x");
  EXPECT_EQ(shared.body(), "[]\nx");
  EXPECT_EQ(*kept, "[]\n");
}

TEST(HTTPResponse, RedirectsLinkTheEscapedLocationOnlyForGet) {
  RecordingWriter get;
  httpRedirect(get, makeRequest(http::verb::get, "/x"), "/a&b/", 301);
  EXPECT_EQ(get.status(), 301);
  EXPECT_EQ(get.headerValue("Location"), "/a&b/");
  EXPECT_EQ(get.headerValue("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.body(), "<a href=\"/a&amp;b/\">Moved Permanently</a>.\n\n");

  // HEAD gets the same content type as GET, but no link in the body.
  RecordingWriter head;
  httpRedirect(head, makeRequest(http::verb::head, "/x"), "/y/", 301);
  EXPECT_EQ(head.headerValue("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.body(), "");

  // POST gets neither: an absent field reads back as an empty string.
  RecordingWriter post;
  httpRedirect(post, makeRequest(http::verb::post, "/x"), "/y/", 307);
  EXPECT_EQ(post.status(), 307);
  EXPECT_EQ(post.headerValue("Content-Type"), "");
  EXPECT_EQ(post.body(), "");
}

TEST(HTTPResponse, SniffedContentTypes) {
  // The NUL case passes its length, 3, because a string built from the bare literal would end at
  // the NUL and hold only "a". An escape byte (0x1b) still counts as text.
  struct Case {
    std::string body;
    const char* want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"hello\n", "text/plain; charset=utf-8"},
      {"  \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<P>para", "text/html; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {std::string("a\0b", 3), "application/octet-stream"},
      {"tab\tand\x1b escape", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(sniffContentType(c.body), c.want) << c.body;
}

}  // namespace
}  // namespace velorand
