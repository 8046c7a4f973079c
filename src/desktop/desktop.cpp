#include "desktop/desktop.h"

namespace qd {

std::string codeBoxText(std::string_view code, std::string_view status) {
  std::string text = "Your code is ";
  text += code;
  text += "\r\n\r\nKeep this program open.\r\n";
  text += status;
  return text;
}

}  // namespace qd
