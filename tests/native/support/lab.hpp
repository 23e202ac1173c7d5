#pragma once
// Test support: real DNS servers on loopback (tests/lab/lab.sh) and child processes.
//
//   using namespace nimbrel::testing;
//   ScopedEnv ca = trust_lab_ca();                              // NIMBREL_EXTRA_CA_CERTS, before any probe runs
//   LabServers& lab = shared_lab();                             // every server, started on first use
//   const LabServer& bind = lab.server("bind");                 // bind.address, bind.doh_url, ...
//   auto r = run_nimbrel({"--invoke", "test_dot_dns", nlohmann::json{{"serverIp", bind.address},
//       {"serverDomain", lab.tls_name()}, {"domain", "example.com"}, {"timeoutMs", 2500}}.dump()});
//
// Every name resolves in the lab (A 127.0.0.1 and AAAA ::1 for any name but the lab's own), so any
// test domain works. Starting a lab takes one to three seconds: prefer shared_lab(); build a
// LabServers of your own when a test needs to stop or disturb the servers.
//
// Every lab of one test process is signed by the same CA (lab_ca_file()), so one setting of
// NIMBREL_EXTRA_CA_CERTS serves them all, also in-process probes whose TLS configuration is built
// once. Set it before the first probe or runtime thread starts: setenv is not thread-safe.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::testing {

// ------------------------------------------------------------------ child processes

struct ChildOutput {
  int status = -1;         // exit status; 128 + signal number when a signal ended it
  bool timed_out = false;  // the time limit passed and the child was killed (SIGKILL)
  std::string out;         // everything it wrote to standard output
  std::string err;         // everything it wrote to standard error
};

// Runs argv[0] (looked up in PATH when it has no slash) with the given arguments, no shell,
// with stdin_text on its standard input, and waits for it, at most `limit`.
ChildOutput run_child(const std::vector<std::string>& argv,
                      std::chrono::milliseconds limit = std::chrono::seconds(30),
                      const std::string& stdin_text = {});

// Sets an environment variable of this process (and so of the children it starts) for the
// life of the object; the previous value, or its absence, comes back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// ------------------------------------------------------------------ the lab

// A BIND address behind a delayed link: every packet toward it waits delay_ms, so each round trip
// costs delay_ms (lab.sh --delayed ADDRESS:MS). Its key in lab.json is "delayed", "delayed2" ...
struct DelayedAddress {
  std::string address = "auto";  // in 127.0.0.0/8, or "auto"
  unsigned delay_ms = 0;
};

struct LabOptions {
  int bind_count = 1;       // BIND addresses with the lab certificate: "bind", "bind2", "bind3" ...
  bool wrong_name = true;   // "wrongName": BIND with a certificate for wrong.nimbrel.test only
  bool untrusted = true;    // "untrusted": BIND with a lab.nimbrel.test certificate from an unknown CA
  bool dnsdist = false;     // "dnsdist": in front of "bind"; its DoH speaks HTTP/1.1 and HTTP/2
  bool unbound = false;     // "unbound": local data only
  std::vector<DelayedAddress> delayed;  // "delayed", "delayed2" ...: the lab zone at a known speed
};

// One address of the lab. Each serves UDP and TCP on 53, DNS over TLS on 853 and
// DNS over HTTPS on 443 (path /dns-query; HTTP/2, and HTTP/1.1 too where doh_http1).
struct LabServer {
  std::string name;         // the key in lab.json: "bind", "wrongName", "untrusted", "dnsdist", "unbound", "delayed"
  std::string kind;         // the program: "bind", "dnsdist" or "unbound"
  std::string address;      // an IPv4 address in 127.0.0.0/8 (127.77.x.y when picked by the lab)
  std::uint16_t udp_port = 53;
  std::uint16_t tcp_port = 53;
  std::uint16_t dot_port = 853;
  std::uint16_t doh_port = 443;
  std::string doh_url;      // "https://ADDRESS/dns-query": the certificate carries the address as an IP name
  bool doh_http1 = false;
  std::string certificate;  // "lab", "wrong" or "untrusted"
  pid_t pid = 0;            // the serving process (the three BIND entries share one)
  std::optional<unsigned> delay_ms;  // set for the delayed addresses only
};

// Starts the servers in a fresh temporary folder through tests/lab/lab.sh and stops exactly
// those processes (by PID) when destroyed, then removes the folder. The constructor throws
// std::runtime_error with lab.sh's output (the servers' last log lines) when the lab does not
// come up. This process becomes a child subreaper so that the stopped servers can be reaped.
// The certificates come from the process's lab CA (lab_ca_file()).
class LabServers {
 public:
  explicit LabServers(LabOptions options = {});
  ~LabServers();
  LabServers(const LabServers&) = delete;
  LabServers& operator=(const LabServers&) = delete;

  // The server with that name; throws std::out_of_range when the lab has none.
  const LabServer& server(std::string_view name) const;
  const std::vector<LabServer>& servers() const { return servers_; }

  const std::string& ca_file() const { return ca_file_; }                      // the lab CA (PEM)
  const std::string& untrusted_ca_file() const { return untrusted_ca_file_; }  // the CA of "untrusted"
  const std::string& tls_name() const { return tls_name_; }                    // "lab.nimbrel.test"
  const std::string& wrong_name() const { return wrong_name_; }                // "wrong.nimbrel.test"
  const std::string& answer_address() const { return answer_address_; }      // the A record of every name
  const std::string& dir() const { return dir_; }
  const std::vector<pid_t>& pids() const { return pids_; }

  // Stops the servers now (the destructor does it otherwise). Returns false when lab.sh could
  // not end one of them. The folder stays until destruction, for the logs.
  bool stop();

 private:
  void load(const std::string& lab_json_path);

  std::string dir_;
  std::string ca_file_, untrusted_ca_file_, tls_name_, wrong_name_, answer_address_;
  std::vector<LabServer> servers_;
  std::vector<pid_t> pids_;
  bool running_ = false;
};

// The lab of this test process with every server of LabOptions turned on, started on first use
// and stopped after the last test (a GoogleTest environment, support/shared_lab.cpp). Throws like
// the constructor, also on later calls after a failed start.
LabServers& shared_lab();

// The CA (PEM) that signs the certificates of every lab of this process, and the second CA that
// nobody trusts; created in a temporary folder on first use, removed at exit.
const std::string& lab_ca_file();
const std::string& lab_untrusted_ca_file();

// Makes the probes of this process and of the nimbrel processes it starts trust the lab CA.
ScopedEnv trust_lab_ca();
ScopedEnv trust_lab_ca(const LabServers& lab);

// Where lab.sh is in the source tree.
std::string lab_script();

}  // namespace nimbrel::testing
