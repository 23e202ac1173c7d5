/*
 * Builds a throwaway PKI in memory with OpenSSL: P-256 keys, a self-signed CA certificate and
 * server certificates signed by it, all handed out as PEM strings. trusted_test_ca and
 * trusted_test_ca_file are function-local statics built on first use. The file bundles the test CA
 * with the lab CA inside test_temp_dir. A global environment points NIMBREL_EXTRA_CA_CERTS at that
 * file and has trust_anchor_pem read it before any test. At the end it removes the temporary
 * folder. Each OpenSSL step checked with check throws std::runtime_error when it fails.
 */
#include "support/test_pki.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <asio/ip/address.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <iterator>
#include <stdexcept>

#include "probe/trust_anchors.hpp"
#include "support/lab.hpp"

namespace nimbrel::testing {
namespace {

// Deleters for unique_ptr, so keys and certificates are freed on every path, including a throw
// from check.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// For example, a failed mkdtemp gives the message "test certificate: mkdtemp failed".
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

Pkey new_key() {
  Pkey key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EC key generation");
  return key;
}

// The null cipher arguments write the key unencrypted. The memory BIO's data belongs to the BIO,
// so it is copied into the string before BIO_free.
std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

// Setting the issuer in the context lets values such as "hash" and "keyid:always" derive key
// identifiers. The value uses OpenSSL's extension configuration syntax.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  check(extension != nullptr, "extension");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// One atomic counter serves all CAs, so certificates made on any thread get distinct serials,
// starting at 1.
std::atomic<long> next_serial{1};

Cert new_cert(const std::string& common_name, EVP_PKEY* key) {
  Cert cert(X509_new());
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), next_serial++);
  // Valid from an hour before now until a week after.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  X509_set_pubkey(cert.get(), key);
  return cert;
}

bool is_ip_literal(const std::string& name) {
  std::error_code error;
  asio::ip::make_address(name, error);
  return !error;
}

}  // namespace

struct TestCa::Keys {
  Pkey key;
  Cert cert;
};

// Self-signed: the issuer name is the certificate's own subject, and the signature uses its own
// key.
TestCa::TestCa(const std::string& common_name) : keys_(std::make_unique<Keys>()) {
  keys_->key = new_key();
  keys_->cert = new_cert(common_name, keys_->key.get());
  X509* cert = keys_->cert.get();
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(cert, cert, NID_subject_key_identifier, "hash");
  check(X509_sign(cert, keys_->key.get(), EVP_sha256()) > 0, "CA signature");
  cert_pem_ = pem_of(cert);
}

TestCa::~TestCa() = default;

CertifiedKey TestCa::issue(const std::vector<std::string>& names) const {
  Pkey key = new_key();
  Cert cert = new_cert(names.empty() ? "nameless" : names.front(), key.get());
  X509_set_issuer_name(cert.get(), X509_get_subject_name(keys_->cert.get()));
  std::string alt_names;
  for (const auto& name : names)
    alt_names += (alt_names.empty() ? "" : ",") + std::string(is_ip_literal(name) ? "IP:" : "DNS:") + name;
  add_extension(cert.get(), keys_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), keys_->cert.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), keys_->cert.get(), NID_authority_key_identifier, "keyid:always");
  if (!alt_names.empty()) add_extension(cert.get(), keys_->cert.get(), NID_subject_alt_name, alt_names);
  check(X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) > 0, "server signature");
  CertifiedKey issued;
  issued.cert_pem = pem_of(cert.get());
  // The leaf comes first, then the CA.
  issued.chain_pem = issued.cert_pem + cert_pem_;
  issued.key_pem = key_pem(key.get());
  return issued;
}

const std::string& test_temp_dir() {
  // The lambda runs once per process. mkdtemp replaces the XXXXXX in place, so pattern ends up
  // holding the created folder's path.
  static const std::string dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "nimbrel-tests-XXXXXX").string();
    check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    return pattern;
  }();
  return dir;
}

std::string write_test_file(const std::string& name, const std::string& contents) {
  const std::string path = test_temp_dir() + "/" + name;
  // Replaces any earlier file of the same name. A failed write is not reported.
  std::ofstream(path, std::ios::binary) << contents;
  return path;
}

const TestCa& trusted_test_ca() {
  static const TestCa ca("Nimbrel Test CA");
  return ca;
}

const std::string& trusted_test_ca_file() {
  static const std::string path = [] {
    std::string bundle = trusted_test_ca().cert_pem();
    // The lab's CA too, so that in-process probes trust both the servers of the tests and the lab.
    try {
      // lab_ca_file may throw; that case is caught below. A file that cannot be opened adds
      // nothing to the bundle.
      std::ifstream lab(lab_ca_file(), std::ios::binary);
      bundle += std::string(std::istreambuf_iterator<char>(lab), {});
    } catch (const std::exception& failure) {
      std::fprintf(stderr, "test CA: no lab CA (%s); lab TLS servers will not be trusted\n", failure.what());
    }
    // Written once. Later calls return the same path.
    return write_test_file("trusted-cas.pem", bundle);
  }();
  return path;
}

namespace {

// Runs before any test, so that the first look at NIMBREL_EXTRA_CA_CERTS (which is cached for the
// process) already sees the test CA; removes the temporary folder at the end.
class TestTrustEnvironment : public ::testing::Environment {
 public:
  // Order matters: the variable must be set before trust_anchor_pem first reads it.
  void SetUp() override {
    setenv("NIMBREL_EXTRA_CA_CERTS", trusted_test_ca_file().c_str(), 1);
    // Read now, before any runtime thread exists: this process keeps this set, whatever a test
    // later sets for the nimbrel processes it starts.
    if (auto pem = trust_anchor_pem(); !pem) throw std::runtime_error(pem.error());
  }
  // Errors are ignored, so a folder that is already gone is not a failure.
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(test_temp_dir(), ignored);
  }
};

// Registered during static initialisation, so GoogleTest runs SetUp before the first test.
// GoogleTest takes ownership of the object.
[[maybe_unused]] ::testing::Environment* const trust_environment =
    ::testing::AddGlobalTestEnvironment(new TestTrustEnvironment);

}  // namespace

}  // namespace nimbrel::testing
