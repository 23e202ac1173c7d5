#include "probe/trust_anchors.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "probe/error_text.hpp"

namespace nimbrel {
namespace {

constexpr std::string_view extra_variable = "NIMBREL_EXTRA_CA_CERTS";

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};

// Every certificate of the PEM text, written back out as PEM. Anything else in the file (keys,
// comments, text between blocks) is left behind, so only certificates ever reach a trust store.
std::expected<std::string, std::string> certificates_as_pem(const std::string& text, const std::string& path) {
  std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  if (!in || !out) return std::unexpected("Failed to load " + std::string(extra_variable) + ": out of memory");
  int count = 0;
  while (std::unique_ptr<X509, X509Free> cert{PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)}) {
    PEM_write_bio_X509(out.get(), cert.get());
    ++count;
  }
  ERR_clear_error();  // the loop ends on the "no start line" error of the end of the text
  if (count == 0)
    return std::unexpected("No certificates found in " + std::string(extra_variable) + " file " + path);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// The whole file, or the errno value of the failed open or read.
std::expected<std::string, int> read_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      close(fd);
      return std::unexpected(code);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return text;
}

}  // namespace

std::expected<std::string, std::string> load_trust_anchor_pem(const char* extra_path) {
  std::string pem(builtin_trust_anchor_pem());
  if (extra_path == nullptr) return pem;
  const std::string path(extra_path);
  auto text = read_file(path);
  if (!text)
    return std::unexpected("Failed to read " + std::string(extra_variable) + " file " + path + ": " +
                           os_error_text(text.error()));
  auto extra = certificates_as_pem(*text, path);
  if (!extra) return std::unexpected(extra.error());
  if (!pem.empty() && pem.back() != '\n') pem.push_back('\n');
  return pem + *extra;
}

std::expected<std::string, std::string> trust_anchor_pem() {
  // Read once: the file is part of how the process was started, like the rest of its environment.
  static const std::expected<std::string, std::string> pem =
      load_trust_anchor_pem(std::getenv(std::string(extra_variable).c_str()));
  return pem;
}

}  // namespace nimbrel
