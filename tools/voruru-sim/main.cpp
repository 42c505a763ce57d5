// voruru-sim: a simulated Voruru on a real pseudo-terminal, announced in the simulated-port
// registry so that the program finds it like a plugged-in reader. Commands (see VoruruControl.h)
// come on standard input and on a local control socket.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/SimulatedPortRegistry.h"
#include "sim/voruru/OneWireBatterySlot.h"
#include "sim/voruru/PtyVoruru.h"
#include "tools/voruru-sim/VoruruControl.h"

namespace {

using namespace cellprobe;

volatile std::sig_atomic_t stopRequested = 0;

void RequestStop(int) {
  stopRequested = 1;
}

// Line-based command input from one descriptor.
struct CommandSource {
  int fd;
  std::string pending;
};

int ListenOn(const std::string& path, std::string* error) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) {
    *error = "control socket path too long: " + path;
    return -1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("cannot create the control socket: ") + std::strerror(errno);
    return -1;
  }
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 4) != 0) {
    *error = "cannot listen on " + path + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

void Reply(int fd, const std::string& text) {
  const std::string line = text + "\n";
  const int out = fd == STDIN_FILENO ? STDOUT_FILENO : fd;
  if (::write(out, line.data(), line.size()) < 0) {
    // A control client that went away needs no answer.
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Runs a simulated Voruru reader on a pseudo-terminal."};
  std::string registry = DefaultPortRegistryDirectory();
  std::string id = "voruru";
  std::string portName = "COM7";
  std::string version = "V1.10";
  std::string battery;
  std::string control;
  bool noStdin = false;
  app.add_option("--registry", registry, "simulated-port registry directory")
      ->capture_default_str();
  app.add_option("--id", id, "name of the announcement")->capture_default_str();
  app.add_option("--port-name", portName, "PortName to announce")->capture_default_str();
  app.add_option("--version", version, "firmware version text")->capture_default_str();
  app.add_option("--battery", battery, "battery image (584 bytes) inside at start");
  app.add_option("--control", control, "control socket path (default: REGISTRY/ID.ctl)");
  app.add_flag("--no-stdin", noStdin, "ignore standard input (commands on the socket only)");
  CLI11_PARSE(app, argc, argv);
  if (control.empty()) control = registry + "/" + id + ".ctl";

  SystemClock clock;
  sim::OneWireBatterySlot slot(clock);
  sim::VoruruConfig config;
  config.firmware = sim::MakeFirmwareImage(version);
  sim::VoruruFirmware device(clock, slot, config);
  if (!battery.empty()) {
    BatteryImage image{};
    std::string error;
    if (!tools::LoadBatteryImage(battery, &image, &error)) {
      std::cerr << "voruru-sim: " << error << "\n";
      return 1;
    }
    slot.Insert(image);
  }

  sim::PtyVoruru line(device, {registry, id, portName, sim::kVoruruPortDescription});
  std::string error;
  if (!line.Start(&error)) {
    std::cerr << "voruru-sim: " << error << "\n";
    return 1;
  }
  const int listener = ListenOn(control, &error);
  if (listener < 0) {
    std::cerr << "voruru-sim: " << error << "\n";
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = RequestStop;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::cout << "voruru-sim: " << portName << " on " << line.path() << ", control " << control
            << std::endl;
  tools::VoruruControl commands(device);
  std::vector<CommandSource> sources;
  if (!noStdin) sources.push_back({STDIN_FILENO, ""});
  bool quit = false;
  std::string lastPath = line.path();
  while (!quit && stopRequested == 0) {
    std::vector<pollfd> fds;
    fds.push_back({listener, POLLIN, 0});
    for (const CommandSource& source : sources) fds.push_back({source.fd, POLLIN, 0});
    if (line.pollFd() >= 0) fds.push_back({line.pollFd(), POLLIN, 0});
    const auto due = device.MillisecondsUntilDue();
    const int timeout = due ? static_cast<int>(std::min<std::uint32_t>(*due, 50)) : 50;
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;

    line.Pump(0, /*awaitDelivery=*/false);
    if (line.lineUp() && line.path() != lastPath) {
      lastPath = line.path();
      std::cout << "voruru-sim: " << portName << " back on " << lastPath << std::endl;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) sources.push_back({client, ""});
    }
    for (std::size_t i = 0; i < sources.size() && !quit;) {
      CommandSource& source = sources[i];
      const pollfd* polled = nullptr;
      for (const pollfd& p : fds) {
        if (p.fd == source.fd) polled = &p;
      }
      bool closed = false;
      if (polled != nullptr && (polled->revents & (POLLIN | POLLHUP)) != 0) {
        char buffer[512];
        const ssize_t n = ::read(source.fd, buffer, sizeof buffer);
        if (n <= 0) {
          closed = true;
        } else {
          source.pending.append(buffer, static_cast<std::size_t>(n));
        }
      }
      for (auto end = source.pending.find('\n'); end != std::string::npos && !quit;
           end = source.pending.find('\n')) {
        const tools::ControlReply reply = commands.Execute(source.pending.substr(0, end));
        source.pending.erase(0, end + 1);
        if (!reply.text.empty()) Reply(source.fd, reply.text);
        quit = reply.quit;
      }
      if (source.pending.size() > 4096) closed = true;  // not a command stream
      if (closed) {
        // The end of standard input does not end the simulator; the socket still commands it.
        if (source.fd != STDIN_FILENO) ::close(source.fd);
        sources.erase(sources.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      ++i;
    }
    line.Pump(0, false);
  }
  for (const CommandSource& source : sources) {
    if (source.fd != STDIN_FILENO) ::close(source.fd);
  }
  ::close(listener);
  ::unlink(control.c_str());
  line.Stop();
  return 0;
}
