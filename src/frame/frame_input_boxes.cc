// The frame's input boxes: kept in step with the page's list, and focused by
// a click.
#include "frame/frame.h"
#include "input_box/input_box.h"

namespace vantle::frame {

void Frame::updateInputBoxes(const std::vector<std::pair<std::string, IncomingInputBox>>& incoming) {
  InputBoxMap& boxes = *inputBoxes;
  // Both lists are in key order: one walk deletes what the page no longer has.
  auto in = incoming.begin();
  for (auto it = boxes.begin(); it != boxes.end();) {
    while (in != incoming.end() && in->first < it->first) ++in;
    if (in == incoming.end() || in->first != it->first) it = boxes.erase(it);
    else ++it;
  }
  for (const auto& [key, b] : incoming) {
    auto& slot = boxes[b.id];
    if (!slot) slot = input_box::newInputBox(b.id);
    input_box::InputBox& box = *slot;
    box.X = b.x;
    box.Y = (b.y + 1) / 2;
    box.Width = b.width;
    box.Height = b.height / 2;
    box.FgColour = b.colour;
    box.TagName = b.tagName;
    box.Type = b.type;
  }
}

void Frame::maybeFocusInputBox(std::int64_t x, std::int64_t y) {
  input_box::clearActiveInputBox();
  if (!inputBoxes) return;
  std::shared_ptr<input_box::InputBox> winner;
  for (auto& [id, box] : *inputBoxes) {
    if (!box) continue;
    box->isActive = false;
    if (box->X <= x && x < box->X + box->Width && box->Y <= y && y < box->Y + box->Height) {
      const auto& url = input_box::urlBarBox();
      url->isActive = false;
      url->selectionOff();
      winner = box;
    }
  }
  // Where boxes overlap the last one visited wins, and it alone keeps the
  // focus flag.
  if (winner) {
    winner->isActive = true;
    input_box::setActiveInputBox(winner);
  }
}

}  // namespace vantle::frame
