// The terminal's registry of the browser's tabs: which exist, their tab-bar
// order, which is shown, and which the user closed. Fed by "/tab_state"
// messages and changed by the tab keys; every change the user makes is told
// to the browser.
//
//   tab::parseJSONTabState(R"({"id":7,"active":true,"title":"News"})");
//   tab::nextTab();
//
// Everything here runs on the main event loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/frame.h"

namespace vantle::tab {

inline constexpr std::int64_t kNewEmptyTabID = -1;

struct Tab {
  std::int64_t ID = 0;
  bool Active = false;
  std::string Title;
  std::string URI;
  std::string PageState;
  std::string StatusMessage;
  frame::Frame frame;
};

struct Registry {
  std::map<std::int64_t, std::unique_ptr<Tab>> Tabs;
  std::vector<std::int64_t> TabsOrder;  // tab-bar order; same IDs as Tabs
  Tab* CurrentTab = nullptr;            // always a member of Tabs, or null
  std::vector<std::int64_t> DeletedTabIDs;
  // A switch we asked the browser for and it has not yet reported: until it
  // does, an older state calling the tab we left active is stale and would
  // undo the user's switch (a Ctrl+W then closed the tab just left).
  std::optional<std::int64_t> SwitchingTo;
  std::int64_t SwitchedFrom = 0;
  std::chrono::steady_clock::time_point SwitchAsked;
};

// The process-wide registry.
Registry& registry();
// Empties the registry (tests).
void resetRegistry();

// What the registry's operations do outside the model. The UI installs the
// drawing and focus steps; unset steps do nothing, except `quit`, which by
// default ends the program normally.
struct Effects {
  std::function<void()> renderUI;
  std::function<void()> renderCurrentTabWindow;
  std::function<void()> focusURLBar;  // give the URL bar the focus
  std::function<void()> quit;         // never returns in the program
};
void setEffects(Effects effects);
// Ends the program through the quit step (Ctrl+Q, closing the last tab).
void quit();

// Every message of the page model and the terminal UI to the extension goes
// through here: comms::sendMessageToWebExtension unless replaced (tests). An
// empty function restores it.
void setSender(std::function<void(std::string)> send);
void send(std::string text);

// The decoded form of a "/tab_state" payload.
struct TabState {
  std::int64_t ID = 0;
  bool Active = false;
  std::string Title, URI, PageState, StatusMessage;
};
// False with `error` set when the text is not JSON of that shape.
bool decodeTabState(std::string_view json, TabState& out, std::string* error);
bool decodeTabState(frame::PaddedJSON json, TabState& out, std::string* error);

// Applies a "/tab_state" payload; undecodable JSON ends the program.
void parseJSONTabState(std::string_view json);
void parseJSONTabState(frame::PaddedJSON json);
void applyTabState(const TabState& state);

void ensureTabExists(std::int64_t id);
void removeTab(std::int64_t id);
void createNewEmptyTab();
void nextTab();

std::unique_ptr<Tab> newTab(std::int64_t id);
bool isTabPresent(std::int64_t id);
bool isTabPreviouslyDeleted(std::int64_t id);
bool isNewEmptyTabActive();
void removeTabIDfromTabsOrder(std::int64_t id);
void handleStateChange(Tab& stored, const TabState& incoming);

// The tab with this ID, or null.
Tab* findTab(std::int64_t id);

// "/frame_text" and "/frame_pixels" payloads, applied to the frame of the
// tab they name as they are read; undecodable JSON ends the program, unknown
// tabs are logged. Given the receive buffer's slack (PaddedJSON) the bytes
// are read where they lie. A pixel frame tells whether it changed any cell
// (false too when it was dropped): one equal to what is shown needs no
// drawing.
void parseJSONFrameText(frame::PaddedJSON json);
bool parseJSONFramePixels(frame::PaddedJSON json);
void parseJSONFrameText(std::string_view json);
bool parseJSONFramePixels(std::string_view json);

}  // namespace vantle::tab
