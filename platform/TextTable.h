#pragma once

#include <map>
#include <string>
#include <string_view>

namespace cellprobe {

// The numbered texts the user sees (UTF-8). A missing number gives an empty text,
// so a language pack that lacks a text shows nothing rather than failing.
class TextTable {
 public:
  // The built-in en_US table compiled into the program.
  static const TextTable& BuiltIn();

  // Parses the text form: one "NUMBER<TAB>TEXT" per line, blank lines and lines starting
  // with '#' ignored; TEXT uses the escapes \r \n \t \" and \\. Later lines replace earlier
  // ones. On error nothing is changed and *error names the line.
  bool Parse(std::string_view data, std::string* error);

  const std::string& Get(unsigned id) const;
  void Set(unsigned id, std::string text) { texts_[id] = std::move(text); }
  std::size_t size() const { return texts_.size(); }
  const std::map<unsigned, std::string>& entries() const { return texts_; }

 private:
  std::map<unsigned, std::string> texts_;
};

// The table of the active language pack; starts as the built-in table.
const TextTable& ActiveTexts();
void SetActiveTexts(TextTable table);

// The active language pack's text number id.
inline const std::string& LoadText(unsigned id) {
  return ActiveTexts().Get(id);
}

}  // namespace cellprobe
