#pragma once
// Serves the compiled-in page on the app's own origin.
#include <webkit2/webkit2.h>

namespace nimbrel::gtk {

// Registers the app scheme on the context: answered from the asset table, secure (a secure
// context for the page's APIs) and CORS-enabled (the page's fetches of its own assets).
void register_asset_scheme(WebKitWebContext* context);

}  // namespace nimbrel::gtk
