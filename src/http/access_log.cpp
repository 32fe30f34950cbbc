// The access-log layer: one info line per request under the route prefix, written after the
// answer is complete. Credentials never reach it in clear: query parameters, header values and
// body members whose names say they carry a credential (IsCredentialName) are masked, a text
// member holding JSON that mentions one is masked whole, and a body that cannot be read as JSON
// but mentions one is masked as a whole.
#include <algorithm>
#include <chrono>
#include <map>

#include "http/middleware.h"
#include "http/response.h"
#include "log/log.h"

namespace vandrel::http {
namespace {

constexpr std::string_view kMask = "***";

bool EqualsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool ContainsFold(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (EqualsFold(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

// Names that carry a credential, in any letter case: the headers that hold one by their nature,
// and any header, query parameter or body member whose name speaks of a token, a secret, a
// password or an API key.
bool IsCredentialName(std::string_view name) {
  static constexpr std::string_view kWhole[] = {"authorization", "proxy-authorization", "cookie",
                                                "set-cookie", "pwd"};
  static constexpr std::string_view kParts[] = {"token",   "secret", "passw",
                                                "api-key", "apikey", "api_key"};
  for (std::string_view whole : kWhole) {
    if (EqualsFold(name, whole)) return true;
  }
  for (std::string_view part : kParts) {
    if (ContainsFold(name, part)) return true;
  }
  return false;
}

// Whether text that cannot be taken apart may hold a credential.
bool MentionsCredential(std::string_view text) {
  static constexpr std::string_view kWords[] = {
      "passw", "pwd", "token", "secret", "apikey", "api-key", "api_key", "authorization", "cookie"};
  for (std::string_view word : kWords) {
    if (ContainsFold(text, word)) return true;
  }
  return false;
}

// The target with the value of every credential query parameter replaced by the mask.
std::string MaskURL(std::string_view target) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view rest = target.substr(q + 1);
  bool first = true;
  for (;;) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (!first) out += '&';
    first = false;
    const size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    // A key that does not decode is judged by its raw text.
    if (IsCredentialName(key.ok() ? std::string_view(*key) : pair.substr(0, eq))) {
      out += pair.substr(0, eq);
      out += '=';
      out += kMask;
    } else {
      out += pair;
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out;
}

// All request headers as name (canonical form) to values, written the way the platform's
// services print such a map: map[Accept:[*/*] Authorization:[***]]. Host is not a header
// here; it names the server.
std::string HeaderText(const Request::Header& header) {
  std::map<std::string, std::vector<std::string>> values;
  for (const auto& f : header) {
    std::string name =
        CanonicalHeaderKey(std::string_view(f.name_string().data(), f.name_string().size()));
    if (name == "Host") continue;
    std::string value(f.value());
    if (IsCredentialName(name)) value = std::string(kMask);
    values[std::move(name)].push_back(std::move(value));
  }
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, list] : values) {
    if (!first) out += ' ';
    first = false;
    out += name;
    out += ":[";
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out += ' ';
      out += list[i];
    }
    out += ']';
  }
  out += ']';
  return out;
}

size_t SkipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// Reads the JSON string starting at s[i] (a quote); returns its end (past the closing quote)
// and its decoded text in `*text` (escapes of ASCII letters decoded, enough to compare a name).
size_t ReadJSONString(std::string_view s, size_t i, std::string* text) {
  ++i;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') return i + 1;
    if (c == '\\') {
      if (i + 1 >= s.size()) return std::string_view::npos;
      const char e = s[i + 1];
      if (e == 'u' && i + 5 < s.size()) {
        const unsigned long cp = std::strtoul(std::string(s.substr(i + 2, 4)).c_str(), nullptr, 16);
        *text += cp < 0x80 ? static_cast<char>(cp) : '?';
        i += 6;
        continue;
      }
      *text += e;
      i += 2;
      continue;
    }
    *text += c;
    ++i;
  }
  return std::string_view::npos;
}

// How deep MaskJSON follows objects and arrays; deeper bodies are judged as a whole.
constexpr int kMaxMaskDepth = 64;

// Whether the JSON string `value` (quotes included) holds an object or a list in JSON text, as
// the preview's node settings do when they come as the text of a job's "config" header.
bool HoldsJSON(std::string_view value) {
  auto text = json::Unmarshal(value);
  if (!text.ok() || !text->is_string()) return false;
  auto inner = json::Unmarshal(text->get_ref<const std::string&>());
  return inner.ok() && (inner->is_object() || inner->is_array());
}

// Appends `value` (one JSON value, blanks around it excluded) to `out` as written, but with the
// value of every credential member of every object in it, at any depth, replaced by "***".
// False when the value is not well-formed or nests too deep.
bool MaskJSON(std::string_view value, int depth, std::string* out) {
  if (value.empty()) return false;
  if (value.front() != '{' && value.front() != '[') {
    // A text that holds JSON naming a credential is masked whole: its members cannot be told
    // apart from the outside.
    if (value.front() == '"' && MentionsCredential(value) && HoldsJSON(value)) {
      *out += "\"***\"";
    } else {
      out->append(value);
    }
    return true;
  }
  if (depth >= kMaxMaskDepth) return false;
  const bool object = value.front() == '{';
  const char close = object ? '}' : ']';
  size_t copied = 0;  // value[0, copied) is in `out`
  size_t i = SkipBlanks(value, 1);
  if (i < value.size() && value[i] == close) {
    out->append(value);
    return i + 1 == value.size();
  }
  for (;;) {
    bool masked = false;
    if (object) {
      if (i >= value.size() || value[i] != '"') return false;
      std::string name;
      i = ReadJSONString(value, i, &name);
      if (i == std::string_view::npos) return false;
      i = SkipBlanks(value, i);
      if (i >= value.size() || value[i] != ':') return false;
      i = SkipBlanks(value, i + 1);
      masked = IsCredentialName(name);
    }
    const std::string_view member = FirstJSONValue(value.substr(i));
    if (member.empty()) return false;
    out->append(value.substr(copied, i - copied));
    if (masked) {
      *out += "\"***\"";
    } else if (!MaskJSON(member, depth + 1, out)) {
      return false;
    }
    i += member.size();
    copied = i;
    i = SkipBlanks(value, i);
    if (i < value.size() && value[i] == ',') {
      i = SkipBlanks(value, i + 1);
      continue;
    }
    if (i < value.size() && value[i] == close && i + 1 == value.size()) {
      out->append(value.substr(copied));
      return true;
    }
    return false;
  }
}

// The body as written, with the value of each credential member (at any depth, names in any
// letter case, since the decoders match names that way) replaced by "***". A body that is not
// well-formed JSON but mentions a credential is replaced as a whole.
std::string MaskBody(std::string_view body) {
  const size_t begin = SkipBlanks(body, 0);
  if (begin >= body.size() || (body[begin] != '{' && body[begin] != '[')) {
    if (MentionsCredential(body) && !json::Unmarshal(body).ok()) return std::string(kMask);
    return std::string(body);
  }
  const std::string_view value = FirstJSONValue(body.substr(begin));
  std::string masked;
  // Whatever follows the value is not decoded, but would be logged: it must not carry one.
  if (value.empty() || !MaskJSON(value, 0, &masked) ||
      MentionsCredential(body.substr(begin + value.size()))) {
    return MentionsCredential(body) ? std::string(kMask) : std::string(body);
  }
  return std::string(body.substr(0, begin)) + masked +
         std::string(body.substr(begin + value.size()));
}

// The media type of a Content-Type value: the text before any ';' or blank.
std::string_view MediaType(std::string_view content_type) {
  const size_t end = content_type.find_first_of("; ");
  return content_type.substr(0, end);
}

const std::string* StoredText(const Request& r, std::string_view key) {
  const std::any* v = r.Get(key);
  return v == nullptr ? nullptr : std::any_cast<std::string>(v);
}

}  // namespace

HandlerFunc LoggerMiddleware(const ServerSettings& settings, std::vector<SkipperFunc> skippers) {
  const int64_t max_logged = settings.max_logger_length;
  return [max_logged, skippers = std::move(skippers)](Request& r) {
    if (SkipHandler(r, skippers)) {
      r.Next();
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    const std::string path = r.Path();
    const std::string method(r.Method());
    const auto& h = r.header();

    int64_t content_length = 0;
    if (h[bhttp::field::transfer_encoding].empty()) {
      const auto cl = h[bhttp::field::content_length];
      if (!cl.empty()) content_length = std::strtoll(std::string(cl).c_str(), nullptr, 10);
    } else {
      content_length = -1;
    }

    log::Entry entry = log::WithContext(NewTagContext(r.ctx(), "__request__"))
                           .WithField("ip", r.ClientIP())
                           .WithField("method", method)
                           .WithField("url", MaskURL(r.Target()))
                           .WithField("proto", h.version() == 10 ? "HTTP/1.0" : "HTTP/1.1")
                           .WithField("header", HeaderText(h))
                           .WithField("user_agent", r.GetHeader("User-Agent"))
                           .WithField("content_length", content_length);
    if ((method == "POST" || method == "PUT") &&
        MediaType(r.GetHeader("Content-Type")) != "multipart/form-data") {
      const std::string* body = StoredText(r, kReqBodyKey);
      if (body != nullptr && static_cast<int64_t>(body->size()) <= max_logged) {
        entry = entry.WithField("body", MaskBody(*body));
      }
    }

    r.Next();

    entry = entry.WithField("res_status", static_cast<int64_t>(r.status()))
                .WithField("res_length", r.WrittenSize());
    if (const std::string* body = StoredText(r, kResBodyKey);
        body != nullptr && static_cast<int64_t>(body->size()) <= max_logged) {
      entry = entry.WithField("res_body", *body);
    }
    entry = entry.WithField("user_id", GetUserID(r));
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    entry.Logf(log::kInfo, "[http] {}-{}-{}-{}({}ms)", path, method, r.ClientIP(), r.status(),
               static_cast<int64_t>(elapsed));
  };
}

}  // namespace vandrel::http
