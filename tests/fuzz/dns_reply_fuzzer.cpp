// The query builder and the reply check on arbitrary bytes. The input is a domain, a zero byte,
// then a reply; without a zero byte the whole input is both.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "probe/dns_message.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

void require(bool holds, const char* what, std::string_view domain) {
  if (holds) return;
  std::fprintf(stderr, "violated: %s\ndomain (%zu bytes): %.*s\n", what, domain.size(),
               static_cast<int>(domain.size()), domain.data());
  std::abort();
}

// The dot-separated pieces of the domain that are not empty: the labels the query must carry.
std::vector<std::string_view> labels_of(std::string_view domain) {
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  while (start <= domain.size()) {
    std::size_t dot = std::min(domain.find('.', start), domain.size());
    if (dot > start) labels.push_back(domain.substr(start, dot - start));
    start = dot + 1;
  }
  return labels;
}

// Reads the question back out of a built query, as a server would.
void check_query(const nimbrel::DnsQuery& query, std::string_view domain) {
  const Bytes& m = query.message;
  require(m.size() >= 17, "a query holds a header, a name and the question's type and class", domain);
  require(m[0] == query.id[0] && m[1] == query.id[1], "the ID leads the message", domain);
  const Bytes header_rest{0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  require(std::equal(header_rest.begin(), header_rest.end(), m.begin() + 2), "fixed header after the ID", domain);
  std::size_t at = 12;
  for (std::string_view label : labels_of(domain)) {
    require(at < m.size() && m[at] == label.size(), "each label is prefixed by its length", domain);
    const auto same_byte = [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; };
    require(at + 1 + label.size() <= m.size() &&
                std::equal(label.begin(), label.end(), m.begin() + static_cast<std::ptrdiff_t>(at + 1), same_byte),
            "each label's bytes are sent unchanged", domain);
    at += 1 + label.size();
  }
  require(m.size() == at + 5, "the name ends, then type and class, then nothing", domain);
  const Bytes tail{0x00, 0x00, 0x01, 0x00, 0x01};
  require(std::equal(tail.begin(), tail.end(), m.begin() + static_cast<std::ptrdiff_t>(at)),
          "a zero byte, type A and class IN", domain);
  require(nimbrel::reply_matches_query(m, query.id), "a query echoed back is taken as its reply", domain);

  const Bytes framed = nimbrel::frame_for_stream(m);
  require(framed.size() == m.size() + 2 && (std::size_t{framed[0]} << 8 | framed[1]) == m.size() &&
              std::equal(m.begin(), m.end(), framed.begin() + 2),
          "framing prefixes the length", domain);
}

void check_reply(std::span<const std::uint8_t> reply, const std::array<std::uint8_t, 2>& id, std::string_view domain) {
  const bool matches = nimbrel::reply_matches_query(reply, id);
  if (reply.size() < 12) require(!matches, "a reply shorter than a header is never taken", domain);
  // The same bytes under the query's ID are taken as soon as they hold a header, whatever else they say.
  Bytes under_id(reply.begin(), reply.end());
  if (under_id.size() >= 2) {
    under_id[0] = id[0];
    under_id[1] = id[1];
    require(nimbrel::reply_matches_query(under_id, id) == (under_id.size() >= 12), "a header with the ID is taken",
            domain);
    // Either ID byte differing is enough to refuse it.
    for (std::size_t i : {0, 1}) {
      Bytes other = under_id;
      other[i] ^= 0x01;
      require(!nimbrel::reply_matches_query(other, id), "a reply with another ID is refused", domain);
    }
  }
}

// Whole milliseconds of any non-negative duration, truncated.
void check_millis(std::span<const std::uint8_t> bytes, std::string_view domain) {
  if (bytes.size() < 8) return;
  std::uint64_t raw = 0;
  for (std::size_t i = 0; i < 8; ++i) raw = raw << 8 | bytes[i];
  const auto nanos = static_cast<std::int64_t>(raw >> 1);
  require(nimbrel::duration_to_millis(std::chrono::nanoseconds(nanos)) == static_cast<std::uint64_t>(nanos / 1'000'000),
          "durations are truncated to whole milliseconds", domain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t zero = input.find('\0');
  const std::string_view domain = input.substr(0, zero);
  const std::span<const std::uint8_t> reply(data + (zero == std::string_view::npos ? 0 : zero + 1),
                                             zero == std::string_view::npos ? size : size - zero - 1);

  const auto labels = labels_of(domain);
  std::size_t wire = 1;
  bool label_fits = true;
  for (auto label : labels) {
    wire += 1 + label.size();
    label_fits = label_fits && label.size() <= 63;
  }
  const auto checked = nimbrel::checked_dns_query(domain);
  require(checked.has_value() == (label_fits && wire <= 255), "names are refused exactly when DNS cannot carry them",
          domain);
  if (checked) {
    check_query(*checked, domain);
    check_reply(reply, checked->id, domain);
  } else {
    // The builder itself never refuses; what it sends for an over-long name is the caller's concern.
    const auto built = nimbrel::build_dns_query(domain);
    require(built.message.size() == 12 + wire + 4, "the message length follows from the labels", domain);
  }
  check_millis(reply, domain);
  return 0;
}
