// Windows system functions looked up by name in their DLL the first time they are needed, as
// the program carries no import of them: a function that cannot be found is an abrupt failure
// (an exception) of the call that needed it, and the next call tries again.
#pragma once

#include <windows.h>

#include <stdexcept>
#include <string>

namespace qd {

// The module `name` (e.g. L"user32.dll"), loaded on first use and kept for the process's life.
// Throws std::runtime_error when it cannot be loaded.
inline HMODULE systemModule(const wchar_t* name) {
  HMODULE module = LoadLibraryW(name);
  if (module == nullptr) throw std::runtime_error("cannot load a system library");
  return module;
}

// The function `name` of `module`, as a pointer of type Fn. Throws std::runtime_error when the
// module has no such function.
template <typename Fn>
Fn dllFunction(HMODULE module, const char* name) {
  FARPROC proc = GetProcAddress(module, name);
  if (proc == nullptr) throw std::runtime_error(std::string("missing system function ") + name);
  // Through a plain function pointer type, which converts to any other without complaint.
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
}

inline HMODULE user32() {
  static const HMODULE module = systemModule(L"user32.dll");
  return module;
}

inline HMODULE gdi32() {
  static const HMODULE module = systemModule(L"gdi32.dll");
  return module;
}

// GetSystemMetrics(index) of user32.dll.
inline int systemMetric(int index) {
  using Fn = int(WINAPI*)(int);
  static const Fn getSystemMetrics = dllFunction<Fn>(user32(), "GetSystemMetrics");
  return getSystemMetrics(index);
}

}  // namespace qd
