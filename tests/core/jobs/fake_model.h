// A model client for the job tests: records every request and answers from a script in order
// (an answer or a model-call error); a request beyond the script fails the test.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/model/model_client.h"
#include "support/test_support.h"

namespace zorvik::jobs::test {

// The shared test support (test::TempDir, ...) answers under this name too, also where a file
// that names it is compiled in one batch with this header.
using namespace zorvik::test;

class FakeModel final : public model::ModelClient {
 public:
  void say(std::string text) { script_.push_back(model::ModelOutcome(model::ModelResult{.text = std::move(text)})); }
  void fail_with(Error error) { script_.push_back(std::unexpected(std::move(error))); }

  model::ModelCall call(model::ModelRequest request) const override {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    model::ModelOutcome outcome = std::unexpected(Error{"network", "the fake model has no answer left"});
    if (script_.empty()) {
      ADD_FAILURE() << "a model request beyond the script";
    } else {
      outcome = script_.front();
      script_.pop_front();
    }
    return model::ModelCall([outcome](std::stop_token) { return outcome; });
  }

  std::vector<model::ModelRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::deque<model::ModelOutcome> script_;
  mutable std::vector<model::ModelRequest> requests_;
};

}  // namespace zorvik::jobs::test
