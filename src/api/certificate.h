// The node's self-signed TLS certificate for its HTTPS listener: generated on first start,
// kept in two files and reused while they load.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"
#include "base/files.h"

namespace velorand {

struct CertificatePair {
  std::string certPem;  // one "CERTIFICATE" block
  std::string keyPem;   // one PKCS #1 "RSA PRIVATE KEY" block
};

// RSA 2048, CN "Velorand Node", O "Quenlith", one year from now, server authentication,
// SANs: localhost, the host name (and .local), 127.0.0.1 and every non-loopback address.
Result<CertificatePair> generateSelfSignedCert();

// Checks that the two PEM texts form a usable certificate and matching key.
Result<> validateCertificatePair(const CertificatePair& pair);

struct CertificatePaths {
  std::filesystem::path cert = "/tmp/server.crt";
  std::filesystem::path key = "/tmp/server.key";
};

// Loads the pair from the files when both load, else generates one and writes it (certificate
// mode 0644, key 0600; write failures ignored). Logs which of the two happened.
Result<CertificatePair> loadOrCreateCertificate(const CertificatePaths& paths = {}, const Files& files = {});

}  // namespace velorand
