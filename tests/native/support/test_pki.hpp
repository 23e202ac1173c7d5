#pragma once
// Certificates made at test time with OpenSSL (never stored in the repository): a CA that the
// test process trusts through NIMBREL_EXTRA_CA_CERTS, and server certificates issued by it or by
// CAs nobody trusts, for the TLS servers of the tests.
#include <memory>
#include <string>
#include <vector>

namespace nimbrel::testing {

struct CertifiedKey {
  std::string cert_pem;   // the server certificate
  std::string chain_pem;  // the certificate followed by its issuer: what a server sends
  std::string key_pem;
};

class TestCa {
 public:
  explicit TestCa(const std::string& common_name);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& cert_pem() const { return cert_pem_; }
  // A server certificate for the names: each is a DNS name or an IP address literal.
  CertifiedKey issue(const std::vector<std::string>& names) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string cert_pem_;
};

// The CA that this test process trusts: from before the first test on (a global test environment),
// NIMBREL_EXTRA_CA_CERTS names a file holding its certificate and the lab's CA, and the probes of
// this process have read it; the nimbrel processes it starts inherit the setting.
const TestCa& trusted_test_ca();
// That file: the test CA, then the lab CA.
const std::string& trusted_test_ca_file();

// A folder of this test process, removed at its end.
const std::string& test_temp_dir();
// Writes contents to test_temp_dir()/name and returns the path.
std::string write_test_file(const std::string& name, const std::string& contents);

}  // namespace nimbrel::testing
