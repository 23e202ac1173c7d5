// Resolvers of known speed: BIND behind the lab's delayed link, where every packet toward the
// server waits D ms, so every round trip costs D. Each probe's figure is then the number of round
// trips its clock covers times D, in whole milliseconds:
//
//   test_udp_dns  1   one datagram out, one back
//   test_tcp_dns  2   the connect, then the query on the new connection
//   test_ping     1   the connect alone
//   test_dot_dns  1   on the pooled connection; a new one adds the connect and the TLS handshake: at
//                     least 3, plus the handshake's work, plus BIND's wait for the ACK of its
//                     session tickets (see tests/lab/README.md), so not a known figure
//   test_doh_dns  1   the same, on the shared client's pooled HTTP/2 connection
//
// The figures come from the program itself: one `nimbrel --stdio` for the whole table (the first
// call per server and transport is the warm-up that opens the pooled connections), and one
// `nimbrel --invoke` per transport and delay, whose DoT and DoH calls always open a connection.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/lab.hpp"
#include "support/nimbrel_process.hpp"

namespace nimbrel::testing {
namespace {

const std::vector<unsigned> delays_ms = {0, 20, 50};
constexpr int samples_per_cell = 5;   // figures after the warm-up, in one program
constexpr int retries_per_cell = 4;   // figures off the mark taken again: this busy machine now and then
                                      // holds a real-time thread back for tens of ms
constexpr unsigned timeout_ms = 2500;
struct Transport {
  std::string command;
  unsigned round_trips;        // of a call on a warm program (pooled connections)
  unsigned round_trips_first;  // of the first call to a server, which opens its connection
  bool first_known = true;     // false: the first call costs at least those, and more by how busy
};

const std::vector<Transport> transports = {
    {"test_udp_dns", 1, 1},
    {"test_tcp_dns", 2, 2},
    {"test_dot_dns", 1, 3, false},
    {"test_doh_dns", 1, 3, false},
    {"test_ping", 1, 1},
};

// What a first call may return: its round trips times the delay ±1, or at least them.
struct Bounds {
  long long low, high;
  std::string text() const {
    return high == std::numeric_limits<long long>::max() ? ">=" + std::to_string(low)
                                                        : std::to_string(low) + ".." + std::to_string(high);
  }
};

Bounds first_call_bounds(const Transport& t, unsigned delay_ms) {
  const long long trips = static_cast<long long>(t.round_trips_first) * delay_ms;
  if (t.first_known) return {trips - 1, trips + 1};
  return {trips, std::numeric_limits<long long>::max()};
}

nlohmann::json arguments(const Transport& transport, const LabServer& server, const LabServers& lab) {
  const std::string& c = transport.command;
  if (c == "test_ping") return {{"serverIp", server.address}, {"timeoutMs", timeout_ms}};
  if (c == "test_doh_dns") return {{"url", server.doh_url}, {"domain", "example.com"}, {"timeoutMs", timeout_ms}};
  if (c == "test_dot_dns")
    return {{"serverIp", server.address},
            {"serverDomain", lab.tls_name()},
            {"domain", "example.com"},
            {"timeoutMs", timeout_ms}};
  return {{"serverIp", server.address}, {"domain", "example.com"}, {"timeoutMs", timeout_ms}};
}

// A call's figure in ms, or -1 with the error text printed.
using Call = std::function<long long()>;

long long figure_of(const nlohmann::json& value, bool ok, const std::string& what) {
  if (ok && value.is_number_unsigned()) return value.get<long long>();
  std::printf("  %s failed: %s\n", what.c_str(), value.dump().c_str());
  return -1;
}

struct Cell {
  std::vector<long long> figures;  // every figure taken, in order
  int on_the_mark = 0;
  std::string text() const {
    std::string t;
    for (long long f : figures) t += (t.empty() ? "" : " ") + std::to_string(f);
    return t;
  }
};

// Takes `count` figures within [low, high]; a figure outside is taken again, at most
// retries_per_cell times.
Cell measure(const Call& call, int count, long long low, long long high) {
  Cell cell;
  int off = 0;
  while (cell.on_the_mark < count && off <= retries_per_cell) {
    const long long f = call();
    cell.figures.push_back(f);
    if (f >= low && f <= high) ++cell.on_the_mark;
    else ++off;
  }
  return cell;
}

// The program's threads wait for a core like any other process on this busy machine; under the
// real-time policy (inherited by the programs started from here) they run when their reply is
// there. Without the permission the test runs as it is, and says so.
class RealtimePolicy {
 public:
  RealtimePolicy() {
    sched_param param{};
    param.sched_priority = 10;  // as the lab's BIND; the delayer is above both
    taken_ = sched_setscheduler(0, SCHED_FIFO, &param) == 0;
  }
  ~RealtimePolicy() {
    if (!taken_) return;
    sched_param param{};
    sched_setscheduler(0, SCHED_OTHER, &param);
  }
  bool taken() const { return taken_; }

 private:
  bool taken_ = false;
};

class KnownSpeed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new ScopedEnv(trust_lab_ca());
    std::vector<DelayedAddress> delayed;
    for (unsigned d : delays_ms) delayed.push_back({"auto", d});
    lab_ = new LabServers({.wrong_name = false, .untrusted = false, .delayed = delayed});
  }
  static void TearDownTestSuite() {
    delete lab_;
    delete ca_;
  }
  void SetUp() override { ASSERT_NE(lab_, nullptr) << "the lab did not start"; }

  static const LabServer& server_with_delay(unsigned delay_ms) {
    for (const auto& s : lab_->servers())
      if (s.delay_ms == delay_ms) return s;
    throw std::out_of_range("no delayed server of " + std::to_string(delay_ms) + " ms");
  }

  static ScopedEnv* ca_;
  static LabServers* lab_;
};

ScopedEnv* KnownSpeed::ca_ = nullptr;
LabServers* KnownSpeed::lab_ = nullptr;

TEST_F(KnownSpeed, LabRecordsItsDelayedAddresses) {
  for (unsigned d : delays_ms) {
    const LabServer& server = server_with_delay(d);
    EXPECT_EQ(server.kind, "bind");
    EXPECT_EQ(server.certificate, "lab");
    EXPECT_EQ(server.doh_url, "https://" + server.address + "/dns-query");
  }
  EXPECT_EQ(lab_->server("delayed").delay_ms, delays_ms[0]);
  EXPECT_EQ(lab_->server("delayed3").delay_ms, delays_ms[2]);
  EXPECT_FALSE(lab_->server("bind").delay_ms.has_value());
  // The delayer is one of the lab's processes, so the lab's stop ends it.
  EXPECT_EQ(lab_->pids().size(), 2u);
}

// One --stdio program for the whole table: per server and transport a warm-up call (which opens
// the DoT and DoH connections), then samples_per_cell figures.
TEST_F(KnownSpeed, WarmProgramFiguresAreRoundTripsTimesTheDelay) {
  RealtimePolicy realtime;
  std::printf("real-time policy: %s\n", realtime.taken() ? "yes" : "no (figures may wander)");
  StdioHost host;
  int id = 0;
  const auto call = [&](const std::string& command, const nlohmann::json& args) -> long long {
    host.send_line(nlohmann::json{{"id", ++id}, {"cmd", command}, {"args", args}}.dump());
    const std::string line = host.read_line(10000);
    if (line.empty()) return figure_of("no answer", false, command);
    const auto answer = nlohmann::json::parse(line);
    return figure_of(answer.contains("value") ? answer["value"] : answer["error"], answer["ok"].get<bool>(), command);
  };
  std::printf("%-13s %5s  %-8s %-12s  %-8s %s\n", "transport", "delay", "warm-up", "(bounds)", "expected",
              "received");
  for (const auto& t : transports) {
    for (unsigned d : delays_ms) {
      const nlohmann::json args = arguments(t, server_with_delay(d), *lab_);
      const long long warm_up = call(t.command, args);
      const long long expected = static_cast<long long>(t.round_trips) * d;
      const Cell cell = measure([&] { return call(t.command, args); }, samples_per_cell, expected - 1, expected + 1);
      const Bounds first = first_call_bounds(t, d);
      std::printf("%-13s %5u  %-8lld %-12s  %-8lld %s\n", t.command.c_str(), d, warm_up,
                  ("(" + first.text() + ")").c_str(), expected, cell.text().c_str());
      EXPECT_EQ(cell.on_the_mark, samples_per_cell)
          << t.command << " through " << d << " ms: " << cell.text() << ", expected " << expected << " ±1";
      // The warm-up's figure is shown, and held to the round trips it cannot do without.
      EXPECT_GE(warm_up, first.low) << t.command << " warm-up through " << d << " ms";
    }
  }
  host.close_input();
  EXPECT_EQ(host.wait_exit(), 0);
}

// One --invoke program per call: DoT and DoH open their connection every time, so their figure is
// at least three round trips; the others are as in a warm program.
TEST_F(KnownSpeed, FirstCallOfAProgramOpensItsConnection) {
  RealtimePolicy realtime;
  std::printf("%-13s %5s  %-12s %s\n", "transport", "delay", "expected", "received (--invoke)");
  for (const auto& t : transports) {
    for (unsigned d : delays_ms) {
      const std::string args = arguments(t, server_with_delay(d), *lab_).dump();
      const Bounds bounds = first_call_bounds(t, d);
      const Cell cell = measure(
          [&] {
            const RunResult run = run_nimbrel({"--invoke", t.command, args});
            return figure_of(run.exit_status == 0 ? nlohmann::json::parse(run.out) : nlohmann::json(run.err),
                             run.exit_status == 0, t.command);
          },
          1, bounds.low, bounds.high);
      std::printf("%-13s %5u  %-12s %s\n", t.command.c_str(), d, bounds.text().c_str(), cell.text().c_str());
      EXPECT_EQ(cell.on_the_mark, 1) << t.command << " through " << d << " ms: " << cell.text() << ", expected "
                                     << bounds.text();
    }
  }
}

}  // namespace
}  // namespace nimbrel::testing
