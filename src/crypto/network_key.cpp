#include "crypto/network_key.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "crypto/encoding.h"

namespace velorand {

namespace {
// OpenSSL treats a null key pointer as "no key given"; an empty secret still needs an address.
const unsigned char kEmpty[1] = {0};
const unsigned char* bytesOf(std::string_view s) {
  return s.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(s.data());
}
}  // namespace

std::string networkHash(std::string_view name, std::string_view password) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), bytesOf(password), static_cast<int>(password.size()), bytesOf(name), name.size(), mac,
           &len) == nullptr) {
    // HMAC-SHA256 over memory has no failure mode short of allocation failure; an empty hash
    // then keeps every derived key and join from looking valid.
    return {};
  }
  return hexEncode(std::span<const uint8_t>(mac, len));
}

Result<KeyBytes> networkKeyGCM(std::string_view name, std::string_view password) {
  std::string salt = networkHash(name, password);
  if (salt.empty()) return fail("network hash: HMAC-SHA256 failed");
  KeyBytes key(32);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(bytesOf(password)), static_cast<int>(password.size()),
                        bytesOf(salt), static_cast<int>(salt.size()), kNetworkKeyIterations, EVP_sha256(),
                        static_cast<int>(key.size()), key.data()) != 1)
    return fail("pbkdf2: key derivation failed");
  return key;
}

}  // namespace velorand
