#pragma once
// What a scripted loopback model answers next, whatever wire style it
// speaks: the responder's answer to the request when one is set, else the
// next scripted answer, else the standing one. Shared by the servers that
// stand in for a real CLI's model.
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_testkit/http_server.hpp"

namespace vorlith_testkit::http {

// One answer of a scripted model: its text, the tool calls it makes (in
// the wire style's own call record), and a step run in the server before
// it is sent.
template <class Call>
struct CliAnswer {
  std::string text;
  std::vector<Call> calls;
  // Runs in the server before the answer is sent; false sends nothing.
  std::function<bool(Exchange&)> before;

  static CliAnswer saying(std::string text) {
    CliAnswer a;
    a.text = std::move(text);
    return a;
  }
  static CliAnswer calling(Call call) {
    CliAnswer a;
    a.calls.push_back(std::move(call));
    return a;
  }
};

// One server-sent event named by its value's "type", as both the Messages
// and the Responses streams frame them.
inline std::string typed_event(const nlohmann::json& value) {
  return "event: " + value["type"].get<std::string>() + "\ndata: " + value.dump() + "\n\n";
}

template <class Answer>
class AnswerScript {
 public:
  explicit AnswerScript(Answer standing) : standing_(std::move(standing)) {}

  void push(Answer answer) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(answer));
  }
  void otherwise(Answer answer) {
    std::lock_guard lock(mutex_);
    standing_ = std::move(answer);
  }
  void respond(std::function<Answer(const nlohmann::json&)> responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }
  // The answer to the request whose JSON body is `body`; `then` runs under
  // the same lock, so what it reads (such as a request count) belongs to
  // this answer.
  template <class Then>
  Answer next(const nlohmann::json& body, Then then) {
    std::lock_guard lock(mutex_);
    Answer answer;
    if (responder_) {
      answer = responder_(body);
    } else if (script_.empty()) {
      answer = standing_;
    } else {
      answer = std::move(script_.front());
      script_.pop_front();
    }
    then();
    return answer;
  }

 private:
  std::mutex mutex_;
  std::deque<Answer> script_;
  Answer standing_;
  std::function<Answer(const nlohmann::json&)> responder_;
};

}  // namespace vorlith_testkit::http
