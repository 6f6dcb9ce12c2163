// A stand-in for the extension in HTTP mode, on the real WebSocket: it
// answers each "/raw_text_request" the way the background script does, with
// "/raw_text" and the request ID, from a thread of its own.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/ws_client.h"

namespace vantle::http::testing {

class StandInExtension {
 public:
  struct Request {
    std::string id, mode, url;
  };
  // The page's reply (the JSON of "body", "page_load_duration",
  // "parsing_duration") for a request, or nullopt to answer later (reply())
  // or never.
  using Responder = std::function<std::optional<std::string>(const Request&)>;

  explicit StandInExtension(Responder responder) : responder_(std::move(responder)) {}
  ~StandInExtension();
  StandInExtension(const StandInExtension&) = delete;
  StandInExtension& operator=(const StandInExtension&) = delete;

  // Connects as the extension and starts answering. False if refused.
  bool connect(unsigned short port);
  void stop();

  std::vector<std::string> received() const;
  std::vector<Request> requests() const;
  // Sends the reply for `id` from the stand-in's thread.
  void reply(const std::string& id, const std::string& pageJson);
  void sendRaw(std::string text);

  // A page reply as the page sends it; `parsing` is written as given.
  static std::string pageJSON(const std::string& body, long long pageload, const std::string& parsing);
  // The "/raw_text" message the background script makes of a page reply.
  static std::string rawTextMessage(const std::string& id, const std::string& pageJson);

 private:
  void loop();

  Responder responder_;
  std::unique_ptr<vantle::testing::WsClient> client_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> received_;  // under mu_
  std::vector<Request> requests_;      // under mu_
  std::vector<std::string> outgoing_;  // under mu_
};

}  // namespace vantle::http::testing
