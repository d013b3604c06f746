// The commands of plugin-host, over a Session. Each returns the process exit status.
#pragma once

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "command_common.h"
#include "loopback_job.h"
#include "loopback_report.h"

namespace plugin_host {

// The object tree with every property, as text or JSON.
void WriteObjectTree(const Driver& driver, bool json, std::ostream& out);
int RunList(const CommonOptions& common, bool json, std::ostream& out, std::ostream& err);
int RunGet(const CommonOptions& common, const std::string& object, const std::string& selector,
           const std::string& scope, bool json, std::ostream& out, std::ostream& err);
// Prints the notifications the set caused: it waits until none has come for a moment, at most
// waitSeconds.
int RunSet(const CommonOptions& common, const std::string& object, const std::string& selector,
           const std::string& value, const std::string& scope, double waitSeconds,
           std::ostream& out, std::ostream& err);
// What set prints once its notifications are in (a refusal needs none); the exit status.
int ReportSet(const Session& session, const CommonOptions& common, const SetOutcome& outcome,
              const std::vector<EventRecord>& events, std::ostream& out, std::ostream& err);
// How long set waits for quiet after a notification, within its deadline.
std::chrono::milliseconds SetQuiet(std::chrono::milliseconds deadline);
// Prints notifications until seconds have passed (forever without). Lines on standard input,
// "set OBJECT SELECTOR VALUE" or "get OBJECT SELECTOR", are carried out meanwhile.
int RunWatch(const CommonOptions& common, std::optional<double> seconds, int inputFd,
             std::ostream& out, std::ostream& err);
// A line split into words as a shell splits it: blanks between words, '...' and "..." quotes,
// backslash escapes, a # comment. Throws std::invalid_argument for an unclosed quote.
std::vector<std::string> SplitWords(const std::string& line);
int RunLoopback(const CommonOptions& common, const LoopbackOptions& options, bool json,
                std::ostream& out, std::ostream& err);
#if ZENTAVO_SERVICE
// Runs the device for PipeWire until SIGINT or SIGTERM, answering the other commands over the
// socket under $XDG_RUNTIME_DIR.
int RunServe(const CommonOptions& common, UInt32 bufferFrames, std::ostream& out,
             std::ostream& err);
#endif

}  // namespace plugin_host
