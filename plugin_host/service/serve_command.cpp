// serve: the device as a long-running service, published to PipeWire, answering the other
// commands over its socket.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <ostream>

#include "command_common.h"
#include "commands.h"
#include "pipewire_bridge.h"
#include "service_protocol.h"

namespace plugin_host {

int RunServe(const CommonOptions& common, UInt32 bufferFrames, std::ostream& out,
             std::ostream& err) {
  if (bufferFrames == 0 || (bufferFrames & (bufferFrames - 1)) != 0) {
    err << "plugin-host: serve: --buffer-size " << bufferFrames
        << " is not a power of two, and PipeWire runs its graph only in power-of-two quanta\n";
    return 1;
  }
  const auto folder = ServiceFolder();
  if (!folder) {
    err << "plugin-host: serve: XDG_RUNTIME_DIR is not set; the service's socket lives there\n";
    return 1;
  }
  // Blocked before any thread starts, so that only the loop below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  const int signals = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (signals < 0) {
    err << "plugin-host: serve: cannot receive signals: " << std::strerror(errno) << "\n";
    return 1;
  }

  auto session = Open(common, err);
  ServiceServer server(session, *folder);
  std::mutex errMutex;
  BridgeOptions options;
  options.quantum = bufferFrames;
  // The test hook that makes the data thread late on purpose: "EVERY:MILLISECONDS".
  if (const char* stall = std::getenv("PLUGIN_HOST_TEST_STALL")) {
    unsigned every = 0, milliseconds = 0;
    if (std::sscanf(stall, "%u:%u", &every, &milliseconds) == 2) {
      options.stallEvery = every;
      options.stallSeconds = milliseconds / 1000.0;
    }
  }
  options.warn = [&](const std::string& warning) {
    std::lock_guard lock(errMutex);
    err << "plugin-host: serve: warning: " << warning << "\n" << std::flush;
  };
  int status = 0;
  {
    PipeWireBridge bridge(*session, options);
    session->UseEngine(&bridge);
    out << "serving \"" << session->bundle().folder.filename().string() << "\": sink "
        << bridge.sinkName() << ", source " << bridge.sourceName() << ", " << bridge.stats().rate
        << " Hz, quantum " << bufferFrames << "\nsocket " << server.socketPath().string() << "\n"
        << std::flush;
    for (;;) {
      pollfd fds[1] = {{signals, POLLIN, 0}};
      const int ready = ::poll(fds, 1, 200);
      if (ready < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info{};
        if (::read(signals, &info, sizeof info) > 0) break;
      }
      if (const std::string failure = bridge.failure(); !failure.empty()) {
        std::lock_guard lock(errMutex);
        err << "plugin-host: serve: " << failure << "\n";
        status = 1;
        break;
      }
    }
    session->UseEngine(nullptr);
    session->host().WaitIdle(std::chrono::seconds(2));
  }
  ::close(signals);
  out << "stopped\n" << std::flush;
  return status;
}

}  // namespace plugin_host
