/*
 * Performs one HTTP exchange through libcurl and turns its outcome into a Response or an error
 * that names the method and URL. Perform wraps SendAndRead to count the outcome; SendAndRead
 * checks and builds the header list, configures a fresh handle and runs the transfer. While it
 * runs, libcurl calls OnHeader and OnBody, which fill a Received on the caller's stack. That
 * structure, the header list and the request body are only borrowed by the handle, so they must
 * stay in place until the transfer is over.
 */
#include "platform/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>

#include "platform/body.h"

namespace vandrel::platform {
namespace {

constexpr const char* kUserAgent = "vandrel-platform-client/3";

// Folds only ASCII letters by hand, so the result does not depend on the process locale.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// "GET" -> "Get", the way failures name the method.
std::string MethodWord(std::string_view method) {
  // The loop starts at 1 to keep the first letter as given.
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

// Works on unsigned char so that bytes from 128 up count as >= 127 and are refused instead of
// turning negative. An empty name is refused too.
bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // Token characters only: no separators, blanks or controls.
    if (c <= ' ' || c >= 127 ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) !=
            std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// An empty value passes; SendAndRead has a special form for it.
bool ValidValue(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Handed to both callbacks as their user pointer. too_long records that OnBody itself stopped the
// transfer, which libcurl's result code alone would show only as a write error.
struct Received {
  Response response;
  int64_t max_body = 0;  // 0 or less: no limit
  bool too_long = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Received*>(user);
  const size_t n = size * count;
  // The check comes before the append, so the body never grows past the cap. With max_body 10 and
  // 8 bytes held, a chunk of 2 fits (10 > 10 is false), while a chunk of 3 is dropped whole and
  // ends the transfer.
  if (r->max_body > 0 &&
      static_cast<uint64_t>(r->response.body.size()) + n > static_cast<uint64_t>(r->max_body)) {
    r->too_long = true;
    return 0;  // anything short of `n` makes libcurl stop the transfer
  }
  r->response.body.append(data, n);
  return n;
}

// Called by libcurl once per header line, including the status line and the blank line that ends
// the block. Lines without a colon add nothing. Returning the full length is required even for
// those, since any other number aborts the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Received*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    r->response.headers.clear();  // a new response (after a redirect or 100 Continue)
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    r->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

// Must run before the first curl_easy_init. Left to itself, that call would do the global set-up
// implicitly, which is not thread-safe with every libcurl; call_once makes concurrent first
// requests wait for one set-up.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns the list so that every return of SendAndRead frees it, including the early ones for refused
// headers. Freeing a null list does nothing.
struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
};

}  // namespace

std::string_view Response::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return v;
  }
  return {};
}

std::string Response::TrimmedBody() const {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t first = body.find_first_not_of(kSpace);
  // A body that is empty or all white space stops here; without this, the subtraction below would
  // work on npos.
  if (first == std::string::npos) return {};
  return body.substr(first, body.find_last_not_of(kSpace) - first + 1);
}

namespace {

Result<Response> SendAndRead(const HTTPRequest& request) {
  const std::string failure = fmt::format("{} \"{}\": ", MethodWord(request.method), request.url);

  SList headers;
  bool has_accept = false, has_agent = false, has_content_type = false;
  std::string_view content_type;
  for (const auto& [name, value] : request.headers) {
    if (!ValidName(name))
      return Error(failure + fmt::format("invalid header field name \"{}\"", name));
    if (!ValidValue(value)) {
      return Error(failure + fmt::format("invalid header field value for \"{}\"", name));
    }
    has_accept = has_accept || EqualFold(name, "Accept");
    has_agent = has_agent || EqualFold(name, "User-Agent");
    if (EqualFold(name, "Content-Type")) {
      has_content_type = true;
      content_type = value;
    }
    // "Name;" is how libcurl is told to send a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers.list = curl_slist_append(headers.list, line.c_str());
  }
  if (!has_accept) {
    const std::string accept =
        IsJSONType(content_type) ? "Accept: " + std::string(content_type) : "Accept:";
    headers.list = curl_slist_append(headers.list, accept.c_str());
  }
  headers.list = curl_slist_append(headers.list, "Expect:");  // no 100-continue round trip
  if (!has_content_type) {
    // Keep libcurl from labelling a body as a form on its own.
    headers.list = curl_slist_append(headers.list, "Content-Type:");
  }

  GlobalInit();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Error(failure + "cannot create an HTTP handle");
  Received received;
  received.max_body = request.max_body;
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  // Keeps libcurl from using signals for its timeouts, which is unsafe in a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  // These two callbacks share `received` and run inside curl_easy_perform on this thread, so it
  // needs no lock.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &received);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // Both the first URL and redirect targets are held to these schemes, so an answer cannot
  // redirect the transfer to, say, a file: URL.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Closes the connection after the transfer; the handle is destroyed below, so there is nothing
  // to reuse it.
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  if (!has_agent) curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  if (request.max_body > 0) {
    // Refuses an announced Content-Length above the cap before any of the body is read.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  }
  if (request.timeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  }
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
  } else {
    // Replaces only the method word. For PUT and PATCH the body options below select libcurl's
    // POST handling, and this string is what goes on the request line.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // The methods that carry a body send one, empty when there is none (Content-Length: 0).
  const bool carries_body =
      request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
  if (request.body || carries_body) {
    static const char kEmpty[] = "";
    const char* data = request.body ? request.body->data() : kEmpty;
    const size_t size = request.body ? request.body->size() : 0;
    // The explicit size lets a body contain NUL bytes, as libcurl would otherwise measure it with
    // strlen. CURLOPT_POSTFIELDS does not copy the data, so it must outlive the transfer;
    // `request` and the static empty string both do.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data);
  }

  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  // The status has to be fetched before the clean-up, which destroys the handle. After redirects
  // it is that of the last response.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // Tested before the general failure so that the error names the cap. The flag covers answers
  // that grew too long while being read, the result code those that announced it.
  if (received.too_long || code == CURLE_FILESIZE_EXCEEDED) {
    return Error(failure + fmt::format("platform answer exceeds {} bytes", request.max_body));
  }
  if (code != CURLE_OK) {
    // The buffer starts zeroed, so an empty one means libcurl gave no detail and the generic text
    // for the code is used.
    std::string text = failure + (error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code));
    // The platform could not be reached or did not answer in time; a malformed request or
    // answer is no outage.
    const bool unreachable = code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_CONNECT ||
                             code == CURLE_OPERATION_TIMEDOUT || code == CURLE_SEND_ERROR ||
                             code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING ||
                             code == CURLE_PARTIAL_FILE;
    return unreachable ? Error::Transient(std::move(text)) : Error(std::move(text));
  }
  received.response.status = static_cast<int>(status);
  return std::move(received.response);
}

}  // namespace

Result<Response> Perform(const HTTPRequest& request, PlatformMetrics* metrics) {
  Result<Response> response = SendAndRead(request);
  // A status of 0 stands for a request that got no usable answer, including one refused for its
  // headers. An HTTP error status such as 500 is still an ok result here and is counted as 500.
  if (metrics != nullptr) metrics->Request(response.ok() ? response->status : 0);
  return response;
}

}  // namespace vandrel::platform
