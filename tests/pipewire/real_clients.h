// The device as the programs of a desktop use it: PipeWire's own players and recorders, the
// PulseAudio ones through pipewire-pulse, the ALSA ones through pipewire-alsa, sox through
// pulseaudio, and two players at once. Each case plays into the device's sink while its source
// is recorded, and what came back must be what was played, bit for bit, unless the machine
// missed cycles that account for the loss.
//
// A test runs a case in a session where the device's nodes exist and run at the case's rate and
// quantum; it gives the nodes' names, a folder for the files, how a client is started and what
// counts the machine's misses (ClientRig).
#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace pipewire_test {

// Counts, each only growing, of the cycles the machine missed, by what counted them: the graph's
// xruns from the daemon's profiler, and whatever the device itself counts.
using MissCounts = std::vector<std::pair<std::string, unsigned>>;

// One player's part of a run: what it played, and what of it the source gave back.
struct Voice {
  std::vector<float> played, recorded;
};

// How one run came out: exact (each voice what was played, scaled by the device's output gain,
// at one latency); inexact but each loss the machine's, as far as the misses counted
// in it account for (a quantum each) or as a player or recorder that missed a few quanta on its
// own thread leaves it (client_misses.h); or a loss nothing accounts for, or a summed quantum.
struct RunVerdict {
  enum Kind { kExact, kTheMachines, kUnaccounted } kind = kExact;
  std::string losses;  // what differed, in words
};
RunVerdict JudgeRun(const std::vector<Voice>& voices, unsigned quantum, float gainOut,
                    unsigned missed);

// Runs until a run is exact, judging each as above: one whose losses were the machine's is
// repeated, twice at most, and one with a loss nothing accounts for fails at once. Each repeat
// is in the log. A machine too busy to keep its cycles in every run leaves exactness untold: the
// check is skipped, saying so, and what follows it in the test still runs.
void ExpectExactOrAccounted(const std::string& name, unsigned quantum, float gainOut,
                            const std::function<std::vector<Voice>()>& run,
                            const std::function<MissCounts()>& misses);

// Whose programs play and record.
enum class Clients {
  kPipeWire,  // pw-play and pw-record
  kPulse,     // paplay and parecord, through pipewire-pulse
  kAlsa,      // aplay and arecord, through pipewire-alsa
  kSox,       // sox both ways, through its pulseaudio driver
};

struct ClientCase {
  Clients clients;
  unsigned rate, quantum;
  unsigned players;  // playing at once; two must come back as their exact sum
};

// The table: every case is judged as above.
const std::vector<ClientCase>& RealClientCases();
// A case's name, fit for a test's: "paplay_parecord_48000Hz_quantum512"; tests print it.
std::string CaseName(const ClientCase& c);
void PrintTo(const ClientCase& c, std::ostream* out);

// Where a case runs.
struct ClientRig {
  std::string sink, source;      // the device's nodes
  std::filesystem::path folder;  // for the files a case writes
  // A client's command as it is to be started (with a priority or an environment before it).
  std::function<std::vector<std::string>(std::vector<std::string>)> command;
  std::function<MissCounts()> misses;
};

// Plays and records the case and judges it, at the device's output gain; skipped, saying why,
// when its programs are missing.
void RunClientCase(const ClientCase& c, const ClientRig& rig, float gainOut = 1.0f);

// Plays the signals, each from a player of the case's clients (the second once the first is
// linked), into the sink while the source is recorded; the recording, once it holds what the
// device gave back of them.
std::vector<float> PlayAndRecord(const ClientCase& c,
                                 const std::vector<std::vector<float>>& signals,
                                 const ClientRig& rig);

// What each player of the case plays.
std::vector<std::vector<float>> PlayedSignals(const ClientCase& c);
// What two voices played at once give back: the first voice's samples are multiples of 2^-8 of
// at most 1/8, the second's multiples of 2^-18 of at most 2^-11, so each sum (and each sum of a
// quantum summed twice into one) is exact in a float and splits into its two parts again.
std::pair<std::vector<float>, std::vector<float>> SplitVoices(const std::vector<float>& sum);

}  // namespace pipewire_test
