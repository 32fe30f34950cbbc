// Fuzzes the shared JSON codec: whatever Unmarshal accepts, Marshal must write in the codec's
// form, and that text must decode to the same value and encode to the same bytes again (every
// peer compares these texts byte for byte). The indented form must decode to the same value.
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "json/codec.h"

namespace {

using vandrel::fuzz::Check;

// The codec's form: valid UTF-8, no raw control characters, and "<", ">" and "&" escaped.
void CheckForm(std::string_view out) {
  Check(vandrel::fuzz::IsValidUtf8(out), "output is valid UTF-8", out);
  for (char c : out) {
    Check(static_cast<unsigned char>(c) >= 0x20, "no raw control character in the output", out);
    Check(c != '<' && c != '>' && c != '&', "HTML characters are escaped", out);
  }
  Check(out.find("\xE2\x80\xA8") == std::string_view::npos &&
            out.find("\xE2\x80\xA9") == std::string_view::npos,
        "U+2028 and U+2029 are escaped", out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = vandrel::json::Unmarshal(text);
  if (!value.ok()) {
    Check(!value.error().message().empty(), "a decoding error has a message");
    return 0;
  }
  auto out = vandrel::json::Marshal(*value);
  Check(out.ok(), "a decoded value encodes", out.ok() ? "" : out.error().message());
  CheckForm(*out);

  auto again = vandrel::json::Unmarshal(*out);
  Check(again.ok(), "the codec's output decodes", *out);
  Check(*again == *value, "decoding the output gives the same value", *out);
  auto out2 = vandrel::json::Marshal(*again);
  Check(out2.ok() && *out2 == *out, "encoding is stable", *out);

  auto indented = vandrel::json::MarshalIndent(*value, "  ");
  Check(indented.ok(), "a decoded value encodes indented");
  auto from_indented = vandrel::json::Unmarshal(*indented);
  Check(from_indented.ok() && *from_indented == *value, "the indented output decodes to the value",
        *indented);
  return 0;
}
