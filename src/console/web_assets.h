// The console's page and the files it loads (modules, style, logo), compiled into the program
// (see cmake/embed_assets.cmake).
#pragma once

#include <optional>
#include <string_view>

namespace qd::console {

// The bytes of the embedded file at `path` ("web/index.html", "web/app/main.js"), or nullopt.
std::optional<std::string_view> webFile(std::string_view path);

}  // namespace qd::console
