#include "files/outgoing.h"

#include "files/file_names.h"
#include "files/limits.h"
#include "wire/base64.h"
#include "wire/file_msg.h"

#include <chrono>
#include <vector>

namespace qd::files {

std::int64_t percent(std::int64_t got, std::int64_t size) {
  if (size <= 0) return 100;
  return got * 100 / size;
}

std::string transferID() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

boost::asio::awaitable<std::string> sendLocalFile(const OutgoingLink& link, std::string name,
                                                  FileReader read, std::int64_t size) {
  if (size < 0 || size > maxTransferBytes) co_return "too large";
  wire::fileMsg msg;
  msg.Type = "file-begin";
  msg.ID = transferID();
  msg.Name = safeFileName(name);
  msg.Size = size;
  std::string begin = wire::writeFileMsg(msg);
  if (auto err = co_await link.writeText(std::move(begin)); !err.empty()) co_return err;

  std::vector<char> buffer(fileChunkBytes);
  std::int64_t sent = 0;
  msg.Type = "file-chunk";
  msg.Name.clear();
  msg.Size = 0;
  for (std::int64_t index = 0;; ++index) {
    auto n = read(buffer.data(), buffer.size());
    if (!n) co_return n.error();
    if (*n == 0) break;
    msg.I = index;
    msg.Data = wire::encodeBase64({buffer.data(), *n});
    std::string chunk = wire::writeFileMsg(msg);
    if (auto err = co_await link.writeText(std::move(chunk)); !err.empty()) co_return err;
    sent += static_cast<std::int64_t>(*n);
    link.setStatus("Sending file " + std::to_string(percent(sent, size)) + "%");
  }

  msg.Type = "file-done";
  msg.I = 0;
  msg.Data.clear();
  std::string done = wire::writeFileMsg(msg);
  if (auto err = co_await link.writeText(std::move(done)); !err.empty()) co_return err;
  link.setStatus("File sent to support.");
  co_return "";
}

}  // namespace qd::files
