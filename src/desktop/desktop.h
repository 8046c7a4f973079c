// The program's touch points with the person's desktop at start-up: the message box that shows
// the session code, the console page opened in the default browser, and where the running
// executable lives. desktop_x11.cpp and desktop_windows.cpp provide them; CMake picks one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qd {

// The title of the message box.
inline constexpr std::string_view codeBoxTitle = "Quarnell Desk";

// The text of the message box: "Your code is ", the code, CR LF CR LF, "Keep this program
// open.", CR LF, and the status text.
std::string codeBoxText(std::string_view code, std::string_view status);

// Shows codeBoxText(code, status) under codeBoxTitle in a message box with one OK button and
// returns when the person has closed it. Blocks the calling thread all that time, so call it
// from a thread of its own, never from an I/O thread. Any thread may call it.
//
// Returns at once, without a box, when the text or the title holds a NUL character, and when no
// box can be shown:
// - Windows: MessageBoxW of user32.dll, looked up at each call, with no owner window, the
//   information icon, and above all other windows. Nothing when user32.dll or the function
//   cannot be loaded.
// - X11: the desktop's own dialog program, the first of zenity, kdialog and xmessage found on
//   PATH, started directly (no shell) with the line breaks as LF; it is waited for until it
//   exits, however it exits. Nothing when DISPLAY is unset or empty, or none of them is found.
void showCode(std::string_view code, std::string_view status);

// Starts opening `url` in the default browser and returns at once: it waits neither for the
// browser nor for the command that starts it, and reads none of their output. Every failure is
// silent: the console stays reachable at its URL.
// - Windows: cmd of the system folder with /c start "" "URL" (see cmdStartLine in
//   cmd_start.h for how the URL is kept whole).
// - X11: xdg-open, found on PATH and started directly (no shell) with the URL as its only
//   argument, stdin, stdout and stderr on /dev/null, in a session of its own and detached from
//   this process, so that it leaves no zombie. Nothing when the URL holds a NUL character.
void openBrowser(std::string_view url);

// The absolute path of the running executable (Linux: /proc/self/exe; Windows:
// GetModuleFileNameW); nothing when the system cannot tell.
std::optional<std::filesystem::path> executablePath();

}  // namespace qd
