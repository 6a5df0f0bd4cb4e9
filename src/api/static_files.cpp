/*
 * Answers a request for a path below a root directory with a file, a directory list, a redirect or
 * an error. serveStaticFile cleans the path, opens it through openWithinRoot and decides by the
 * file's type; serveContent then tests the conditional headers, picks a content type and sends the
 * whole file or the ranges from parseByteRanges. Status and headers, length included, go out
 * before the body, so whatever can end in 304, 412 or 416 is settled before the first byte is
 * copied. Descriptors are held by Fd objects in serveStaticFile, which stay open until the copy is
 * done.
 */
#include "api/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <expected>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "api/url_path.h"
#include "base/fd.h"
#include "base/strings.h"

namespace velorand {
namespace {

namespace fs = std::filesystem;

// The last position is inclusive, hence the minus one: start 2 and length 3 in a 10-byte file give
// "bytes 2-4/10".
std::string contentRange(const ByteRange& r, int64_t size) {
  return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

// Result of one conditional header. None means the header is absent or unusable, which lets a
// weaker header decide; True lets the request go on and False stops it.
enum class Cond { None, True, False };

std::string httpTime(time_t t) {
  struct tm tmv{};
  gmtime_r(&t, &tmv);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tmv);
  return buf;
}

// Accepts the three date forms HTTP allows.
std::optional<time_t> parseHTTPTime(const std::string& s) {
  for (const char* f : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Each format starts from a zeroed tm, since a failed strptime may have filled some fields.
    // The whole string must be consumed, and timegm reads the fields as UTC whatever the local
    // time zone.
    struct tm tmv{};
    const char* end = strptime(s.c_str(), f, &tmv);
    if (end != nullptr && *end == '\0') return timegm(&tmv);
  }
  return std::nullopt;
}

// The query string is carried over so that it survives the redirect. Targets are relative, so they
// hold even when the server sees a shorter path than the browser does.
void localRedirect(ResponseWriter& w, const IncomingRequest& r, std::string target) {
  if (!r.rawQuery.empty()) target += "?" + r.rawQuery;
  w.header().set(http::field::location, target);
  w.writeHeader(301);
}

// A link leading out of the root arrives here as ENOENT and so looks like a missing file. Errors
// not listed, such as ELOOP, become 500.
void toHTTPError(ResponseWriter& w, int err) {
  if (err == ENOENT || err == ENOTDIR) return httpError(w, "404 page not found", 404);
  if (err == EACCES || err == EPERM) return httpError(w, "403 Forbidden", 403);
  httpError(w, "500 Internal Server Error", 500);
}

// Trailing slashes are dropped first: "/docs/" gives "docs". A lone "/" keeps its slash in the
// loop and gives an empty string.
std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Weak validator from size and modification time: enough for a browser to revalidate.
std::string etagFor(const struct stat& st) {
  // Both numbers are in hex: modification time 16 and size 10 give W/"10-a".
  return fmt::format("W/\"{:x}-{:x}\"", static_cast<uint64_t>(st.st_mtime), static_cast<uint64_t>(st.st_size));
}

bool etagWeakMatch(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view e) { return e.rfind("W/", 0) == 0 ? e.substr(2) : e; };
  return !a.empty() && strip(a) == strip(b);
}

// The views point into header, so the caller must keep that string alive while using them. An
// empty element between commas is kept as an empty view, which matches no tag.
std::vector<std::string_view> etagList(std::string_view header) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < header.size()) {
    size_t j = header.find(',', i);
    if (j == std::string_view::npos) j = header.size();
    out.push_back(trimSpace(header.substr(i, j - i)));
    i = j + 1;
  }
  return out;
}

Cond checkIfNoneMatch(const IncomingRequest& r, const std::string& etag) {
  std::string inm = r.header("If-None-Match");
  if (inm.empty()) return Cond::None;
  // False means the client already holds this version, or sent "*", which matches whatever file
  // exists.
  for (auto e : etagList(inm))
    if (e == "*" || etagWeakMatch(e, etag)) return Cond::False;
  return Cond::True;
}

Cond checkIfMatch(const IncomingRequest& r, const std::string& etag) {
  std::string im = r.header("If-Match");
  if (im.empty()) return Cond::None;
  // etagFor puts W/ before each tag, so only "*" can give True here; a header that lists tags ends
  // in 412.
  for (auto e : etagList(im))
    if (e == "*" || (e.rfind("W/", 0) != 0 && e == etag)) return Cond::True;
  return Cond::False;  // our validator is weak, so a strong comparison never matches it
}

Cond checkIfModifiedSince(const IncomingRequest& r, time_t mtime) {
  if (r.msg.method() != http::verb::get && r.msg.method() != http::verb::head) return Cond::None;
  std::string ims = r.header("If-Modified-Since");
  // A modification time of 0 counts as unknown, and serveContent sends no Last-Modified for it. A
  // date that does not parse is ignored rather than refused.
  if (ims.empty() || mtime == 0) return Cond::None;
  auto t = parseHTTPTime(ims);
  if (!t) return Cond::None;
  return mtime <= *t ? Cond::False : Cond::True;
}

Cond checkIfUnmodifiedSince(const IncomingRequest& r, time_t mtime) {
  std::string ius = r.header("If-Unmodified-Since");
  if (ius.empty() || mtime == 0) return Cond::None;
  auto t = parseHTTPTime(ius);
  if (!t) return Cond::None;
  return mtime <= *t ? Cond::True : Cond::False;
}

// serveContent has already set Last-Modified when it gets here, so the erase is needed to keep it
// out of the 304. The ETag stays for the client to revalidate with.
void writeNotModified(ResponseWriter& w) {
  w.header().erase(http::field::content_type);
  w.header().erase(http::field::content_length);
  w.header().erase(http::field::last_modified);
  w.writeHeader(304);
}

// pread takes its own offset, so ranges can be copied in any order from one descriptor. Short
// reads just loop: 150,000 bytes may go as 65,536, 65,536 and 18,928. False means a read error or
// a file that ended early; the headers are out by then, so the status can no longer change.
bool copyRange(ResponseWriter& w, int fd, int64_t start, int64_t length) {
  char buf[64 * 1024];
  while (length > 0) {
    ssize_t n = ::pread(fd, buf, static_cast<size_t>(std::min<int64_t>(length, sizeof buf)), start);
    if (n <= 0) return false;
    w.write(std::string_view(buf, static_cast<size_t>(n)));
    start += n;
    length -= n;
  }
  return true;
}

// Whether real (a path with its links resolved) is realRoot or lies below it.
bool within(const fs::path& real, const fs::path& realRoot) {
  const std::string& p = real.native();
  const std::string& r = realRoot.native();
  if (p.compare(0, r.size(), r) != 0) return false;
  // A shared prefix is not enough: with root "/srv/ui", the path "/srv/ui2/x" passes the
  // comparison above but has '2' where a separator must stand. A root of "/" already ends in one.
  return p.size() == r.size() || r.back() == '/' || p[r.size()] == '/';
}

// Opens path when its real path lies below realRoot. A symbolic link that leads out of the root
// (to /etc/passwd, say) is refused as if nothing were there (ENOENT); one that stays inside is
// followed. The real path is what gets opened, its last part without following a link, so a
// file swapped for a link after the check is refused too. Errors are errno values.
std::expected<Fd, int> openWithinRoot(const fs::path& path, const fs::path& realRoot) {
  // realRoot must be canonical too, or the comparison would set a resolved path against an
  // unresolved one. canonical fails for a missing target, so a dangling link ends here with
  // ENOENT.
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return std::unexpected(ec.value());
  if (!within(real, realRoot)) return std::unexpected(ENOENT);
  Fd fd(::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));  // never hang on a FIFO
  if (!fd.valid()) return std::unexpected(errno);
  return fd;
}

void dirList(ResponseWriter& w, const fs::path& dir, const fs::path& realRoot) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    // Only what the server would serve is listed: no link that leads out of the root.
    std::error_code linkEc;
    if (const fs::path real = fs::canonical(e.path(), linkEc); linkEc || !within(real, realRoot)) continue;
    std::string name = e.path().filename().string();
    if (e.is_directory(ec)) name += "/";
    names.push_back(std::move(name));
  }
  if (ec) return httpError(w, "Error reading directory", 500);
  // Directory iteration has no defined order, so sorting keeps the list the same from one request
  // to the next.
  std::sort(names.begin(), names.end());
  w.header().set(http::field::content_type, "text/html; charset=utf-8");
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& n : names) {
    // A name is needed in two encodings: as a URL path inside href, and as HTML text between the
    // tags.
    std::string href = escapePath(n);
    if (href.find('#') != std::string::npos || href.find('?') != std::string::npos) href = "./" + href;
    body += "<a href=\"" + href + "\">" + htmlEscape(n) + "</a>\n";
  }
  body += "</pre>\n";
  w.write(body);
}

// st must describe fd, since the validators, the range limits and Content-Length all come from it.
// file serves only for its extension.
void serveContent(ResponseWriter& w, const IncomingRequest& r, const fs::path& file, int fd, const struct stat& st) {
  const time_t mtime = st.st_mtime;
  const std::string etag = etagFor(st);
  if (mtime != 0) w.header().set(http::field::last_modified, httpTime(mtime));
  w.header().set(http::field::etag, etag);

  // The tag header outranks the date header: If-Unmodified-Since is read only when If-Match is
  // absent.
  Cond c = checkIfMatch(r, etag);
  if (c == Cond::None) c = checkIfUnmodifiedSince(r, mtime);
  if (c == Cond::False) {
    w.writeHeader(412);
    return;
  }
  switch (checkIfNoneMatch(r, etag)) {
    case Cond::False:
      // For a read, a matching tag means the client's copy is current; for other methods it means
      // the precondition failed.
      if (r.msg.method() == http::verb::get || r.msg.method() == http::verb::head) {
        writeNotModified(w);
      } else {
        w.writeHeader(412);
      }
      return;
    case Cond::None:
      if (checkIfModifiedSince(r, mtime) == Cond::False) {
        writeNotModified(w);
        return;
      }
      break;
    // The tag differs, so the file is sent without looking at If-Modified-Since, even if that date
    // would call it unchanged.
    case Cond::True:
      break;
  }
  std::string rangeHeader = r.header("Range");
  if (!rangeHeader.empty()) {
    std::string ir = r.header("If-Range");
    if (!ir.empty()) {
      // If-Range keeps the ranges only for an unchanged file. A tag cannot pass, because it would
      // have to equal our W/ tag and yet not begin with W/; a date must equal the modification
      // time exactly. Otherwise the cleared header leads to the whole file with status 200.
      bool keep = ir.front() == '"' || ir.rfind("W/", 0) == 0 ? (ir == etag && ir.rfind("W/", 0) != 0)
                                                              : parseHTTPTime(ir) == std::optional<time_t>(mtime);
      if (!keep) rangeHeader.clear();
    }
  }

  std::string ctype = contentTypeForExtension(file.extension().string());
  if (ctype.empty()) {
    // With an unknown extension the first 512 bytes decide. An empty file, or one that cannot be
    // read, yields an empty sample and counts as text.
    char head[512];
    ssize_t n = ::pread(fd, head, sizeof head, 0);
    std::string_view sample(head, n > 0 ? static_cast<size_t>(n) : 0);
    bool binary = std::any_of(sample.begin(), sample.end(), [](char ch) {
      // char may be signed, and then a UTF-8 byte such as 0xC3 would be negative and pass for a
      // control character. As unsigned it is 195, so the text stays text.
      unsigned char u = static_cast<unsigned char>(ch);
      return u < 0x20 && u != '\t' && u != '\n' && u != '\r' && u != '\f' && u != 0x1b;
    });
    ctype = binary ? "application/octet-stream" : "text/plain; charset=utf-8";
  }
  // A type set by the caller wins for the response as a whole, but multipart parts below still
  // carry ctype.
  if (w.header().find(http::field::content_type) == w.header().end()) w.header().set(http::field::content_type, ctype);

  const int64_t size = st.st_size;
  // An empty result means the whole file, one range a plain 206, and several a multipart 206.
  auto ranges = parseByteRanges(rangeHeader, size);
  if (!ranges) {
    if (ranges.error().is(ErrorCode::RangeNotSatisfiable))
      w.header().set(http::field::content_range, fmt::format("bytes */{}", size));
    return httpError(w, ranges.error().text, 416);
  }

  w.header().set(http::field::accept_ranges, "bytes");
  const bool head = r.msg.method() == http::verb::head;
  if (ranges->size() == 1) {
    const ByteRange& rg = ranges->front();
    w.header().set(http::field::content_range, contentRange(rg, size));
    w.header().set(http::field::content_length, std::to_string(rg.length));
    w.writeHeader(206);
    // HEAD leaves only after the headers are written, so it reports the same status and length as
    // GET.
    if (head) return;
    w.startStreaming();
    copyRange(w, fd, rg.start, rg.length);
    return;
  }
  if (ranges->size() > 1) {
    std::random_device rd;
    // The file's bytes are not searched for the boundary; four random draws make 32 hex digits, so
    // a chance match is not to be expected.
    std::string boundary = fmt::format("{:016x}{:016x}", (uint64_t{rd()} << 32) | rd(), (uint64_t{rd()} << 32) | rd());
    std::vector<std::string> partHeads;
    int64_t total = 0;
    // Part heads are built before anything is sent because Content-Length must count them. The
    // CRLF before a boundary belongs to the delimiter, not to the data, so the first part has
    // none. The tail adds 40 bytes: 32 digits and 8 around them.
    for (size_t i = 0; i < ranges->size(); ++i) {
      std::string h = (i == 0 ? "" : "\r\n") + std::string("--") + boundary + "\r\nContent-Range: " +
                      contentRange((*ranges)[i], size) + "\r\nContent-Type: " + ctype + "\r\n\r\n";
      total += static_cast<int64_t>(h.size()) + (*ranges)[i].length;
      partHeads.push_back(std::move(h));
    }
    std::string tail = "\r\n--" + boundary + "--\r\n";
    total += static_cast<int64_t>(tail.size());
    // Replaces the file's own type set earlier, which now stands in each part head.
    w.header().set(http::field::content_type, "multipart/byteranges; boundary=" + boundary);
    w.header().set(http::field::content_length, std::to_string(total));
    w.writeHeader(206);
    if (head) return;
    w.startStreaming();
    for (size_t i = 0; i < ranges->size(); ++i) {
      w.write(partHeads[i]);
      // After a short copy the closing boundary is left out, so the client cannot take a cut-off
      // answer for a complete one.
      if (!copyRange(w, fd, (*ranges)[i].start, (*ranges)[i].length)) return;
    }
    w.write(tail);
    return;
  }
  w.header().set(http::field::content_length, std::to_string(size));
  w.writeHeader(200);
  if (head) return;
  w.startStreaming();
  // Copies no more than the size taken at fstat, so a file that grows meanwhile still matches its
  // Content-Length.
  copyRange(w, fd, 0, size);
}

}  // namespace

Result<std::vector<ByteRange>> parseByteRanges(std::string_view s, int64_t size) {
  std::vector<ByteRange> ranges;
  if (s.empty()) return ranges;
  constexpr std::string_view kPrefix = "bytes=";
  if (s.rfind(kPrefix, 0) != 0) return fail("invalid range");
  // Remembers a range outside the file without failing at once: in "bytes=50-,2-3" on 10 bytes the
  // second range is still served.
  bool noOverlap = false;
  size_t asked = 0;
  for (const auto& partStr : split(s.substr(kPrefix.size()), ',')) {
    std::string_view ra = trimSpace(partStr);
    // Empty list elements are skipped and not counted, so "bytes=" alone yields no ranges and thus
    // the whole file.
    if (ra.empty()) continue;
    // Past the cap the header is ignored rather than refused: a Range header is only an offer
    // to save bytes, so the whole file is a correct answer every client takes, and it is never
    // larger than the file, whereas 416 would fail a client that merely asked too finely. The
    // ranges are counted as listed, before merging, so no header costs more than the cap.
    if (++asked > kMaxByteRanges) return std::vector<ByteRange>{};
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return fail("invalid range");
    std::string_view start = trimSpace(ra.substr(0, dash)), end = trimSpace(ra.substr(dash + 1));
    ByteRange r;
    if (start.empty()) {
      if (end.empty() || end[0] == '-') return fail("invalid range");
      auto n = parseDecimalInt(end);
      if (!n || *n < 0) return fail("invalid range");
      // A suffix counts from the end. With size 10, "-3" gives start 7 and length 3, while "-30"
      // is cut to 10 and gives the whole file.
      int64_t i = std::min<int64_t>(*n, size);
      if (i == 0) {  // the last zero bytes (or any suffix of an empty file) hold nothing to send
        noOverlap = true;
        continue;
      }
      r.start = size - i;
      r.length = i;
    } else {
      auto i = parseDecimalInt(start);
      if (!i || *i < 0) return fail("invalid range");
      // The start is tested before the end is parsed, so "50-x" on a 10-byte file counts as
      // outside the file, not as malformed.
      if (*i >= size) {
        noOverlap = true;
        continue;
      }
      r.start = *i;
      if (end.empty()) {
        r.length = size - r.start;
      } else {
        auto e = parseDecimalInt(end);
        if (!e || r.start > *e) return fail("invalid range");
        // An end past the file is cut to its last byte: "5-100" with size 10 gives last 9 and
        // length 5.
        int64_t last = std::min<int64_t>(*e, size - 1);
        r.length = last - r.start + 1;
      }
    }
    ranges.push_back(r);
  }
  if (noOverlap && ranges.empty()) return fail(ErrorCode::RangeNotSatisfiable, "invalid range: failed to overlap");

  // Overlapping and touching ranges become one, so no byte is sent twice and no answer is
  // larger than the file plus its part headers.
  std::vector<size_t> byStart(ranges.size());
  // Sorts positions instead of the ranges themselves, so that each range's place in the header is
  // still known after merging.
  for (size_t i = 0; i < byStart.size(); ++i) byStart[i] = i;
  std::stable_sort(byStart.begin(), byStart.end(), [&](size_t a, size_t b) { return ranges[a].start < ranges[b].start; });
  struct Merged {
    ByteRange range;
    size_t firstAsked;
  };
  std::vector<Merged> merged;
  for (size_t i : byStart) {
    const ByteRange& r = ranges[i];
    // The sum is the first byte after the merged range, so <= also joins ranges that only touch.
    // For "6-8,0-1,1-6" the end grows from 2 to 7 to 9, giving start 0 and length 9. The max below
    // keeps the longer end when a range lies inside the previous one.
    if (!merged.empty() && r.start <= merged.back().range.start + merged.back().range.length) {
      Merged& m = merged.back();
      m.range.length = std::max(m.range.start + m.range.length, r.start + r.length) - m.range.start;
      m.firstAsked = std::min(m.firstAsked, i);
    } else {
      merged.push_back({r, i});
    }
  }
  // Parts go out in the order the client asked for them.
  std::sort(merged.begin(), merged.end(), [](const Merged& a, const Merged& b) { return a.firstAsked < b.firstAsked; });
  ranges.clear();
  for (const auto& m : merged) ranges.push_back(m.range);
  return ranges;
}

std::string contentTypeForExtension(std::string_view ext) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".avif", "image/avif"},          {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"}, {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"}, {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},         {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},           {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},    {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"}, {".mp4", "video/mp4"},
      {".pdf", "application/pdf"},      {".png", "image/png"},
      {".svg", "image/svg+xml"},        {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},    {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},          {".woff", "font/woff"},
      {".woff2", "font/woff2"},         {".xml", "text/xml; charset=utf-8"},
  };
  // The table is in lower case, so ".JS" matches ".js". An extension not found returns empty,
  // which makes serveContent look at the bytes.
  std::string lower = toLower(ext);
  for (const auto& [e, t] : kTypes)
    if (lower == e) return t;
  return "";
}

void serveStaticFile(ResponseWriter& w, const IncomingRequest& r, const fs::path& root, const std::string& urlPathIn) {
  std::string urlPath = urlPathIn.empty() || urlPathIn[0] != '/' ? "/" + urlPathIn : urlPathIn;
  constexpr std::string_view kIndex = "/index.html";
  // Gives an index page a single address: "/docs/index.html" redirects to "./", which is "/docs/".
  // This happens before the disk is read, so it does not depend on the file existing.
  if (urlPath.size() >= kIndex.size() && urlPath.compare(urlPath.size() - kIndex.size(), kIndex.size(), kIndex) == 0)
    return localRedirect(w, r, "./");

  // Cleaned relative to "/", so ".." can never climb above the root.
  std::string name = cleanSlashPath(urlPath);
  // relative_path drops the leading slash; joining an absolute path with / would replace root
  // instead of extending it.
  fs::path full = root / fs::path(name).relative_path();

  std::error_code ec;
  const fs::path realRoot = fs::canonical(root, ec);
  if (ec) return toHTTPError(w, ec.value());
  auto opened = openWithinRoot(full, realRoot);
  if (!opened) return toHTTPError(w, opened.error());
  Fd fd = std::move(*opened);
  struct stat st{};
  // fstat asks the open descriptor rather than the path, so the size and time belong to the very
  // file whose bytes are sent.
  if (::fstat(fd.get(), &st) != 0) return toHTTPError(w, errno);

  const bool isDir = S_ISDIR(st.st_mode);
  // The slash matters to the browser, which resolves relative links in a page or list against it.
  // A file gets the reverse: "/docs/readme.txt/" goes to "../readme.txt", which is
  // "/docs/readme.txt".
  if (isDir && urlPath.back() != '/') return localRedirect(w, r, baseName(urlPath) + "/");
  if (!isDir && urlPath.back() == '/') return localRedirect(w, r, "../" + baseName(urlPath));

  if (isDir) {
    fs::path index = full / "index.html";
    // A directory whose index cannot be served (none, or a link out of the root) gets its list.
    auto ifd = openWithinRoot(index, realRoot);
    struct stat ist{};
    // Validators and length come from the index file's own stat, not the directory's.
    if (ifd && ::fstat(ifd->get(), &ist) == 0 && !S_ISDIR(ist.st_mode)) return serveContent(w, r, index, ifd->get(), ist);
    // A list carries no ETag, so only the directory's modification time can produce a 304.
    if (checkIfModifiedSince(r, st.st_mtime) == Cond::False) return writeNotModified(w);
    if (st.st_mtime != 0) w.header().set(http::field::last_modified, httpTime(st.st_mtime));
    return dirList(w, full, realRoot);
  }
  // FIFOs, sockets and devices are turned away here; only regular files have a size that the
  // ranges and Content-Length can rely on.
  if (!S_ISREG(st.st_mode)) return httpError(w, "403 Forbidden", 403);
  serveContent(w, r, full, fd.get(), st);
}

}  // namespace velorand
