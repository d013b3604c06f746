// watch: notifications as they arrive, with commands read from standard input meanwhile.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ostream>
#include <stdexcept>
#include <thread>

#include "command_common.h"
#include "commands.h"

namespace plugin_host {
namespace {

std::atomic<bool> gInterrupted{false};
void OnInterrupt(int) { gInterrupted = true; }

constexpr const char* kLineForms =
    "lines are \"set OBJECT SELECTOR VALUE\" or \"get OBJECT SELECTOR\", each with an optional "
    "\"--scope S\"";

// Carries out one line; what it prints goes through the printer.
void RunLine(Session& session, const CommonOptions& common, const std::string& line,
             std::size_t number, Printer& printer) {
  const Driver& driver = session.driver();
  auto error = [&](const std::string& why) {
    printer.Err(
        MessageLine(common.json, "error", "watch: line " + std::to_string(number) + ": " + why));
  };
  try {
    std::vector<std::string> words = SplitWords(line);
    if (words.empty()) return;
    std::string scope = "glob";
    for (auto at = words.begin() + 1; at != words.end();) {
      if (*at == "--scope" && at + 1 != words.end()) {
        scope = *(at + 1);
        at = words.erase(at, at + 2);
      } else if (at->rfind("--scope=", 0) == 0) {
        scope = at->substr(8);
        at = words.erase(at);
      } else {
        ++at;
      }
    }
    const std::string& verb = words[0];
    if (verb == "set" && words.size() == 4) {
      const SetOutcome outcome = SetProperty(session, words[1], words[2], words[3], scope);
      if (outcome.status != 0) {
        error("set " + DescribeAddress(driver, outcome.target.object, outcome.target.address) +
              " to " + words[3] + ": " + outcome.refusal);
      } else if (common.json) {
        printer.Out(SetJson(driver, outcome).dump() + "\n");
      } else {
        for (const auto& warning : outcome.warnings)
          printer.Err(MessageLine(false, "warning", warning));
        printer.Out(SetText(driver, outcome));
      }
    } else if (verb == "get" && words.size() == 3) {
      const GetOutcome got = GetProperty(driver, words[1], words[2], scope);
      if (common.json) {
        printer.Out(GetJson(driver, got).dump() + "\n");
      } else {
        printer.Out(DescribeAddress(driver, got.target.object, got.target.address) + " = " +
                    got.value.text + "\n");
      }
    } else if (verb == "set" || verb == "get") {
      error(verb + " takes " + (verb == "set" ? "OBJECT SELECTOR VALUE" : "OBJECT SELECTOR") +
            ", not " + std::to_string(words.size() - 1) + " words (quote a value that has spaces)");
    } else {
      error("no command \"" + verb + "\": " + kLineForms);
    }
  } catch (const std::invalid_argument& why) {
    error(why.what());
  }
}

}  // namespace

std::vector<std::string> SplitWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (inWord) words.push_back(std::exchange(word, {}));
      inWord = false;
    } else if (c == '#' && !inWord) {
      break;
    } else if (c == '\'') {
      const std::size_t end = line.find('\'', i + 1);
      if (end == std::string::npos) throw std::invalid_argument("a ' quote is not closed");
      word += line.substr(i + 1, end - i - 1);
      inWord = true;
      i = end;
    } else if (c == '"') {
      inWord = true;
      for (++i;; ++i) {
        if (i >= line.size()) throw std::invalid_argument("a \" quote is not closed");
        if (line[i] == '"') break;
        // Within double quotes a backslash escapes only what the shell lets it escape.
        if (line[i] == '\\' && i + 1 < line.size() &&
            (line[i + 1] == '"' || line[i + 1] == '\\' || line[i + 1] == '$' ||
             line[i + 1] == '`')) {
          ++i;
        }
        word += line[i];
      }
    } else if (c == '\\') {
      if (i + 1 >= line.size() || line[i + 1] == '\r' || line[i + 1] == '\n') {
        throw std::invalid_argument("a line cannot end in a backslash");
      }
      word += line[++i];
      inWord = true;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

int RunWatch(const CommonOptions& common, std::optional<double> seconds, int inputFd,
             std::ostream& out, std::ostream& err) {
  auto session = Open(common, err);
  Printer printer(out, err);
  EventLog log(*session, PrintEvents(printer, common.json));
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  if (!common.json) {
    printer.Out("watching " + session->bundle().folder.string() +
                (seconds ? " for " + FormatSeconds(*seconds) + " s" : "") + "\n");
  }
  const auto end = std::chrono::steady_clock::now() + Milliseconds(seconds.value_or(0));
  std::string pending;
  std::size_t lineNumber = 0;
  bool inputOpen = inputFd >= 0;
  while (!gInterrupted && (!seconds || std::chrono::steady_clock::now() < end)) {
    if (!inputOpen) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    pollfd fd{inputFd, POLLIN, 0};
    if (::poll(&fd, 1, 20) <= 0) continue;
    char chunk[512];
    const ssize_t got = ::read(inputFd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      inputOpen = false;
      // The last line counts even without its newline.
      if (!pending.empty())
        RunLine(*session, common, std::exchange(pending, {}), ++lineNumber, printer);
      continue;
    }
    pending.append(chunk, static_cast<std::size_t>(got));
    for (std::size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      RunLine(*session, common, line, ++lineNumber, printer);
    }
  }
  session->host().WaitIdle(std::chrono::seconds(1));
  return Finish(*session, common, 0, err);
}

}  // namespace plugin_host
