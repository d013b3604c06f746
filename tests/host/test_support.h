// Helpers of the host tests: temporary folders, small bundles, and running the program.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace host_test {

// A fresh folder, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "host-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The bundle the suites drive: the one built beside them, or the one ZENTAVO_TEST_BUNDLE names
// (the Mac build, say, which the host's Mach-O loader runs).
inline std::filesystem::path TestBundle() {
  const char* chosen = std::getenv("ZENTAVO_TEST_BUNDLE");
  return chosen != nullptr && *chosen != '\0' ? std::filesystem::path(chosen)
                                              : std::filesystem::path(HOST_TEST_BUNDLE);
}

inline void WriteFile(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

inline std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The text of a bundle's Info.plist registering one factory, by function name, for the type.
inline std::string InfoPlist(const std::string& executable, const std::string& function,
                             const std::string& typeUUID = "443ABAB8-E7B3-491A-B985-BEB9187030DB") {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleIdentifier</key><string>com.example.broken</string>
  <key>CFBundleExecutable</key><string>)" +
         executable + R"(</string>
  <key>CFPlugInFactories</key><dict>
    <key>11111111-2222-3333-4444-555555555555</key><string>)" +
         function + R"(</string>
  </dict>
  <key>CFPlugInTypes</key><dict>
    <key>)" +
         typeUUID + R"(</key><array><string>11111111-2222-3333-4444-555555555555</string></array>
  </dict>
</dict></plist>
)";
}

// A bundle folder with the given Info.plist text (none when empty) and executable.
inline std::filesystem::path MakeBundle(const std::filesystem::path& root, const std::string& name,
                                        const std::string& plist,
                                        const std::filesystem::path& executable,
                                        const std::string& executableName) {
  const auto folder = root / (name + ".driver");
  std::filesystem::create_directories(folder / "Contents" / "MacOS");
  if (!plist.empty()) WriteFile(folder / "Contents" / "Info.plist", plist);
  if (!executable.empty()) {
    std::filesystem::copy_file(executable, folder / "Contents" / "MacOS" / executableName);
  }
  return folder;
}

struct ProgramResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  int signal = 0;   // the signal that ended it, if one did
  std::string out, err;
};

// Runs plugin-host with the arguments, feeding input on its standard input.
ProgramResult RunProgram(const std::vector<std::string>& arguments, const std::string& input = "");

}  // namespace host_test
