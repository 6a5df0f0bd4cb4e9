/*
 * Reads small files up to a byte limit and replaces files through a temporary one that is renamed
 * into place. Both directions loop over partial transfers and repeat a call that a signal
 * interrupted. Failures come back as errors naming the operation and the path, and a replacement
 * that fails before the rename succeeds removes its temporary file.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/fd.h"

namespace velorand {

namespace {

Error sysError(std::string_view op, const std::filesystem::path& p, int err) {
  return Error(std::string(op) + " " + p.string() + ": " + std::strerror(err));
}

Result<> writeAll(int fd, std::string_view data, const std::filesystem::path& p) {
  // write may accept fewer bytes than asked, so off advances by what was taken until nothing is
  // left.
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("write", p, errno));
    off += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Result<std::string> readFile(const std::filesystem::path& path, size_t maxBytes, int* errOut) {
  auto failWith = [&](std::string_view op, int err) {
    if (errOut != nullptr) *errOut = err;
    std::string text = std::string(op) + " " + path.string() + ": " + errnoText(err);
    return fail(err == ENOENT ? Error(ErrorCode::NotFound, std::move(text)) : Error(std::move(text)));
  };
  // A FIFO with no writer opens at once and reads as empty; one with a silent writer fails the
  // read with EAGAIN.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return failWith("open", errno);
  std::string out;
  char buf[4096];
  while (out.size() < maxBytes) {
    // Caps the last chunk: with a limit of 5000, the reads ask for 4096 and then at most 904
    // bytes. Hitting the limit is not an error, so a cut file looks like a complete one.
    const size_t want = std::min(sizeof buf, maxBytes - out.size());
    ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failWith("read", errno);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<> replaceFile(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // The temporary file sits beside the target because rename cannot cross file systems. mkostemp
  // fills in the X's in place, so the name is final only after the call.
  std::string tmpl = path.string() + ".tmp-XXXXXX";
  Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd.valid()) return fail(sysError("create temporary file for", path, errno));
  const std::filesystem::path tmp = tmpl;
  // The error passed in is already built from errno, so the unlink cannot change the reported
  // reason.
  auto fin = [&](Result<> r) -> Result<> {
    if (!r) ::unlink(tmp.c_str());
    return r;
  };
  // Set before the rename, so the target's name never shows the new data with mkostemp's 0600
  // permissions.
  if (::fchmod(fd.get(), mode) != 0) return fin(fail(sysError("chmod", tmp, errno)));
  if (auto w = writeAll(fd.get(), data, tmp); !w) return fin(w);
  // The data must be on storage before the name points at it, or a power cut could leave the
  // new name on an empty file.
  if (::fsync(fd.get()) != 0) return fin(fail(sysError("sync", tmp, errno)));
  // Some write errors surface only at close, so it is checked while the old file is still in
  // place.
  if (::close(fd.release()) != 0) return fin(fail(sysError("close", tmp, errno)));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fin(fail(sysError("rename", tmp, errno)));
  // Best effort: makes the rename itself survive a power cut; the file is already whole.
  if (Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d.valid()) (void)::fsync(d.get());
  return {};
}

}  // namespace velorand
