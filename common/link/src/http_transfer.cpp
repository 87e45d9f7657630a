/*
 * Runs one HTTP GET or POST through a libcurl easy handle that a private multi handle drives. The
 * loop in run can then enforce a read time-out that restarts whenever bytes move, on top of curl's
 * own connect time-out. perform builds the handles, and configure wires every callback to one
 * Exchange, which gathers headers, body, activity times, a refusal and curl's text trace as the
 * transfer runs. Once run returns, perform turns the Exchange into either the response or an
 * HttpError that carries the request line and that trace.
 */
#include "http_transfer.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <pwd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <string_view>
#include <variant>

#include "kt/host/limits.hpp"
#include "peer_owner.hpp"

namespace kt::http {

namespace {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
using Multi = std::unique_ptr<CURLM, MultiDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// Keeps an easy handle in a multi handle for one transfer; must die before either handle.
class Attachment {
 public:
  // attached_ records whether curl_multi_add_handle succeeded, so the destructor removes only a
  // handle that was really added; perform declares the Attachment after both handles so it is
  // destroyed before them.
  Attachment(CURLM* multi, CURL* easy)
      : multi_(multi), easy_(easy), attached_(curl_multi_add_handle(multi, easy) == CURLM_OK) {}
  ~Attachment() {
    if (attached_) curl_multi_remove_handle(multi_, easy_);
  }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;
  [[nodiscard]] bool attached() const { return attached_; }

 private:
  CURLM* multi_;
  CURL* easy_;
  bool attached_;
};

// Caps the lines kept in Exchange::trace; once full, later lines are dropped rather than replacing
// older ones.
constexpr std::size_t MAX_TRACE_LINES = 200;

// What the callbacks learn while the transfer runs.
struct Exchange {
  // Set by perform before configure runs; on_connected reads local_owners through it.
  const Request* request = nullptr;
  HttpResponse response;
  std::optional<std::string> refusal;  // why the peer was not asked
  // Set by on_connected; until then run does not count silence, and a curl time-out counts as no
  // connection in no_connection.
  bool connected = false;
  // Moved forward by each callback that sees bytes; run measures the read silence from here.
  Clock::time_point last_activity = Clock::now();
  // Highest upload count seen so far, so only real upload progress counts as activity.
  curl_off_t uploaded = 0;
  // Set by on_body when the body would pass kMaxAnswerBytes; perform reports it ahead of curl's
  // own error code.
  bool too_large = false;
  std::vector<std::string> trace;

  void touch() { last_activity = Clock::now(); }
};

// An empty or all-whitespace view yields an empty view.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  // Written as a subtraction so it cannot overflow: a chunk is appended only when it fits, so
  // body.size() never exceeds kMaxAnswerBytes. With 10 bytes of room left, a 12-byte chunk is
  // refused and the transfer stops.
  if (size * count > kMaxAnswerBytes - ex->response.body.size()) {
    ex->too_large = true;
    return 0;  // curl ends the transfer
  }
  ex->response.body.append(data, size * count);
  ex->touch();
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::string_view line = trim(std::string_view(data, size * count));
  ex->touch();
  if (line.starts_with("HTTP/")) {
    ex->response.headers.clear();  // a new response (after an interim one) starts afresh
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    ex->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                      std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

// Falls back to the bare uid when no passwd entry exists.
std::string user_text(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry ? fmt::format("{} (uid {})", entry->pw_name, uid) : fmt::format("uid {}", uid);
}

// Before anything is sent: on this machine any user may listen on a free unprivileged
// port, so the socket that took the connection must belong to one of the expected users.
std::optional<std::string> refuse_peer(const link::Connection& connection, const std::vector<uid_t>& owners,
                                       HttpResponse& response) {
  // A RemotePeer needs no owner; an unknown owner refuses the call, since the port could then be
  // anyone's.
  const auto standing = link::peer_owner(connection);
  if (std::holds_alternative<link::RemotePeer>(standing)) return std::nullopt;
  if (const auto* unknown = std::get_if<link::PeerUnknown>(&standing)) {
    return "cannot tell who holds the port on this machine: " + unknown->reason;
  }
  const uid_t uid = std::get<link::PeerOwner>(standing).uid;
  // Recorded even when the owner is accepted, so the response tells which local user answered.
  response.local_owner = uid;
  if (std::find(owners.begin(), owners.end(), uid) != owners.end()) return std::nullopt;
  std::vector<std::string> expected;
  for (const uid_t owner : owners) expected.push_back(user_text(owner));
  return fmt::format("the port on this machine is held by {}, not by {}", user_text(uid),
                     fmt::join(expected, " or "));
}

// Called once the connection stands: from here the read time-out counts.
int on_connected(void* user, char* peer_ip, char* local_ip, int peer_port, int local_port) {
  // Returning CURL_PREREQFUNC_ABORT stops curl before the request goes out; the reason stays in
  // ex->refusal, which perform checks before curl's code.
  auto* ex = static_cast<Exchange*>(user);
  ex->connected = true;
  ex->touch();
  if (ex->request->local_owners) {
    // Null addresses become empty texts, which peer_owner cannot parse, so it returns PeerUnknown
    // and the call is refused.
    const link::Connection connection{peer_ip ? peer_ip : "", static_cast<unsigned>(peer_port),
                                      local_ip ? local_ip : "", static_cast<unsigned>(local_port)};
    ex->refusal = refuse_peer(connection, *ex->request->local_owners, ex->response);
    if (ex->refusal) return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto* ex = static_cast<Exchange*>(user);
  // curl calls this often even when nothing moves, so touching only on growth keeps idle calls
  // from restarting the read time-out; download bytes already touch through on_body.
  if (uploaded > ex->uploaded) {
    ex->uploaded = uploaded;
    ex->touch();
  }
  return 0;
}

// Keeps curl's own account of the call (never headers or bodies) for the failure trace.
int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (type == CURLINFO_TEXT && ex->trace.size() < MAX_TRACE_LINES) {
    ex->trace.emplace_back(trim(std::string_view(data, size)));
  }
  return 0;
}

// For example, 2.5 s becomes 2500 ms, and 0.0004 s rounds to 0 and is raised to 1 ms.
std::chrono::milliseconds to_ms(double seconds) {
  // curl reads 0 as "its default"; a time-out of nothing still has to end.
  return std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000.0)));
}

const char* method_name(Method m) { return m == Method::post ? "POST" : "GET"; }

std::string format_trace(const Request& request, std::string_view description,
                         std::string_view cause, const Exchange& ex) {
  std::string trace = fmt::format("{} {} failed: {}\n  cause: {}", method_name(request.method),
                                  request.url, description, cause);
  for (const auto& line : ex.trace) trace += fmt::format("\n  * {}", line);
  return trace;
}

// False when libcurl would not take the callback that checks the peer (older than 7.80.0).
[[nodiscard]] bool configure(CURL* h, const Request& request, const curl_slist* headers, Exchange& ex,
                             char* errors) {
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Only http and https URLs are accepted; NOSIGNAL keeps curl from using signals in its name
  // lookups and time-outs.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The buffer belongs to perform and must stay valid for the whole transfer.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(to_ms(request.timeout.connect).count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (request.method == Method::post) {
    // A missing body posts zero bytes. CURLOPT_POSTFIELDS does not copy, so the Request that
    // perform borrows must outlive the transfer.
    const std::string_view body = request.body ? std::string_view(*request.body) : "";
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  // Both calls must succeed for the peer check to exist. The result is returned rather than
  // thrown, so perform fails only when local_owners was asked for.
  const bool can_veto = curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_connected) == CURLE_OK &&
                        curl_easy_setopt(h, CURLOPT_PREREQDATA, &ex) == CURLE_OK;
  // Without NOPROGRESS 0, curl never calls the progress function.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  // VERBOSE is what makes curl call the debug function that fills the trace.
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, on_debug);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &ex);
  return can_veto;
}

HeaderList header_list(const std::vector<std::string>& headers) {
  HeaderList list;
  for (const auto& header : headers) {
    // curl_slist_append returns the new head and leaves the old list intact when it fails, so
    // `list` keeps ownership until an append succeeds.
    curl_slist* grown = curl_slist_append(list.get(), header.c_str());
    if (!grown) throw std::bad_alloc();
    (void)list.release();  // now owned by `grown`
    list.reset(grown);
  }
  return list;
}

// Drives the transfer, sleeping in curl_multi_poll; nullopt when the answer went silent
// for longer than the read time-out.
std::optional<CURLcode> run(CURLM* multi, Exchange& ex, std::chrono::milliseconds read_limit) {
  // Each turn lets curl advance, then returns curl's result once nothing is running; a multi
  // failure, or a finish without a DONE message, is reported as CURLE_FAILED_INIT.
  for (;;) {
    int running = 0;
    const CURLMcode mcode = curl_multi_perform(multi, &running);
    if (mcode != CURLM_OK) return CURLE_FAILED_INIT;
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) return msg->data.result;
      }
      return CURLE_FAILED_INIT;
    }
    // Before the connection stands, only the connect time-out applies and poll just waits
    // read_limit at a time. After it, the wait shrinks to what is left: with a 5000 ms limit and
    // 3200 ms of silence, poll waits at most 1800 ms.
    auto wait = read_limit;
    if (ex.connected) {
      const auto silent =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ex.last_activity);
      if (silent >= read_limit) return std::nullopt;
      wait = read_limit - silent;
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
}

// Gives HttpError's offline flag: failing to resolve or connect means the node is unreachable, and
// a time-out counts only if it struck before the connection stood.
bool no_connection(CURLcode code, const Exchange& ex) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return true;
    case CURLE_OPERATION_TIMEDOUT:
      return !ex.connected;
    default:
      return false;
  }
}

}  // namespace

HttpResponse perform(const Request& request) {
  // Declared first, so it outlives the Attachment and both handles whose callbacks write into it.
  Exchange ex;
  std::array<char, CURL_ERROR_SIZE> errors{};
  // Every failure goes out through fail, which adds the request line and the curl trace gathered
  // so far.
  const auto fail = [&](const std::string& description, std::string_view cause, bool offline) {
    return HttpError(description, format_trace(request, description, cause, ex), offline);
  };

  const HeaderList headers = header_list(request.headers);
  Easy easy(curl_easy_init());
  Multi multi(curl_multi_init());
  if (!easy || !multi) throw fail("Cannot start an HTTP call", "libcurl refused a handle", false);
  ex.request = &request;
  // If the peer check cannot be set but no local_owners were asked for, the call goes on without
  // it.
  if (!configure(easy.get(), request, headers.get(), ex, errors.data()) && request.local_owners) {
    // The connection would be used without anyone asking who took it.
    throw fail("Cannot start an HTTP call", local_owner_check_unsupported().value_or("libcurl refused the peer check"),
               false);
  }
  const Attachment attachment(multi.get(), easy.get());
  if (!attachment.attached()) {
    throw fail("Cannot start an HTTP call", "libcurl refused the transfer", false);
  }

  const auto read_limit = to_ms(request.timeout.read);
  const auto code = run(multi.get(), ex, read_limit);
  if (!code) {
    throw fail(
        fmt::format("Read timed out: the server was silent for {:g} s", request.timeout.read),
        "read time-out", false);
  }
  // Refusal and the size bound are checked before curl's code, because each ends the transfer
  // through a callback, which curl reports only as a generic error.
  if (ex.refusal) throw fail(*ex.refusal, "the peer's owner", false);
  if (ex.too_large) throw fail(kAnswerTooLarge, "answer size bound", false);
  if (*code != CURLE_OK) {
    // curl's error buffer is more specific when it was filled; otherwise the generic text for the
    // code is used.
    const std::string description = errors[0] ? errors.data() : curl_easy_strerror(*code);
    throw fail(description,
               fmt::format("curl error {}: {}", static_cast<int>(*code), curl_easy_strerror(*code)),
               no_connection(*code, ex));
  }
  // The status is read only after a transfer that curl reports as successful.
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &ex.response.status);
  return std::move(ex.response);
}

}  // namespace kt::http

namespace kt {

std::optional<std::string> local_owner_check_unsupported() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // Compares the running libcurl's version number with the threshold for CURLOPT_PREREQFUNCTION; a
  // missing info struct counts as too old.
  if (info && info->version_num >= 0x075000) return std::nullopt;
  return fmt::format("libcurl {} cannot check who answers on this machine's ports; 7.80.0 or newer is needed",
                     info && info->version ? info->version : "of unknown version");
}

}  // namespace kt
