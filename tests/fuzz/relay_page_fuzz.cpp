// The scanner that finds the relay address in a page of the support site (HTML, or JSON whose
// strings carry that HTML with escapes).
//
// Properties: any address found begins with "ws://" or "wss://" and has no white space at either
// end, and it cannot hold both a double quote and a "<" (each marker ends at one of them); an
// address put into either marker of a page, plain or JSON-escaped, behind an unusable first
// occurrence of the other marker, is found as it was put.
#include "discovery/relay_page_scan.h"
#include "fuzz_support.h"

#include <cstdint>
#include <string>

namespace {

bool asciiSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// The address as a page would carry it, when the scanner can find it as it is.
bool carriable(std::string_view address) {
  if (!(address.starts_with("ws://") || address.starts_with("wss://"))) return false;
  if (asciiSpace(address.back())) return false;
  // Unicode white space at the end would be trimmed; keep to ASCII to stay clear of it.
  for (char c : address) {
    if (static_cast<unsigned char>(c) >= 0x80 || c == '"' || c == '<' || c == '\\') return false;
  }
  return true;
}

std::string jsonEscaped(std::string_view html) {
  std::string out;
  for (char c : html) {
    if (c == '/')
      out += "\\/";
    else if (c == '"')
      out += "\\\"";
    else if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else
      out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = qd::fuzz::asText(data, size);

  const auto found = qd::discovery::scanRelayPage(input);
  if (found) {
    const std::string& a = *found;
    FUZZ_CHECK(a.starts_with("ws://") || a.starts_with("wss://"));
    FUZZ_CHECK(!asciiSpace(a.front()) && !asciiSpace(a.back()));
    FUZZ_CHECK(a.find('"') == std::string::npos || a.find('<') == std::string::npos);
  } else {
    FUZZ_CHECK(found.error() == "relay address missing");
  }

  // The input, cut at its first NUL, as the address in a page.
  const std::string_view address = input.substr(0, input.find('\0'));
  if (carriable(address)) {
    const std::string a(address);
    const std::string attribute = "<html><div class=\"x\" data-relay=\"  " + a + "\t\"></div>";
    const std::string text = "<p>desk-relay: " + a + " </p>";
    for (const std::string& page :
         {attribute, text, "<p>desk-relay:</p>" + attribute, "<i data-relay=\"\"></i>" + text}) {
      const auto plain = qd::discovery::scanRelayPage(page);
      FUZZ_CHECK(plain && *plain == a);
      const auto escaped = qd::discovery::scanRelayPage("{\"content\":{\"rendered\":\"" +
                                                        jsonEscaped(page) + "\"}}");
      FUZZ_CHECK(escaped && *escaped == a);
    }
  }
  return 0;
}
