// The only way to the tracking server: one blocking HTTP request per operation over a connection
// of its own, with a time-out. Never throws: results tell success or failure.
//
// Transport rules: certificate and host-name verification always on (CURL_CA_BUNDLE names an extra
// CA file when set); the usual proxy environment variables apply; only http and https; redirects
// followed up to 5 times and never from https down to http; the time-out bounds connecting and
// every wait for data; answers larger than 8 MiB are a failure.
//
// Threads: used from the loop and the tray thread at once; requests share no state. Only login()
// changes `token`, and the agent's own client never calls it.
#pragma once

#include "core/json.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvelle {

using MetaFields = std::vector<std::pair<std::string, std::string>>;

class ServerClient {
 public:
  // Cheap: no connection is made here.
  ServerClient(std::string base_url, std::string token, double timeout = 15.0);

  // The largest answer body the client reads; a longer one fails the request.
  static constexpr std::size_t MAX_REPLY_BYTES = 8u << 20;

  const std::string& base_url() const { return base_url_; }
  const std::string& token() const { return token_; }
  double timeout() const { return timeout_; }

  // Decoding operations: the answer object, or absent on any failure (including an answer that is
  // valid JSON but not an object).
  std::optional<Json> ping() const;
  std::optional<Json> set_private(bool active) const;
  std::optional<Json> get_private() const;
  // Uploads: true on a 2xx status; the answer body is not looked at.
  bool post_activities(const Json& activities) const;  // a JSON array of span objects
  bool post_screenshot(const std::vector<std::uint8_t>& image_bytes, const MetaFields& meta) const;
  // The server's answer object, or {"ok": false, "error": text}; never absent. A non-empty
  // "api_token" in a success answer becomes this client's token.
  Json login(const std::string& username, const std::string& password);

  // A boundary that occurs in none of the parts: drawn from `draw` (random by default) until one
  // does not, so that no field or picture can ever end the body early (exposed for tests).
  static std::string _pick_boundary(const MetaFields& meta,
                                    const std::vector<std::uint8_t>& image_bytes,
                                    const std::function<std::string()>& draw = {});
  // The exact multipart body for a boundary (exposed for tests).
  static std::string _encode_multipart(const std::string& boundary, const MetaFields& meta,
                                       const std::vector<std::uint8_t>& image_bytes);

 private:
  std::string _url(const std::string& path) const;
  std::vector<std::string> _headers() const;
  std::string base_url_;
  std::string token_;
  double timeout_;
};

}  // namespace orvelle
