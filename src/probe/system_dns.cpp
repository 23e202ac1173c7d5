/*
 * Turns the platform source's output into the JSON list of system resolvers. get_system_dns runs
 * run_system_dns_source on the blocking pool. entries_from_source turns a failed run or a non-zero
 * exit into error text. parse_system_dns_lines decodes the bytes lossily, splits them into lines
 * and trims Unicode white space with decode_at and previous_start, then keeps the well-formed,
 * unfiltered, unrepeated entries. The trimming helpers step through the text one code point at a
 * time and rely on the valid UTF-8 that decode_utf8_lossy produces.
 */
#include "probe/system_dns.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>

#include "app/runtime.hpp"

namespace nimbrel {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

// Matches a byte of the form 10xxxxxx, which never starts a UTF-8 sequence.
bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

bool is_white_space(char32_t c) {
  // These are the White_Space code points; any other code point, zero-width space included, stops
  // the trim.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point that starts at text[i] in valid UTF-8, and its length.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t* length) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  // The length comes from the lead byte alone: 0xE2 gives 3. It is clamped to the bytes left, so a
  // cut-off tail is never read past the end.
  std::size_t n = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  n = std::min(n, text.size() - i);
  char32_t c = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  // For E2 80 83: c starts at 0x02, becomes 0x80, then (0x80 << 6) | 0x03 = 0x2003, which is white
  // space.
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  *length = n;
  return c;
}

// The start of the code point that ends just before text[end] in valid UTF-8.
std::size_t previous_start(std::string_view text, std::size_t end) {
  // Steps back over continuation bytes, stopping at 0 at worst; callers pass end > 0.
  std::size_t start = end - 1;
  while (start > 0 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
  return start;
}

bool is_ip_address(const std::string& text) {
  // The buffer is big enough for either family. inet_pton rejects brackets, zone suffixes and
  // ports, so only bare literals pass.
  in6_addr buffer;
  return inet_pton(AF_INET, text.c_str(), &buffer) == 1 || inet_pton(AF_INET6, text.c_str(), &buffer) == 1;
}

// Addresses that are not resolvers worth measuring: unspecified, loopback, and the IPv6
// link-local and deprecated site-local ranges as they are usually written.
bool is_filtered(std::string_view address) {
  return address == "::" || address == "::1" || address == "0.0.0.0" || address == "127.0.0.1" ||
         address.starts_with("fe80") || address.starts_with("fec0");
}

}  // namespace

nlohmann::ordered_json to_json(const SystemDnsEntry& entry) {
  return {{"ip", entry.ip}, {"interface", entry.interface_name}, {"is_primary", entry.is_primary}};
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) {
      text.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte (RFC 3629's table).
    std::size_t need = 0;
    unsigned char low = 0x80, high = 0xBF;
    // E0 needs a second byte in A0..BF, which rules out overlong forms, and ED is capped at 9F,
    // which excludes surrogates. C0, C1 and F5..FF leave need at 0 and are invalid on their own.
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
    else if (b0 == 0xE0) need = 2, low = 0xA0;
    else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) need = 2;
    else if (b0 == 0xED) need = 2, high = 0x9F;
    else if (b0 == 0xF0) need = 3, low = 0x90;
    else if (b0 >= 0xF1 && b0 <= 0xF3) need = 3;
    else if (b0 == 0xF4) need = 3, high = 0x8F;
    std::size_t taken = 1;
    bool valid = need > 0;
    for (std::size_t k = 1; valid && k <= need; ++k) {
      // A sequence cut short by the end of the input is invalid; taken counts only the bytes that
      // were present.
      if (i + k >= bytes.size()) {
        valid = false;
        break;
      }
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      const bool fits = k == 1 ? (b >= low && b <= high) : is_continuation(b);
      if (!fits) {
        valid = false;
        break;
      }
      ++taken;
    }
    if (valid) text.append(bytes.substr(i, taken));
    else text.append(replacement);  // one U+FFFD for the longest prefix that could have started a sequence
    // Skips the whole valid sequence or the ill-formed prefix. For E2 82 41, E2 82 becomes one
    // U+FFFD and 41 is then read as "A".
    i += taken;
  }
  return text;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    std::size_t length;
    // Each step moves by a whole code point, so a multibyte space such as U+3000 is removed in one
    // step.
    if (!is_white_space(decode_at(text, begin, &length))) break;
    begin += length;
  }
  // The backward pass stops at begin, so text made only of spaces comes out empty without the two
  // passes crossing.
  while (end > begin) {
    const std::size_t start = previous_start(text, end);
    std::size_t length;
    if (!is_white_space(decode_at(text, start, &length))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<SystemDnsEntry> parse_system_dns_lines(std::string_view output_bytes) {
  const std::string text = decode_utf8_lossy(output_bytes);
  std::vector<SystemDnsEntry> entries;
  std::size_t line_start = 0;
  while (line_start < text.size()) {
    std::size_t line_end = text.find('\n', line_start);
    // next is taken before the "\r" is dropped, so the following line starts just after the "\n".
    const std::size_t next = line_end == std::string::npos ? text.size() : line_end + 1;
    if (line_end == std::string::npos) line_end = text.size();
    else if (line_end > line_start && text[line_end - 1] == '\r') --line_end;
    const std::string_view line = trim_unicode_space(std::string_view(text).substr(line_start, line_end - line_start));
    line_start = next;
    if (line.empty()) continue;

    const std::size_t bar = line.find('|');
    if (bar == std::string_view::npos || line.find('|', bar + 1) != std::string_view::npos) continue;
    const std::string interface_name(trim_unicode_space(line.substr(0, bar)));
    const std::string address(trim_unicode_space(line.substr(bar + 1)));
    // The interface may be empty, as resolv.conf lines are; only the address is checked.
    if (address.empty() || !is_ip_address(address) || is_filtered(address)) continue;

    SystemDnsEntry entry{address, interface_name, true};
    bool seen = false;
    // A linear scan over the entries kept so far. is_primary is always true, so the
    // interface-address pair decides; the same address under two interfaces is kept twice.
    for (const auto& listed : entries) seen = seen || listed == entry;
    if (!seen) entries.push_back(std::move(entry));
  }
  return entries;
}

std::expected<std::vector<SystemDnsEntry>, std::string> entries_from_source(const SourceResult& source) {
  if (!source) return std::unexpected(source.error());
  // On a non-zero exit the error is the standard error text, even if the child also printed lines.
  if (source->exit_code != 0) return std::unexpected(decode_utf8_lossy(source->err));
  return parse_system_dns_lines(source->out);
}

asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> get_system_dns() {
  // The source blocks (a child process or a file read), so it runs on the blocking pool.
  auto entries = co_await asio::co_spawn(
      Runtime::instance().blocking_pool(),
      []() -> asio::awaitable<std::expected<std::vector<SystemDnsEntry>, std::string>> {
        // Decoding and parsing run on the pool thread as well, not only the source.
        co_return entries_from_source(run_system_dns_source());
      },
      asio::use_awaitable);
  // The error text passes through unchanged. An empty entry list becomes an empty JSON array, not
  // an error.
  if (!entries) co_return std::unexpected(entries.error());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& entry : *entries) list.push_back(to_json(entry));
  co_return list;
}

}  // namespace nimbrel
