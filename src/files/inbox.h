// Reception of the files that the support technician sends: "file-begin", numbered
// "file-chunk"s and "file-done" arrive as raw control messages, and each file is written into
// Downloads/Quarnell under a safe, unique name, kept only when complete, and never opened or
// run. The person learns what happened through status texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "files/file_system.h"
#include "files/limits.h"
#include "wire/file_msg.h"

namespace qd::files {

// One file being received.
struct incomingFile {
  std::string name;            // base name as saved (UTF-8), shown in status texts
  std::int64_t size = 0;       // announced size, 0 to the limit; 0 means not announced
  std::int64_t next = 0;       // number of the next chunk expected
  std::int64_t got = 0;        // bytes written so far
  OpenFile f;                  // the partial file, open until the entry ends
  std::filesystem::path path;  // full path of the file
};

// The transfers in progress, keyed by transfer id.
//
// Threading: every message is meant to come from one task (the agent's control reader), one at
// a time and in arrival order. `inboxMu` guards only the table; an entry's counters and file
// are used outside it by that one task. The status sink is never called with `inboxMu` held.
class Inbox {
 public:
  // Receives every status text; the agent sets it and keeps its code.
  using StatusSink = std::function<void(std::string_view text)>;

  // `limit` is the largest file accepted, for announced and received bytes alike; tests lower
  // it to reach the limit without half a gigabyte of data.
  explicit Inbox(StatusSink status, std::int64_t limit = maxTransferBytes);
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;
  // Closes and deletes the partial files of transfers that never ended.
  ~Inbox();

  // Takes the raw text of one control message whose "type" begins with "file-". A message that
  // does not read as a file message (not an object, a value of the wrong JSON type) and a type
  // other than the three are ignored without a status text.
  void handleFileMessage(std::string_view raw);

  // The three steps, as handleFileMessage dispatches them. beginIncoming refuses a size outside
  // 0 to the limit or an invalid id, and replaces any transfer under the same id (deleting its
  // partial file) once the new file exists. writeIncoming drops the transfer on a wrong chunk
  // number, bad Base64, too many bytes or a failed write, and ignores an invalid id.
  // finishIncoming keeps the file when no size was announced or all of it arrived, and deletes
  // it otherwise; an id without a transfer does nothing.
  void beginIncoming(const wire::fileMsg& msg);
  void writeIncoming(const wire::fileMsg& msg);
  void finishIncoming(std::string_view id);

  // Ends the transfer under `id`, if any, closing and deleting its file, then reports `status`
  // (also when there was no transfer).
  void dropIncoming(std::string_view id, std::string_view status);

 private:
  std::shared_ptr<incomingFile> take(std::string_view id);
  std::shared_ptr<incomingFile> find(std::string_view id);

  const StatusSink status_;
  const std::int64_t limit_;

  std::mutex inboxMu;
  // Guarded by inboxMu. An entry stays alive while a handler that looked it up still uses it.
  std::map<std::string, std::shared_ptr<incomingFile>, std::less<>> inbox;
};

}  // namespace qd::files
