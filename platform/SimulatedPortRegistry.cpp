#include "platform/SimulatedPortRegistry.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace cellprobe {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kMaxEntryFileSize = 4096;
constexpr const char* kSuffix = ".port";

bool ValidId(const std::string& id) {
  if (id.empty() || id.size() > 64 || id[0] == '.') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

bool HasLineBreak(const std::string& value) {
  return value.find_first_of("\r\n") != std::string::npos;
}

// A shared fallback directory could have been planted by another user; trust only our own.
bool OwnedByUs(const std::string& directory) {
  struct stat st {};
  return ::lstat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

bool ProcessRunning(long pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool ParseEntry(const std::string& text, SimulatedPortEntry* entry) {
  std::istringstream in(text);
  std::string line;
  bool havePath = false;
  bool havePid = false;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "PortName") {
      entry->portName = value;
    } else if (key == "Description") {
      entry->description = value;
    } else if (key == "Path") {
      entry->path = value;
      havePath = !value.empty();
    } else if (key == "Pid") {
      char* end = nullptr;
      errno = 0;
      const long pid = std::strtol(value.c_str(), &end, 10);
      havePid = errno == 0 && end != value.c_str() && *end == '\0';
      entry->processId = pid;
    }
  }
  return havePath && havePid;
}

}  // namespace

bool SimulatedPortRegistry::Announce(const std::string& id, const SimulatedPortEntry& entry,
                                     std::string* error) const {
  if (!ValidId(id)) {
    *error = "invalid port id \"" + id + "\"";
    return false;
  }
  if (HasLineBreak(entry.portName) || HasLineBreak(entry.description) || HasLineBreak(entry.path) ||
      entry.path.empty()) {
    *error = "port entry fields must be single lines and the path must be set";
    return false;
  }
  std::error_code ec;
  fs::create_directories(directory_, ec);
  if (ec) {
    *error = "cannot create " + directory_ + ": " + ec.message();
    return false;
  }
  if (!OwnedByUs(directory_)) {
    *error = directory_ + " is not a directory of this user";
    return false;
  }
  ::chmod(directory_.c_str(), 0700);
  const fs::path final = fs::path(directory_) / (id + kSuffix);
  const fs::path temp = fs::path(directory_) / ("." + id + ".tmp");
  {
    std::ofstream out(temp, std::ios::trunc);
    out << "PortName=" << entry.portName << '\n'
        << "Description=" << entry.description << '\n'
        << "Path=" << entry.path << '\n'
        << "Pid=" << entry.processId << '\n';
    if (!out.flush()) {
      *error = "cannot write " + temp.string();
      return false;
    }
  }
  fs::rename(temp, final, ec);
  if (ec) {
    *error = "cannot publish " + final.string() + ": " + ec.message();
    fs::remove(temp, ec);
    return false;
  }
  return true;
}

bool SimulatedPortRegistry::Withdraw(const std::string& id) const {
  if (!ValidId(id)) return false;
  std::error_code ec;
  return fs::remove(fs::path(directory_) / (id + kSuffix), ec);
}

std::vector<SimulatedPortEntry> SimulatedPortRegistry::List() const {
  std::vector<std::pair<std::string, SimulatedPortEntry>> found;
  if (!OwnedByUs(directory_)) return {};
  std::error_code ec;
  for (fs::directory_iterator it(directory_, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& file = it->path();
    if (file.extension() != kSuffix || !ValidId(file.stem().string())) continue;
    std::error_code sizeError;
    if (!it->is_regular_file(sizeError) || it->file_size(sizeError) > kMaxEntryFileSize) {
      continue;
    }
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    SimulatedPortEntry entry;
    if (!ParseEntry(text.str(), &entry) || !ProcessRunning(entry.processId)) continue;
    found.emplace_back(file.stem().string(), std::move(entry));
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<SimulatedPortEntry> entries;
  entries.reserve(found.size());
  for (auto& [id, entry] : found) entries.push_back(std::move(entry));
  return entries;
}

std::string DefaultPortRegistryDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/cellprobe/ports";
  return "/tmp/cellprobe-" + std::to_string(::getuid()) + "/ports";
}

}  // namespace cellprobe
