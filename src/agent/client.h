// The only way to the tracking server: one blocking HTTP request per operation over a connection
// of its own, with a time-out. Never throws: results tell success or failure.
//
// Threads: used from the loop and the tray thread at once; requests share no state. Only login()
// changes `token`, and the agent's own client never calls it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvelle {

using Json = nlohmann::ordered_json;
using MetaFields = std::vector<std::pair<std::string, std::string>>;

class ServerClient {
 public:
  ServerClient(std::string base_url, std::string token, double timeout = 15.0);

  const std::string& base_url() const { return base_url_; }
  const std::string& token() const { return token_; }
  double timeout() const { return timeout_; }

  std::optional<Json> ping() const;
  bool post_activities(const Json& activities) const;  // a JSON array of span objects
  bool post_screenshot(const std::vector<std::uint8_t>& image_bytes, const MetaFields& meta) const;
  std::optional<Json> set_private(bool active) const;
  std::optional<Json> get_private() const;
  Json login(const std::string& username, const std::string& password);

  // The exact multipart body for a boundary (exposed for tests).
  static std::string _encode_multipart(const std::string& boundary, const MetaFields& meta,
                                       const std::vector<std::uint8_t>& image_bytes);

 private:
  std::string _url(const std::string& path) const;
  std::string base_url_;
  std::string token_;
  double timeout_;
};

}  // namespace orvelle
