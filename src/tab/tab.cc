#include "tab/tab.h"

#include <algorithm>

#include <boost/json.hpp>

#include "comms/comms.h"
#include "entry/log.h"
#include "entry/shutdown.h"
#include "frame/json_number.h"
#include "input_box/input_box.h"

namespace vantle::tab {
namespace {

namespace json = boost::json;

Effects& effects() {
  static Effects e;
  return e;
}

std::function<void(std::string)>& sender() {
  static std::function<void(std::string)> s;
  return s;
}

void run(const std::function<void()>& f) {
  if (f) f();
}

struct ShapeError {
  std::string what;
};

std::string stringField(const json::value& v, const char* field) {
  if (v.is_null()) return {};
  if (const auto* s = v.if_string()) return std::string(s->data(), s->size());
  throw ShapeError{std::string("cannot decode ") + field + ": not a string"};
}

}  // namespace

Registry& registry() {
  static Registry r;
  return r;
}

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
  out = TabState{};
  boost::system::error_code ec;
  json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  json::value root = json::parse(json::string_view(text.data(), text.size()), ec, {}, opts);
  if (ec) {
    if (error) *error = ec.message();
    return false;
  }
  if (root.is_null()) return true;
  const json::object* o = root.if_object();
  if (!o) {
    if (error) *error = "cannot decode tab state: not an object";
    return false;
  }
  try {
    for (const auto& kv : *o) {
      const std::string_view k = kv.key();
      const json::value& v = kv.value();
      if (k == "id") {
        if (v.is_int64()) out.ID = v.get_int64();
        else if (v.is_uint64()) throw ShapeError{"cannot decode id: out of range"};
        else if (v.is_double() && frame::isWholeInt64(v.get_double()))
          out.ID = static_cast<std::int64_t>(v.get_double());
        else if (!v.is_null()) throw ShapeError{"cannot decode id: not an integer"};
      } else if (k == "active") {
        if (v.is_bool()) out.Active = v.get_bool();
        else if (!v.is_null()) throw ShapeError{"cannot decode active: not a boolean"};
      } else if (k == "title") {
        out.Title = stringField(v, "title");
      } else if (k == "uri") {
        out.URI = stringField(v, "uri");
      } else if (k == "page_state") {
        out.PageState = stringField(v, "page_state");
      } else if (k == "status_message") {
        out.StatusMessage = stringField(v, "status_message");
      }
    }
  } catch (const ShapeError& e) {
    if (error) *error = e.what;
    return false;
  }
  return true;
}

void parseJSONTabState(std::string_view text) {
  TabState state;
  std::string error;
  if (!decodeTabState(text, state, &error)) Shutdown(Error::plain(error));
  applyTabState(state);
}

void applyTabState(const TabState& incoming) {
  // -1 names only our own placeholder: a browser state under it would
  // register the placeholder and at once close it, the last tab quitting.
  if (incoming.ID == kNewEmptyTabID) {
    log::warn("Ignoring tab state for the new empty tab's ID", {{"TabID", incoming.ID}});
    return;
  }
  if (isTabPreviouslyDeleted(incoming.ID)) return;
  ensureTabExists(incoming.ID);
  Tab* stored = findTab(incoming.ID);
  if (!stored) return;  // the tab just registered was the one closed to make room
  if (incoming.Active && !isNewEmptyTabActive()) registry().CurrentTab = stored;
  handleStateChange(*stored, incoming);
}

void handleStateChange(Tab& stored, const TabState& incoming) {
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
  if (isNewEmptyTabActive()) removeTab(kNewEmptyTabID);
}

void removeTab(std::int64_t id) {
  Registry& reg = registry();
  if (reg.Tabs.size() == 1) {
    quit();
    return;  // only reached when the quit step is replaced (tests)
  }
  reg.DeletedTabIDs.push_back(id);
  send("/remove_tab," + std::to_string(id));
  Tab* before = reg.CurrentTab;
  nextTab();
  // When another tab was current (the placeholder is being replaced after the
  // user moved away from it), the advance can land on the tab being removed:
  // the user stays on the tab they were looking at.
  if (reg.CurrentTab && reg.CurrentTab->ID == id)
    reg.CurrentTab = (before && before->ID != id) ? before : nullptr;
  removeTabIDfromTabsOrder(id);
  reg.Tabs.erase(id);
  run(effects().renderUI);
  run(effects().renderCurrentTabWindow);
}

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
  placeholder->frame.cells = cells::newCellsMap();
  run(effects().renderUI);
  run(effects().focusURLBar);
  run(effects().renderCurrentTabWindow);
}

void nextTab() {
  Registry& reg = registry();
  if (!reg.CurrentTab) return;
  auto it = std::find(reg.TabsOrder.begin(), reg.TabsOrder.end(), reg.CurrentTab->ID);
  if (it == reg.TabsOrder.end()) return;
  ++it;
  if (it == reg.TabsOrder.end()) it = reg.TabsOrder.begin();
  const std::int64_t next = *it;
  send("/switch_to_tab," + std::to_string(next));
  reg.CurrentTab = findTab(next);
  run(effects().renderUI);
  run(effects().renderCurrentTabWindow);
}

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

bool isNewEmptyTabActive() { return isTabPresent(kNewEmptyTabID); }

void removeTabIDfromTabsOrder(std::int64_t id) {
  auto& order = registry().TabsOrder;
  order.erase(std::remove(order.begin(), order.end(), id), order.end());
}

Tab* findTab(std::int64_t id) {
  auto& tabs = registry().Tabs;
  auto it = tabs.find(id);
  return it == tabs.end() ? nullptr : it->second.get();
}

void parseJSONFrameText(std::string_view text) {
  std::string error;
  auto f = frame::decodeFrameText(text, &error);
  if (!f) Shutdown(Error::plain(error));
  Tab* t = findTab(f->Meta.TabID);
  if (!t) {
    log::info("Not building frame for non-existent tab ID: " + std::to_string(f->Meta.TabID));
    return;
  }
  t->frame.buildFrameText(*f);
}

void parseJSONFramePixels(std::string_view text) {
  std::string error;
  auto f = frame::decodeFramePixels(text, &error);
  if (!f) Shutdown(Error::plain(error));
  Tab* t = findTab(f->Meta.TabID);
  if (!t) {
    log::warn("Not building frame for non-existent tab ID", {{"TabID", f->Meta.TabID}});
    return;
  }
  if (!t->frame.text || t->frame.text->empty()) return;
  t->frame.buildFramePixels(*f);
}

}  // namespace vantle::tab
