// The reading of "alias|address" lines, and the two Linux sources that produce them from a
// resolv.conf and from `resolvectl dns` output, on arbitrary bytes.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commands/settings_file_commands.hpp"
#include "probe/system_dns.hpp"
#include "probe/system_dns_sources.hpp"

namespace {

using nimbrel::SystemDnsEntry;

// Feeds arbitrary bytes to the lossy UTF-8 decoder, the reader of "alias|address" lines, and the
// resolv.conf and resolvectl converters whose output goes back through that reader, aborting via
// require on the first broken rule with the input printed. Every entry list the reader returns
// goes through check_entries. That check wants each entry to hold an address inet_pton accepts,
// outside the listed loopback, unspecified and fe80/fec0 forms. Each entry must also be trimmed,
// primary and not repeated.
void require(bool holds, const char* what, std::string_view input) {
  if (holds) return;
  std::fprintf(stderr, "violated: %s\ninput (%zu bytes): %.*s\n", what, input.size(), static_cast<int>(input.size()),
               input.data());
  std::abort();
}

// An in6_addr is large enough for either family, so the one buffer serves both inet_pton calls.
bool parses_as_address(const std::string& text) {
  in6_addr buffer;
  return inet_pton(AF_INET, text.c_str(), &buffer) == 1 || inet_pton(AF_INET6, text.c_str(), &buffer) == 1;
}

bool is_trimmed(std::string_view text) { return nimbrel::trim_unicode_space(text) == text; }

void check_entries(const std::vector<SystemDnsEntry>& entries, std::string_view input) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    require(parses_as_address(entry.ip), "every ip is an address", input);
    require(entry.ip != "::" && entry.ip != "::1" && entry.ip != "0.0.0.0" && entry.ip != "127.0.0.1" &&
                !entry.ip.starts_with("fe80") && !entry.ip.starts_with("fec0"),
            "filtered addresses are left out", input);
    require(entry.interface_name.find_first_of("|\n") == std::string::npos, "an alias holds no bar or line feed",
            input);
    require(nimbrel::is_valid_utf8(entry.interface_name), "an alias is valid UTF-8", input);
    require(is_trimmed(entry.interface_name) && is_trimmed(entry.ip), "aliases and addresses are trimmed", input);
    require(entry.is_primary, "every entry is primary", input);
    // Each entry is compared with every earlier one, so this check is quadratic in the number of
    // entries.
    for (std::size_t k = 0; k < i; ++k) require(!(entries[k] == entry), "no entry is listed twice", input);
  }
}

// Puts a CR before every LF, so "a\nb" becomes "a\r\nb"; a CR already in the text is kept and a
// lone CR is left as it is.
std::string with_crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string decoded = nimbrel::decode_utf8_lossy(input);
  require(nimbrel::is_valid_utf8(decoded), "decoding yields valid UTF-8", input);
  if (nimbrel::is_valid_utf8(input)) require(decoded == input, "valid UTF-8 decodes unchanged", input);

  const auto entries = nimbrel::parse_system_dns_lines(input);
  check_entries(entries, input);
  // The same input with CRLF line ends must give exactly the same entries, in the same order.
  require(nimbrel::parse_system_dns_lines(with_crlf(input)) == entries, "CRLF line ends read as LF", input);

  const std::string nameservers = nimbrel::resolv_conf_lines(input);
  const auto from_resolv_conf = nimbrel::parse_system_dns_lines(nameservers);
  check_entries(from_resolv_conf, input);
  for (const auto& entry : from_resolv_conf) require(entry.interface_name.empty(), "resolv.conf gives no alias", input);
  (void)nimbrel::resolv_conf_uses_resolved("/etc/resolv.conf", input);

  // The resolvectl converter is given the decoded text, so it only ever sees valid UTF-8.
  const std::string per_link = nimbrel::resolvectl_dns_lines(decoded);
  check_entries(nimbrel::parse_system_dns_lines(per_link), input);
  return 0;
}
