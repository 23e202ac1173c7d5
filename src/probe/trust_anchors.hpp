#pragma once
// The roots that DoT and DoH trust: the built-in public set compiled into the program, plus the
// certificates of the PEM file named by NIMBREL_EXTRA_CA_CERTS when that is set. The system's own
// certificate store is never consulted.
#include <expected>
#include <string>
#include <string_view>

namespace nimbrel {

// The PEM text of every trusted root. Built on the first call and kept for the process; later calls
// return the same text (or the same error text, which the probes return as their result). Errors: the
// extra file cannot be read, or holds no certificate.
std::expected<std::string, std::string> trust_anchor_pem();

// The built-in roots alone, as PEM (generated at build time from the Mozilla root set).
std::string_view builtin_trust_anchor_pem();

// What trust_anchor_pem computes, uncached: the built-in roots plus the certificates of extra_path
// when it is not null.
std::expected<std::string, std::string> load_trust_anchor_pem(const char* extra_path);

}  // namespace nimbrel
