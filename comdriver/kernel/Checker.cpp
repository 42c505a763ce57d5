#include "comdriver/kernel/Checker.h"

#include <algorithm>
#include <utility>

namespace kernel {

void Checker::Report(std::string violation) {
  violations_.push_back(std::move(violation));
}

std::vector<std::string> Checker::Take() {
  return std::exchange(violations_, {});
}

bool Checker::Consume(const std::string& text) {
  auto found = std::find_if(violations_.begin(), violations_.end(), [&](const std::string& v) {
    return v.find(text) != std::string::npos;
  });
  if (found == violations_.end()) return false;
  violations_.erase(found);
  return true;
}

}  // namespace kernel
