// Test helper: TAK mesh packets encoded by protoc from text-format messages, so decoder tests
// do not depend on bytes written by the same hands as the decoder.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "base/subprocess.h"
#include "testing/test_support.h"

namespace velorand::testing {

inline bool haveProtoc() { return runProcess({"protoc", "--version"}).has_value(); }

// Encodes a text-format TakMessage with protoc and prefixes the mesh header 0xBF 0x01 0xBF.
// protoc reads its input on stdin, which runProcess does not feed, hence the spawn here.
inline std::optional<std::string> protocTakPacket(const std::string& textFormat, bool header = true) {
  TempDir dir;
  auto in = dir.write("msg.txt", textFormat);
  auto out = dir.path() / "msg.bin";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string protoDir = VELORAND_SOURCE_DIR "/tests/fixtures/cot";
  std::string a0 = "protoc", a1 = "--encode=TakMessage", a2 = "--proto_path=" + protoDir, a3 = "tak.proto";
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, "protoc", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::nullopt;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::ifstream f(out, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return (header ? std::string("\xBF\x01\xBF") : std::string()) + ss.str();
}

}  // namespace velorand::testing
