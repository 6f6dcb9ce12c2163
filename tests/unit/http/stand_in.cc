/*
 * Plays the extension's end of a WebSocket connection for tests. After connect(), a single thread
 * does the reading and sending: it sends what other threads have queued, records each incoming
 * message and answers requests through the responder. The queue and both records share one mutex,
 * which is not held during socket calls or the responder. Replies queued before connect() wait for
 * that thread.
 */
#include "stand_in.h"

#include <boost/json.hpp>

#include "comms/comms.h"

namespace vantle::http::testing {

StandInExtension::~StandInExtension() { stop(); }

bool StandInExtension::connect(unsigned short port) {
  client_ = vantle::testing::WsClient::connect(port, "moz-extension://3c9e1f00-stand-in");
  if (!client_->ok()) return false;
  thread_ = std::thread([this] { loop(); });
  return true;
}

void StandInExtension::stop() {
  stop_ = true;
  // The thread uses the client, so it must have ended before the close. A repeated stop() finds
  // nothing to join.
  if (thread_.joinable()) thread_.join();
  if (client_) client_->close(1001);
}

std::vector<std::string> StandInExtension::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<StandInExtension::Request> StandInExtension::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void StandInExtension::reply(const std::string& id, const std::string& pageJson) {
  sendRaw(rawTextMessage(id, pageJson));
}

void StandInExtension::sendRaw(std::string text) {
  std::lock_guard lock(mu_);
  outgoing_.push_back(std::move(text));
}

std::string StandInExtension::pageJSON(const std::string& body, long long pageload, const std::string& parsing) {
  return "{\"body\":" + boost::json::serialize(boost::json::value(body)) +
         ",\"page_load_duration\":" + std::to_string(pageload) + ",\"parsing_duration\":" + parsing + "}";
}

std::string StandInExtension::rawTextMessage(const std::string& id, const std::string& pageJson) {
  boost::json::object o;
  o["request_id"] = id;
  o["json"] = pageJson;
  return "/raw_text," + boost::json::serialize(o);
}

void StandInExtension::loop() {
  while (!stop_) {
    std::vector<std::string> out;
    {
      std::lock_guard lock(mu_);
      out.swap(outgoing_);
    }
    for (auto& m : out) client_->send(m);
    // The short wait bounds how long a queued reply or stop() is held up when nothing arrives.
    auto m = client_->read(std::chrono::milliseconds(2));
    if (!m) continue;
    comms::Message msg(*m);
    std::optional<Request> req;
    if (msg.command() == "/raw_text_request") {
      // ID and mode by position, the URL re-joined.
      std::string_view rest = msg.rest();
      std::size_t a = rest.find(','), b = a == std::string_view::npos ? a : rest.find(',', a + 1);
      if (b != std::string_view::npos) {
        req = Request{std::string(rest.substr(0, a)), std::string(rest.substr(a + 1, b - a - 1)),
                      std::string(rest.substr(b + 1))};
      }
    }
    {
      // Recorded before the answer goes out, so whoever sees the reply also finds its request
      // here.
      std::lock_guard lock(mu_);
      received_.push_back(*m);
      if (req) requests_.push_back(*req);
    }
    if (req) {
      if (auto page = responder_(*req)) client_->send(rawTextMessage(req->id, *page));
    }
  }
}

}  // namespace vantle::http::testing
