// serve: the device brought up in PipeWire as a long-running service, in the daemon or, isolated,
// in this process, which then answers the other commands over its socket.
#include "serve_command.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>

#include "daemon_nodes.h"
#include "fd.h"
#include "pipewire_bridge.h"
#include "service_protocol.h"

namespace plugin_host {

namespace {

// The service's socket folder, or why it cannot serve with these options.
Result<std::filesystem::path> ServeFolder(const ServeCommand& command) {
  const UInt32 frames = command.bufferFrames;
  if (frames == 0 || (frames & (frames - 1)) != 0) {
    return Fail("--buffer-size " + std::to_string(frames) +
                " is not a power of two, and PipeWire runs its graph only in power-of-two quanta");
  }
  const auto folder = ServiceFolder();
  if (!folder) return Fail("XDG_RUNTIME_DIR is not set; the service's socket lives there");
  return *folder;
}

// SIGINT and SIGTERM as a descriptor. Blocked before any thread starts, so that only the loop
// that reads it receives them.
Result<Fd> StopSignalsFd() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  const int fd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (fd < 0) return Fail(std::string("cannot receive signals: ") + std::strerror(errno));
  return Fd(fd);
}

BridgeOptions ServeBridgeOptions(const ServeCommand& command, Output& output) {
  BridgeOptions options;
  options.quantum = command.bufferFrames;
  // The test hook that makes the data thread late on purpose: "EVERY:MILLISECONDS".
  if (const char* stall = std::getenv("PLUGIN_HOST_TEST_STALL")) {
    unsigned every = 0, milliseconds = 0;
    if (std::sscanf(stall, "%u:%u", &every, &milliseconds) == 2) {
      options.stallEvery = every;
      options.stallSeconds = milliseconds / 1000.0;
    }
  }
  options.warn = [&output](const std::string& warning) {
    output.Err("plugin-host: serve: warning: " + warning + "\n");
  };
  options.note = [&output](const std::string& note) {
    output.Err("plugin-host: serve: " + note + "\n");
  };
  return options;
}

// Until a stop signal comes (0) or serving fails (1), saying why.
int ServeUntilStopped(const std::function<std::string()>& failure, int signals, Output& output) {
  for (;;) {
    pollfd fds[1] = {{signals, POLLIN, 0}};
    const int ready = ::poll(fds, 1, 200);
    if (ready < 0 && errno != EINTR) return 0;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signals, &info, sizeof info) > 0) return 0;
    }
    if (const std::string why = failure(); !why.empty()) {
      output.Err("plugin-host: serve: " + why + "\n");
      return 1;
    }
  }
}

// What the nodes are asked to be, from the bundle as the session loaded it here: the loader's
// checks and the forked probe have passed. The session closes before the daemon loads the
// bundle, so that one device writes the settings file.
DaemonNodesOptions CheckedNodes(const CommonOptions& common, const ServeCommand& command,
                                Output& output, Float64& rate) {
  const auto session = OpenSession(common, output);
  const Driver& driver = session->driver();
  DaemonNodesOptions options;
  DeviceNames names = ReadDeviceNames(driver);
  options.uid = std::move(names.uid);
  options.name = std::move(names.name);
  rate = driver.NominalRate();
  options.bundle = std::filesystem::absolute(session->bundle().folder);
  options.settings = std::filesystem::absolute(session->settingsFile());
  options.quantum = command.bufferFrames;
  options.note = [&output](const std::string& note) {
    output.Err("plugin-host: serve: " + note + "\n");
  };
  return options;
}

// The device in the PipeWire daemon: the nodes made there, until a stop, then destroyed. The
// device there answers the socket.
int ServeInDaemon(const CommonOptions& common, const ServeCommand& command, int signals,
                  Output& output) {
  Float64 rate = 0;
  const DaemonNodesOptions options = CheckedNodes(common, command, output, rate);
  int status = 0;
  {
    DaemonNodes nodes(options);
    std::ostringstream serving;
    serving << "serving \"" << options.bundle.filename().string()
            << "\" in the PipeWire daemon: sink " << SinkNodeName(options.uid) << ", source "
            << SourceNodeName(options.uid) << ", " << rate << " Hz, quantum " << command.bufferFrames
            << "\n";
    output.Out(serving.str());
    status = ServeUntilStopped([&nodes] { return nodes.failure(); }, signals, output);
  }
  output.Out("stopped\n");
  return status;
}

// The device in this process: it publishes the nodes, runs their IO and answers the socket.
int ServeIsolated(const CommonOptions& common, const ServeCommand& command,
                  const std::filesystem::path& folder, int signals, Output& output) {
  auto session = OpenSession(common, output);
  const auto server = ServiceServer::Open(session, folder);
  if (!server) {
    output.Error(server.error());
    return 1;
  }
  int status = 0;
  {
    PipeWireBridge bridge(*session, ServeBridgeOptions(command, output));
    session->UseEngine(&bridge);
    std::ostringstream serving;
    serving << "serving \"" << session->bundle().folder.filename().string() << "\": sink "
            << bridge.sinkName() << ", source " << bridge.sourceName() << ", "
            << bridge.stats().rate << " Hz, quantum " << command.bufferFrames << "\nsocket "
            << (*server)->socketPath().string() << "\n";
    output.Out(serving.str());
    status = ServeUntilStopped([&bridge] { return bridge.failure(); }, signals, output);
    session->UseEngine(nullptr);
    session->host().WaitIdle(std::chrono::seconds(2));
  }
  output.Out("stopped\n");
  return status;
}

}  // namespace

int RunServe(const CommonOptions& common, const ServeCommand& command, Output& output) {
  const auto folder = ServeFolder(command);
  const auto signals = folder ? StopSignalsFd() : Result<Fd>(Fail(folder.error()));
  if (!signals) {
    output.Err("plugin-host: serve: " + signals.error() + "\n");
    return 1;
  }
  try {
    if (command.isolated) return ServeIsolated(common, command, *folder, signals->get(), output);
    return ServeInDaemon(common, command, signals->get(), output);
  } catch (const BridgeError& error) {
    output.Err(std::string("plugin-host: serve: ") + error.what() + "\n");
    return 1;
  }
}

}  // namespace plugin_host
