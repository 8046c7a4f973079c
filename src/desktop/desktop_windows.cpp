#include <windows.h>

#include <climits>
#include <string>
#include <utility>

#include "desktop/cmd_start.h"
#include "desktop/desktop.h"

namespace qd {
namespace {

static_assert((MB_OK | MB_ICONINFORMATION | MB_TOPMOST) == 0x40040);

// UTF-16 of a UTF-8 text (invalid sequences become U+FFFD); nothing when the text holds a NUL
// character, which would cut the NUL-terminated string short.
std::optional<std::wstring> wide(std::string_view text) {
  if (text.find('\0') != std::string_view::npos || text.size() > INT_MAX) return std::nullopt;
  if (text.empty()) return std::wstring();
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring out(std::size_t(size), L'\0');
  if (MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), size) != size) {
    return std::nullopt;
  }
  return out;
}

// A loaded DLL, released when the owner goes.
class Library {
 public:
  explicit Library(HMODULE module) noexcept : module_(module) {}
  ~Library() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  HMODULE get() const noexcept { return module_; }

 private:
  HMODULE module_;
};

// A kernel object handle, closed when the owner goes.
class Handle {
 public:
  explicit Handle(HANDLE handle) noexcept : handle_(handle) {}
  ~Handle() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

 private:
  HANDLE handle_;
};

// The command interpreter of the system folder. CreateProcessW's own search for a bare "cmd"
// looks in the executable's folder and the current folder first, where a downloaded file named
// cmd.exe could sit next to this program. Empty when the folder cannot be read; the search
// then decides.
std::wstring systemCmd() {
  wchar_t folder[MAX_PATH];
  const UINT size = GetSystemDirectoryW(folder, MAX_PATH);
  if (size == 0 || size >= MAX_PATH) return std::wstring();
  return std::wstring(folder, size) + L"\\cmd.exe";
}

}  // namespace

void showCode(std::string_view code, std::string_view status) {
  const std::optional<std::wstring> text = wide(codeBoxText(code, status));
  const std::optional<std::wstring> title = wide(codeBoxTitle);
  if (!text || !title) return;
  // Looked up afresh each time; Windows always has it, so a failure just means no box.
  Library user32(LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  if (user32.get() == nullptr) return;
  const FARPROC proc = GetProcAddress(user32.get(), "MessageBoxW");
  if (proc == nullptr) return;
  using MessageBoxFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
  // Through a plain function pointer type, which converts to any other without complaint.
  const auto messageBox = reinterpret_cast<MessageBoxFn>(reinterpret_cast<void (*)()>(proc));
  messageBox(nullptr, text->c_str(), title->c_str(), MB_OK | MB_ICONINFORMATION | MB_TOPMOST);
}

void openBrowser(std::string_view url) {
  std::optional<std::wstring> line = wide(cmdStartLine(url));
  if (!line) return;
  const std::wstring cmd = systemCmd();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // No console window of its own for cmd; its handles are not waited on, only released.
  if (CreateProcessW(cmd.empty() ? nullptr : cmd.c_str(), line->data(), nullptr, nullptr, FALSE,
                     CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
    Handle thread(process.hThread);
    Handle child(process.hProcess);
  }
}

std::optional<std::filesystem::path> executablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    const DWORD size = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
    if (size == 0) return std::nullopt;
    if (size < buffer.size()) {
      buffer.resize(size);
      return std::filesystem::path(buffer);
    }
    // Cut short: try again with room for the longest path Windows allows.
    if (buffer.size() >= 32768) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace qd
