#include "api/certificate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/files.h"
#include "base/fd.h"
#include "base/log.h"

namespace velorand {
namespace {

template <auto Fn>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Fn(p);
  }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using EncoderPtr = std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX_free>>;

std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

// Addresses of every interface in the order the system lists them, loopback skipped.
std::vector<std::vector<unsigned char>> interfaceAddresses() {
  std::vector<std::vector<unsigned char>> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      auto* b = reinterpret_cast<unsigned char*>(&in->sin_addr);
      if (b[0] == 127) continue;
      out.emplace_back(b, b + 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) continue;
      auto* b = reinterpret_cast<unsigned char*>(&in6->sin6_addr);
      out.emplace_back(b, b + 16);
    }
  }
  ::freeifaddrs(list);
  return out;
}

bool addExt(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}



}  // namespace

Result<CertificatePair> generateSelfSignedCert() {
  PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
  if (!key) return fail("generating RSA key failed");

  X509Ptr cert(X509_new());
  if (!cert) return fail("creating certificate failed");
  X509_set_version(cert.get(), 2);

  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return fail("reading random serial failed");
  BNPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) == nullptr)
    return fail("setting serial failed");

  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Quenlith"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Velorand Node"), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  if (!addExt(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !addExt(cert.get(), &ctx, NID_ext_key_usage, "serverAuth") ||
      !addExt(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE"))
    return fail("adding certificate extensions failed");

  NamesPtr sans(GENERAL_NAMES_new());
  auto addDNS = [&](const std::string& dns) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ASN1_STRING_set(s, dns.data(), static_cast<int>(dns.size()));
    GENERAL_NAME_set0_value(gn, GEN_DNS, s);
    sk_GENERAL_NAME_push(sans.get(), gn);
  };
  auto addIP = [&](const std::vector<unsigned char>& ip) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(s, ip.data(), static_cast<int>(ip.size()));
    GENERAL_NAME_set0_value(gn, GEN_IPADD, s);
    sk_GENERAL_NAME_push(sans.get(), gn);
  };
  addDNS("localhost");
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
    addDNS(host);
    addDNS(std::string(host) + ".local");
  }
  addIP({127, 0, 0, 1});
  for (const auto& ip : interfaceAddresses()) addIP(ip);
  if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, sans.get(), 0, X509V3_ADD_DEFAULT) != 1)
    return fail("adding subject alternative names failed");

  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return fail("signing certificate failed");

  CertificatePair pair;
  BioPtr certBio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(certBio.get(), cert.get()) != 1) return fail("encoding certificate failed");
  pair.certPem = bioText(certBio.get());

  // "type-specific" gives the PKCS #1 RSAPrivateKey structure ("RSA PRIVATE KEY").
  EncoderPtr enc(OSSL_ENCODER_CTX_new_for_pkey(key.get(), OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM", "type-specific", nullptr));
  BioPtr keyBio(BIO_new(BIO_s_mem()));
  if (!enc || OSSL_ENCODER_to_bio(enc.get(), keyBio.get()) != 1) return fail("encoding key failed");
  pair.keyPem = bioText(keyBio.get());
  return pair;
}

Result<> validateCertificatePair(const CertificatePair& pair) {
  BioPtr cb(BIO_new_mem_buf(pair.certPem.data(), static_cast<int>(pair.certPem.size())));
  X509Ptr cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!cert) return fail("tls: failed to find any PEM data in certificate input");
  BioPtr kb(BIO_new_mem_buf(pair.keyPem.data(), static_cast<int>(pair.keyPem.size())));
  PKeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!key) return fail("tls: failed to find any PEM data in key input");
  if (X509_check_private_key(cert.get(), key.get()) != 1)
    return fail("tls: private key does not match public key");
  return {};
}

Result<CertificatePair> loadOrCreateCertificate(const CertificatePaths& paths, const Files& files) {
  std::error_code ec;
  if (std::filesystem::exists(paths.cert, ec)) {
    auto cert = files.read(paths.cert, kMaxSmallFileBytes);
    auto key = files.read(paths.key, kMaxSmallFileBytes);
    if (cert && key) {
      CertificatePair pair{*cert, *key};
      if (validateCertificatePair(pair)) {
        logLine("[SERVER] Loaded persistent cert from " + paths.cert.string());
        return pair;
      }
    }
  }
  logLine("[SERVER] No persistent cert found, generating new one...");
  auto pair = generateSelfSignedCert();
  if (!pair) return pair;
  (void)files.replace(paths.cert, pair->certPem, 0644);
  (void)files.replace(paths.key, pair->keyPem, 0600);
  return pair;
}

}  // namespace velorand
