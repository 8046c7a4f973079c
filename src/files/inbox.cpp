#include "files/inbox.h"

#include "files/file_names.h"
#include "wire/base64.h"

#include <optional>
#include <utility>
#include <vector>

namespace qd::files {
namespace {

constexpr std::string_view refusedText =
    "File was not saved. It is too large or the name is not allowed.";
constexpr std::string_view noFolderText = "Could not open the Downloads folder.";
constexpr std::string_view notSavedText = "Could not save the file.";
constexpr std::string_view stoppedText = "File transfer stopped. Send it again.";
constexpr std::string_view tooLargeText = "File was not saved. It is too large.";

// Close and delete; failures of either change nothing that could be reported.
void discard(incomingFile& entry) {
  if (!entry.f.isOpen()) return;
  (void)entry.f.close();
  (void)removeFile(entry.path);
}

// Attempts at a final name: another file may take the chosen one before the move.
constexpr int namingAttempts = 10;

}  // namespace

Inbox::Inbox(StatusSink status, InboxOptions options)
    : status_(std::move(status)), options_(std::move(options)) {}

Inbox::~Inbox() {
  for (auto& [id, entry] : inbox) discard(*entry);
}

void Inbox::handleFileMessage(std::string_view raw, std::uint64_t session) {
  const std::optional<wire::fileMsg> msg = wire::readFileMsg(raw);
  if (!msg) return;
  if (msg->Type == "file-begin") {
    beginIncoming(*msg, session);
  } else if (msg->Type == "file-chunk") {
    writeIncoming(*msg);
  } else if (msg->Type == "file-done") {
    finishIncoming(msg->ID);
  }
}

void Inbox::beginIncoming(const wire::fileMsg& msg, std::uint64_t session) {
  if (msg.Size < 0 || msg.Size > options_.limit || !validFileID(msg.ID)) {
    status_(refusedText);
    return;
  }
  const Result<std::filesystem::path> dir = downloadsDir();
  if (!dir) {
    status_(noFolderText);
    return;
  }
  auto entry = std::make_shared<incomingFile>();
  entry->wanted = localFileName(safeFileName(msg.Name));
  entry->dir = *dir;
  entry->path = uniquePath(*dir, partialName(entry->wanted));
  if (entry->path.empty()) {
    status_(notSavedText);
    return;
  }
  Result<OpenFile> file = OpenFile::create(entry->path);
  if (!file) {
    status_(notSavedText);
    return;
  }
  entry->f = std::move(file).value();
  // The name it would get now; the one it gets is chosen when it is complete.
  const std::filesystem::path wouldGet = uniquePath(*dir, entry->wanted);
  entry->name = wouldGet.empty() ? entry->wanted : utf8Of(wouldGet.filename());
  entry->size = msg.Size;
  entry->session = session;
  entry->heard = options_.now();
  const std::string name = entry->name;
  {
    std::lock_guard lock(inboxMu);
    auto [it, inserted] = inbox.try_emplace(msg.ID, entry);
    if (!inserted) {
      // The earlier file goes only now that its replacement exists.
      discard(*it->second);
      it->second = std::move(entry);
    }
  }
  status_(std::string("Receiving file ").append(name));
}

void Inbox::writeIncoming(const wire::fileMsg& msg) {
  if (!validFileID(msg.ID)) return;
  const std::shared_ptr<incomingFile> entry = find(msg.ID);
  if (!entry || msg.I != entry->next) {
    dropIncoming(msg.ID, stoppedText);
    return;
  }
  // Each chunk is decoded into a buffer of its own and written at once; no more of the file
  // than one chunk is ever in memory.
  const std::optional<std::string> bytes = wire::decodeBase64(msg.Data);
  if (!bytes) {
    dropIncoming(msg.ID, stoppedText);
    return;
  }
  const auto n = static_cast<std::int64_t>(bytes->size());
  if (entry->got + n > options_.limit || (entry->size >= 1 && entry->got + n > entry->size)) {
    dropIncoming(msg.ID, tooLargeText);
    return;
  }
  if (entry->f.write(*bytes)) {
    dropIncoming(msg.ID, notSavedText);
    return;
  }
  entry->got += n;
  entry->next += 1;
  entry->heard = options_.now();
}

void Inbox::finishIncoming(std::string_view id) {
  const std::shared_ptr<incomingFile> entry = take(id);
  if (!entry) return;
  (void)entry->f.close();
  if (entry->size < 1 || entry->got == entry->size) {
    const std::optional<std::filesystem::path> saved = giveName(*entry);
    if (!saved) {
      (void)removeFile(entry->path);
      status_(notSavedText);
      return;
    }
    // Only a complete file is marked; without the mark (no streams on this volume) it is kept
    // all the same.
    (void)markFromInternet(*saved);
    status_(std::string("File saved in Downloads/Quarnell: ").append(utf8Of(saved->filename())));
    return;
  }
  (void)removeFile(entry->path);
  status_(stoppedText);
}

std::optional<std::filesystem::path> Inbox::giveName(const incomingFile& entry) {
  for (int attempt = 0; attempt < namingAttempts; ++attempt) {
    const std::filesystem::path name = uniquePath(entry.dir, entry.wanted);
    if (name.empty()) return std::nullopt;
    if (!moveFile(entry.path, name)) return name;
    // Taken since it was found free: look again. Any other failure is final.
    if (!pathTaken(name)) return std::nullopt;
  }
  return std::nullopt;
}

void Inbox::endSession(std::uint64_t session) {
  std::vector<std::shared_ptr<incomingFile>> ended;
  {
    std::lock_guard lock(inboxMu);
    std::erase_if(inbox, [&](const auto& item) {
      if (item.second->session != session) return false;
      ended.push_back(item.second);
      return true;
    });
  }
  for (const auto& entry : ended) discard(*entry);
}

bool Inbox::receiving() const {
  std::lock_guard lock(inboxMu);
  return !inbox.empty();
}

void Inbox::dropIdle() {
  const InboxClock::time_point now = options_.now();
  std::vector<std::shared_ptr<incomingFile>> quiet;
  {
    std::lock_guard lock(inboxMu);
    std::erase_if(inbox, [&](const auto& item) {
      if (now - item.second->heard < options_.idleLimit) return false;
      quiet.push_back(item.second);
      return true;
    });
  }
  for (const auto& entry : quiet) discard(*entry);
  if (!quiet.empty()) status_(stoppedText);
}

void Inbox::dropIncoming(std::string_view id, std::string_view status) {
  if (const std::shared_ptr<incomingFile> entry = take(id)) discard(*entry);
  status_(status);
}

std::shared_ptr<incomingFile> Inbox::take(std::string_view id) {
  std::lock_guard lock(inboxMu);
  const auto it = inbox.find(id);
  if (it == inbox.end()) return nullptr;
  std::shared_ptr<incomingFile> entry = std::move(it->second);
  inbox.erase(it);
  return entry;
}

std::shared_ptr<incomingFile> Inbox::find(std::string_view id) {
  std::lock_guard lock(inboxMu);
  const auto it = inbox.find(id);
  return it == inbox.end() ? nullptr : it->second;
}

}  // namespace qd::files
