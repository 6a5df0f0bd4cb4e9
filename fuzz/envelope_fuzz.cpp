// Sealed envelopes arrive from the cloud service: reading and opening one must never crash, and
// nothing opens without the key it was sealed with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_reader.h"
#include "crypto/gcm_envelope.h"
#include "crypto/network_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const velorand::KeyBytes key(32, 0x42);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto v = velorand::parseJSON(in)) {
    if (auto env = velorand::gcmEnvelopeFromJSON(*v)) (void)velorand::decryptPayloadGCM(*env, key);
  }
  // The raw input split into nonce and ciphertext texts.
  size_t cut = size ? data[0] % (size + 1) : 0;
  velorand::GCMEnvelope env;
  env.iv = std::string(in.substr(0, cut));
  env.ct = std::string(in.substr(cut));
  if (velorand::decryptPayloadGCM(env, key)) std::abort();  // forging a tag by chance: 2^-128
  return 0;
}
