// Sealing and opening of a typical control payload, and the payload key derivation next to the
// openssl command with the same parameters (the ratio shows our PBKDF2 path costs no more).
#include <benchmark/benchmark.h>

#include <chrono>

#include "base/subprocess.h"
#include "crypto/encoding.h"
#include "crypto/gcm_envelope.h"
#include "crypto/network_key.h"

namespace {

using namespace velorand;

const KeyBytes kKey(32, 0x5a);

void BM_Seal1KiB(benchmark::State& st) {
  std::string pt(1024, 'p');
  for (auto _ : st) benchmark::DoNotOptimize(encryptPayloadGCM(pt, kKey));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * 1024);
}
BENCHMARK(BM_Seal1KiB);

void BM_Open1KiB(benchmark::State& st) {
  auto env = encryptPayloadGCM(std::string(1024, 'p'), kKey).value();
  for (auto _ : st) benchmark::DoNotOptimize(decryptPayloadGCM(env, kKey));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * 1024);
}
BENCHMARK(BM_Open1KiB);

void BM_NetworkHash(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(networkHash("mesh-alpha", "correct horse"));
}
BENCHMARK(BM_NetworkHash);

// One derivation each, ours in-process and `openssl kdf` as a child (its time includes
// starting the process, a few milliseconds against the ~100 ms of 210000 rounds).
void BM_NetworkKeyVsOpensslKdf(benchmark::State& st) {
  const std::string name = "mesh-alpha", pass = "correct horse";
  std::string salt = networkHash(name, pass);
  double oursMs = 0, theirsMs = 0;
  bool haveOpenssl = runProcess({"openssl", "version"}).has_value();
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(networkKeyGCM(name, pass));
    auto t1 = std::chrono::steady_clock::now();
    if (haveOpenssl)
      (void)runProcess({"openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt",
                        "hexpass:" + hexEncode(pass), "-kdfopt", "hexsalt:" + hexEncode(salt), "-kdfopt",
                        "iter:210000", "PBKDF2"});
    auto t2 = std::chrono::steady_clock::now();
    oursMs += std::chrono::duration<double, std::milli>(t1 - t0).count();
    theirsMs += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  double n = static_cast<double>(st.iterations());
  st.counters["ours_ms"] = oursMs / n;
  if (haveOpenssl) {
    st.counters["openssl_kdf_ms"] = theirsMs / n;
    st.counters["ours_over_openssl"] = oursMs / theirsMs;
  }
}
BENCHMARK(BM_NetworkKeyVsOpensslKdf)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
