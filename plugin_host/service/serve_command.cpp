// serve: the device as a long-running service, published to PipeWire, answering the other
// commands over its socket.
#include "serve_command.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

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

// Until a stop signal comes (0) or the bridge fails (1).
int ServeUntilStopped(const PipeWireBridge& bridge, int signals, Output& output) {
  for (;;) {
    pollfd fds[1] = {{signals, POLLIN, 0}};
    const int ready = ::poll(fds, 1, 200);
    if (ready < 0 && errno != EINTR) return 0;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signals, &info, sizeof info) > 0) return 0;
    }
    if (const std::string failure = bridge.failure(); !failure.empty()) {
      output.Err("plugin-host: serve: " + failure + "\n");
      return 1;
    }
  }
}

}  // namespace

int RunServe(const CommonOptions& common, const ServeCommand& command, Output& output) {
  const auto folder = ServeFolder(command);
  const auto signals = folder ? StopSignalsFd() : Result<Fd>(Fail(folder.error()));
  if (!signals) {
    output.Err("plugin-host: serve: " + signals.error() + "\n");
    return 1;
  }

  auto session = OpenSession(common, output);
  const auto server = ServiceServer::Open(session, *folder);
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
    status = ServeUntilStopped(bridge, signals->get(), output);
    session->UseEngine(nullptr);
    session->host().WaitIdle(std::chrono::seconds(2));
  }
  output.Out("stopped\n");
  return status;
}

}  // namespace plugin_host
