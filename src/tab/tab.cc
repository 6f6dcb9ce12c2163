/*
 * Applies the browser's tab messages and the user's tab operations to one shared registry. A state
 * message is decoded into a TabState, screened for the placeholder's ID and for closed tabs,
 * registered if new, then copied into the stored tab; frame messages look their tab up by ID and
 * write into its frame. User operations change the registry at once, without waiting for the
 * browser, then tell it through send and redraw through the installed effects. The map owns the
 * tabs while CurrentTab is a raw pointer into it, so that pointer has to move off a tab before the
 * tab is erased.
 */
#include "tab/tab.h"

#include <algorithm>


#include "comms/comms.h"
#include "base/log.h"
#include "base/shutdown.h"
#include "frame/json_reader.h"
#include "frame/json_number.h"
#include "input_box/input_box.h"

namespace vantle::tab {
namespace {

Effects& effects() {
  static Effects e;
  return e;
}

// Empty until setSender is called; send takes empty to mean the default route to the extension.
std::function<void(std::string)>& sender() {
  static std::function<void(std::string)> s;
  return s;
}

// Calling an empty std::function throws, so an effect that was not installed is skipped here.
void run(const std::function<void()>& f) {
  if (f) f();
}

}  // namespace

Registry& registry() {
  static Registry r;
  return r;
}

// Destroys the stored tabs, so pointers obtained earlier from findTab dangle afterwards.
void resetRegistry() { registry() = Registry{}; }

void setEffects(Effects e) { effects() = std::move(e); }

void quit() {
  if (effects().quit) {
    effects().quit();
    return;
  }
  Shutdown(normalExit());
}

void setSender(std::function<void(std::string)> s) { sender() = std::move(s); }

void send(std::string text) {
  if (sender()) sender()(std::move(text));
  else comms::sendMessageToWebExtension(std::move(text));
}

bool decodeTabState(std::string_view text, TabState& out, std::string* error) {
  // A readable length equal to the text's own size promises no slack behind the text.
  return decodeTabState(frame::PaddedJSON{text, text.size()}, out, error);
}

bool decodeTabState(frame::PaddedJSON json, TabState& out, std::string* error) {
  namespace ondemand = simdjson::ondemand;
  using frame::reader::ShapeError;
  // Reset first, so a field missing from the payload gets its default and not a value left from an
  // earlier decode.
  out = TabState{};
  return frame::reader::withDocument(json, error, [&](ondemand::document& doc) {
    const ondemand::json_type t = doc.type().value();
    // A bare null is accepted and leaves the defaults: ID 0, not active, empty strings.
    if (t == ondemand::json_type::null) {
      (void)doc.is_null();
      return;
    }
    if (t != ondemand::json_type::object) throw ShapeError{"cannot decode tab state: not an object"};
    for (auto field : doc.get_object()) {
      const std::string_view k = field.unescaped_key().value();
      ondemand::value v = field.value();
      if (k == "id") {
        // A tab ID above INT64_MAX names no tab: an error, not a wrap.
        std::int64_t i = 0;
        std::uint64_t u = 0;
        double d = 0;
        bool null = false;
        // The order of the attempts matters. 7 is taken as int64; 9223372036854775808 fails that
        // but fits uint64, so it is reported as out of range before the double attempt could see
        // it; a double has to pass isWholeInt64; null keeps the default 0.
        if (v.get_int64().get(i) == simdjson::SUCCESS) out.ID = i;
        else if (v.get_uint64().get(u) == simdjson::SUCCESS) throw ShapeError{"cannot decode id: out of range"};
        else if (v.get_double().get(d) == simdjson::SUCCESS && frame::isWholeInt64(d)) out.ID = static_cast<std::int64_t>(d);
        else if (v.is_null().get(null) != simdjson::SUCCESS || !null) throw ShapeError{"cannot decode id: not an integer"};
      } else if (k == "active") {
        bool b = false, null = false;
        if (v.get_bool().get(b) == simdjson::SUCCESS) out.Active = b;
        else if (v.is_null().get(null) != simdjson::SUCCESS || !null) throw ShapeError{"cannot decode active: not a boolean"};
      } else if (k == "title") {
        out.Title = frame::reader::readString(v, "title");
      } else if (k == "uri") {
        out.URI = frame::reader::readString(v, "uri");
      } else if (k == "page_state") {
        out.PageState = frame::reader::readString(v, "page_state");
      } else if (k == "status_message") {
        out.StatusMessage = frame::reader::readString(v, "status_message");
      }
    }
  });
}

void parseJSONTabState(frame::PaddedJSON json) {
  TabState state;
  std::string error;
  if (!decodeTabState(json, state, &error)) Shutdown(Error::plain(error));
  applyTabState(state);
}

namespace {

// Tells whether a state calling tab `id` active predates the user's own switch, and forgets the
// switch once it is confirmed or too old. After a switch from 3 to 5, a state for 5 confirms it,
// one for 3 within two seconds is stale, and one for 9 is believed while the switch stays pending.
bool staleActive(std::int64_t id) {
  Registry& reg = registry();
  if (!reg.SwitchingTo) return false;
  // A switch the browser never confirms (its tab went) holds no longer.
  constexpr auto kSwitchLimit = std::chrono::seconds(2);
  if (*reg.SwitchingTo == id || std::chrono::steady_clock::now() - reg.SwitchAsked > kSwitchLimit) {
    reg.SwitchingTo.reset();
    return false;
  }
  // Another tab the browser makes active (one it opened) is news, not stale.
  if (id != reg.SwitchedFrom) return false;
  log::info("Ignoring a tab state older than the switch asked for", {{"TabID", id}, {"SwitchingTo", *reg.SwitchingTo}});
  return true;
}

}  // namespace

void applyTabState(const TabState& incoming) {
  // -1 names only our own placeholder: a browser state under it would
  // register the placeholder and at once close it, the last tab quitting.
  if (incoming.ID == kNewEmptyTabID) {
    log::warn("Ignoring tab state for the new empty tab's ID", {{"TabID", incoming.ID}});
    return;
  }
  // A state sent before the browser handled the close may still arrive; without this check it
  // would bring the closed tab back.
  if (isTabPreviouslyDeleted(incoming.ID)) return;
  ensureTabExists(incoming.ID);
  Tab* stored = findTab(incoming.ID);
  if (!stored) return;  // the tab just registered was the one closed to make room
  // While the placeholder exists, a known tab's state cannot take the user away from it. A new
  // tab's state can, because ensureTabExists has removed the placeholder by now. staleActive comes
  // last as it may clear the pending switch.
  if (incoming.Active && !isNewEmptyTabActive() && !staleActive(incoming.ID)) registry().CurrentTab = stored;
  handleStateChange(*stored, incoming);
}


void handleStateChange(Tab& stored, const TabState& incoming) {
  // Acts on the change into page_init, so a repeated page_init keeps the user's scroll position.
  // It needs the old PageState, hence its place before the copying below.
  if (stored.PageState != incoming.PageState && incoming.PageState == "page_init") {
    stored.frame.yScroll = 0;
    // The field being edited went with the old page (a submitted form): keys
    // must not keep editing it, and Backspace goes back again.
    const auto& active = input_box::activeInputBox();
    if (&stored == registry().CurrentTab && active && active != input_box::urlBarBox()) {
      input_box::clearActiveInputBox();
    }
  }
  stored.Title = incoming.Title;
  stored.URI = incoming.URI;
  stored.PageState = incoming.PageState;
  stored.StatusMessage = incoming.StatusMessage;
}

void ensureTabExists(std::int64_t id) {
  Registry& reg = registry();
  if (reg.Tabs.contains(id)) return;
  reg.TabsOrder.push_back(id);
  reg.Tabs[id] = newTab(id);
  // Done after the new tab is registered, so removeTab counts at least two tabs and does not quit.
  // With order [3, -1], -1 current and 9 arriving, the order becomes [3, -1, 9] and the advance
  // from -1 lands on 9.
  if (isNewEmptyTabActive()) removeTab(kNewEmptyTabID);
}

// Expects the ID of a registered tab: with one tab left it quits without looking at `id`.
void removeTab(std::int64_t id) {
  Registry& reg = registry();
  if (reg.Tabs.size() == 1) {
    quit();
    return;  // only reached when the quit step is replaced (tests)
  }
  reg.DeletedTabIDs.push_back(id);
  send("/remove_tab," + std::to_string(id));
  Tab* before = reg.CurrentTab;
  // Must run while `id` is still in the order, since the successor is found by position: closing 5
  // in [3, 5, 9] shows 9, closing 9 wraps to 3.
  nextTab();
  // When another tab was current (the placeholder is being replaced after the
  // user moved away from it), the advance can land on the tab being removed:
  // the user stays on the tab they were looking at.
  if (reg.CurrentTab && reg.CurrentTab->ID == id)
    reg.CurrentTab = (before && before->ID != id) ? before : nullptr;
  if (reg.SwitchingTo == id) reg.SwitchingTo.reset();  // no state of it will come
  removeTabIDfromTabsOrder(id);
  reg.Tabs.erase(id);
  // nextTab has already drawn, but with the removed tab still in the tab bar.
  run(effects().renderUI);
  run(effects().renderCurrentTabWindow);
}

// Adds a local placeholder, at most one at a time; the browser is told nothing about it here.
void createNewEmptyTab() {
  if (isNewEmptyTabActive()) return;
  Registry& reg = registry();
  reg.TabsOrder.push_back(kNewEmptyTabID);
  auto t = newTab(kNewEmptyTabID);
  t->Title = "New Tab";
  t->URI.clear();
  t->Active = true;
  Tab* placeholder = t.get();
  reg.Tabs[kNewEmptyTabID] = std::move(t);
  reg.CurrentTab = placeholder;
  // The window drawing returns early for a tab without cells, which would leave the previous page
  // on screen.
  placeholder->frame.cells = cells::newCellsMap();
  run(effects().renderUI);
  // Focusing reads the current tab's URI, so the placeholder has to be current, with its URI
  // empty, before this.
  run(effects().focusURLBar);
  run(effects().renderCurrentTabWindow);
}

void nextTab() {
  Registry& reg = registry();
  if (!reg.CurrentTab) return;
  auto it = std::find(reg.TabsOrder.begin(), reg.TabsOrder.end(), reg.CurrentTab->ID);
  if (it == reg.TabsOrder.end()) return;
  ++it;
  // Wraps from the last tab to the first; a lone tab is its own successor.
  if (it == reg.TabsOrder.end()) it = reg.TabsOrder.begin();
  const std::int64_t next = *it;
  send("/switch_to_tab," + std::to_string(next));
  reg.SwitchingTo = next;
  // Taken before CurrentTab moves: staleActive needs the tab being left.
  reg.SwitchedFrom = reg.CurrentTab->ID;
  reg.SwitchAsked = std::chrono::steady_clock::now();
  reg.CurrentTab = findTab(next);
  run(effects().renderUI);
  run(effects().renderCurrentTabWindow);
}

// Builds the tab without registering it; the caller adds it to both Tabs and TabsOrder.
std::unique_ptr<Tab> newTab(std::int64_t id) {
  auto t = std::make_unique<Tab>();
  t->ID = id;
  t->frame.xScroll = 0;
  t->frame.yScroll = 0;
  return t;
}

bool isTabPresent(std::int64_t id) { return registry().Tabs.contains(id); }

bool isTabPreviouslyDeleted(std::int64_t id) {
  const auto& d = registry().DeletedTabIDs;
  return std::find(d.begin(), d.end(), id) != d.end();
}

// True as long as the placeholder is registered, even when the user has moved on to another tab.
bool isNewEmptyTabActive() { return isTabPresent(kNewEmptyTabID); }

void removeTabIDfromTabsOrder(std::int64_t id) {
  auto& order = registry().TabsOrder;
  order.erase(std::remove(order.begin(), order.end(), id), order.end());
}

// The pointer stays good while other tabs come and go, until this tab is erased or the registry is
// reset.
Tab* findTab(std::int64_t id) {
  auto& tabs = registry().Tabs;
  auto it = tabs.find(id);
  return it == tabs.end() ? nullptr : it->second.get();
}

void parseJSONFrameText(frame::PaddedJSON json) {
  std::string error;
  const bool ok = frame::applyFrameText(
      json,
      [](const frame::FrameMeta& m) -> frame::Frame* {
        Tab* t = findTab(m.TabID);
        if (!t) {
          log::info("Not building frame for non-existent tab ID: " + std::to_string(m.TabID));
          return nullptr;
        }
        return &t->frame;
      },
      &error);
  if (!ok) Shutdown(Error::plain(error));
}

bool parseJSONFramePixels(frame::PaddedJSON json) {
  std::string error;
  frame::Frame* applied = nullptr;
  const bool ok = frame::applyFramePixels(
      json,
      [&applied](const frame::FrameMeta& m) -> frame::Frame* {
        Tab* t = findTab(m.TabID);
        if (!t) {
          log::warn("Not building frame for non-existent tab ID", {{"TabID", m.TabID}});
          return nullptr;
        }
        // Pixels wait for the page's first text.
        if (!t->frame.text || t->frame.text->empty()) return nullptr;
        // Remembered so the caller can be told about changed cells; it stays null when the frame
        // is dropped, which makes the result false.
        applied = &t->frame;
        return applied;
      },
      &error);
  if (!ok) Shutdown(Error::plain(error));
  return applied && applied->cellsChanged;
}

void parseJSONFrameText(std::string_view json) { parseJSONFrameText(frame::PaddedJSON{json, json.size()}); }
bool parseJSONFramePixels(std::string_view json) { return parseJSONFramePixels(frame::PaddedJSON{json, json.size()}); }
void parseJSONTabState(std::string_view json) { parseJSONTabState(frame::PaddedJSON{json, json.size()}); }

}  // namespace vantle::tab
