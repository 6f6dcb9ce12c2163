// Builders for the JSON the extension sends: text frames, pixel frames and
// tab states, so that tests feed the page model exactly what it decodes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

namespace vantle::testing {

// Turns plain test values into the serialized messages that the page model parses. The frame
// builders nest the same meta object and flatten colours into one run of numbers, three per entry.
// Text and pixel frames differ in scale: text has one entry per cell, while pixels have two frame
// rows per cell row, so a sub area of 80 by 44 means 1760 cells but 3520 pixels. Vector lengths
// are not checked against the meta, so a caller has to keep the two in step.
struct Meta {
  std::int64_t id = 1;
  std::int64_t sub_left = 0, sub_top = 0, sub_width = 0, sub_height = 0;
  std::int64_t total_width = 0, total_height = 0;
};

inline boost::json::object metaJSON(const Meta& m) {
  return {{"id", m.id},
          {"sub_left", m.sub_left},
          {"sub_top", m.sub_top},
          {"sub_width", m.sub_width},
          {"sub_height", m.sub_height},
          {"total_width", m.total_width},
          {"total_height", m.total_height}};
}

struct Box {
  std::string id;
  std::int64_t x = 0, y = 0, width = 0, height = 0;
  std::string tag_name = "INPUT";
  std::string type = "text";
};

// One string and one colour per cell.
inline std::string textFrameJSON(const Meta& m, const std::vector<std::string>& text,
                                 const std::vector<std::array<int, 3>>& colours,
                                 const std::vector<Box>& boxes = {}) {
  boost::json::array t;
  for (const auto& s : text) t.emplace_back(s);
  // Flattened without grouping: {255, 0, 0} and {0, 0, 255} become 255, 0, 0, 0, 0, 255, so the
  // colour of cell i starts at index 3 * i.
  boost::json::array c;
  for (const auto& rgb : colours)
    for (int v : rgb) c.emplace_back(v);
  // An object keyed by id, not an array: of two boxes with the same id only the later one is sent.
  // The colour is the same fixed triple for each box.
  boost::json::object b;
  for (const auto& box : boxes) {
    b[box.id] = boost::json::object{{"id", box.id},         {"x", box.x},
                                    {"y", box.y},           {"width", box.width},
                                    {"height", box.height}, {"tag_name", box.tag_name},
                                    {"type", box.type},     {"colour", boost::json::array{1, 2, 3}}};
  }
  return boost::json::serialize(
      boost::json::object{{"meta", metaJSON(m)}, {"text", t}, {"colours", c}, {"input_boxes", b}});
}

// Every cell the same string and colour.
inline std::string uniformTextFrameJSON(const Meta& m, const std::string& text, std::array<int, 3> colour) {
  // Two pixel rows make one cell row: 80 by 44 gives 80 * 22 = 1760 cells. The division drops the
  // last row of an odd height.
  const auto cells = static_cast<std::size_t>(m.sub_width * (m.sub_height / 2));
  return textFrameJSON(m, std::vector<std::string>(cells, text), std::vector<std::array<int, 3>>(cells, colour));
}

// Pixels frame row by frame row.
inline std::string pixelFrameJSON(const Meta& m, const std::vector<std::array<int, 3>>& pixels) {
  boost::json::array c;
  for (const auto& rgb : pixels)
    for (int v : rgb) c.emplace_back(v);
  return boost::json::serialize(boost::json::object{{"meta", metaJSON(m)}, {"colours", c}});
}

// Even frame rows `upper`, odd ones `lower`: every cell shows upper over lower.
inline std::string twoTonePixelFrameJSON(const Meta& m, std::array<int, 3> upper, std::array<int, 3> lower) {
  // Filled row by row, as pixelFrameJSON expects. Even and odd count from the top of the frame
  // itself; sub_top plays no part.
  std::vector<std::array<int, 3>> px;
  for (std::int64_t y = 0; y < m.sub_height; ++y)
    for (std::int64_t x = 0; x < m.sub_width; ++x) px.push_back(y % 2 == 0 ? upper : lower);
  return pixelFrameJSON(m, px);
}

inline std::string tabStateJSON(std::int64_t id, bool active, const std::string& title = "",
                                const std::string& uri = "", const std::string& pageState = "",
                                const std::string& status = "") {
  return boost::json::serialize(boost::json::object{{"id", id},
                                                    {"active", active},
                                                    {"title", title},
                                                    {"uri", uri},
                                                    {"page_state", pageState},
                                                    {"status_message", status}});
}

}  // namespace vantle::testing
