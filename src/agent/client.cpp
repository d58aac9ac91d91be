#include "agent/client.h"

#include "agent/agent_config.h"
#include "agent/proxy.h"
#include "core/json_writer.h"
#include "core/numfmt.h"
#include "core/text.h"
#include "core/uuid.h"
#include "platform/env.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace orvelle {
namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// curl_global_init is not thread-safe; clients are made on several threads.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

const char* const kAccept = "Accept: application/json, */*";
const char* const kJsonType = "Content-Type: application/json";

// A header value must stay on its own line: a stray CR or LF (say in a hand-edited token) would
// otherwise let the value add headers of its own.
std::string header_safe(std::string v) {
  std::erase_if(v, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
  return v;
}

std::string user_agent(const char* product) {
  return header_safe(std::string("User-Agent: ") + product + "/0.1 (+" + DEFAULT_SERVER_URL() +
                     ")");
}

struct Reply {
  bool answered = false;  // a complete HTTP answer arrived; status and body are meaningful
  long status = 0;
  std::string body;
  std::string error;  // what went wrong when !answered (may be empty)

  bool success() const { return answered && status >= 200 && status <= 299; }
};

struct Sink {
  std::string body;
  bool too_large = false;
};

// Each wait for data is bounded by the time-out. curl's low-speed check averages over several
// seconds, so after a request body has gone out it would wait that much longer for an answer
// that never comes; this watches for any byte moving instead, once the connection is made.
struct Watch {
  CURL* handle = nullptr;
  std::chrono::duration<double> limit{};
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  curl_off_t down = -1;
  curl_off_t up = -1;
  bool stalled = false;
};

int watch_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* w = static_cast<Watch*>(user);
  auto now = std::chrono::steady_clock::now();
  curl_off_t connected_after = 0;
  curl_easy_getinfo(w->handle, CURLINFO_PRETRANSFER_TIME_T, &connected_after);
  // Connecting (TLS handshake included) has its own time-out.
  if (connected_after == 0 || dlnow != w->down || ulnow != w->up) {
    w->down = dlnow;
    w->up = ulnow;
    w->last = now;
    return 0;
  }
  if (now - w->last > w->limit) {
    w->stalled = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * count;
  if (sink->body.size() + len > ServerClient::MAX_REPLY_BYTES) {
    sink->too_large = true;
    return 0;  // makes curl abort the transfer
  }
  sink->body.append(data, len);
  return len;
}

// One request over a fresh connection that is closed afterwards. `body` is sent whole with a
// Content-Length when given (a POST); otherwise the request is a GET.
Reply perform(const std::string& url, const std::vector<std::string>& headers,
              const std::string* body, double timeout) {
  global_init();
  Reply reply;

  // Parse the URL ourselves: no scheme guessing, so "host/path" is a failure rather than http.
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) {
    reply.error = "out of memory";
    return reply;
  }
  if (CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK) {
    reply.error = std::string("invalid server URL: ") + curl_url_strerror(uc);
    return reply;
  }
  char* scheme_raw = nullptr;
  std::string scheme;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme_raw, 0) == CURLUE_OK && scheme_raw) {
    scheme = scheme_raw;
    curl_free(scheme_raw);
  }
  if (scheme != "http" && scheme != "https") {
    reply.error = "unsupported URL scheme: " + scheme;
    return reply;
  }
  char* host_raw = nullptr;
  std::string host;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &host_raw, 0) == CURLUE_OK && host_raw) {
    host = host_raw;
    curl_free(host_raw);
  }
  // Without a proxy in the environment (which libcurl reads itself), the system's setting.
  const std::optional<std::string> proxy = system_proxy(scheme, host);

  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const auto& h : headers) {
    curl_slist* grown = curl_slist_append(list.get(), h.c_str());
    if (!grown) {
      reply.error = "out of memory";
      return reply;
    }
    list.release();
    list.reset(grown);
  }
  // Our headers only: no "Expect: 100-continue" round trip before the body.
  if (curl_slist* grown = curl_slist_append(list.get(), "Expect:")) {
    list.release();
    list.reset(grown);
  }

  double t = std::isfinite(timeout) && timeout > 0 ? timeout : 15.0;
  long connect_ms = std::max(1L, std::lround(t * 1000.0));
  long wait_s = std::max(1L, static_cast<long>(std::ceil(t)));

  Sink sink;
  Watch watch;
  watch.limit = std::chrono::duration<double>(t);
  char errbuf[CURL_ERROR_SIZE] = {0};
  // Made last so that it is cleaned up first, before everything it points to.
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    reply.error = "out of memory";
    return reply;
  }
  CURL* h = easy.get();
  watch.handle = h;
  curl_easy_setopt(h, CURLOPT_CURLU, parsed.get());
  if (proxy) curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str());  // "" means none
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  // A server reached over https never hands the request (and its token) to plain http.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, scheme == "https" ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  // Less than one byte in `timeout` seconds counts as a stalled wait.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, wait_s);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, watch_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The command-line tool honours CURL_CA_BUNDLE but the library does not; we do, as a CA file.
  const std::optional<std::string> ca = get_env("CURL_CA_BUNDLE");
  if (ca && !ca->empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca->c_str());
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(ServerClient::MAX_REPLY_BYTES));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());  // alive until perform returns
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      reply.error = "reply from server too large";
    } else if (watch.stalled) {
      reply.error = "timed out: no data from the server for " + format_float(t) + " s";
    } else {
      reply.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    }
    return reply;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.answered = true;
  reply.body = std::move(sink.body);
  return reply;
}

// The answer as a JSON object, or absent when it is not UTF-8, not JSON or not an object: every
// caller reads members of an object.
std::optional<Json> decode_object(const std::string& body) {
  if (!text::is_valid_utf8(body)) return std::nullopt;
  Json j = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

Json login_error(const std::string& message) {
  return Json{{"ok", false}, {"error", message.empty() ? "network error" : message}};
}

bool nonempty_string(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

}  // namespace

ServerClient::ServerClient(std::string base_url, std::string token, double timeout)
    : base_url_(std::move(base_url)), token_(std::move(token)), timeout_(timeout) {
  base_url_ = text::strip_trailing_slashes(std::move(base_url_));
}

std::string ServerClient::_url(const std::string& path) const {
  return base_url_ + path;
}

std::vector<std::string> ServerClient::_headers() const {
  return {header_safe("Authorization: Bearer " + token_), user_agent("Quillmoor-Agent"), kAccept};
}

std::optional<Json> ServerClient::ping() const {
  Reply r = perform(_url("/api/v1/ping"), _headers(), nullptr, timeout_);
  if (!r.success()) return std::nullopt;
  return decode_object(r.body);
}

bool ServerClient::post_activities(const Json& activities) const {
  // {"activities": [...]} written around the list, so a large batch is never copied.
  std::string body = "{\"activities\": " + write_json(activities) + "}";
  auto headers = _headers();
  headers.emplace_back(kJsonType);
  return perform(_url("/api/v1/activities"), headers, &body, timeout_).success();
}

bool ServerClient::post_screenshot(const std::vector<std::uint8_t>& image_bytes,
                                   const MetaFields& meta) const {
  const std::string boundary = _pick_boundary(meta, image_bytes);
  std::string body = _encode_multipart(boundary, meta, image_bytes);
  auto headers = _headers();
  headers.push_back("Content-Type: multipart/form-data; boundary=" + boundary);
  return perform(_url("/api/v1/screenshots"), headers, &body, timeout_).success();
}

std::optional<Json> ServerClient::set_private(bool active) const {
  std::string body = write_json(Json{{"active", active}});
  auto headers = _headers();
  headers.emplace_back(kJsonType);
  Reply r = perform(_url("/api/v1/private"), headers, &body, timeout_);
  if (!r.success()) return std::nullopt;
  return decode_object(r.body);
}

std::optional<Json> ServerClient::get_private() const {
  Reply r = perform(_url("/api/v1/private"), _headers(), nullptr, timeout_);
  if (!r.success()) return std::nullopt;
  return decode_object(r.body);
}

Json ServerClient::login(const std::string& username, const std::string& password) {
  Json payload = Json::object();
  payload["username"] = username;
  payload["password"] = password;
  std::string body = write_json(payload);
  // Sign-in carries no bearer credential, whatever token this client holds.
  std::vector<std::string> headers = {kJsonType, user_agent("orvelle-Agent"), kAccept};
  Reply r = perform(_url("/api/v1/agent/login"), headers, &body, timeout_);
  if (!r.answered) return login_error(r.error);
  if (r.success()) {
    auto answer = decode_object(r.body);
    if (!answer) return login_error("unexpected reply from server");
    if (nonempty_string(*answer, "api_token")) token_ = (*answer)["api_token"].get<std::string>();
    return *answer;
  }
  if (auto answer = decode_object(r.body); answer && nonempty_string(*answer, "error")) {
    return login_error((*answer)["error"].get<std::string>());
  }
  return login_error("HTTP " + std::to_string(r.status));
}

std::string ServerClient::_pick_boundary(const MetaFields& meta,
                                         const std::vector<std::uint8_t>& image_bytes,
                                         const std::function<std::string()>& draw) {
  const std::string_view image(reinterpret_cast<const char*>(image_bytes.data()),
                               image_bytes.size());
  for (;;) {
    std::string boundary = draw ? draw() : uuid4_hex();
    // 128 random bits all but never occur, but a picture is arbitrary bytes: check, not hope.
    bool inside = boundary.empty() || image.find(boundary) != std::string_view::npos;
    for (const auto& [name, value] : meta)
      inside = inside || name.find(boundary) != std::string::npos ||
               value.find(boundary) != std::string::npos;
    if (!inside) return boundary;
  }
}

std::string ServerClient::_encode_multipart(const std::string& boundary, const MetaFields& meta,
                                            const std::vector<std::uint8_t>& image_bytes) {
  const std::string crlf = "\r\n";
  std::string out;
  out.reserve(image_bytes.size() + 256 + meta.size() * 96);
  for (const auto& [name, value] : meta) {
    out += "--" + boundary + crlf;
    out += "Content-Disposition: form-data; name=\"" + name + "\"" + crlf;
    out += crlf;
    out += value + crlf;
  }
  out += "--" + boundary + crlf;
  out += "Content-Disposition: form-data; name=\"image\"; filename=\"shot.jpg\"" + crlf;
  out += "Content-Type: image/jpeg" + crlf;
  out += crlf;
  out.append(reinterpret_cast<const char*>(image_bytes.data()), image_bytes.size());
  out += crlf;
  out += "--" + boundary + "--" + crlf;
  return out;
}

}  // namespace orvelle
