#include "platform/windows/send_input_records.h"

#include <gtest/gtest.h>

namespace qd {
namespace {

struct Mouse {
  std::int32_t dx, dy;
  std::uint32_t flags;
  bool operator==(const Mouse&) const = default;
};

std::vector<Mouse> plain(const std::vector<mouseInput>& events) {
  std::vector<Mouse> out;
  for (const mouseInput& e : events) {
    EXPECT_EQ(e.Type, inputMouse);
    EXPECT_EQ(e.Pad | e.Data | e.Time | e.Pad2, 0u);
    EXPECT_EQ(e.Extra, 0u);
    out.push_back({e.Dx, e.Dy, e.Flags});
  }
  return out;
}

TEST(SendInputRecords, MouseEventsOnAFullHdScreen) {
  struct Case {
    std::int64_t x, y;
    const char* button;
    const char* action;
    std::vector<Mouse> want;
  } cases[] = {
      {960, 270, "left", "click", {{32767, 16383, 32771}, {32767, 16383, 32773}}},
      {1919, 0, "left", "down", {{65500, 0, 32771}}},
      {1920, 1080, "left", "up", {{65535, 65535, 32773}}},
      {0, 0, "right", "click", {{0, 0, 32777}, {0, 0, 32785}}},
      {0, 0, "right", "down", {{0, 0, 32777}}},
      {0, 0, "right", "up", {{0, 0, 32785}}},
      {0, 0, "Right", "Down", {{0, 0, 32771}, {0, 0, 32773}}},
      {0, 0, "middle", "double", {{0, 0, 32771}, {0, 0, 32773}}},
      {0, 0, "", "", {{0, 0, 32771}, {0, 0, 32773}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plain(mouseEvents(c.x, c.y, c.button, c.action, 1920, 1080)), c.want)
        << c.x << "," << c.y << " " << c.button << " " << c.action;
  }
  // A screen size below 1 counts as 1; an absurd position does not trap.
  EXPECT_EQ(plain(mouseEvents(1, 1, "left", "down", 0, -3)),
            (std::vector<Mouse>{{65535, 65535, 32771}}));
  EXPECT_EQ(mouseEvents(INT64_MAX, INT64_MIN, "left", "click", 1920, 1080).size(), 2u);
}

struct Key {
  std::uint16_t vk, scan;
  std::uint32_t flags;
  bool operator==(const Key&) const = default;
};

TEST(SendInputRecords, KeyEvents) {
  struct Case {
    const char* name;
    bool special;
    std::vector<Key> want;
  } cases[] = {
      {"enter", true, {{13, 0, 0}, {13, 0, 2}}},
      {"delete", true, {{46, 0, 0}, {46, 0, 2}}},
      {"Enter", true, {}},
      {"", true, {}},
      {"enter", false, {{0, 'e', 4}, {0, 'e', 6}}},
      {"\xc3\xa9", false, {{0, 233, 4}, {0, 233, 6}}},
      {"ab", false, {{0, 'a', 4}, {0, 'a', 6}}},
      {"", false, {}},
      {"\xf0\x9f\x98\x80", false, {{0, 0xd83d, 4}, {0, 0xd83d, 6}, {0, 0xde00, 4}, {0, 0xde00, 6}}},
  };
  for (const Case& c : cases) {
    std::vector<Key> got;
    for (const keyInput& e : keyEvents(c.name, c.special)) {
      EXPECT_EQ(e.Type, inputKeyboard);
      EXPECT_EQ(e.Pad | e.Time | e.Pad2, 0u);
      EXPECT_EQ(e.Extra, 0u);
      for (std::uint8_t b : e.Rest) EXPECT_EQ(b, 0);
      got.push_back({e.Vk, e.Scan, e.Flags});
    }
    EXPECT_EQ(got, c.want) << c.name << " special " << c.special;
  }
}

}  // namespace
}  // namespace qd
