// The audio files of the loopback job, read and written block by block, and the per-user folder
// its recordings go to by default.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

struct sf_private_tag;

namespace plugin_host {

// Any file libsndfile reads, as interleaved stereo: mono on both channels, beyond two channels
// the first two. The file is opened once, so that a FIFO works (its writer gives its stream to
// the first reader only), and read a block of fixed size at a time, whatever its channels.
class AudioFileReader {
 public:
  // More channels than this is no audio file to play here.
  static constexpr std::size_t kMaxChannels = 256;

  // Throws std::runtime_error naming the file and the reason.
  explicit AudioFileReader(const std::filesystem::path& file);
  ~AudioFileReader();
  AudioFileReader(const AudioFileReader&) = delete;
  AudioFileReader& operator=(const AudioFileReader&) = delete;

  double rate() const { return rate_; }
  // The frames there are, as far as can be known before reading: a FIFO's header may promise
  // more than it brings.
  std::size_t frames() const { return frames_; }
  // The frames the header announces: more than frames() for a WAV file cut short.
  std::size_t announcedFrames() const { return announced_; }
  // Up to count frames; fewer only at the end of the file. Throws on a read error.
  std::size_t ReadStereo(float* interleaved, std::size_t count);

 private:
  std::filesystem::path file_;
  int fd_ = -1;
  sf_private_tag* sound_ = nullptr;
  double rate_ = 0;
  std::size_t frames_ = 0, announced_ = 0, channels_ = 0;
  std::vector<float> buffer_;
};

// The libsndfile format a file name asks for by its extension: float WAV for .wav, FLAC (24-bit),
// AIFF (float) or Ogg Vorbis; 0 for an extension it does not know.
int FormatForName(const std::filesystem::path& file);

// A two-channel recording, written as it is made. Opened before the run, so that a place that
// cannot be written fails before any IO; a recording never finished is removed.
class AudioFileWriter {
 public:
  // On failure open() is false and error says why.
  AudioFileWriter(std::filesystem::path file, double rate, std::string& error);
  ~AudioFileWriter();
  AudioFileWriter(const AudioFileWriter&) = delete;
  AudioFileWriter& operator=(const AudioFileWriter&) = delete;

  bool open() const { return sound_ != nullptr; }
  bool Write(const float* interleaved, std::size_t frames, std::string& error);
  // Completes the file; after this it is kept.
  bool Finish(std::string& error);

 private:
  std::filesystem::path file_;
  sf_private_tag* sound_ = nullptr;
  bool created_ = false, finished_ = false;
};

constexpr std::size_t kKeptRecordings = 10;

// $TMPDIR (else /tmp) / zentavo-plugin-host-<uid>: made with mode 0700 when missing; refused when
// it is not a folder of this user's, and made private again when others may enter it. Throws
// std::runtime_error with a one-line reason.
std::filesystem::path RecordingsFolder();
// A new name in the folder: loopback-<local time>-<pid>.wav.
std::filesystem::path NewRecordingPath(const std::filesystem::path& folder);
// Removes all but the newest kept recordings of that naming (and the pictures beside them).
void PruneRecordings(const std::filesystem::path& folder, std::size_t kept = kKeptRecordings);

}  // namespace plugin_host
