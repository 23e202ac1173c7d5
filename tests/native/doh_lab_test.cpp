// DNS over HTTPS against the lab's real servers (BIND: HTTP/2 only; dnsdist and Unbound), through
// the program itself, each process trusting what its environment names.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/http_script_server.hpp"
#include "support/lab.hpp"
#include "support/nimbrel_process.hpp"
#include "support/udp_script_server.hpp"

namespace nimbrel::testing {
namespace {

// `nimbrel --invoke test_doh_dns` with exactly the environment changes given ("NAME=value" sets,
// "-u NAME" style entries are passed to env(1) as they stand).
ChildOutput invoke_doh(const std::string& url, std::uint64_t timeout_ms, const std::vector<std::string>& env) {
  std::vector<std::string> argv{"env"};
  argv.insert(argv.end(), env.begin(), env.end());
  const nlohmann::json args{{"url", url}, {"domain", "example.com"}, {"timeoutMs", timeout_ms}};
  argv.insert(argv.end(), {NIMBREL_BINARY, "--invoke", "test_doh_dns", args.dump()});
  return run_child(argv, std::chrono::seconds(30));
}

// "ok" for a whole number of milliseconds on standard output, else the error line.
std::string outcome_of(const ChildOutput& child) {
  if (child.status == 0) {
    const bool whole_number = child.out.size() >= 2 && child.out.back() == '\n' &&
                              child.out.find_first_not_of("0123456789") == child.out.size() - 1;
    return whole_number ? "ok" : "unexpected output: " + child.out;
  }
  return child.err.substr(0, child.err.find('\n'));
}

int established_connections_to(const std::string& address, std::uint16_t port) {
  const auto listing = run_child({"ss", "-Htn", "state", "established", "dst", address + ":" + std::to_string(port)});
  std::istringstream lines(listing.out);
  int count = 0;
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) ++count;
  return count;
}

class DohLab : public ::testing::Test {
 protected:
  void SetUp() override { lab_ = &shared_lab(); }
  std::string trust_lab() const { return "NIMBREL_EXTRA_CA_CERTS=" + lab_->ca_file(); }
  LabServers* lab_ = nullptr;
};

TEST_F(DohLab, RealServersAnswerAndBadCertificatesFail) {
  const auto& bind = lab_->server("bind");
  const auto sending_error = [](const LabServer& server) {
    return "DoH request failed: error sending request for url (" + server.doh_url + ")";
  };
  struct Case {
    std::string what;
    std::string url;
    std::uint64_t timeout_ms;
    std::vector<std::string> env;
    std::string expected;
  };
  const std::vector<Case> cases{
      // Generous limits: these also run under ThreadSanitizer, with a new TLS connection each.
      {"BIND over HTTP/2", bind.doh_url, 8000, {trust_lab()}, "ok"},
      {"dnsdist", lab_->server("dnsdist").doh_url, 8000, {trust_lab()}, "ok"},
      {"Unbound", lab_->server("unbound").doh_url, 8000, {trust_lab()}, "ok"},
      {"a path BIND does not serve", "https://" + bind.address + "/elsewhere", 3000, {trust_lab()},
       "DoH server returned status 404 Not Found"},
      {"no time at all", bind.doh_url, 0, {trust_lab()}, "DoH query timed out"},
      {"a CA nobody named", lab_->server("untrusted").doh_url, 3000, {trust_lab()},
       sending_error(lab_->server("untrusted"))},
      {"a certificate for another name", lab_->server("wrongName").doh_url, 3000, {trust_lab()},
       sending_error(lab_->server("wrongName"))},
      {"the built-in roots alone", bind.doh_url, 3000, {"-u", "NIMBREL_EXTRA_CA_CERTS"}, sending_error(bind)},
      // OpenSSL's own default store, pointed at the lab CA, is not consulted.
      {"OpenSSL's default store", bind.doh_url, 3000,
       {"-u", "NIMBREL_EXTRA_CA_CERTS", "SSL_CERT_FILE=" + lab_->ca_file(), "SSL_CERT_DIR=" + lab_->dir()},
       sending_error(bind)},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_of(invoke_doh(c.url, c.timeout_ms, c.env)), c.expected) << c.what;
}

// One program, many calls: the later ones reuse the first one's connection, and calls made
// together travel side by side on it.
TEST_F(DohLab, CallsShareOneHttp2Connection) {
  for (const char* name : {"bind", "dnsdist"}) {
    SCOPED_TRACE(name);
    const auto& server = lab_->server(name);
    ScopedEnv ca = trust_lab_ca(*lab_);
    StdioHost host;
    const auto request = [&](int id) {
      return nlohmann::json{{"id", id},
                            {"cmd", "test_doh_dns"},
                            {"args", {{"url", server.doh_url}, {"domain", "example.com"}, {"timeoutMs", 5000}}}}
          .dump();
    };
    int id = 0;
    for (int i = 0; i < 3; ++i) {
      host.send_line(request(++id));
      const auto answer = nlohmann::json::parse(host.read_line());
      EXPECT_TRUE(answer["ok"].get<bool>()) << answer.dump();
    }
    for (int i = 0; i < 20; ++i) host.send_line(request(++id));
    std::set<int> answered;
    for (int i = 0; i < 20; ++i) {
      const std::string line = host.read_line();
      ASSERT_FALSE(line.empty()) << "no answer for " << 20 - i << " calls";
      const auto answer = nlohmann::json::parse(line);
      EXPECT_TRUE(answer["ok"].get<bool>()) << answer.dump();
      answered.insert(answer["id"].get<int>());
    }
    EXPECT_EQ(answered.size(), 20u);
    EXPECT_EQ(established_connections_to(server.address, server.doh_port), 1);
    host.close_input();
    EXPECT_EQ(host.wait_exit(), 0);
  }
}

// Proxies come from HTTPS_PROXY, HTTP_PROXY or ALL_PROXY in either case, and NO_PROXY is honoured.
TEST(DohProxy, EnvironmentNamesTheProxy) {
  HttpScriptServer proxy([](const HttpRequest& request) {
    // A proxy is asked with the whole URL as the target; it answers in the resolver's place.
    return HttpAction{http_response("200 OK", reply_for(request.body, request.body.size()))};
  });
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  // Nothing listens there: only a request through the proxy can succeed.
  const std::string target = "http://127.0.0.1:9/dns-query";
  const std::string refused = "DoH request failed: error sending request for url (" + target + ")";
  const std::vector<std::string> clear{"-u", "http_proxy", "-u", "HTTP_PROXY", "-u", "all_proxy", "-u",
                                      "ALL_PROXY", "-u", "https_proxy", "-u", "HTTPS_PROXY", "-u", "no_proxy", "-u", "NO_PROXY"};
  struct Case {
    std::vector<std::string> env;
    std::string expected;
  };
  const std::vector<Case> cases{
      {{}, refused},
      {{"HTTP_PROXY=" + proxy_url}, "ok"},
      {{"http_proxy=" + proxy_url}, "ok"},
      {{"ALL_PROXY=" + proxy_url}, "ok"},
      {{"HTTPS_PROXY=" + proxy_url}, refused},  // for https URLs only
      {{"HTTP_PROXY=" + proxy_url, "NO_PROXY=127.0.0.1"}, refused},
      {{"http_proxy=" + proxy_url, "no_proxy=*"}, refused},
  };
  int through_proxy = 0;
  for (const auto& c : cases) {
    std::vector<std::string> env = clear;
    env.insert(env.end(), c.env.begin(), c.env.end());
    EXPECT_EQ(outcome_of(invoke_doh(target, 3000, env)), c.expected) << ::testing::PrintToString(c.env);
    if (c.expected == "ok") ++through_proxy;
  }
  const auto requests = proxy.requests();
  ASSERT_EQ(static_cast<int>(requests.size()), through_proxy);
  for (const auto& request : requests) EXPECT_EQ(request.target, target);
}

}  // namespace
}  // namespace nimbrel::testing
