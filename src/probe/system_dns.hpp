#pragma once
// The machine's configured DNS resolvers, for the page to measure beside the catalogue.
//
// Every platform has a source that prints one "alias|address" line per resolver (the interface
// alias, a bar, the address) or fails; the reading of those lines is shared: decoding, trimming,
// the address check, the filters and the de-duplication below.
#include <asio/awaitable.hpp>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

struct SystemDnsEntry {
  std::string ip;
  std::string interface_name;  // "interface" in JSON
  bool is_primary = true;

  friend bool operator==(const SystemDnsEntry&, const SystemDnsEntry&) = default;
};

// {"ip": ..., "interface": ..., "is_primary": ...}.
nlohmann::ordered_json to_json(const SystemDnsEntry& entry);

// UTF-8 decoding that replaces every invalid sequence (each maximal ill-formed subpart) by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Trims Unicode white space (the White_Space property) from both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

// The entries that the source's standard output describes, in output order. Lines end at "\n"
// (one "\r" before it is dropped); a line is kept only when it splits at "|" into exactly two
// pieces whose second, trimmed, is a plain IPv4 or IPv6 address (no brackets, zone or port) other
// than "::", "::1", "0.0.0.0", "127.0.0.1" and anything whose text starts with "fe80" or "fec0"
// (case-sensitive); a repeated interface-address pair is listed once.
std::vector<SystemDnsEntry> parse_system_dns_lines(std::string_view output_bytes);

// What a source produced: a finished run, or the text of why it could not run.
struct SourceRun {
  int exit_code = 0;
  std::string out;  // "alias|address" lines, as bytes
  std::string err;
};
using SourceResult = std::expected<SourceRun, std::string>;

// A source's result as the command answers it: a failure to run as its text, a non-zero exit as
// the source's standard error decoded (not trimmed, possibly empty), else the parsed entries.
std::expected<std::vector<SystemDnsEntry>, std::string> entries_from_source(const SourceResult& source);

// The platform's source, run to the end on the calling thread (it may block for seconds).
// Linux: system_dns_linux.cpp. A Windows build supplies its PowerShell pipeline in a file of its
// own beside it.
SourceResult run_system_dns_source();

// The command: the entries as a JSON array, or the error text.
// Members in the order ip, interface, is_primary.
asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> get_system_dns();

}  // namespace nimbrel
