/*
 * Performs one HTTPS GET with libcurl and streams the answer to a StreamHandler as it arrives.
 * Transfer sits between curl's header and write callbacks and the handler. Header lines rebuild a
 * ResponseHead, which is reset at each status line so only the final answer of a redirect chain
 * counts, and the head is handed over once, before the first body chunk. A handler error stops
 * curl because the write callback then returns 0, and the progress callback aborts when the
 * terminal interrupt arrives. form_encode and with_query build query strings for the URLs passed
 * in.
 */
#include "release/http_stream.hpp"

#include <curl/curl.h>

#include <cctype>
#include <memory>

#include "kt/host/interrupt.hpp"

namespace kt::upgrade {

namespace {

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

// libcurl wants one global initialisation before the first handle.
CurlEasy new_easy_handle() {
  // A function-local static, so curl_global_init runs once per process, on the first call. Its
  // outcome is kept: after a failed initialisation every later call also returns null.
  static const CURLcode global_init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global_init != CURLE_OK) return nullptr;
  return CurlEasy(curl_easy_init());
}

// The characters that form encoding sends as they are; everything except a space is
// percent-escaped.
bool unreserved(unsigned char c) {
  return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}

// Example: "a b/c" becomes "a+b%2Fc". '/' is 0x2F, so c >> 4 picks '2' and c & 0x0f picks 'F'.
void append_form_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
}

// Used on header names and values, which curl hands over with their CR LF; an all-space text
// becomes empty.
std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Header names ignore case, so "content-length" matches. Texts of different lengths never match.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Collects the final answer's headers and feeds the handler; remembers why it stopped.
class Transfer {
 public:
  // The handle is not owned; it is kept only to read the response code. The handler must outlive
  // the Transfer.
  Transfer(CURL* curl, StreamHandler& handler) : curl_(curl), handler_(handler) {}

  void header_line(std::string_view line) {
    // Every answer of a redirect chain starts with its status line.
    if (line.starts_with("HTTP/")) {
      // Dropping what was gathered so far means a Content-Length from a redirect answer cannot
      // reach the final head.
      head_ = ResponseHead{};
      return;
    }
    const auto colon = line.find(':');
    // This also skips the blank line that ends each answer's headers.
    if (colon == std::string_view::npos) return;
    const auto name = trim(line.substr(0, colon));
    const auto value = std::string(trim(line.substr(colon + 1)));
    // When a header repeats, the later value overwrites the earlier one.
    if (iequals(name, "Content-Disposition")) head_.content_disposition = value;
    if (iequals(name, "Content-Length")) head_.content_length = value;
  }

  // Returns false to make curl stop. The head always goes out first, so an error from on_head also
  // keeps every chunk from reaching on_body.
  bool body(std::string_view chunk) {
    if (!deliver_head()) return false;
    error_ = handler_.on_body(chunk);
    return !error_;
  }

  // The head goes to the handler once, before any body or after an empty one.
  bool deliver_head() {
    // Later calls only report whether the head or a later chunk failed. http_get calls this again
    // after the transfer, so an answer with no body still gets its head.
    if (head_delivered_) return !error_;
    head_delivered_ = true;
    // The status is taken from curl, not from the status line. By the first body chunk, or after
    // the transfer, curl holds the final answer's code.
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &head_.status);
    error_ = handler_.on_head(head_);
    return !error_;
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  CURL* curl_;
  StreamHandler& handler_;
  ResponseHead head_;
  bool head_delivered_ = false;
  // Holds the first handler error. Once it is set, body and deliver_head keep returning false.
  std::optional<std::string> error_;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Transfer*>(user)->header_line(std::string_view(data, size * count));
  // Returning the full size keeps the transfer going.
  return size * count;
}

// Ends the transfer once the terminal interrupt came (curl calls this at least once a second).
int on_progress(void* interrupt, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return makes curl abort the transfer. http_get checks the interrupt before anything
  // else and throws.
  return static_cast<CaughtInterrupt*>(interrupt)->interrupted() ? 1 : 0;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  const std::size_t length = size * count;
  // Returning 0 instead of length makes curl abort with a write error. http_get then reports the
  // handler's text instead.
  return static_cast<Transfer*>(user)->body(std::string_view(data, length)) ? length : 0;
}

}  // namespace

// Pairs without a value are skipped, and '&' goes only between pairs that are sent. Example:
// ("a","1"), ("b",none), ("c","x y") gives "a=1&c=x+y".
std::string form_encode(const QueryParams& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!value) continue;
    if (!out.empty()) out += '&';
    append_form_escaped(out, name);
    out += '=';
    append_form_escaped(out, *value);
  }
  return out;
}

std::string with_query(std::string_view url, const QueryParams& params) {
  const std::string query = form_encode(params);
  std::string out(url);
  if (query.empty()) return out;
  if (out.find('?') == std::string::npos) {
    out += '?';
  } else if (out.back() != '?' && out.back() != '&') {
    out += '&';
  }
  return out + query;
}

std::optional<std::string> http_get(const std::string& url,
                                    const std::optional<std::filesystem::path>& ca_bundle,
                                    StreamHandler& handler) {
  CurlEasy curl = new_easy_handle();
  // This also covers a failed global initialisation, which yields a null handle.
  if (!curl) return "cannot initialise libcurl";
  Transfer transfer(curl.get(), handler);
  // curl writes its detailed message into this buffer. The buffer lives until curl_easy_perform
  // has returned and been checked.
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  // The service's answers, and the tarball URLs it hands out, are trusted only over TLS.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Redirect targets are held to the same HTTPS-only rule as the first request.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (ca_bundle) curl_easy_setopt(c, CURLOPT_CAINFO, ca_bundle->c_str());
  // The receive buffer is sized to kBodyChunk, the chunk bound that StreamHandler states.
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(kBodyChunk));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  CaughtInterrupt interrupt;
  // Progress callbacks are off unless enabled; on_progress needs them to poll the interrupt during
  // the transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &interrupt);

  const CURLcode code = curl_easy_perform(c);
  // Checked first, so an interrupt throws instead of returning curl's "aborted by callback" text.
  if (interrupt.interrupted()) throw CtrlCInterrupt();
  // A handler's error takes precedence over curl's code, which after such a stop is only a write
  // error.
  if (transfer.error()) return transfer.error();
  if (code != CURLE_OK) {
    return error_buffer[0] != '\0' ? std::string(error_buffer)
                                   : std::string(curl_easy_strerror(code));
  }
  // An answer without a body never reaches on_write, so its head is handed over here; an error
  // from on_head is returned too.
  if (!transfer.deliver_head()) return transfer.error();
  return std::nullopt;
}

}  // namespace kt::upgrade
