// The lab itself: every server it starts answers on every transport with the certificates the
// transport tests rely on, and stopping it ends exactly the processes it started.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/lab.hpp"
#include "support/nimbrel_process.hpp"

namespace nimbrel::testing {
namespace {

bool is_whole_number_line(const std::string& text) {
  if (text.size() < 2 || text.back() != '\n') return false;
  for (std::size_t i = 0; i + 1 < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// kdig over DoT or DoH, verifying the server's certificate against `ca` and `name`.
ChildOutput kdig_verified(const std::string& transport, const std::string& address, const std::string& ca,
                          const std::string& name) {
  return run_child({"kdig", "+" + transport, "+tls-ca=" + ca, "+tls-hostname=" + name, "+short", "+time=2",
                    "+retry=0", "@" + address, "example.com", "A"},
                   std::chrono::seconds(10));
}

bool pid_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

RunResult udp_probe(const std::string& address, int timeout_ms) {
  nlohmann::json args{{"serverIp", address}, {"domain", "example.com"}, {"timeoutMs", timeout_ms}};
  return run_nimbrel({"--invoke", "test_udp_dns", args.dump()});
}

class LabTest : public ::testing::Test {
 protected:
  void SetUp() override { lab_ = &shared_lab(); }
  LabServers* lab_ = nullptr;
};

const std::vector<std::string> kTrustedServers = {"bind", "dnsdist", "unbound"};

TEST_F(LabTest, UdpProbeOfTheProgramGetsAWholeNumberFromEveryServer) {
  for (const auto& name : kTrustedServers) {
    SCOPED_TRACE(name);
    auto r = udp_probe(lab_->server(name).address, 2500);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(is_whole_number_line(r.out)) << r.out;
  }
}

TEST_F(LabTest, EveryServerAnswersOverTcpDotAndDohWithTheLabCertificate) {
  for (const auto& name : kTrustedServers) {
    const auto& server = lab_->server(name);
    auto tcp = run_child({"dig", "+tcp", "+short", "+time=2", "+tries=1", "@" + server.address, "google.com", "A"});
    EXPECT_EQ(first_line(tcp.out), lab_->answer_address()) << name << " tcp: " << tcp.err;
    for (const std::string transport : {"tls", "https"}) {
      auto r = kdig_verified(transport, server.address, lab_->ca_file(), lab_->tls_name());
      EXPECT_EQ(first_line(r.out), lab_->answer_address()) << name << " " << transport << ": " << r.err;
      // The IP address is a name of the certificate too: DoH URLs and DoT probes may use it.
      auto by_ip = kdig_verified(transport, server.address, lab_->ca_file(), server.address);
      EXPECT_EQ(first_line(by_ip.out), lab_->answer_address()) << name << " " << transport << " by IP: " << by_ip.err;
    }
  }
}

// The deliberately bad certificates fail only for the reason they exist for.
TEST_F(LabTest, BadCertificatesFailOnlyForTheirOwnReason) {
  struct Case {
    std::string server, ca, name;
    bool verifies;
  };
  const std::vector<Case> cases = {
      {"wrongName", lab_->ca_file(), lab_->tls_name(), false},
      {"wrongName", lab_->ca_file(), lab_->wrong_name(), true},
      {"untrusted", lab_->ca_file(), lab_->tls_name(), false},
      {"untrusted", lab_->untrusted_ca_file(), lab_->tls_name(), true},
  };
  for (const auto& c : cases) {
    for (const std::string transport : {"tls", "https"}) {
      auto r = kdig_verified(transport, lab_->server(c.server).address, c.ca, c.name);
      EXPECT_EQ(first_line(r.out) == lab_->answer_address(), c.verifies)
          << c.server << " " << transport << " as " << c.name << ": " << r.out << r.err;
    }
  }
}

// dnsdist is the one DoH server that also speaks HTTP/1.1; the others refuse it.
TEST_F(LabTest, DohHttpVersionsAreAsLabJsonSays) {
  // RFC 8484's example query (ID 0, www.example.com A), base64url.
  const std::string query = "AAABAAABAAAAAAAAA3d3dwdleGFtcGxlA2NvbQAAAQAB";
  for (const auto& name : kTrustedServers) {
    const auto& server = lab_->server(name);
    for (const auto& [flag, version] : {std::pair{"--http1.1", "1.1"}, std::pair{"--http2", "2"}}) {
      std::string body_file = lab_->dir() + "/doh-" + name + version;
      auto r = run_child({"curl", "-s", "--max-time", "5", flag, "--cacert", lab_->ca_file(), "-H",
                          "accept: application/dns-message", "-o", body_file, "-w", "%{http_code} %{http_version}",
                          server.doh_url + "?dns=" + query},
                         std::chrono::seconds(10));
      bool expect_answer = std::string(version) == "2" || server.doh_http1;
      SCOPED_TRACE(name + " " + flag + ": " + r.out);
      EXPECT_EQ(r.out == "200 " + std::string(version), expect_answer);
      if (!expect_answer) continue;
      std::ifstream in(body_file, std::ios::binary);
      std::string body((std::istreambuf_iterator<char>(in)), {});
      ASSERT_GE(body.size(), 12u);
      EXPECT_EQ(body[0], 0);
      EXPECT_EQ(body[1], 0);
      EXPECT_TRUE(static_cast<unsigned char>(body[2]) & 0x80) << "not a response";
    }
  }
}

TEST(LabLifecycleTest, StopEndsExactlyTheRecordedProcessesAndReleasesTheAddresses) {
  LabServers lab({.wrong_name = false, .untrusted = false});
  ASSERT_FALSE(lab.pids().empty());
  for (pid_t pid : lab.pids()) EXPECT_TRUE(pid_exists(pid)) << pid;
  const std::string address = lab.server("bind").address;

  EXPECT_TRUE(lab.stop());

  for (pid_t pid : lab.pids()) EXPECT_FALSE(pid_exists(pid)) << pid;
  auto lo = run_child({"ip", "-o", "-4", "addr", "show", "dev", "lo"});
  EXPECT_EQ(lo.out.find(" " + address + "/"), std::string::npos) << lo.out;
  auto r = udp_probe(address, 300);
  EXPECT_EQ(r.exit_status, 1) << r.out;
}

// Labs side by side get their own addresses but one CA, so that a process that trusts
// lab_ca_file() once trusts every lab it starts.
TEST(LabLifecycleTest, TwoLabsAtOnceGetDistinctAddressesAndShareTheProcessCa) {
  LabServers first({.wrong_name = false, .untrusted = false});
  LabServers second({.wrong_name = false, .untrusted = false});
  EXPECT_NE(first.server("bind").address, second.server("bind").address);
  for (const LabServers* lab : {&first, &second}) {
    EXPECT_EQ(lab->ca_file(), lab_ca_file());
    const std::string& address = lab->server("bind").address;
    auto r = udp_probe(address, 2500);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    auto dot = kdig_verified("tls", address, lab_ca_file(), lab->tls_name());
    EXPECT_EQ(first_line(dot.out), lab->answer_address()) << address << ": " << dot.err;
  }
}

}  // namespace
}  // namespace nimbrel::testing
