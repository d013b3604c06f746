// The audio files of the loopback job, read and written block by block, and the per-user folder
// its recordings go to by default.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "result.h"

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
  // The file's own channels, of which only the first two are played.
  std::size_t channels() const { return channels_; }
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

// What a recording's file holds of the float stream, by its name: "float WAV", "float AIFF"
// (every sample as recorded), "24-bit FLAC" (rounded to 24 bits), "Ogg Vorbis" (lossy); empty
// for an extension FormatForName does not know.
struct RecordingFormat {
  const char* name = "";
  const char* loss = nullptr;  // what the file loses of the stream; null: nothing
};
RecordingFormat RecordingFormatFor(const std::filesystem::path& file);

// A two-channel recording, written as it is made. Opened before the run, so that a place that
// cannot be written fails before any IO. It is written under UnfinishedRecordingPath and takes
// its name only once finished, so that a run that ends at once (a second Ctrl-C) never leaves a
// truncated file under a recording's name; one never finished is removed.
class AudioFileWriter {
 public:
  AudioFileWriter() = default;
  ~AudioFileWriter();
  AudioFileWriter(const AudioFileWriter&) = delete;
  AudioFileWriter& operator=(const AudioFileWriter&) = delete;

  Status Open(std::filesystem::path file, double rate);
  Status Write(const float* interleaved, std::size_t frames);
  // Completes the file and gives it its name; after this it is kept.
  Status Finish();

 private:
  std::filesystem::path file_, written_;
  sf_private_tag* sound_ = nullptr;
  bool created_ = false, finished_ = false;
};

// Where a recording is written until it is finished: a hidden name beside it that carries this
// process's ID.
std::filesystem::path UnfinishedRecordingPath(const std::filesystem::path& file);

constexpr std::size_t kKeptRecordings = 10;

// $TMPDIR (else /tmp) / zentavo-plugin-host-<uid>: made with mode 0700 when missing; refused when
// it is not a folder of this user's, and made private again when others may enter it. Throws
// std::runtime_error with a one-line reason.
std::filesystem::path RecordingsFolder();
// A new name in the folder: loopback-<local time>-<pid>.wav.
std::filesystem::path NewRecordingPath(const std::filesystem::path& folder);
// Removes all but the newest kept recordings of that naming (and the pictures beside them), and
// the unfinished recordings of processes that ended without removing theirs.
void PruneRecordings(const std::filesystem::path& folder, std::size_t kept = kKeptRecordings);

}  // namespace plugin_host
