/*
 * Reads audio files as stereo float blocks, writes recordings and looks after the folder they go
 * to by default. The reader and the writer both go through OpenSndfile before their first
 * libsndfile call, because the functions called here are pointers that it binds. A reader checks
 * its file in the constructor and then hands out frames in order; a writer needs Open, then Write,
 * then Finish, whose rename gives a recording its name. PruneRecordings relies on the names that
 * NewRecordingPath and UnfinishedRecordingPath make, and shares the test for leftovers with the
 * writer's Open.
 */
#include "audio_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "lazy_library.h"
#include "text.h"

namespace plugin_host {
namespace {

constexpr std::size_t kStereo = 2;
// Samples of the file's own frames read at a time: a file of many channels costs no more.
constexpr std::size_t kBlockSamples = 16384;

// libsndfile (and the codecs it loads) is opened on first use: only the loopback reads and writes
// audio files. These pointers, named as its functions, stand in for them in this file.
decltype(&::sf_open) sf_open;
decltype(&::sf_open_fd) sf_open_fd;
decltype(&::sf_close) sf_close;
decltype(&::sf_strerror) sf_strerror;
decltype(&::sf_readf_float) sf_readf_float;
decltype(&::sf_error) sf_error;
decltype(&::sf_writef_float) sf_writef_float;
decltype(&::sf_error_number) sf_error_number;
decltype(&::sf_command) sf_command;

// Empty, or why libsndfile cannot be loaded.
const std::string& OpenSndfile() {
  // The static's initialiser runs once, even with several threads arriving together, so a failure
  // to load is remembered and given again to later callers.
  static const std::string why = [] {
#ifdef __APPLE__
    static constexpr const char* kFiles[] = {ZENTAVO_SNDFILE_LIBDIR "/libsndfile.1.dylib",
                                             "libsndfile.1.dylib"};
#else
    static constexpr const char* kFiles[] = {"libsndfile.so.1"};
#endif
    const LibraryFunction functions[] = {
        Bind(sf_open, "sf_open"),
        Bind(sf_open_fd, "sf_open_fd"),
        Bind(sf_close, "sf_close"),
        Bind(sf_strerror, "sf_strerror"),
        Bind(sf_readf_float, "sf_readf_float"),
        Bind(sf_error, "sf_error"),
        Bind(sf_writef_float, "sf_writef_float"),
        Bind(sf_error_number, "sf_error_number"),
        Bind(sf_command, "sf_command"),
    };
    return OpenLibrary("audio files need libsndfile", kFiles, functions);
  }();
  return why;
}

// Goes from the last byte to the first, so the last is the most significant: 0x44 0xAC gives
// 0xAC44, or 44100. A size of up to 4 fits the result.
std::uint32_t LittleEndian(const unsigned char* bytes, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

// The frames a RIFF WAV file's data chunk announces, in a file that can be read anywhere; 0
// where it does not say (a stream's placeholder length, a compressed encoding, another format).
std::size_t AnnouncedWavFrames(int fd) {
  struct stat info {};
  unsigned char riff[12];
  // A FIFO is turned away before any read, since bytes taken from it here would be lost to
  // libsndfile. For a regular file pread leaves the file offset alone, so libsndfile still starts
  // at the beginning.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      ::pread(fd, riff, sizeof riff, 0) != static_cast<ssize_t>(sizeof riff) ||
      std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
    return 0;
  std::uint32_t blockAlign = 0, encoding = 0;
  off_t at = sizeof riff;
  // The bound ends the walk through a file made of a great many small chunks.
  for (int chunk = 0; chunk < 64; ++chunk) {
    unsigned char head[8 + 16];
    const ssize_t got = ::pread(fd, head, sizeof head, at);
    if (got < 8) return 0;
    const std::uint32_t size = LittleEndian(head + 4, 4);
    // A chunk at the end of the file may give fewer than 24 bytes; 8 + 14 are enough to reach the
    // two bytes of block size at offset 12 of the body.
    if (std::memcmp(head, "fmt ", 4) == 0 && got >= 8 + 14) {
      encoding = LittleEndian(head + 8, 2);
      blockAlign = LittleEndian(head + 8 + 12, 2);
    } else if (std::memcmp(head, "data", 4) == 0) {
      // PCM, float, A-law, mu-law or extensible: one block is one frame.
      const bool framed =
          encoding == 1 || encoding == 3 || encoding == 6 || encoding == 7 || encoding == 0xFFFE;
      // A data chunk met before any fmt chunk leaves encoding at 0 and so ends here too; the test
      // of blockAlign keeps the division below from dividing by zero.
      if (!framed || blockAlign == 0 || size == 0 || size == 0xFFFFFFFF) return 0;
      // 800 bytes in blocks of 8, as stereo float has, are 100 frames.
      return size / blockAlign;
    }
    // RIFF pads a chunk of odd size with one byte that its size leaves out: a size of 5 moves on
    // by 8 + 5 + 1 = 14.
    at += 8 + static_cast<off_t>(size) + (size & 1);
  }
  return 0;
}

// Whether a file is an unfinished recording (.NAME.<pid>.part) whose name begins so and whose
// writer has ended without removing it.
bool Abandoned(const std::filesystem::path& file, const std::string& prefix) {
  // rfind from position 0 can match only at the start, which makes it a prefix test.
  if (file.filename().string().rfind(prefix, 0) != 0 || file.extension() != ".part") return false;
  // For .take.wav.123.part the stem is .take.wav.123 and its extension .123, from which the next
  // line reads 123.
  const std::string owner = file.stem().extension().string();
  const long pid = owner.size() > 1 ? std::strtol(owner.c_str() + 1, nullptr, 10) : 0;
  // Signal 0 sends nothing and just checks that the process exists. A failure other than ESRCH,
  // such as EPERM for another user's process, counts as still running. The test for pid > 0
  // matters because kill takes zero and negative numbers as process groups.
  return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

void RemoveAbandoned(const std::filesystem::path& folder, const std::string& prefix) {
  std::error_code status;
  // With the error code given, a folder that cannot be opened yields no entries instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(folder, status)) {
    std::error_code ignored;
    if (Abandoned(entry.path(), prefix)) std::filesystem::remove(entry.path(), ignored);
  }
}

}  // namespace

AudioFileReader::AudioFileReader(const std::filesystem::path& file) : file_(file) {
  if (const std::string& why = OpenSndfile(); !why.empty())
    throw std::runtime_error("cannot read " + file.string() + ": " + why);
  fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0)
    throw std::runtime_error("cannot read " + file.string() + ": " + std::strerror(errno));
  // Opening a folder for reading succeeds, so it has to be told apart here to get a reason of its
  // own.
  if (struct stat opened{}; ::fstat(fd_, &opened) == 0 && S_ISDIR(opened.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("cannot read " + file.string() +
                             ": it is a folder, not an audio file");
  }
  const std::size_t announced = AnnouncedWavFrames(fd_);
  SF_INFO info{};
  // SF_FALSE leaves the descriptor to this class: sf_close does not close it, so refuse and the
  // destructor do so themselves.
  sound_ = sf_open_fd(fd_, SFM_READ, &info, SF_FALSE);
  // The destructor does not run for a constructor that throws, so what is open must be closed
  // here. The reason arrives as a finished string, made before the handle goes.
  auto refuse = [this](const std::string& why) {
    if (sound_ != nullptr) sf_close(sound_);
    sound_ = nullptr;
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error(why);
  };
  if (sound_ == nullptr) refuse("cannot read " + file.string() + ": " + sf_strerror(nullptr));
  rate_ = info.samplerate;
  frames_ = info.frames > 0 ? static_cast<std::size_t>(info.frames) : 0;
  // Where AnnouncedWavFrames answers 0, this falls back on the count from libsndfile, so
  // announced_ is not below frames_.
  announced_ = std::max(frames_, announced);
  channels_ = static_cast<std::size_t>(std::max(info.channels, 1));
  if (channels_ > kMaxChannels) {
    refuse(file.string() + " has " + std::to_string(channels_) + " channels, more than the " +
           std::to_string(kMaxChannels) + " an input may have");
  }
  if (frames_ == 0) refuse(file.string() + " holds no audio frames");
  // Stereo is read straight into the caller's memory and needs no buffer. Otherwise the size is
  // cut to whole frames: 6 channels give 2730 frames, or 16380 samples. The limit of 256 channels
  // leaves room for at least 64 frames.
  if (channels_ != kStereo) buffer_.resize(kBlockSamples / channels_ * channels_);
}

AudioFileReader::~AudioFileReader() {
  if (sound_ != nullptr) sf_close(sound_);
  if (fd_ >= 0) ::close(fd_);
}

std::size_t AudioFileReader::ReadStereo(float* interleaved, std::size_t count) {
  auto read = [this](float* into, std::size_t frames) {
    const sf_count_t got = sf_readf_float(sound_, into, static_cast<sf_count_t>(frames));
    // An error is thrown even when some frames came with it, so that a short count can be taken as
    // the end of the file.
    if (got < 0 || sf_error(sound_) != SF_ERR_NO_ERROR)
      throw std::runtime_error("cannot read " + file_.string() + ": " + sf_strerror(sound_));
    return static_cast<std::size_t>(got);
  };
  if (channels_ == kStereo) return read(interleaved, count);
  // For mono, second is 0 and the one channel goes to both sides.
  const std::size_t block = buffer_.size() / channels_, second = channels_ > 1 ? 1 : 0;
  std::size_t done = 0;
  while (done < count) {
    const std::size_t wanted = std::min(block, count - done);
    const std::size_t got = read(buffer_.data(), wanted);
    for (std::size_t i = 0; i < got; ++i, ++done) {
      interleaved[done * kStereo] = buffer_[i * channels_];
      interleaved[done * kStereo + 1] = buffer_[i * channels_ + second];
    }
    // Stops at the first short block without asking for more; done then holds the frames
    // delivered.
    if (got < wanted) break;
  }
  return done;
}

int FormatForName(const std::filesystem::path& file) {
  const std::string extension = Lower(file.extension().string());
  if (extension == ".wav") return SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  if (extension == ".flac") return SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
  if (extension == ".aiff" || extension == ".aif") return SF_FORMAT_AIFF | SF_FORMAT_FLOAT;
  if (extension == ".ogg" || extension == ".oga") return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
  return 0;
}

RecordingFormat RecordingFormatFor(const std::filesystem::path& file) {
  // The mask drops the sample encoding and keeps the container. An unknown extension gives 0,
  // which matches no case and ends in the default.
  switch (FormatForName(file) & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
      return {"float WAV"};
    case SF_FORMAT_AIFF:
      return {"float AIFF"};
    case SF_FORMAT_FLAC:
      return {"24-bit FLAC", "rounded to 24 bits"};
    case SF_FORMAT_OGG:
      return {"Ogg Vorbis", "lossy"};
    default:
      return {};
  }
}

std::filesystem::path UnfinishedRecordingPath(const std::filesystem::path& file) {
  // take.wav in process 123 becomes .take.wav.123.part, the form Abandoned takes apart. Staying in
  // the same folder lets Finish rename it without crossing file systems.
  auto hidden = file;
  return hidden.replace_filename("." + file.filename().string() + "." + std::to_string(::getpid()) +
                                 ".part");
}

Status AudioFileWriter::Open(std::filesystem::path file, double rate) {
  file_ = std::move(file);
  const int format = FormatForName(file_);
  if (format == 0) return Fail("the name must end in .wav, .flac, .aiff or .ogg");
  const std::filesystem::path folder =
      file_.has_parent_path() ? file_.parent_path() : std::filesystem::path(".");
  std::error_code status;
  if (!std::filesystem::is_directory(folder, status)) {
    return Fail(std::filesystem::exists(folder, status) ? folder.string() + " is not a folder"
                                                        : "no folder " + folder.string());
  }
  if (const std::string& why = OpenSndfile(); !why.empty()) return Fail(why);
  // A FIFO or a device given as the recording is written where it is: it cannot be renamed onto.
  const auto type = std::filesystem::status(file_, status).type();
  written_ =
      type == std::filesystem::file_type::not_found || type == std::filesystem::file_type::regular
          ? UnfinishedRecordingPath(file_)
          : file_;
  // What a run of this name that ended at once left.
  if (written_ != file_) RemoveAbandoned(folder, "." + file_.filename().string() + ".");
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = static_cast<int>(kStereo);
  info.format = format;
  sound_ = sf_open(written_.c_str(), SFM_WRITE, &info);
  // Set only for a file under the unfinished name, so the destructor does not remove a FIFO or
  // device that was written in place.
  created_ = sound_ != nullptr && written_ != file_;
  if (sound_ == nullptr) return Fail(sf_strerror(nullptr));
  // A PEAK chunk would cost a pass over every sample, for a figure the report gives anyway.
  sf_command(sound_, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  return {};
}

// Closes before it removes. After a failed Finish the handle is already null but finished_ is
// still false, so the unfinished file goes here as well.
AudioFileWriter::~AudioFileWriter() {
  if (sound_ != nullptr) sf_close(sound_);
  if (created_ && !finished_) {
    std::error_code ignored;
    std::filesystem::remove(written_, ignored);
  }
}

// Needs a successful Open first. Fewer frames written than asked for counts as a failure.
Status AudioFileWriter::Write(const float* interleaved, std::size_t frames) {
  const auto count = static_cast<sf_count_t>(frames);
  if (sf_writef_float(sound_, interleaved, count) == count) return {};
  return Fail(sf_strerror(sound_));
}

Status AudioFileWriter::Finish() {
  // Closing completes the file, so it comes before the rename, and its status can still report a
  // failed write.
  const int status = sf_close(sound_);
  // Cleared even when closing failed, or the destructor would close the handle a second time.
  sound_ = nullptr;
  if (status != 0) return Fail(sf_error_number(status));
  // The rename replaces an existing file of that name in one step; a recording written in place
  // skips it.
  if (written_ != file_ && ::rename(written_.c_str(), file_.c_str()) != 0)
    return Fail(std::strerror(errno));
  finished_ = true;
  return {};
}

std::filesystem::path RecordingsFolder() {
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  const std::filesystem::path folder = base / ("zentavo-plugin-host-" + std::to_string(::getuid()));
  // Tries to make the folder without looking first; one that exists already is accepted here and
  // checked below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot make the recordings folder " + folder.string() + ": " +
                             std::strerror(errno));
  struct stat info {};
  // lstat does not follow a symbolic link, so a link under this name fails the folder test below,
  // even one that leads to a folder.
  if (::lstat(folder.c_str(), &info) != 0)
    throw std::runtime_error("cannot use the recordings folder " + folder.string() + ": " +
                             std::strerror(errno));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
    throw std::runtime_error("the recordings folder " + folder.string() +
                             " is not a folder of this user's; give --output");
  // 077 picks the group's and others' permissions: 0755 leaves 055 and is changed to 0700, while
  // 0700 leaves 0 and stays as it is.
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    throw std::runtime_error("cannot make the recordings folder " + folder.string() +
                             " private: " + std::strerror(errno));
  return folder;
}

std::filesystem::path NewRecordingPath(const std::filesystem::path& folder) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  // The prefix and the extension are what PruneRecordings looks for; the process ID keeps apart
  // runs begun in the same second.
  return folder / ("loopback-" + std::string(stamp) + "-" + std::to_string(::getpid()) + ".wav");
}

void PruneRecordings(const std::filesystem::path& folder, std::size_t kept) {
  struct Recording {
    std::filesystem::file_time_type time;
    std::filesystem::path path;
  };
  std::vector<Recording> recordings;
  std::error_code status;
  for (const auto& entry : std::filesystem::directory_iterator(folder, status)) {
    const std::string name = entry.path().filename().string();
    // The unfinished names start with a dot, so they would not pass the loopback- test below and
    // are dealt with before it.
    if (Abandoned(entry.path(), ".loopback-")) {
      std::error_code ignored;
      std::filesystem::remove(entry.path(), ignored);
      continue;
    }
    if (name.rfind("loopback-", 0) != 0 || entry.path().extension() != ".wav") continue;
    if (!entry.is_regular_file(status)) continue;
    // A time that cannot be read comes back as the earliest possible one, which sorts the file
    // among the oldest.
    recordings.push_back({entry.last_write_time(status), entry.path()});
  }
  if (recordings.size() <= kept) return;
  // Newest first. Equal times are settled by path, the greater first, so the order does not hang
  // on how the folder lists its files.
  std::sort(recordings.begin(), recordings.end(), [](const Recording& a, const Recording& b) {
    return a.time != b.time ? a.time > b.time : a.path > b.path;
  });
  // With 12 recordings and 10 kept, indexes 10 and 11 go, the two oldest.
  for (std::size_t i = kept; i < recordings.size(); ++i) {
    std::error_code ignored;
    std::filesystem::remove(recordings[i].path, ignored);
    // A copy, because replace_extension changes the path in place. A recording without a picture
    // is no error: remove then just finds nothing.
    auto picture = recordings[i].path;
    std::filesystem::remove(picture.replace_extension(".png"), ignored);
  }
}

}  // namespace plugin_host
