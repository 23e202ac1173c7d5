/*
 * Tests how system DNS servers are listed. It covers parsing of alias|address lines with filtering
 * and de-duplication, lossy UTF-8 decoding, and how a source's run becomes entries or an error. It
 * also covers converting resolvectl and resolv.conf text, and the child-process runner. The
 * get_system_dns invoke is tested end to end through run_nimbrel, with environment variables
 * pointing at stub scripts or files. Scratch files go into a temporary folder named by process ID
 * and are removed when the process exits.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "probe/system_dns.hpp"
#include "probe/system_dns_sources.hpp"
#include "support/nimbrel_process.hpp"

namespace nimbrel {
namespace {

using nlohmann::json;
using Entries = std::vector<SystemDnsEntry>;

// Every expected entry has is_primary set to true.
SystemDnsEntry entry(std::string ip, std::string interface_name) { return {std::move(ip), std::move(interface_name), true}; }

// Table-driven. Each case's description is printed when it fails.
TEST(SystemDnsLines, ParsingFilteringAndDeDuplication) {
  struct Case {
    const char* what;
    std::string output;
    Entries expected;
  };
  const Case cases[] = {
      {"site-local fec0 addresses are filtered",
       "Wi-Fi|192.168.1.1\nWi-Fi|fec0:0:0:ffff::1\nWi-Fi|fec0:0:0:ffff::2\n",
       {entry("192.168.1.1", "Wi-Fi")}},
      {"a zone suffix does not parse; a global IPv6 address does",
       "Ethernet|fe80::1%12\nEthernet|2001:db8::53\n",
       {entry("2001:db8::53", "Ethernet")}},
      {"CRLF line ends read like LF ones",
       "Wi-Fi|192.168.1.1\r\nEthernet|2001:db8::53\r\n",
       {entry("192.168.1.1", "Wi-Fi"), entry("2001:db8::53", "Ethernet")}},
      {"one resolver on two adapters is listed per adapter; a repeated line once",
       "Wi-Fi|9.9.9.9\nEthernet|9.9.9.9\nWi-Fi|9.9.9.9\n",
       {entry("9.9.9.9", "Wi-Fi"), entry("9.9.9.9", "Ethernet")}},
      {"same address in another letter case is another entry",
       "Wi-Fi|2001:db8::a\nWi-Fi|2001:DB8::A\n",
       {entry("2001:db8::a", "Wi-Fi"), entry("2001:DB8::A", "Wi-Fi")}},
      {"loopback and unspecified addresses are filtered; upper-case FE80 is not",
       "Wi-Fi|127.0.0.1\nWi-Fi|0.0.0.0\nWi-Fi|::\nWi-Fi|::1\nWi-Fi|fe80::1\nWi-Fi|FE80::1\n",
       {entry("FE80::1", "Wi-Fi")}},
      {"a bar inside the alias gives three pieces and the line is skipped",
       "Team|A|10.0.0.1\nTeam A|10.0.0.2\n",
       {entry("10.0.0.2", "Team A")}},
      {"invalid UTF-8 arrives as U+FFFD and the entry stays",
       "R\xE9seau local|10.1.1.1\n",
       {entry("10.1.1.1", "R\xEF\xBF\xBDseau local")}},
      {"white space around the line and around each piece is trimmed, Unicode spaces too",
       "  \tWi-Fi 2 | 1.1.1.1 \r\n\xC2\xA0" "Eth\xE3\x80\x80|\xE2\x80\x83" "8.8.4.4\xE2\x80\xA8",
       {entry("1.1.1.1", "Wi-Fi 2"), entry("8.8.4.4", "Eth")}},
      {"an empty alias is allowed; a last line without a line feed counts",
       "|8.8.8.8\n\n   \nVPN|1.0.0.1",
       {entry("8.8.8.8", ""), entry("1.0.0.1", "VPN")}},
      {"lines without the alias-bar-address form or a plain address are skipped",
       "1.1.1.1\nWi-Fi|\nWi-Fi|[2001:db8::1]\nWi-Fi|1.1.1.1:53\nWi-Fi|dns.example\nWi-Fi|1.1.1\nWi-Fi|256.1.1.1\n"
       "Wi-Fi|1.1.1.1 8.8.8.8\n",
       {}},
      {"an IPv6 address with an embedded IPv4 tail parses",
       "Wi-Fi|::ffff:192.0.2.53\nWi-Fi|64:ff9b::192.0.2.1\n",
       {entry("::ffff:192.0.2.53", "Wi-Fi"), entry("64:ff9b::192.0.2.1", "Wi-Fi")}},
      {"no output, no entries", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_system_dns_lines(c.output), c.expected) << c.what;
}

// Compared as a dumped string, so member order is part of what is checked.
TEST(SystemDnsLines, EntriesSerialiseWithTheirThreeMembers) {
  EXPECT_EQ(to_json(entry("192.0.2.1", "Wi-Fi")).dump(), R"({"ip":"192.0.2.1","interface":"Wi-Fi","is_primary":true})");
}

// Each case fixes how many U+FFFD an invalid sequence becomes: a truncated sequence gives one,
// overlong or surrogate forms give one per byte.
TEST(SystemDnsLines, InvalidSequencesBecomeOneReplacementEach) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes, text;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},        // a valid four-byte sequence is kept
      {"a\xE2\x82", "a" + fffd},                       // truncated at the end: one replacement
      {"\xE2\x82x", fffd + "x"},                       // truncated before an ASCII byte
      {"\xC0\x80", fffd + fffd},                       // overlong form: each byte
      {"\xED\xA0\x80", fffd + fffd + fffd},            // a surrogate: each byte
      {"\xF5\x80", fffd + fffd},                       // beyond U+10FFFF
      {"\x80x\xFF", fffd + "x" + fffd},                // stray continuation and an impossible byte
  };
  // PrintToString shows the input bytes escaped, so a failing case can be read.
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text) << ::testing::PrintToString(c.bytes);
}

// The first check shows that a failure to start comes back with its text unchanged. The next one
// shows that an exit of 1 with empty standard error gives an empty error, even though the output
// held a valid line.
TEST(SystemDnsSource, FailureNonZeroExitAndSuccess) {
  EXPECT_EQ(entries_from_source(std::unexpected(std::string("Failed to execute resolvectl: program not found"))).error(),
            "Failed to execute resolvectl: program not found");
  // A non-zero exit answers with standard error exactly: not trimmed, decoded, output ignored.
  EXPECT_EQ(entries_from_source(SourceRun{1, "Wi-Fi|1.1.1.1\n", ""}).error(), "");
  // The byte 0xE9 becomes U+FFFD, while the spaces and the CRLF stay.
  EXPECT_EQ(entries_from_source(SourceRun{3, "", "  bad \xE9tat\r\n"}).error(), "  bad \xEF\xBF\xBDtat\r\n");
  // On exit 0, text on standard error does not stop the entries.
  const auto ok = entries_from_source(SourceRun{0, "Wi-Fi|1.1.1.1\n", "a warning"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, Entries{entry("1.1.1.1", "Wi-Fi")});
  EXPECT_EQ(*entries_from_source(SourceRun{0, "", ""}), Entries{});
}

// Only Link lines with a name in brackets give lines, each address on a line of its own. A "#name"
// suffix is dropped while a port or zone is kept. A link with no addresses gives nothing.
TEST(SystemDnsSource, ResolvectlOutputBecomesAliasAddressLines) {
  struct Case {
    std::string output, lines;
  };
  const Case cases[] = {
      {"Global: 192.0.2.99\nLink 2 (eth0): 192.0.2.1 2001:db8::1\nLink 3 (wlan0):\nLink 4 (tun0): 10.8.0.1\n",
       "eth0|192.0.2.1\neth0|2001:db8::1\ntun0|10.8.0.1\n"},
      // Long lists wrap onto indented lines; the Global block's continuations stay out too.
      {"Global: 192.0.2.98\n        192.0.2.99\nLink 2 (enp0s3): 192.0.2.1\n         192.0.2.2 192.0.2.3\n",
       "enp0s3|192.0.2.1\nenp0s3|192.0.2.2\nenp0s3|192.0.2.3\n"},
      {"Link 7 (wg0): 192.0.2.53#dns.example 192.0.2.54:853#tls.example\n",
       "wg0|192.0.2.53\nwg0|192.0.2.54:853\n"},
      {"Link 5 (br-lan): fe80::1%5\r\n", "br-lan|fe80::1%5\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(resolvectl_dns_lines(c.output), c.lines) << c.output;
  // Through the shared parser: the port and the zone suffix do not parse.
  EXPECT_EQ(parse_system_dns_lines(resolvectl_dns_lines(cases[2].output)), Entries{entry("192.0.2.53", "wg0")});
}

// The expectations show which lines count: those whose first word is exactly nameserver, leading
// blanks allowed, with the second word as address. Comment lines, a bare nameserver and
// "nameservers" are skipped, the CR is stripped, and a last line without a line feed counts.
TEST(SystemDnsSource, ResolvConfNameserverLines) {
  const std::string contents =
      "# generated\n"
      "search example.org\n"
      "nameserver 192.0.2.1\n"
      "  nameserver\t2001:db8::53   # trailing words are not addresses\n"
      "nameserver\n"
      "nameservers 192.0.2.9\n"
      ";nameserver 192.0.2.10\n"
      "nameserver fe80::1%eth0\r\n"
      "options edns0\n"
      "nameserver 192.0.2.2";
  // fe80::1%eth0 is passed through here, and the parser then drops it.
  EXPECT_EQ(resolv_conf_lines(contents), "|192.0.2.1\n|2001:db8::53\n|fe80::1%eth0\n|192.0.2.2\n");
  EXPECT_EQ(parse_system_dns_lines(resolv_conf_lines(contents)),
            (Entries{entry("192.0.2.1", ""), entry("2001:db8::53", ""), entry("192.0.2.2", "")}));

  EXPECT_TRUE(resolv_conf_uses_resolved("/etc/resolv.conf", "nameserver 127.0.0.53\noptions edns0\n"));
  EXPECT_TRUE(resolv_conf_uses_resolved("/run/systemd/resolve/resolv.conf", "nameserver 192.0.2.1\n"));
  EXPECT_FALSE(resolv_conf_uses_resolved("/etc/resolv.conf", "nameserver 192.0.2.1\n# nameserver 127.0.0.53\n"));
}

// The process ID keeps the folder apart from that of any other test process running at the same
// time.
std::filesystem::path scratch_dir() {
  return std::filesystem::temp_directory_path() / ("nimbrel-sysdns-" + std::to_string(getpid()));
}

// Removes the scratch files when the test process ends.
const struct ScratchCleanup {
  // Runs when the namespace-scope object is destroyed at process exit.
  ~ScratchCleanup() {
    std::error_code ignored;
    std::filesystem::remove_all(scratch_dir(), ignored);
  }
} scratch_cleanup;

// owner_all sets read, write and execute for the owner, so a stub script can run through its
// shebang line.
std::filesystem::path write_file(const std::string& name, const std::string& contents, bool executable = false) {
  const auto dir = scratch_dir();
  std::filesystem::create_directories(dir);
  const auto path = dir / name;
  std::ofstream(path, std::ios::binary) << contents;
  if (executable) std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

TEST(ChildProcess, BothPipesAreReadTogetherAndTheExitCodeKept) {
  // Far more than a pipe holds on each stream: a child writing both would stall if one were
  // read only after the other.
  const auto run = run_child(
      {"sh", "-c", "head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 300000 /dev/zero | tr '\\0' o; exit 3"},
      std::chrono::seconds(20));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_EQ(run->out, std::string(300000, 'o'));
  EXPECT_EQ(run->err, std::string(300000, 'e'));

  // cat reads until end of input. The null device ends at once, so only "done" is printed.
  const auto no_input = run_child({"sh", "-c", "cat; echo done"}, std::chrono::seconds(20));
  ASSERT_TRUE(no_input);
  EXPECT_EQ(no_input->out, "done\n");  // standard input is the null device
}

TEST(ChildProcess, FailuresAndTheirTexts) {
  const auto missing = run_child({"nimbrel-no-such-program"}, std::chrono::seconds(5));
  ASSERT_FALSE(missing);
  EXPECT_EQ(child_failure_text("nimbrel-no-such-program", missing.error()),
            "Failed to execute nimbrel-no-such-program: program not found");

  // A file without the execute bit fails with EACCES, os error 13.
  const std::string plain_file = write_file("not-executable", "#!/bin/sh\n").string();
  const auto not_executable = run_child({plain_file}, std::chrono::seconds(5));
  ASSERT_FALSE(not_executable);
  EXPECT_EQ(child_failure_text("helper", not_executable.error()),
            "Failed to execute helper: Permission denied (os error 13)");

  const auto started = std::chrono::steady_clock::now();
  // The limit is 300 ms, yet the expected text names 10 seconds: the message text does not depend
  // on the limit passed.
  const auto slow = run_child({"sleep", "30"}, std::chrono::milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(slow);
  EXPECT_EQ(child_failure_text("resolvectl", slow.error()), "resolvectl did not finish within 10 seconds");
  // 20 seconds is far below the 30 s sleep, so the time shows the child was stopped rather than
  // waited for.
  EXPECT_LT(took, std::chrono::seconds(20)) << "the child was not killed at its limit";
}

// The source chosen by the environment, through the command as the page calls it.
class ScopedEnv {
 public:
  // The variable is overwritten, then removed at the end of the scope without restoring any
  // earlier value. The name pointer must outlive the object, as string literals do.
  ScopedEnv(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

// Each block is its own scope, so its variable is unset before the next block runs.
TEST(GetSystemDns, InvokeWithAStubbedSource) {
  {
    // The stub prints a CRLF line, a link-local address and a line with three pieces. Only the
    // first gives an entry.
    ScopedEnv source("NIMBREL_SYSTEM_DNS_COMMAND",
                     write_file("source.sh", "#!/bin/sh\nprintf 'Wi-Fi|192.0.2.1\\r\\nWi-Fi|fe80::1\\nTeam|A|10.0.0.1\\n'\n", true));
    const auto run = testing::run_nimbrel({"--invoke", "get_system_dns"});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    // The members come in this order, as the page and other callers read them.
    EXPECT_EQ(run.out, "[{\"ip\":\"192.0.2.1\",\"interface\":\"Wi-Fi\",\"is_primary\":true}]\n");
  }
  {
    // Exit 1 makes the invoke fail with the script's standard error text.
    ScopedEnv source("NIMBREL_SYSTEM_DNS_COMMAND", write_file("fails.sh", "#!/bin/sh\necho 'no adapters' >&2\nexit 1\n", true));
    const auto run = testing::run_nimbrel({"--invoke", "get_system_dns"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, "no adapters\n\n");  // the text itself, then the mode's line feed
  }
  {
    ScopedEnv source("NIMBREL_SYSTEM_DNS_COMMAND", "nimbrel-no-such-program");
    const auto run = testing::run_nimbrel({"--invoke", "get_system_dns"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, "Failed to execute nimbrel-no-such-program: program not found\n");
  }
  {
    ScopedEnv conf("NIMBREL_RESOLV_CONF", write_file("resolv.conf", "nameserver 192.0.2.7\nnameserver 127.0.0.1\n"));
    const auto run = testing::run_nimbrel({"--invoke", "get_system_dns"});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(json::parse(run.out), json::parse(R"([{"ip":"192.0.2.7","interface":"","is_primary":true}])"));
  }
  {
    // A resolv.conf that cannot be read fails with the path and the system error text.
    ScopedEnv conf("NIMBREL_RESOLV_CONF", "/nonexistent/resolv.conf");
    const auto run = testing::run_nimbrel({"--invoke", "get_system_dns"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, "Failed to read /nonexistent/resolv.conf: No such file or directory (os error 2)\n");
  }
}

}  // namespace
}  // namespace nimbrel
