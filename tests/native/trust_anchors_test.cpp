/*
 * Checks how the trust anchor PEM text is assembled: a built-in set, the same set extended with
 * certificates from an extra file, and a process-wide set taken from the file that
 * NIMBREL_EXTRA_CA_CERTS names. Certificates are identified by parsing the PEM with OpenSSL and
 * comparing subject names, so the counts and positions show that extra certificates are appended
 * after the built-in ones, in file order. Unusable extra files must yield exact error texts that
 * include the path.
 */
#include "probe/trust_anchors.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "support/test_pki.hpp"

namespace nimbrel {
namespace {

// Subject names of every certificate in the PEM text, in order.
std::vector<std::string> certificate_subjects(std::string_view pem) {
  // Parses certificates until PEM_read_bio_X509 returns null; reaching the end of the data leaves
  // an error on OpenSSL's queue, which ERR_clear_error removes so it cannot surface in a later
  // check.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::vector<std::string> subjects;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // X509_NAME_oneline writes the slash-separated form such as "/CN=Extra Root One" and truncates
    // names longer than the buffer.
    char name[512];
    X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
    subjects.emplace_back(name);
    X509_free(cert);
  }
  ERR_clear_error();
  BIO_free(bio);
  return subjects;
}

TEST(TrustAnchors, BuiltInSetIsTheMozillaRootsAndEveryOneIsACa) {
  const std::string_view pem = builtin_trust_anchor_pem();
  const auto subjects = certificate_subjects(pem);
  EXPECT_GT(subjects.size(), 100u);
  // Every PEM block parsed: no certificate was cut or mangled by the generator.
  std::size_t blocks = 0;
  // Counts BEGIN markers independently of OpenSSL; searching from at + 1 moves past each marker
  // already found.
  for (auto at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
       at = pem.find("-----BEGIN CERTIFICATE-----", at + 1))
    ++blocks;
  EXPECT_EQ(blocks, subjects.size());

  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // OpenSSL returns 1 here when basicConstraints marks the certificate as a CA; other nonzero
    // values, such as for version 1 certificates, fail the check.
    EXPECT_EQ(X509_check_ca(cert), 1);
    X509_free(cert);
  }
  ERR_clear_error();
  BIO_free(bio);
}

TEST(TrustAnchors, WithoutExtraFileOnlyTheBuiltInSet) {
  // A null path means no extra file, and the result must equal the built-in text exactly.
  auto pem = load_trust_anchor_pem(nullptr);
  ASSERT_TRUE(pem.has_value());
  EXPECT_EQ(*pem, builtin_trust_anchor_pem());
}

TEST(TrustAnchors, ExtraFileAddsItsCertificatesAndNothingElse) {
  // leaf is issued only so that its private key can be placed in the extra file.
  testing::TestCa first("Extra Root One"), second("Extra Root Two");
  const auto leaf = first.issue({"leaf.nimbrel.test"});
  // Comments, a private key and text between blocks are dropped; the certificates are kept.
  const std::string path = testing::write_test_file(
      "extra-roots.pem", "# private roots\n" + first.cert_pem() + "between\n" + leaf.key_pem + second.cert_pem());
  auto pem = load_trust_anchor_pem(path.c_str());
  ASSERT_TRUE(pem.has_value()) << pem.error();
  // The private key block from the file must not appear anywhere in the combined text.
  EXPECT_EQ(pem->find("PRIVATE KEY"), std::string::npos);
  const auto builtin = certificate_subjects(builtin_trust_anchor_pem());
  auto subjects = certificate_subjects(*pem);
  ASSERT_EQ(subjects.size(), builtin.size() + 2);
  EXPECT_EQ(subjects[builtin.size()], "/CN=Extra Root One");
  EXPECT_EQ(subjects[builtin.size() + 1], "/CN=Extra Root Two");
}

TEST(TrustAnchors, UnusableExtraFileIsAnErrorText) {
  const std::string dir = testing::test_temp_dir();
  const std::string missing = dir + "/no-such-file.pem";
  // Each of these files yields no certificate: one is empty, one holds only a key, and one has a
  // certificate block whose body does not parse.
  const std::string empty = testing::write_test_file("empty.pem", "");
  const std::string key_only =
      testing::write_test_file("key-only.pem", testing::trusted_test_ca().issue({"x.test"}).key_pem);
  const std::string garbage = testing::write_test_file(
      "broken.pem", "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n");
  // The read errors carry the operating system's message and error number; the other errors only
  // name the path.
  struct Case {
    std::string path, error;
  } cases[] = {
      {missing, "Failed to read NIMBREL_EXTRA_CA_CERTS file " + missing + ": No such file or directory (os error 2)"},
      {dir, "Failed to read NIMBREL_EXTRA_CA_CERTS file " + dir + ": Is a directory (os error 21)"},
      {empty, "No certificates found in NIMBREL_EXTRA_CA_CERTS file " + empty},
      {key_only, "No certificates found in NIMBREL_EXTRA_CA_CERTS file " + key_only},
      {garbage, "No certificates found in NIMBREL_EXTRA_CA_CERTS file " + garbage},
  };
  for (const auto& c : cases) {
    auto pem = load_trust_anchor_pem(c.path.c_str());
    ASSERT_FALSE(pem.has_value()) << c.path;
    EXPECT_EQ(pem.error(), c.error);
  }
}

TEST(TrustAnchors, ProcessSetHoldsTheFileNamedByTheEnvironment) {
  // The test environment points NIMBREL_EXTRA_CA_CERTS at the test and lab CAs before any test runs.
  auto pem = trust_anchor_pem();
  ASSERT_TRUE(pem.has_value()) << pem.error();
  EXPECT_NE(pem->find(testing::trusted_test_ca().cert_pem()), std::string::npos);
  const auto subjects = certificate_subjects(*pem);
  const std::size_t builtin = certificate_subjects(builtin_trust_anchor_pem()).size();
  ASSERT_EQ(subjects.size(), builtin + 2);
  EXPECT_EQ(subjects[builtin], "/CN=Nimbrel Test CA");
  EXPECT_EQ(subjects[builtin + 1], "/CN=Nimbrel Lab CA");
  EXPECT_EQ(trust_anchor_pem(), pem);  // read once
}

}  // namespace
}  // namespace nimbrel
