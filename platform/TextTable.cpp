#include "platform/TextTable.h"

#include <charconv>
#include <cstddef>

extern const unsigned char kBuiltInTexts[];
extern const std::size_t kBuiltInTexts_size;

namespace cellprobe {
namespace {

bool Unescape(std::string_view in, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\') {
      out->push_back(in[i]);
      continue;
    }
    if (++i == in.size()) return false;
    switch (in[i]) {
      case 'r': out->push_back('\r'); break;
      case 'n': out->push_back('\n'); break;
      case 't': out->push_back('\t'); break;
      case '"': out->push_back('"'); break;
      case '\\': out->push_back('\\'); break;
      default: return false;
    }
  }
  return true;
}

TextTable& MutableActive() {
  static TextTable active = TextTable::BuiltIn();
  return active;
}

}  // namespace

const TextTable& TextTable::BuiltIn() {
  static const TextTable table = [] {
    TextTable t;
    std::string error;
    const std::string_view data(reinterpret_cast<const char*>(kBuiltInTexts), kBuiltInTexts_size);
    // The built-in table is part of the program; a build with a broken one must not start.
    if (!t.Parse(data, &error)) __builtin_trap();
    return t;
  }();
  return table;
}

bool TextTable::Parse(std::string_view data, std::string* error) {
  std::map<unsigned, std::string> parsed = texts_;
  std::size_t lineNumber = 0;
  while (!data.empty()) {
    ++lineNumber;
    const std::size_t end = data.find('\n');
    std::string_view line = data.substr(0, end);
    data = end == std::string_view::npos ? std::string_view() : data.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;

    const std::size_t tab = line.find('\t');
    unsigned id = 0;
    std::string text;
    const char* numberEnd = line.data() + (tab == std::string_view::npos ? line.size() : tab);
    const auto [ptr, ec] = std::from_chars(line.data(), numberEnd, id);
    if (tab == std::string_view::npos || ec != std::errc() || ptr != numberEnd ||
        !Unescape(line.substr(tab + 1), &text)) {
      if (error) *error = "line " + std::to_string(lineNumber) + ": expected NUMBER<TAB>TEXT";
      return false;
    }
    parsed[id] = std::move(text);
  }
  texts_ = std::move(parsed);
  return true;
}

const std::string& TextTable::Get(unsigned id) const {
  static const std::string kEmpty;
  const auto it = texts_.find(id);
  return it == texts_.end() ? kEmpty : it->second;
}

const TextTable& ActiveTexts() {
  return MutableActive();
}

void SetActiveTexts(TextTable table) {
  MutableActive() = std::move(table);
}

}  // namespace cellprobe
