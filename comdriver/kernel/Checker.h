// The strict checker: records every rule a driver breaks so that a test fails on it.
#pragma once

#include <string>
#include <vector>

namespace kernel {

class Checker {
 public:
  void Report(std::string violation);
  const std::vector<std::string>& Violations() const { return violations_; }
  // Takes the recorded violations out, for tests that provoke one on purpose.
  std::vector<std::string> Take();
  // Whether any recorded violation contains text; removes the first that does.
  bool Consume(const std::string& text);

 private:
  std::vector<std::string> violations_;
};

}  // namespace kernel
