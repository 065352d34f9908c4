#pragma once
// Matching a recording of converted or passed-through audio against the signal played: a
// band-limited test signal, its alignment with the recording, and a piece-by-piece alignment
// that holds when a loaded machine makes the stream jump; playing it into and recording it from
// a private PulseAudio daemon.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/pulse_daemon.h"
#include "tests/support/wait_for.h"

namespace vader::test {

// A band-limited test signal (a sum of incommensurate tones well below 8 kHz, so every
// resampler on the way keeps it), with 10 ms fades.
inline double Signal(double t, double seconds) {
  static const double kFreqs[] = {173.0, 311.0, 457.0, 619.0, 829.0, 1031.0, 1277.0, 1523.0, 1789.0, 2063.0, 2399.0, 2741.0};
  double v = 0.0;
  int k = 0;
  for (double f : kFreqs) v += 0.035 * std::sin(2.0 * M_PI * f * t + 0.7 * k++);
  const double fade = std::min({1.0, t / 0.01, (seconds - t) / 0.01});
  return v * std::max(fade, 0.0);
}

inline std::vector<float> SignalAt(int rate, double seconds) {
  std::vector<float> out(static_cast<size_t>(rate * seconds));
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(Signal(double(i) / rate, seconds));
  return out;
}

struct Match {
  double corrInput = 0.0;  // Pearson correlation with the input at the best alignment
  double gain = 0.0;       // level of the recording against the input there
  long lag = -1;
};

// Aligns the second 0.5 s .. 1.5 s of the signal with the recording (near where the
// recording first turns loud) and measures there.
inline Match Align(const std::vector<float>& rec, const std::vector<float>& ref, int rate) {
  Match m;
  size_t onset = 0;
  while (onset < rec.size() && std::fabs(rec[onset]) < 0.01f) ++onset;
  if (onset == rec.size()) return m;
  const size_t from = static_cast<size_t>(rate / 2);
  const size_t len = static_cast<size_t>(rate);
  double refSum = 0.0, refSq = 0.0;
  for (size_t j = 0; j < len; ++j) {
    refSum += ref[from + j];
    refSq += double(ref[from + j]) * ref[from + j];
  }
  const double refMean = refSum / double(len);
  const double refVar = refSq / double(len) - refMean * refMean;
  double best = 0.0;
  const long lo = static_cast<long>(onset) - rate / 10;
  const long hi = static_cast<long>(onset) + rate / 10;
  for (long lag = std::max(lo, 0L); lag <= hi; ++lag) {
    const size_t base = static_cast<size_t>(lag) + from;
    if (base + len > rec.size()) break;
    double s = 0.0, sq = 0.0, cross = 0.0;
    for (size_t j = 0; j < len; ++j) {
      const double x = rec[base + j];
      s += x;
      sq += x * x;
      cross += x * ref[from + j];
    }
    const double mean = s / double(len);
    const double var = sq / double(len) - mean * mean;
    if (var <= 0.0) continue;
    const double c = (cross / double(len) - mean * refMean) / std::sqrt(var * refVar);
    if (std::fabs(c) > std::fabs(best)) {
      best = c;
      m.lag = lag;
      m.gain = std::sqrt(var / refVar);
    }
  }
  m.corrInput = best;
  return m;
}

struct Pieces {
  double median = 0.0;  // median Pearson correlation of the pieces with the input
  int jumps = 0;        // pieces whose alignment differs from the previous one's
  size_t count = 0;
};

// Aligns each 100 ms piece of the signal (16 kHz) on its own, near the last piece that
// matched, so a stream that jumps (a block lost, a block of silence put in, a backlog cut
// back after the sound server stalled on a loaded machine) is still compared piece by piece.
// A piece that matches nothing nearby (it straddles a jump, or the jump is longer) is looked
// for up to 300 ms away.
inline Pieces AlignPieces(const std::vector<float>& rec, const std::vector<float>& input16, long startLag) {
  Pieces result;
  constexpr size_t kPiece = 1600;
  auto search = [&](size_t from, long center, long range, long* bestLag) {
    double best = 0.0;
    *bestLag = center;
    for (long d = -range; d <= range; ++d) {
      const long base = center + d + static_cast<long>(from);
      if (base < 0 || size_t(base) + kPiece > rec.size()) continue;
      double c = 0.0, ee = 0.0, rr = 0.0;
      for (size_t j = 0; j < kPiece; ++j) {
        const double x = rec[size_t(base) + j];
        const double r = input16[from + j];
        c += x * r;
        ee += x * x;
        rr += r * r;
      }
      const double n = ee > 0 && rr > 0 ? c / std::sqrt(ee * rr) : 0.0;
      if (std::fabs(n) > std::fabs(best)) {
        best = n;
        *bestLag = center + d;
      }
    }
    return best;
  };
  std::vector<double> corr;
  long lag = startLag;
  long goodLag = startLag;
  int jumps = 0;
  for (size_t piece = 1; piece + 1 < input16.size() / kPiece; ++piece) {
    const size_t from = piece * kPiece;
    long bestLag = goodLag;
    double best = search(from, goodLag, 800, &bestLag);
    if (std::fabs(best) < 0.9) {
      long wideLag = goodLag;
      const double wide = search(from, goodLag, 4800, &wideLag);
      if (std::fabs(wide) > std::fabs(best)) {
        best = wide;
        bestLag = wideLag;
      }
    }
    if (bestLag != lag && piece > 1) ++jumps;
    lag = bestLag;
    if (std::fabs(best) >= 0.9) goodLag = bestLag;
    corr.push_back(best);
  }
  std::sort(corr.begin(), corr.end());
  result.median = corr.empty() ? 0.0 : corr[corr.size() / 2];
  result.jumps = jumps;
  result.count = corr.size();
  return result;
}

inline std::vector<float> LeftChannel(const std::filesystem::path& file) {
  const auto stereo = ReadS16File(file);
  std::vector<float> left;
  for (size_t i = 0; i + 1 < stereo.size(); i += 2) left.push_back(stereo[i] / 32768.0f);
  return left;
}

inline std::vector<int16_t> StereoS16(const std::vector<float>& mono) {
  std::vector<int16_t> out(mono.size() * 2);
  for (size_t i = 0; i < mono.size(); ++i) {
    out[2 * i] = out[2 * i + 1] = static_cast<int16_t>(std::lround(mono[i] * 32767.0f));
  }
  return out;
}

// Records `device` of `daemon` while `play` runs, until the recording holds all that was
// played: something loud arrived, 1.5 s more was recorded after `play` ended (on a loaded
// machine a pipeline's buffers fill up and it falls that far behind), and from the first
// loud sample on the recording is `playedSeconds` and half a second long (a pipeline whose
// output starts late on a loaded machine, its sound card's stream still starting, delivers
// all of it later), bounded by 30 s. Gives the left channel from its first loud sample on: a
// device that keeps time (the virtual microphone) gives silence until a pipeline's audio
// comes, and that is not what was played. Nothing loud arriving runs to the bound and gives
// an empty recording.
inline std::vector<float> RecordWhile(const PulseDaemon& daemon, const std::string& device, int rate,
                                      double playedSeconds, const std::function<void()>& play) {
  const auto file = daemon.Dir() / ("rec-" + device + ".raw");
  std::filesystem::remove(file);
  auto recorder = daemon.StartRecorder(device, rate, file);
  EXPECT_TRUE(recorder.has_value());
  if (!recorder) return {};
  auto framesRecorded = [&] {
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(file, ec);
    return ec ? size_t{0} : static_cast<size_t>(bytes / 4);  // stereo s16le
  };
  play();
  const size_t wanted = framesRecorded() + static_cast<size_t>(rate) * 3 / 2;
  const auto sinceOnset = static_cast<size_t>((playedSeconds + 0.5) * rate);
  // Scanned for the first loud sample as the file grows.
  size_t scanned = 0;
  std::optional<size_t> loudAt;
  WaitFor(
      [&] {
        const size_t frames = framesRecorded();
        if (!loudAt && frames > scanned) {
          std::ifstream in(file, std::ios::binary);
          in.seekg(static_cast<std::streamoff>(scanned * 4));
          std::vector<int16_t> stereo((frames - scanned) * 2);
          in.read(reinterpret_cast<char*>(stereo.data()), static_cast<std::streamsize>(stereo.size() * 2));
          for (size_t i = 0; i + 1 < stereo.size() && !loudAt; i += 2) {
            if (std::abs(stereo[i] / 32768.0f) >= 0.01f) loudAt = scanned + i / 2;
          }
          scanned = frames;
        }
        return loudAt && frames >= wanted && frames >= *loudAt + sinceOnset;
      },
      std::chrono::seconds(30));
  recorder->Kill(SIGINT);
  recorder->Wait(std::chrono::seconds(3));
  std::vector<float> left = LeftChannel(file);
  const auto onset = std::find_if(left.begin(), left.end(), [](float x) { return std::fabs(x) >= 0.01f; });
  left.erase(left.begin(), onset);
  return left;
}

// Plays `mono` (duplicated to stereo) into `sink` of `daemon` with pacat and waits for it.
inline void PlayInto(const PulseDaemon& daemon, const std::string& sink, const std::vector<float>& mono, int rate) {
  const auto file = daemon.Dir() / ("play-" + sink + ".raw");  // one per sink: plays may overlap
  WriteS16File(file, StereoS16(mono));
  const auto r = daemon.RunClient({"pacat", "-d", sink, "--raw", "--format=s16le", "--rate=" + std::to_string(rate),
                                   "--channels=2", file.string()},
                                  std::chrono::seconds(30));
  EXPECT_TRUE(r.status.Success()) << r.output;
}

}  // namespace vader::test
