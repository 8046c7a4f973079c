// The command line with which Windows' command interpreter opens a URL in the default browser,
// kept apart from the Windows code so that its quoting is checked on every platform.
#pragma once

#include <string>
#include <string_view>

namespace qd {

// `cmd /c start "" "URL"`: start's first quoted argument is the window title, so an empty one
// goes first and the URL is the thing to open. cmd reads its command line with rules of its
// own, so the URL is passed inside double quotes, which keep & | < > ^ ( ) ; from being
// operators, and the few characters that could still reach cmd as syntax are percent-encoded
// (a browser sends them encoded anyway):
// - `"` would end the quoted part: %22;
// - cmd expands %NAME% even inside quotes and has no escape for %: a % that does not start a
//   %XX escape becomes %25, so no %PATH% or the like survives. An escape can still read as a
//   variable when it and the text up to the next % spell one (%CD%B1 holds %CD%, the current
//   folder), which only changes the URL: the console URL that this program opens holds no %;
// - control characters (a line feed or carriage return ends cmd's command) and space: %XX.
// Everything else, bytes of UTF-8 included, is kept as it is.
std::string cmdStartLine(std::string_view url);

}  // namespace qd
