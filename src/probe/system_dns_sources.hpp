#pragma once
// The Linux sources of the "alias|address" lines that parse_system_dns_lines reads.
//
// Which source runs:
//   NIMBREL_SYSTEM_DNS_COMMAND  a program (bare name, looked up on PATH, or a path) started with no
//                               arguments; its standard output is taken as "alias|address" lines
//                               as they stand. For tests and for machines with their own tooling.
//   NIMBREL_RESOLV_CONF         a file read instead of /etc/resolv.conf, always as a resolv.conf
//                               (systemd-resolved is not consulted).
//   neither                     systemd-resolved's per-link servers ("resolvectl dns") when the
//                               system resolves through it, else the nameserver lines of
//                               /etc/resolv.conf with an empty alias.
#include <chrono>
#include <string>
#include <string_view>

#include "probe/child_process.hpp"
#include "probe/system_dns.hpp"

namespace nimbrel {

// A child gets this long before it is killed and the call fails.
inline constexpr std::chrono::seconds system_dns_child_limit{10};

// "Failed to execute PROGRAM: " + why it could not run, or, for a child past the limit,
// "PROGRAM did not finish within 10 seconds".
std::string child_failure_text(std::string_view program, const ChildFailure& failure);

// The child's run as a source result.
SourceResult source_from_child(const std::vector<std::string>& argv);

// "resolvectl dns" output ("Link 2 (eth0): 192.0.2.1 2001:db8::1", continuation lines
// indented) as "eth0|192.0.2.1" lines; the Global line and its continuations are left out, and a
// "#server-name" suffix is dropped.
std::string resolvectl_dns_lines(std::string_view output);

// The first address of every nameserver line of a resolv.conf, as "|address" lines.
std::string resolv_conf_lines(std::string_view contents);

// Whether a resolv.conf sends queries to systemd-resolved: it is resolved's own file
// (its real path lies under /run/systemd/resolve/) or it names the stub 127.0.0.53 or 127.0.0.54.
bool resolv_conf_uses_resolved(std::string_view real_path, std::string_view contents);

}  // namespace nimbrel
