/*
 * Answers every request on the app scheme, either with a compiled-in asset and status 200 or with
 * a plain-text 404. Requests on other origins, null URIs or paths, unknown paths and corrupt blobs
 * all get the same 404. finish copies nothing: the body string is handed to GBytes and freed when
 * the last reference to those bytes drops.
 */
#include "app/gtk/asset_scheme.hpp"

#include <libsoup/soup.h>

#include <string>

#include "app/app_info.hpp"
#include "app/assets.hpp"
#include "app/bridge_protocol.hpp"

namespace nimbrel::gtk {
namespace {

void finish(WebKitURISchemeRequest* request, guint status, const char* reason, std::string_view content_type,
            std::string body) {
  // The stream owns the body until the view has read it.
  auto* owned = new std::string(std::move(body));
  // The bytes point straight at the string's buffer. The free function deletes the string, so the
  // string lives exactly as long as the GBytes.
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream length is the body's byte count, so an empty body gives a zero-length response.
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, reason);
  const std::string type(content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // The MIME type alone does not reach the page's fetch(); the header does.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These release only this function's own references, after the request has been finished.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A null URI or path, or a URI on another origin, skips the table entirely and falls to the 404.
  if (uri && path && is_app_origin(uri)) {
    if (auto asset = load_asset(page_assets(), path)) {
      finish(request, 200, "OK", asset->content_type, std::move(asset->body));
      return;
    }
  }
  finish(request, 404, "Not Found", "text/plain; charset=utf-8", "Not Found");
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context) {
  const std::string scheme(app_info::app_scheme);
  // serve takes no user data, because every answer comes from the global asset table.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace nimbrel::gtk
