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

#include "pipewire_bridge.h"
#include "service_protocol.h"

namespace plugin_host {

int RunServe(const CommonOptions& common, const ServeCommand& command, Output& output) {
  const UInt32 bufferFrames = command.bufferFrames;
  if (bufferFrames == 0 || (bufferFrames & (bufferFrames - 1)) != 0) {
    output.Err("plugin-host: serve: --buffer-size " + std::to_string(bufferFrames) +
               " is not a power of two, and PipeWire runs its graph only in power-of-two quanta\n");
    return 1;
  }
  const auto folder = ServiceFolder();
  if (!folder) {
    output.Err(
        "plugin-host: serve: XDG_RUNTIME_DIR is not set; the service's socket lives there\n");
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
    output.Err(std::string("plugin-host: serve: cannot receive signals: ") + std::strerror(errno) +
               "\n");
    return 1;
  }

  auto session = OpenSession(common, output);
  ServiceServer server(session, *folder);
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
  options.warn = [&output](const std::string& warning) {
    output.Err("plugin-host: serve: warning: " + warning + "\n");
  };
  int status = 0;
  {
    PipeWireBridge bridge(*session, options);
    session->UseEngine(&bridge);
    std::ostringstream serving;
    serving << "serving \"" << session->bundle().folder.filename().string() << "\": sink "
            << bridge.sinkName() << ", source " << bridge.sourceName() << ", "
            << bridge.stats().rate << " Hz, quantum " << bufferFrames << "\nsocket "
            << server.socketPath().string() << "\n";
    output.Out(serving.str());
    for (;;) {
      pollfd fds[1] = {{signals, POLLIN, 0}};
      const int ready = ::poll(fds, 1, 200);
      if (ready < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info{};
        if (::read(signals, &info, sizeof info) > 0) break;
      }
      if (const std::string failure = bridge.failure(); !failure.empty()) {
        output.Err("plugin-host: serve: " + failure + "\n");
        status = 1;
        break;
      }
    }
    session->UseEngine(nullptr);
    session->host().WaitIdle(std::chrono::seconds(2));
  }
  ::close(signals);
  output.Out("stopped\n");
  return status;
}

}  // namespace plugin_host
