#include "relay/room_table.h"

#include "wire/messages.h"

#include <utility>

namespace qd::relay {

namespace {
const std::string& notice(std::string_view status) {
  static const std::string joined = wire::peerNotice("joined");
  static const std::string left = wire::peerNotice("left");
  static const std::string ok = wire::peerNotice("ok");
  return status == "joined" ? joined : status == "ok" ? ok : left;
}
}  // namespace

std::optional<RoomTable::Entered> RoomTable::enterCustomer(std::shared_ptr<Peer> customer,
                                                           const RandomSource& random) {
  std::lock_guard lock(relayMu);
  // The lock is held from the look-up that found the code free through the entry, so no
  // two live rooms ever share a code.
  auto code = newCode(random, [this](const std::string& c) { return rooms.contains(c); });
  if (!code) return std::nullopt;
  auto r = std::make_shared<room>();
  r->customer = std::move(customer);
  rooms.emplace(*code, r);
  return Entered{*code, std::move(r)};
}

std::optional<RoomTable::Entered> RoomTable::enterCustomerUnder(const std::string& code,
                                                                std::shared_ptr<Peer> customer) {
  auto r = std::make_shared<room>();
  r->customer = std::move(customer);
  std::lock_guard lock(relayMu);
  if (!rooms.emplace(code, r).second) return std::nullopt;
  return Entered{code, std::move(r)};
}

std::shared_ptr<room> RoomTable::join(const std::string& code, std::shared_ptr<Peer> tech,
                                      std::shared_ptr<WriteDone> joinedDone,
                                      std::shared_ptr<Peer>* replaced) {
  std::lock_guard lock(relayMu);
  auto it = rooms.find(code);
  if (it == rooms.end() || !it->second->customer) return nullptr;
  if (!it->second->tech) ++withTech_;
  std::shared_ptr<Peer> earlier = std::exchange(it->second->tech, std::move(tech));
  if (replaced) *replaced = std::move(earlier);
  it->second->changes.fetch_add(1, std::memory_order_release);
  it->second->customer->enqueue(Outgoing::text(notice("joined"), std::move(joinedDone)));
  return it->second;
}

std::shared_ptr<Peer> RoomTable::techOf(const std::shared_ptr<room>& joined) {
  std::lock_guard lock(relayMu);
  return joined->open ? joined->tech : nullptr;
}

std::shared_ptr<Peer> RoomTable::customerOf(const std::shared_ptr<room>& joined) {
  std::lock_guard lock(relayMu);
  return joined->open ? joined->customer : nullptr;
}

std::shared_ptr<Peer> RoomTable::customerUnder(const std::string& code) {
  std::lock_guard lock(relayMu);
  auto it = rooms.find(code);
  return it != rooms.end() ? it->second->customer : nullptr;
}

bool RoomTable::confirmJoin(const std::shared_ptr<room>& joined, Peer& tech) {
  std::lock_guard lock(relayMu);
  if (!joined->open) return false;
  tech.enqueue(Outgoing::text(notice("ok")));
  return true;
}

void RoomTable::customerExit(const std::string& code, const std::shared_ptr<room>& joined) {
  std::lock_guard lock(relayMu);
  auto it = rooms.find(code);
  if (it == rooms.end() || it->second != joined) return;
  if (joined->tech) {
    joined->tech->enqueue(Outgoing::text(notice("left")));
    --withTech_;
  }
  joined->open = false;
  joined->changes.fetch_add(1, std::memory_order_release);
  rooms.erase(it);
}

void RoomTable::techExit(const std::string& code, const Peer* tech) {
  std::lock_guard lock(relayMu);
  auto it = rooms.find(code);
  if (it == rooms.end() || it->second->tech.get() != tech) return;
  it->second->tech.reset();
  --withTech_;
  it->second->changes.fetch_add(1, std::memory_order_release);
  if (it->second->customer) it->second->customer->enqueue(Outgoing::text(notice("left")));
}

std::size_t RoomTable::size() {
  std::lock_guard lock(relayMu);
  return rooms.size();
}

RoomTable::Counts RoomTable::counts() {
  std::lock_guard lock(relayMu);
  return {rooms.size(), withTech_};
}

}  // namespace qd::relay
