#pragma once
// The opener on Linux: GIO hands the URL to the user's default handler for its scheme.
#include "app/shell.hpp"

namespace nimbrel::gtk {

class GioOpener final : public Opener {
 public:
  std::expected<void, std::string> open_url(const std::string& url) override;
};

}  // namespace nimbrel::gtk
