// watch: notifications as they arrive, with commands read from its input meanwhile.
#include <stdexcept>
#include <utility>

#include "command_common.h"
#include "commands.h"

namespace plugin_host {
namespace {

constexpr const char* kLineForms =
    "lines are \"set OBJECT SELECTOR VALUE\" or \"get OBJECT SELECTOR\", each with an optional "
    "\"--scope S\"";

// The words of a line without its "--scope S" or "--scope=S", and that scope.
std::string TakeScope(std::vector<std::string>& words) {
  std::string scope = "glob";
  // Starts after the verb, so words must not be empty. When the option is repeated, the last one
  // wins.
  for (auto at = words.begin() + 1; at != words.end();) {
    // A "--scope" with nothing after it stays among the words, and so ends up in the word count
    // that RunLine checks.
    if (*at == "--scope" && at + 1 != words.end()) {
      scope = *(at + 1);
      at = words.erase(at, at + 2);
    } else if (at->rfind("--scope=", 0) == 0) {
      // 8 is the length of "--scope=", so "--scope=inpt" gives "inpt".
      scope = at->substr(8);
      at = words.erase(at);
    } else {
      ++at;
    }
  }
  return scope;
}

// The run ends in two steps: time or an interrupt starts the ending, then Poll waits briefly for
// the host to fall idle before it gives the status. Input lines are carried out inside Input and
// EndInput, on the caller's thread.
class WatchRun : public CommandRun {
 public:
  WatchRun(Session& session, const WatchCommand& command, Output& output, Where where)
      : session_(session), output_(output) {
    if (command.seconds) end_ = Clock::now() + Milliseconds(*command.seconds);
    if (!output.json()) {
      output.Out("watching " + session.bundle().folder.string() +
                 (where == Where::kInService ? " (in the running service)" : "") +
                 (command.seconds ? " for " + FormatSeconds(*command.seconds) + " s" : "") + "\n");
    }
    // Created last, so that the "watching" line comes before the first notification.
    log_.emplace(session, PrintEvents(output));
  }

  std::optional<int> Poll() override {
    const auto now = Clock::now();
    if (!interrupted_ && (!end_ || now < *end_)) return std::nullopt;
    // Set on the first pass after the end only; setting it each time would keep moving the
    // one-second limit below.
    if (!ending_) ending_ = now;
    // What the host was told before the end still goes out, for a moment at most.
    if (!session_.host().WaitIdle(std::chrono::milliseconds(0)) &&
        now - *ending_ < std::chrono::seconds(1))
      return std::nullopt;
    // The log goes before the status is returned, not later with the run, so that it is no longer
    // there once the caller treats the watch as over. An interrupted watch also gives 0.
    log_.reset();
    return 0;
  }
  // Its notifications go out without it; only its end and its input are looked for.
  std::chrono::milliseconds Tick() const override { return std::chrono::milliseconds(20); }

  // Bytes arrive cut at arbitrary places: "get 1 na" waits in pending_ until "me\n" completes it.
  // One call may also carry several lines, which run in order.
  void Input(std::string_view bytes) override {
    pending_.append(bytes);
    for (std::size_t newline; (newline = pending_.find('\n')) != std::string::npos;) {
      const std::string line = pending_.substr(0, newline);
      // Removed before the line runs, so that it cannot be carried out twice if running it throws.
      pending_.erase(0, newline + 1);
      RunLine(line);
    }
  }
  // The last line counts even without its newline.
  void EndInput() override {
    if (!pending_.empty()) RunLine(std::exchange(pending_, {}));
  }
  bool Interruptible() const override { return true; }
  void Interrupt() override { interrupted_ = true; }

 private:
  using Clock = std::chrono::steady_clock;

  void RunLine(const std::string& line);
  void Set(const std::vector<std::string>& words, const std::string& scope);
  void Get(const std::vector<std::string>& words, const std::string& scope);
  // A bad line is only reported; the watch goes on and its exit status does not change.
  void LineError(const std::string& why) {
    output_.Error("watch: line " + std::to_string(lineNumber_) + ": " + why);
  }

  Session& session_;
  Output& output_;
  // An empty end_ means no time limit; an empty ending_ means the ending has not begun.
  std::optional<Clock::time_point> end_, ending_;
  bool interrupted_ = false;
  std::string pending_;  // input after its last whole line
  std::size_t lineNumber_ = 0;
  std::optional<EventLog> log_;
};

void WatchRun::RunLine(const std::string& line) {
  // Blank and comment lines count too, so that the number in an error matches the line of the
  // input.
  ++lineNumber_;
  try {
    std::vector<std::string> words = SplitWords(line);
    if (words.empty()) return;
    const std::string scope = TakeScope(words);
    const std::string& verb = words[0];
    // The verb is counted, the scope option no longer is: set 1 name "My Device" has 4 words,
    // while without the quotes it has 5 and is refused.
    if (verb == "set" && words.size() == 4) {
      Set(words, scope);
    } else if (verb == "get" && words.size() == 3) {
      Get(words, scope);
    } else if (verb == "set" || verb == "get") {
      LineError(verb + " takes " + (verb == "set" ? "OBJECT SELECTOR VALUE" : "OBJECT SELECTOR") +
                ", not " + std::to_string(words.size() - 1) +
                " words (quote a value that has spaces)");
    } else {
      LineError("no command \"" + verb + "\": " + kLineForms);
    }
  } catch (const std::invalid_argument& why) {
    LineError(why.what());
  }
}

void WatchRun::Set(const std::vector<std::string>& words, const std::string& scope) {
  const Driver& driver = session_.driver();
  const SetOutcome outcome = SetProperty(session_, words[1], words[2], words[3], scope);
  if (outcome.status != 0) {
    LineError("set " + DescribeAddress(driver, outcome.target.object, outcome.target.address) +
              " to " + words[3] + ": " + outcome.refusal);
  } else if (output_.json()) {
    output_.Json(SetJson(driver, outcome));
  } else {
    for (const auto& warning : outcome.warnings)
      output_.Err(MessageLine(false, "warning", warning));
    output_.Out(SetText(driver, outcome));
  }
}

void WatchRun::Get(const std::vector<std::string>& words, const std::string& scope) {
  const Driver& driver = session_.driver();
  const GetOutcome got = GetProperty(driver, words[1], words[2], scope);
  if (output_.json()) {
    output_.Json(GetJson(driver, got));
  } else {
    output_.Out(DescribeAddress(driver, got.target.object, got.target.address) + " = " +
                got.value.text + "\n");
  }
}

}  // namespace

// Builds each word from adjoining pieces, quoted or not: a'b c'd becomes the one word "ab cd".
std::vector<std::string> SplitWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  // Tells an empty word from no word: '' sets it without adding a character, so a set line can
  // give an empty value.
  bool inWord = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (inWord) words.push_back(std::exchange(word, {}));
      inWord = false;
    } else if (c == '#' && !inWord) {
      // Only a # that starts a word begins a comment; a#b stays whole.
      break;
    } else if (c == '\'') {
      // Nothing is escaped within single quotes, so the next ' is the end even after a backslash.
      const std::size_t end = line.find('\'', i + 1);
      if (end == std::string::npos) throw std::invalid_argument("a ' quote is not closed");
      word += line.substr(i + 1, end - i - 1);
      inWord = true;
      // Leaves i on the closing quote; the loop's own step then moves past it.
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
          // Steps over the backslash so that the next character is added as it is and a \" does
          // not close the quote. Before other characters the backslash stays: "\n" gives a
          // backslash and an n.
          ++i;
        }
        word += line[i];
      }
    } else if (c == '\\') {
      // There is no joining with a following line, since each line is run by itself.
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
  // A word that runs up to the end of the line has no blank after it to store it.
  if (inWord) words.push_back(std::move(word));
  return words;
}

std::unique_ptr<CommandRun> StartWatch(Session& session, const WatchCommand& command,
                                       Output& output, Where where) {
  return std::make_unique<WatchRun>(session, command, output, where);
}

}  // namespace plugin_host
