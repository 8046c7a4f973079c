// Reception of the files that the support technician sends: "file-begin", numbered
// "file-chunk"s and "file-done" arrive as raw control messages, and each file is written into
// Downloads/Quarnell, kept only when complete, and never opened or run. The person learns what
// happened through status texts.
//
// A file being received lives under a hidden temporary name in that folder (".setup.exe.part":
// received names never begin with a dot, so it cannot be taken for one, and its extension
// is no program's). Only when it is complete does it get its name, safe and unique, chosen at
// that moment. A transfer that ends any other way (refused, incomplete, its session over, or
// quiet for a minute) is closed and deleted.
#pragma once

#include "files/file_system.h"
#include "files/limits.h"
#include "wire/file_msg.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qd::files {

using InboxClock = std::chrono::steady_clock;

// One file being received.
struct incomingFile {
  std::string name;              // base name (UTF-8) shown in status texts: the one it would get
                                 // at "file-begin", the one it got once saved
  std::string wanted;            // the name asked for, made safe for this system, before the
                                 // unique-name search
  std::int64_t size = 0;         // announced size, 0 to the limit; 0 means not announced
  std::int64_t next = 0;         // number of the next chunk expected
  std::int64_t got = 0;          // bytes written so far
  OpenFile f;                    // the partial file, open until the entry ends
  std::filesystem::path dir;     // the folder it is saved in
  std::filesystem::path path;    // full path of the partial file, under its temporary name
  std::uint64_t session = 0;     // the session whose messages brought it
  InboxClock::time_point heard;  // when its "file-begin" or its last chunk came
};

struct InboxOptions {
  // The largest file accepted, for announced and received bytes alike; tests lower it to reach
  // the limit without half a gigabyte of data.
  std::int64_t limit = maxTransferBytes;
  // A transfer with no chunk for this long is dropped by dropIdle().
  InboxClock::duration idleLimit = std::chrono::seconds(60);
  // The time, for the idle limit; tests set their own.
  std::function<InboxClock::time_point()> now = [] { return InboxClock::now(); };
};

// The transfers in progress, keyed by transfer id.
//
// Threading: calls are meant to come one at a time (the agent makes every call under one lock,
// messages in arrival order). `inboxMu` guards only the table; an entry's counters and file
// are used outside it by the call in progress. The status sink is never called with `inboxMu`
// held.
class Inbox {
 public:
  // Receives every status text; the agent sets it and keeps its code.
  using StatusSink = std::function<void(std::string_view text)>;

  explicit Inbox(StatusSink status, InboxOptions options = {});
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;
  // Closes and deletes the partial files of transfers that never ended.
  ~Inbox();

  // Takes the raw text of one control message whose "type" begins with "file-", brought by
  // the help session numbered `session` (any number the caller keeps for the session; see
  // endSession). A message that does not read as a file message (not an object, a value of
  // the wrong JSON type) and a type other than the three are ignored without a status text.
  void handleFileMessage(std::string_view raw, std::uint64_t session = 0);

  // The three steps, as handleFileMessage dispatches them. beginIncoming refuses a size outside
  // 0 to the limit or an invalid id, and replaces any transfer under the same id (deleting its
  // partial file) once the new file exists. writeIncoming drops the transfer on a wrong chunk
  // number, bad Base64, too many bytes or a failed write, and ignores an invalid id.
  // finishIncoming gives the file its name when no size was announced or all of it arrived
  // (on Windows it then gets the Mark of the Web), and deletes it otherwise; an id without a
  // transfer does nothing.
  void beginIncoming(const wire::fileMsg& msg, std::uint64_t session = 0);
  void writeIncoming(const wire::fileMsg& msg);
  void finishIncoming(std::string_view id);

  // Ends the transfer under `id`, if any, closing and deleting its file, then reports `status`
  // (also when there was no transfer).
  void dropIncoming(std::string_view id, std::string_view status);

  // The session numbered `session` has ended: its transfers are closed and deleted, with no
  // status text (the session's own end has one).
  void endSession(std::uint64_t session);

  // Closes and deletes every transfer that has had no chunk (nor, before the first, its
  // "file-begin") for the idle limit, and reports "File transfer stopped. Send it again." when
  // there was one.
  void dropIdle();

  // Whether a transfer is open (begun, neither finished nor dropped). Safe to call from any
  // thread at any time, beside the one call in progress: it only reads the table.
  bool receiving() const;

 private:
  std::shared_ptr<incomingFile> take(std::string_view id);
  std::shared_ptr<incomingFile> find(std::string_view id);

  // Gives the complete file of `entry`, closed, its name; the path it got, or nullopt.
  std::optional<std::filesystem::path> giveName(const incomingFile& entry);

  const StatusSink status_;
  const InboxOptions options_;

  mutable std::mutex inboxMu;
  // Guarded by inboxMu. An entry stays alive while a handler that looked it up still uses it.
  std::map<std::string, std::shared_ptr<incomingFile>, std::less<>> inbox;
};

}  // namespace qd::files
