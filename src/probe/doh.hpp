#pragma once
// DNS over HTTPS (RFC 8484, POST): one timed exchange through the process's one shared,
// pooled HTTP client.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>

#include "probe/probe_result.hpp"

namespace nimbrel {

// libcurl's multi interface driven by the runtime; defined in doh.cpp.
class DohClient;

// The process's one client, created on the first call and kept until exit. Callers that arrive
// while it is being created wait for that one creation. The error is the creation's failure.
asio::awaitable<std::expected<DohClient*, std::string>> doh_client();

// POSTs the query for domain's A record to url and answers with the whole milliseconds from just
// before the request is handed to the client until the whole body has passed the ID check.
asio::awaitable<ProbeResult> test_doh_dns(std::string url, std::string domain, std::uint64_t timeout_ms);

// "404 Not Found"; "299 <unknown status code>" for a code without a registered reason phrase.
std::string status_text(long code);

}  // namespace nimbrel
