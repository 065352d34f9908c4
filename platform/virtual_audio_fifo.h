#pragma once
// The user-space virtual audio device. It lives in one folder and is exposed to every
// application by PulseAudio:
//  - the virtual microphone is a module-pipe-source reading <dir>/virtual_mic.fifo, into which
//    microphone writes go;
//  - the virtual speaker is a module-pipe-sink (clocked by the system clock) writing
//    <dir>/virtual_speaker.fifo, from which speaker reads come;
//  - plugging an endpoint in or out loads or unloads its module, so the endpoint really
//    appears or vanishes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/pulse_client.h"
#include "platform/locations.h"  // VirtualAudioDeviceDir
#include "platform/virtual_audio_transport.h"

namespace vader::platform {

inline constexpr const char* kVirtualMicFifoName = "virtual_mic.fifo";
inline constexpr const char* kVirtualSpeakerFifoName = "virtual_speaker.fifo";
inline constexpr const char* kVirtualMicSourceName = "vader_virtual_mic";
inline constexpr const char* kVirtualSpeakerSinkName = "vader_virtual_speaker";
// Friendly names; the suite finds its virtual endpoints by the "Vader Virtual Audio" text.
inline constexpr const char* kVirtualMicDescription = "Microphone (Vader Virtual Audio)";
inline constexpr const char* kVirtualSpeakerDescription = "Speakers (Vader Virtual Audio)";

// Pipe size of the speaker FIFO (~256 ms of device audio) instead of the default 64 KiB
// (~1 s), so audio written while nobody read never turns into a second of added latency.
// The pipe sink writes a page (4096 B) per tick and drops the whole page when it does not
// fit, so a pipe of one or two pages would lose most of the audio.
inline constexpr int kVirtualSpeakerPipeBytes = 16384;
// Pipe size of the microphone FIFO (~512 ms). The device never lets it hold more than 240 ms
// (VirtualMicBuffer::kFifoLimitFrames), but a pipe's room comes in pages and a page its
// reader has partly read still takes a whole one, so the pipe is twice that: a write of
// the device is never refused.
inline constexpr int kVirtualMicPipeBytes = 32768;

// The virtual microphone keeps time like a sound card's capture endpoint: while it is plugged
// in, the device's clock thread hands the FIFO one tick of audio every kVirtualMicTickMs, what
// the pipeline wrote or silence. Applications recording it get samples in real time whatever
// the pipeline does, so a pipeline restart is a short silence, never a stall. 10 ms: fine
// enough that a reader never waits long for its next samples, coarse enough that the thread
// costs nothing (100 wake-ups a second, two system calls each).
inline constexpr int kVirtualMicTickMs = 10;

// The virtual microphone's buffer between the pipeline's writes and the endpoint's clock:
// the pipeline writes in bursts (20 ms blocks, a whole 50 or 100 ms conversion frame at a
// time), the clock takes one tick per kVirtualMicTickMs. The sound servers read the FIFO
// each in their own way: PulseAudio's pipe source takes whatever is there at once, PipeWire's
// takes one graph cycle (up to ~43 ms) at a time from the front, and neither reads while
// nobody records. Audio that stays queued through a whole window (here and in the FIFO) is
// a backlog that only adds delay, so it is cut back: the delay a recorder hears is the same
// on both servers. The FIFO never holds more than kFifoLimitFrames.
// Not synchronised: the device calls it under its lock. Sizes are in device frames (16 kHz,
// 2 channels of s16le: 4 bytes).
class VirtualMicBuffer {
 public:
  static constexpr size_t kFrameBytes = 4;
  static constexpr size_t kTickFrames = static_cast<size_t>(kVadSampleRate * kVirtualMicTickMs / 1000);  // 160
  // Room for the pipeline's bursts: a 100 ms conversion frame arrives at once, and a late
  // conversion thread can deliver two together. 256 ms; older audio is dropped to make room.
  static constexpr size_t kCapacityFrames = static_cast<size_t>(kVadSampleRate) * 256 / 1000;
  // 500 ms: long enough to span a few of the pipeline's bursts (100 ms) and of PipeWire's
  // reads (~43 ms), so what never drained during it is backlog, not a burst in passing.
  static constexpr size_t kWindowTicks = 50;
  // The level is what is queued just before a tick takes its share, so a buffer that is fed
  // just in time reads one tick at its lowest. Up to 30 ms is left alone: the extra 20 ms
  // absorb a late block without a gap. More is cut back to 20 ms: the tick about to be taken
  // and 10 ms of margin, which PipeWire's reader needs in the FIFO to never come up short.
  static constexpr size_t kBacklogLimitFrames = 3 * kTickFrames;
  static constexpr size_t kKeepFrames = 2 * kTickFrames;
  // What the FIFO may hold while its reader does not read (nobody records, or the sound
  // server is held up on a loaded machine): 240 ms. A server held up that long still gets
  // every sample when it reads again, and the oldest go first rather than the newest being
  // refused. What stands there once the reader reads again is cut as a backlog within a
  // window.
  static constexpr size_t kFifoLimitFrames = 24 * kTickFrames;
  // Less than a tick left from the last write once the pipeline stopped: dropped after 50 ms
  // of starving, so it never plays as a stale click before the next pipeline's audio.
  static constexpr size_t kStaleTicks = 5;

  VirtualMicBuffer();

  // Queues `frames` frames of the pipeline's audio; when they do not fit, the oldest queued
  // audio goes (counted as dropped).
  void Push(const unsigned char* data, size_t frames);

  struct Tick {
    size_t drainFrames = 0;    // drop this many from the FIFO's front before writing `out`
    bool silence = false;      // `out` is silence: less than a tick was queued
  };
  // One tick of the clock: `out` (kTickFrames frames) gets a whole tick of queued audio, or
  // silence when less is queued. `fifoFrames` is what the FIFO still holds unread.
  Tick NextTick(unsigned char* out, size_t fifoFrames);

  void Clear();
  size_t QueuedFrames() const { return count_; }
  // Totals since construction. Dropped: backlog cut and audio that did not fit (a reader or a
  // writer out of step); unread: the FIFO's oldest frames let go because nobody read them
  // (an idle endpoint, not a fault); silent: ticks of silence given.
  uint64_t DroppedFrames() const { return dropped_; }
  uint64_t UnreadFrames() const { return unread_; }
  uint64_t SilentTicks() const { return silentTicks_; }

 private:
  void Discard(size_t frames);

  std::vector<unsigned char> ring_;
  size_t read_ = 0;   // frame index
  size_t count_ = 0;  // frames queued
  size_t starved_ = 0;
  size_t windowTicks_ = 0;
  size_t windowLowest_ = 0;
  uint64_t dropped_ = 0;
  uint64_t unread_ = 0;
  uint64_t silentTicks_ = 0;
};

// Opens the device in `dir`. Null with *error (an errno value) when `dir` is no folder, or
// EINVAL without a connector: jack-in requests reach the sound server through `connector`,
// which the owner chose.
//
// Threads: Ioctl may be called from any thread, several at once. A microphone write only
// queues (one copy under the microphone lock, never waits for the FIFO); a speaker read holds
// the speaker lock for one non-blocking read; a jack-in request waits for the sound server,
// and plugging the microphone out (or Close) also joins the microphone's clock thread. The
// clock thread runs while the virtual microphone is plugged in (from a plug-in request, also
// one that finds it plugged in already, to a plug-out request), is the only user of the
// microphone FIFO's descriptor and takes the microphone lock once per tick.
VadTransportPtr OpenVirtualAudioFifoDevice(const std::filesystem::path& dir, int* error,
                                           PulseConnector connector);

}  // namespace vader::platform
