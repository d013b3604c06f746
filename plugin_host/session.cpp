/*
 * Builds a session in dependency order: the bundle's info supplies the default settings file name,
 * the store backs the host, the host's reference goes to the plug-in, and the plug-in's driver is
 * attached back to the host.
 */
#include "session.h"

namespace plugin_host {

std::filesystem::path DefaultBundlePath() {
#ifdef ZENTAVO_DEFAULT_BUNDLE
  return ZENTAVO_DEFAULT_BUNDLE;
#else
  return "ZentavoAudioDevice.driver";
#endif
}

Session::Session(const SessionOptions& options) {
  info_ = ReadBundleInfo(options.bundle);
  // A bundle without an identifier is filed under its executable's name.
  const std::string identifier = info_.identifier.empty() ? info_.executable : info_.identifier;
  settings_ = std::make_unique<SettingsStore>(
      options.settings.value_or(DefaultSettingsPath(identifier)), options.warn);
  host_ = std::make_unique<Host>(*settings_);
  plugIn_ = std::make_unique<PlugIn>(info_, host_->ref());
  driver_ = std::make_unique<Driver>(plugIn_->driver());
  host_->Attach(driver_.get(), nullptr);
}

Session::~Session() {
  // What the driver announced is handled before the plug-in's reference goes.
  host_->WaitIdle(std::chrono::seconds(2));
  host_->Shutdown();
  plugIn_.reset();
}

void Session::UseEngine(IoEngine* engine) { host_->Attach(driver_.get(), engine); }

}  // namespace plugin_host
