// The app scheme: serves the embedded pages to the program's own web views.
#include "shell/internals.hpp"

#include "shell/bridge_script.hpp"

namespace quorvane::shell {

void App::Internals::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  App& app = *static_cast<App*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  WebKitWebView* requester = webkit_uri_scheme_request_get_web_view(request);
  bool ours = false;
  for (auto& view : app.views_) ours = ours || view->webview == requester;
  // The files are served to the program's own web views only, and under the one host.
  std::optional<config::ServedAsset> asset;
  if (ours && uri != nullptr && (is_app_uri(uri) || std::string_view(uri) == kAppOrigin)) {
    asset = config::serve_asset(app.context_.assets, webkit_uri_scheme_request_get_path(request));
  }
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* bytes = new std::string(std::move(asset->bytes));
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes->data(), static_cast<gssize>(bytes->size()),
                                                             [](gpointer) {});
  g_object_set_data_full(G_OBJECT(stream), "quorvane-bytes", bytes, [](gpointer p) { delete static_cast<std::string*>(p); });
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
  webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
  // Real headers too, so the pages' own fetches see the media type.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", asset->mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace quorvane::shell
