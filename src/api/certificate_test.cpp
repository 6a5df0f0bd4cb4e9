#include "api/certificate.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/subprocess.h"
#include "testing/test_support.h"

namespace velorand {
namespace {

std::string opensslText(const std::filesystem::path& cert) {
  auto r = runProcess({"openssl", "x509", "-in", cert.string(), "-noout", "-text"});
  return r ? r->output : "";
}

TEST(Certificate, GeneratedPairIsWhatTheNodeAnnounces) {
  auto pair = generateSelfSignedCert();
  ASSERT_TRUE(pair) << pair.error().text;
  EXPECT_EQ(pair->certPem.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  EXPECT_EQ(pair->keyPem.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  EXPECT_TRUE(validateCertificatePair(*pair));

  testing::TempDir dir;
  auto certFile = dir.write("c.pem", pair->certPem);
  std::string text = opensslText(certFile);
  if (text.empty()) GTEST_SKIP() << "openssl command not available";
  EXPECT_NE(text.find("Subject: O = Quenlith, CN = Velorand Node"), std::string::npos) << text;
  EXPECT_NE(text.find("Issuer: O = Quenlith, CN = Velorand Node"), std::string::npos);
  EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos);
  EXPECT_NE(text.find("sha256WithRSAEncryption"), std::string::npos);
  EXPECT_NE(text.find("X509v3 Key Usage: critical\n                Digital Signature, Key Encipherment"), std::string::npos);
  EXPECT_NE(text.find("TLS Web Server Authentication"), std::string::npos);
  EXPECT_NE(text.find("CA:FALSE"), std::string::npos);
  EXPECT_NE(text.find("DNS:localhost"), std::string::npos);
  EXPECT_NE(text.find("IP Address:127.0.0.1"), std::string::npos);

  // Valid for one year from now, not backdated.
  auto end = runProcess({"openssl", "x509", "-in", certFile.string(), "-noout", "-checkend", std::to_string(364 * 86400)});
  EXPECT_TRUE(end) << "certificate expires within 364 days";
  auto tooLong = runProcess({"openssl", "x509", "-in", certFile.string(), "-noout", "-checkend", std::to_string(366 * 86400)});
  EXPECT_FALSE(tooLong) << "certificate is valid for more than 365 days";
}

TEST(Certificate, LoadOrRegenerate) {
  testing::TempDir dir;
  CertificatePaths paths{dir.path() / "server.crt", dir.path() / "server.key"};
  testing::LogCapture logs;

  auto first = loadOrCreateCertificate(paths);
  ASSERT_TRUE(first);
  EXPECT_TRUE(logs.contains("[SERVER] No persistent cert found, generating new one..."));
  struct stat st{};
  ASSERT_EQ(::stat(paths.key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(paths.cert.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto second = loadOrCreateCertificate(paths);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->certPem, first->certPem);
  EXPECT_TRUE(logs.contains("[SERVER] Loaded persistent cert from " + paths.cert.string()));

  // Certificate present, key missing: a new pair replaces both files.
  std::filesystem::remove(paths.key);
  auto third = loadOrCreateCertificate(paths);
  ASSERT_TRUE(third);
  EXPECT_NE(third->certPem, first->certPem);
  EXPECT_TRUE(std::filesystem::exists(paths.key));

  // A key that does not match the certificate is not used either.
  auto other = generateSelfSignedCert();
  std::ofstream(paths.key, std::ios::trunc) << other->keyPem;
  auto fourth = loadOrCreateCertificate(paths);
  ASSERT_TRUE(fourth);
  EXPECT_NE(fourth->certPem, third->certPem);
  EXPECT_TRUE(validateCertificatePair(*fourth));

  // A link planted where the key goes is replaced, never written through.
  auto victim = dir.write("victim", "keep me");
  std::filesystem::remove(paths.cert);
  std::filesystem::remove(paths.key);
  std::filesystem::create_symlink(victim, paths.key);
  ASSERT_TRUE(loadOrCreateCertificate(paths));
  std::ifstream in(victim);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(paths.key));
}

}  // namespace
}  // namespace velorand
