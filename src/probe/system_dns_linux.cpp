/*
 * Supplies run_system_dns_source on Linux by picking a source and turning its output into
 * "alias|address" lines. An override command's output passes through as it stands. An override
 * file, or /etc/resolv.conf, is reduced by resolv_conf_lines. When resolv.conf leads to
 * systemd-resolved, "resolvectl dns" runs as a child under system_dns_child_limit, and
 * resolvectl_dns_lines rewrites its output. Splitting here treats only space, tab and carriage
 * return as blanks; the Unicode trimming comes later in parse_system_dns_lines.
 */
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "probe/error_text.hpp"
#include "probe/system_dns_sources.hpp"

namespace nimbrel {
namespace {

constexpr std::string_view default_resolv_conf = "/etc/resolv.conf";

// "\r" counts as a blank so that lines ending in CRLF split and trim cleanly.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
  // A final "\n" yields no empty last visit because the loop stops once text is empty; blank lines
  // in the middle are visited as empty views.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    visit(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

template <typename Visit>
void for_each_word(std::string_view text, Visit visit) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    std::size_t end = i;
    while (end < text.size() && !is_blank(text[end])) ++end;
    if (end > i) visit(text.substr(i, end - i));
    i = end;
  }
}

std::expected<std::string, std::string> read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected("Failed to read " + path + ": " + os_error_text(errno));
  std::ostringstream contents;
  contents << file.rdbuf();
  // Only badbit on the file counts as a failure; an empty file gives empty contents.
  if (file.bad()) return std::unexpected("Failed to read " + path + ": " + os_error_text(errno));
  return contents.str();
}

SourceResult from_resolv_conf_text(const std::string& contents) {
  // Exit code 0 means entries_from_source always parses this text, however few nameserver lines it
  // holds.
  return SourceRun{0, resolv_conf_lines(contents), ""};
}

}  // namespace

std::string child_failure_text(std::string_view program, const ChildFailure& failure) {
  const std::string name(program);
  switch (failure.kind) {
    case ChildFailure::Kind::not_found:
      return "Failed to execute " + name + ": program not found";
    case ChildFailure::Kind::os_error:
      return "Failed to execute " + name + ": " + os_error_text(failure.os_error);
    case ChildFailure::Kind::timed_out:
      // The number comes from the constant: "resolvectl did not finish within 10 seconds".
      return name + " did not finish within " + std::to_string(system_dns_child_limit.count()) + " seconds";
  }
  // Reached only when kind holds a value outside the enumerators.
  return "Failed to execute " + name;
}

SourceResult source_from_child(const std::vector<std::string>& argv) {
  auto run = run_child(argv, system_dns_child_limit);
  // An empty argv gets an empty program name instead of calling front().
  if (!run) return std::unexpected(child_failure_text(argv.empty() ? "" : argv.front(), run.error()));
  return SourceRun{run->exit_code, std::move(run->out), std::move(run->err)};
}

std::string resolvectl_dns_lines(std::string_view output) {
  std::string lines;
  std::string link;  // the interface of the block being read; empty inside the Global block
  for_each_line(output, [&](std::string_view line) {
    std::string_view rest;
    // An indented line continues whatever block came before; inside Global, link is empty, so such
    // a line is dropped too.
    if (!line.empty() && is_blank(line.front())) {
      rest = line;  // continuation of the previous block
    } else if (line.starts_with("Link ")) {
      const std::size_t open = line.find(" (");
      const std::size_t close = open == std::string_view::npos ? open : line.find("):", open);
      // A Link line without the parentheses clears link, which drops its continuation lines as
      // well.
      if (close == std::string_view::npos) {
        link.clear();
        return;
      }
      link = std::string(line.substr(open + 2, close - open - 2));
      rest = line.substr(close + 2);
    } else {
      link.clear();  // "Global:" or anything else we do not list
      return;
    }
    if (link.empty()) return;
    for_each_word(rest, [&](std::string_view word) {
      word = word.substr(0, word.find('#'));
      if (!word.empty()) lines += link + "|" + std::string(word) + "\n";
    });
  });
  return lines;
}

std::string resolv_conf_lines(std::string_view contents) {
  std::string lines;
  for_each_line(contents, [&](std::string_view line) {
    line = trim_blanks(line);
    // The keyword must be followed by a blank, so "nameservers" is skipped. Trailing blanks are
    // already trimmed, so a bare "nameserver " has size 10 and is skipped. A "#nameserver" line
    // never matches.
    if (!line.starts_with("nameserver") || line.size() == 10 || !is_blank(line[10])) return;
    std::string_view address = trim_blanks(line.substr(10));
    std::size_t end = 0;
    while (end < address.size() && !is_blank(address[end])) ++end;
    if (end > 0) lines += "|" + std::string(address.substr(0, end)) + "\n";
  });
  return lines;
}

bool resolv_conf_uses_resolved(std::string_view real_path, std::string_view contents) {
  if (real_path.starts_with("/run/systemd/resolve/")) return true;
  bool stub = false;
  // The lines come out as "|address", so comparing whole lines matches only an exact stub address.
  for_each_line(resolv_conf_lines(contents), [&](std::string_view line) {
    stub = stub || line == "|127.0.0.53" || line == "|127.0.0.54";
  });
  return stub;
}

SourceResult run_system_dns_source() {
  // An empty variable counts as unset, here and for the file override below.
  if (const char* command = std::getenv("NIMBREL_SYSTEM_DNS_COMMAND"); command && *command)
    return source_from_child({command});

  if (const char* path = std::getenv("NIMBREL_RESOLV_CONF"); path && *path) {
    auto contents = read_file(path);
    if (!contents) return std::unexpected(contents.error());
    return from_resolv_conf_text(*contents);
  }

  const std::string path(default_resolv_conf);
  auto contents = read_file(path);
  if (!contents) return std::unexpected(contents.error());
  char resolved_path[PATH_MAX];
  // If realpath fails, the path as configured is used; it is not under /run/systemd/resolve/, so
  // the contents decide.
  const std::string real_path = realpath(path.c_str(), resolved_path) ? resolved_path : path;
  if (!resolv_conf_uses_resolved(real_path, *contents)) return from_resolv_conf_text(*contents);

  auto run = source_from_child({"resolvectl", "dns"});
  // Only a successful run is rewritten; a non-zero exit keeps the raw standard error for
  // entries_from_source. Invalid bytes become U+FFFD before splitting.
  if (run && run->exit_code == 0) run->out = resolvectl_dns_lines(decode_utf8_lossy(run->out));
  return run;
}

}  // namespace nimbrel
