// Small media made in a test with FFmpeg's lavfi sources.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace nuvra::test {

// Runs the system's FFmpeg with "-hide_banner -loglevel error -y" and `args`;
// throws std::runtime_error with FFmpeg's standard error when it fails.
void run_system_ffmpeg(const std::vector<std::string>& args);

// 320x240 test pattern at 25 fps; a 440 Hz tone at 44.1 kHz when `audio`.
std::filesystem::path make_test_video(const std::filesystem::path& out, double seconds, bool audio);
// Mono 16-bit PCM WAV at 8 kHz with exactly `samples` samples of a sine.
std::filesystem::path make_test_wav(const std::filesystem::path& out, int samples);
// MP3 tone with a PNG cover (a stream marked as attached picture).
std::filesystem::path make_audio_with_cover(const std::filesystem::path& out, double seconds);

}  // namespace nuvra::test
