// The TCP, DoT and connect-time probes against the lab's real servers (BIND, Unbound, dnsdist),
// in this process and through the program's command line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "probe/dot.hpp"
#include "probe/ping.hpp"
#include "probe/tcp.hpp"
#include "support/lab.hpp"
#include "support/nimbrel_process.hpp"
#include "support/run_on_runtime.hpp"
#include "support/stream_script_server.hpp"

namespace nimbrel::testing {
namespace {

class StreamLab : public ::testing::Test {
 protected:
  void SetUp() override { lab_ = &shared_lab(); }
  LabServers* lab_ = nullptr;
};

const std::vector<std::string> servers = {"bind", "unbound", "dnsdist"};

TEST_F(StreamLab, EveryServerAnswersOverTcpDotAndPing) {
  for (const auto& name : servers) {
    SCOPED_TRACE(name);
    const auto& server = lab_->server(name);
    const ProbeResult tcp = run_on_runtime(test_tcp_dns(server.address, "example.com", 2500));
    EXPECT_TRUE(tcp) << tcp.error();
    const ProbeResult ping = run_on_runtime(test_ping(server.address, 2500));
    EXPECT_TRUE(ping) << ping.error();
    // By name and by address (the lab certificate carries both); the second call uses the pooled
    // connection of the first.
    const ProbeResult by_name = run_on_runtime(test_dot_dns(server.address, lab_->tls_name(), "example.com", 2500));
    EXPECT_TRUE(by_name) << by_name.error();
    const ProbeResult by_address = run_on_runtime(test_dot_dns(server.address, server.address, "example.com", 2500));
    EXPECT_TRUE(by_address) << by_address.error();
  }
}

TEST_F(StreamLab, CertificateFailures) {
  struct Case {
    const char* server;
    std::string error;
  };
  const Case cases[] = {
      {"wrongName", "TLS handshake failed: certificate verify failed: hostname mismatch"},
      {"untrusted", "TLS handshake failed: certificate verify failed: unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    const ProbeResult result =
        run_on_runtime(test_dot_dns(lab_->server(c.server).address, lab_->tls_name(), "example.com", 2500));
    ASSERT_FALSE(result) << c.server;
    EXPECT_EQ(result.error(), c.error) << c.server;
  }
}

TEST_F(StreamLab, CommandsThroughTheProgram) {
  const auto& bind = lab_->server("bind");
  // The child inherits NIMBREL_EXTRA_CA_CERTS (the test and lab CAs) from this process.
  struct Case {
    const char* command;
    nlohmann::json args;
  };
  const Case cases[] = {
      {"test_tcp_dns", {{"serverIp", bind.address}, {"domain", "example.com"}, {"timeoutMs", 2500}}},
      {"test_dot_dns",
       {{"serverIp", bind.address}, {"serverDomain", lab_->tls_name()}, {"domain", "example.com"}, {"timeoutMs", 2500}}},
      {"test_ping", {{"serverIp", bind.address}, {"timeoutMs", 2500}}},
  };
  for (const auto& c : cases) {
    const RunResult run = run_nimbrel({"--invoke", c.command, c.args.dump()});
    EXPECT_EQ(run.exit_status, 0) << c.command << ": " << run.err;
    ASSERT_FALSE(run.out.empty()) << c.command;
    EXPECT_NO_THROW((void)std::stoull(run.out)) << c.command << ": " << run.out;
  }
}

TEST_F(StreamLab, ProbesSeeAnUnusableExtraCertificateFileAsTheirError) {
  const auto& bind = lab_->server("bind");
  const nlohmann::json args{
      {"serverIp", bind.address}, {"serverDomain", lab_->tls_name()}, {"domain", "example.com"}, {"timeoutMs", 2500}};
  const ChildOutput run = run_child(
      {"env", "NIMBREL_EXTRA_CA_CERTS=/nonexistent/ca.pem", NIMBREL_BINARY, "--invoke", "test_dot_dns", args.dump()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "Failed to read NIMBREL_EXTRA_CA_CERTS file /nonexistent/ca.pem: No such file or directory (os error 2)\n");
}

// Argument errors stop a command before any connection is made.
TEST(StreamCommands, ArgumentErrorsMakeNoConnection) {
  StreamScriptServer tcp("127.58.0.1", 53, answer_every_query());
  StreamScriptServer tls("127.58.0.1", 853, answer_every_query());
  struct Case {
    const char* command;
    const char* args;
    std::string error;
  };
  const Case cases[] = {
      {"test_dot_dns", R"({"serverIp":"127.58.0.1","domain":"example.com","timeoutMs":2500})",
       "command `test_dot_dns` is missing the required argument `serverDomain`"},
      {"test_tcp_dns", R"({"serverIp":"127.58.0.1","timeoutMs":2500})",
       "command `test_tcp_dns` is missing the required argument `domain`"},
      {"test_ping", R"({"serverIp":"127.58.0.1"})", "command `test_ping` is missing the required argument `timeoutMs`"},
  };
  for (const auto& c : cases) {
    const RunResult run = run_nimbrel({"--invoke", c.command, c.args});
    EXPECT_EQ(run.exit_status, 1) << c.command;
    EXPECT_EQ(run.err, c.error + "\n") << c.command;
  }
  for (const char* timeout : {"2500.5", "-1"}) {
    const RunResult run =
        run_nimbrel({"--invoke", "test_ping", std::string(R"({"serverIp":"127.58.0.1","timeoutMs":)") + timeout + "}"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_NE(run.err.find("timeoutMs"), std::string::npos) << run.err;
  }
  EXPECT_EQ(tcp.connections_accepted() + tls.connections_accepted(), 0);
}

}  // namespace
}  // namespace nimbrel::testing
