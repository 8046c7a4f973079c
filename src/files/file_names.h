// Where received files go and what they are called: the transfer-id rule, the rule that makes
// any offered file name a safe base name, the unique-name search, and the downloads folder.
#pragma once

#include "base/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace qd::files {

// True when `id` has 1 to 40 bytes, each an ASCII letter, an ASCII digit or "-".
bool validFileID(std::string_view id);

// Turns any offered name into a base name that is safe to create in one folder, never empty.
// The same rules apply on every platform: "\" and "/" both separate folders; the Windows
// volume part (C:, //server/share, //./UNC/server/share, //?/..., //./device) is removed and
// the last path element is kept; control characters and < > : " / \ | ? * become "_"; invalid
// UTF-8 bytes become U+FFFD each (so the result is always valid UTF-8); dots and spaces are
// trimmed from both ends; an empty result or a lone "_" becomes "file". No length limit.
std::string safeFileName(std::string_view name);

// `name` with "_" in front when Windows would take it for a device rather than a file: when the
// part before its first ".", trailing spaces dropped, is CON, PRN, AUX, NUL, CONIN$, CONOUT$,
// COM0 to COM9 or LPT0 to LPT9 (also with a superscript 1, 2 or 3 for the digit) in any ASCII
// letter case, as in "con", "NUL.txt" or "Com1 .tar.gz". Any other name is returned unchanged.
// A pure rule, checked on every build; received files are named with it on Windows only (see
// localFileName in file_system.h).
std::string withoutDeviceName(std::string name);

// `dir` joined with `name` when nothing is there; otherwise the first free "stem-N.ext" for N
// from 2 to 999, where ".ext" is the part of `name` from its last dot (and may be empty);
// after that "stem-<unix seconds>.ext", and when that is taken as well "stem-<seconds>-N.ext".
// Anything found at a candidate, a symbolic link included, makes it taken, so an existing file
// is never chosen. An empty path means every candidate was taken. `name` must be valid UTF-8,
// as every result of safeFileName is.
std::filesystem::path uniquePath(const std::filesystem::path& dir, std::string_view name);

// The temporary name of a file being received that is to be called `wanted` once complete:
// ".<wanted>.part", hidden on POSIX, and never a name that safeFileName gives (those never begin
// with a dot), with an extension that no program has.
std::string partialName(std::string_view wanted);

// The folder Downloads/Quarnell in the user's home folder, created with its missing parents.
// An error when there is no home folder or the folder cannot be made.
Result<std::filesystem::path> downloadsDir();

}  // namespace qd::files
