// The sound-hardware contract of AudioDevices.h on ALSA.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/AudioDevices.h"
#include "platform/Clock.h"

namespace platform {

namespace {

// How long a device may make a call wait before it counts as failed.
constexpr int kDeviceTimeoutMs = 2000;
// Bounds the descriptor array waitForDevice keeps on its stack; one more slot there holds the wake
// descriptor.
constexpr std::size_t kMaxPollDescriptors = 16;
constexpr std::uint64_t kNsPerSecond = 1000000000;

// alsa-lib prints its own failures to standard error; ours are reported
// through the stream's error fields instead.
void quietErrorHandler(const char* /*file*/, int /*line*/, const char* /*function*/, int /*err*/,
                       const char* /*format*/, ...) {}

// The handler is one setting for the whole process, so a single call is enough however many
// streams and threads arrive here.
void silenceLibraryMessages() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(&quietErrorHandler); });
}

snd_pcm_t* pcmOf(void* handle) {
    return static_cast<snd_pcm_t*>(handle);
}

// The card devices of one direction, in card then device order.
void listCardDevices(bool outputs, std::vector<AudioDeviceInfo>& devices) {
    const snd_pcm_stream_t stream = outputs ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE;
    snd_ctl_card_info_t* cardInfo = nullptr;
    snd_pcm_info_t* pcmInfo = nullptr;
    if (snd_ctl_card_info_malloc(&cardInfo) < 0 || snd_pcm_info_malloc(&pcmInfo) < 0) {
        snd_ctl_card_info_free(cardInfo);
        return;
    }
    // Starting from -1 asks for the first card, and the library sets -1 again after the last. A
    // card whose control cannot be opened is passed over, and the loop condition moves on to the
    // next.
    int card = -1;
    while (snd_card_next(&card) == 0 && card >= 0) {
        const std::string control = "hw:" + std::to_string(card);
        snd_ctl_t* ctl = nullptr;
        if (snd_ctl_open(&ctl, control.c_str(), 0) < 0) {
            continue;
        }
        if (snd_ctl_card_info(ctl, cardInfo) == 0) {
            const std::string cardId = snd_ctl_card_info_get_id(cardInfo);
            const std::string cardName = snd_ctl_card_info_get_name(cardInfo);
            int device = -1;
            while (snd_ctl_pcm_next_device(ctl, &device) == 0 && device >= 0) {
                // Device, subdevice and direction are the query's input: snd_ctl_pcm_info looks
                // them up and fills in the rest of the same record.
                snd_pcm_info_set_device(pcmInfo, static_cast<unsigned>(device));
                snd_pcm_info_set_subdevice(pcmInfo, 0);
                snd_pcm_info_set_stream(pcmInfo, stream);
                if (snd_ctl_pcm_info(ctl, pcmInfo) < 0) {
                    continue;  // the device does not play (or capture)
                }
                AudioDeviceInfo info;
                // Uses the card's id rather than its number, so the text does not depend on the
                // order in which cards were numbered. The plughw prefix brings the format
                // conversion: card id "PCH" with device 0 gives "plughw:CARD=PCH,DEV=0".
                info.hardwareId = "plughw:CARD=" + cardId + ",DEV=" + std::to_string(device);
                info.name = cardName + ": " + snd_pcm_info_get_name(pcmInfo);
                devices.push_back(std::move(info));
            }
        }
        snd_ctl_close(ctl);
    }
    snd_pcm_info_free(pcmInfo);
    snd_ctl_card_info_free(cardInfo);
}

}  // namespace

void enumerateAudioDevices(bool outputs, std::vector<AudioDeviceInfo>& devices) {
    silenceLibraryMessages();
    std::vector<AudioDeviceInfo> cardDevices;
    listCardDevices(outputs, cardDevices);
    // Decided per direction: a machine that can only play gets no default capture entry either.
    if (cardDevices.empty()) {
        return;
    }
    AudioDeviceInfo defaultDevice;
    defaultDevice.hardwareId = "-1";
    defaultDevice.name = outputs ? "Default playback device" : "Default capture device";
    defaultDevice.isDefault = true;
    devices.push_back(std::move(defaultDevice));
    devices.insert(devices.end(), cardDevices.begin(), cardDevices.end());
}

std::string pcmNameForHardwareId(const std::string& hardwareId, bool output) {
    if (hardwareId.empty() || hardwareId == "-1") {
        return "default";
    }
    // At most nine digits, so the value fits an unsigned long of any width; a longer run of digits
    // is taken as a device name.
    if (std::all_of(hardwareId.begin(), hardwareId.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        hardwareId.size() < 10) {
        silenceLibraryMessages();
        std::vector<AudioDeviceInfo> cardDevices;
        listCardDevices(output, cardDevices);
        // The index counts from zero in a list read afresh on this call, so "1" is the second card
        // device present now, and may mean another device once cards come or go.
        const auto index = static_cast<std::size_t>(std::strtoul(hardwareId.c_str(), nullptr, 10));
        return index < cardDevices.size() ? cardDevices[index].hardwareId : std::string();
    }
    return hardwareId;
}

PcmStream::PcmStream() = default;

PcmStream::~PcmStream() {
    close();
}

// Keeps the pointer to the call's name, not a copy, so callers must pass text that outlives the
// stream; those here pass string literals.
PcmStream::Result PcmStream::fail(const char* call, int code) {
    failedCall_ = call;
    errorCode_ = code;
    errorText_ = snd_strerror(code);
    return Result::kFailed;
}

bool PcmStream::open(const std::string& name, Direction direction, std::int32_t rate, std::int32_t channels,
                     std::uint64_t periodFrames, std::uint32_t periodCount) {
    silenceLibraryMessages();
    close();
    // The interrupt flag is cleared here and not in close(), so an interrupt() made before this
    // point has no effect on the newly opened stream.
    interrupted_.store(false, std::memory_order_release);
    direction_ = direction;
    rate_ = rate;
    channels_ = channels;
    // Also keeps a zero rate away from pace(), which divides by it.
    if (name.empty() || rate <= 0 || channels <= 0 || periodFrames == 0 || periodCount == 0) {
        fail("snd_pcm_open", -EINVAL);
        return false;
    }
    snd_pcm_t* pcm = nullptr;
    const snd_pcm_stream_t stream =
        direction == Direction::kPlayback ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE;
    // Non-blocking, so that a full or empty device answers -EAGAIN and the waiting is done in
    // waitForDevice, where interrupt() can end it.
    int rc = snd_pcm_open(&pcm, name.c_str(), stream, SND_PCM_NONBLOCK);
    if (rc < 0) {
        fail("snd_pcm_open", rc);
        return false;
    }
    // Stored before the set-up, so that close() on the failure path below releases the device.
    handle_ = pcm;

    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_uframes_t period = periodFrames;
    snd_pcm_uframes_t buffer = periodFrames * periodCount;
    unsigned int actualRate = static_cast<unsigned int>(rate);
    // Names the step under way. Once rc turns negative the later steps are passed over, so the
    // name and the code reported at the end belong to the first failure.
    const char* call = "snd_pcm_hw_params_any";
    rc = snd_pcm_hw_params_any(pcm, hw);
    if (rc >= 0) {
        call = "snd_pcm_hw_params_set_access";
        rc = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    }
    if (rc >= 0) {
        call = "snd_pcm_hw_params_set_format";
        rc = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE);
    }
    if (rc >= 0) {
        call = "snd_pcm_hw_params_set_channels";
        rc = snd_pcm_hw_params_set_channels(pcm, hw, static_cast<unsigned int>(channels));
    }
    if (rc >= 0) {
        call = "snd_pcm_hw_params_set_rate_near";
        rc = snd_pcm_hw_params_set_rate_near(pcm, hw, &actualRate, nullptr);
        // The library may settle for a nearby rate, but nothing here resamples: 48000 asked and
        // 44100 granted would play slow and low, so it is refused. Period and buffer sizes may
        // differ from the request.
        if (rc >= 0 && actualRate != static_cast<unsigned int>(rate)) {
            rc = -EINVAL;
        }
    }
    if (rc >= 0) {
        call = "snd_pcm_hw_params_set_period_size_near";
        rc = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr);
    }
    if (rc >= 0) {
        call = "snd_pcm_hw_params_set_buffer_size_near";
        // Computed from the period just granted, at least two of them, so one can be filled while
        // the other plays: one period of 480 frames asks for a buffer of 960.
        buffer = std::max<snd_pcm_uframes_t>(buffer, period * 2);
        rc = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
    }
    if (rc >= 0) {
        call = "snd_pcm_hw_params";
        rc = snd_pcm_hw_params(pcm, hw);
    }
    if (rc >= 0) {
        // Reads back the sizes actually granted; the wake-up threshold, waitForRoom and pace()
        // rely on these and not on the request.
        snd_pcm_hw_params_get_buffer_size(hw, &buffer);
        snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
        snd_pcm_sw_params_t* sw = nullptr;
        snd_pcm_sw_params_alloca(&sw);
        call = "snd_pcm_sw_params";
        rc = snd_pcm_sw_params_current(pcm, sw);
        if (rc >= 0) {
            // The device's descriptors report ready once a whole period can be moved, rather than
            // for every few frames.
            rc = snd_pcm_sw_params_set_avail_min(pcm, sw, period);
        }
        if (rc >= 0) {
            // Playback starts with its first period queued; capture with its
            // first read.
            rc = snd_pcm_sw_params_set_start_threshold(pcm, sw, direction == Direction::kPlayback ? period : 1);
        }
        if (rc >= 0) {
            rc = snd_pcm_sw_params(pcm, sw);
        }
    }
    if (rc >= 0) {
        call = "snd_pcm_prepare";
        rc = snd_pcm_prepare(pcm);
    }
    if (rc >= 0 && direction == Direction::kCapture) {
        call = "snd_pcm_start";
        rc = snd_pcm_start(pcm);
    }
    if (rc >= 0) {
        call = "eventfd";
        // Nothing reads this counter, so after one interrupt() the descriptor stays readable and
        // later polls return at once, until close() discards it.
        wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        rc = wakeFd_ < 0 ? -errno : 0;
    }
    if (rc < 0) {
        // The error is recorded before close(), which leaves the error fields alone.
        fail(call, rc);
        close();
        return false;
    }
    bufferFrames_ = buffer;
    anchorNs_ = monotonicNs();
    framesSinceAnchor_ = 0;
    return true;
}

void PcmStream::interrupt() {
    // The flag goes first: a woken thread tests the flag, not the descriptor, and would go back to
    // waiting if it did not see it set.
    interrupted_.store(true, std::memory_order_release);
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(wakeFd_, &one, sizeof(one));
    }
}

// May be called repeatedly, as open() and the destructor do: each resource is marked gone once
// released.
void PcmStream::close() {
    if (handle_ != nullptr) {
        snd_pcm_drop(pcmOf(handle_));
        snd_pcm_close(pcmOf(handle_));
        handle_ = nullptr;
    }
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
        wakeFd_ = -1;
    }
}

PcmStream::Result PcmStream::waitForDevice(int timeoutMs) {
    snd_pcm_t* pcm = pcmOf(handle_);
    pollfd fds[kMaxPollDescriptors + 1];
    const int count = std::min<int>(snd_pcm_poll_descriptors_count(pcm), static_cast<int>(kMaxPollDescriptors));
    const int filled = count > 0 ? snd_pcm_poll_descriptors(pcm, fds, static_cast<unsigned int>(count)) : 0;
    // The wake descriptor follows the device's own, so one poll watches both: with two device
    // descriptors it sits in slot 2 and poll is given 3.
    fds[filled] = pollfd{wakeFd_, POLLIN, 0};
    const int rc = ::poll(fds, static_cast<nfds_t>(filled + 1), timeoutMs);
    // Tested before the poll result, so an interrupt wins over a timeout or an error that comes
    // with it.
    if (interrupted_.load(std::memory_order_acquire)) {
        return Result::kInterrupted;
    }
    if (rc < 0) {
        // A signal counts as kOk because that result only means "look again": the callers loop and
        // ask the device itself.
        return errno == EINTR ? Result::kOk : fail("poll", -errno);
    }
    if (rc == 0) {
        return fail("poll", -ETIMEDOUT);
    }
    return Result::kOk;
}

bool PcmStream::sleepInterruptibly(std::int64_t ns) {
    const std::uint64_t until = monotonicNs() + static_cast<std::uint64_t>(ns);
    for (;;) {
        if (interrupted_.load(std::memory_order_acquire)) {
            return false;
        }
        const std::uint64_t now = monotonicNs();
        if (now >= until) {
            return true;
        }
        pollfd wake{wakeFd_, POLLIN, 0};
        // Rounded up to whole milliseconds, since a remainder below one would become a zero
        // timeout and spin: 1 ns left waits 1 ms, 1200000 ns waits 2 ms. Waking early is harmless,
        // as the loop checks the clock again.
        const auto ms = static_cast<int>((until - now + 999999) / 1000000);
        ::poll(&wake, 1, ms);
    }
}

PcmStream::Result PcmStream::pace(std::uint64_t frames, bool blocked) {
    const std::uint64_t now = monotonicNs();
    const std::uint64_t rate = static_cast<std::uint64_t>(rate_);
    // Playback may run one device buffer ahead of the clock; capture cannot
    // read ahead of it.
    const std::uint64_t leadFrames = direction_ == Direction::kPlayback ? bufferFrames_ : 0;
    if (blocked) {
        // The device made the call wait: it has a clock, and the stream is
        // where that clock says.
        anchorNs_ = now;
        // Taking the lead as already used treats the playback buffer as full at this moment, so
        // the frames that follow are measured from there.
        framesSinceAnchor_ = leadFrames;
        return Result::kOk;
    }
    framesSinceAnchor_ += frames;
    const std::uint64_t positionNs = framesSinceAnchor_ * kNsPerSecond / rate;
    const std::uint64_t elapsedNs = now - anchorNs_;
    const std::uint64_t leadNs = leadFrames * kNsPerSecond / rate;
    // At 48000 Hz with a 960-frame buffer the lead is 20 ms. With 1440 frames moved (30 ms) and 2
    // ms elapsed, the call sleeps 8 ms. A stream behind by up to a second is not slept on, so it
    // makes up short delays by itself.
    if (positionNs > elapsedNs + leadNs) {
        if (!sleepInterruptibly(static_cast<std::int64_t>(positionNs - elapsedNs - leadNs))) {
            return Result::kInterrupted;
        }
    } else if (elapsedNs > positionNs + kNsPerSecond) {
        // Far behind (the thread was held up): start afresh rather than
        // burst to catch up.
        anchorNs_ = now;
        framesSinceAnchor_ = leadFrames;
    }
    return Result::kOk;
}

PcmStream::Result PcmStream::waitForRoom(std::uint64_t frames) {
    if (handle_ == nullptr) {
        return fail("snd_pcm_avail_update", -EBADFD);
    }
    snd_pcm_t* pcm = pcmOf(handle_);
    for (;;) {
        if (interrupted_.load(std::memory_order_acquire)) {
            return Result::kInterrupted;
        }
        const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
        if (avail < 0) {
            // Recovers from an underrun or a suspend and then asks again. If that does not work,
            // the code reported is the original one, not the one from the recovery.
            if (snd_pcm_recover(pcm, static_cast<int>(avail), 1) < 0) {
                return fail("snd_pcm_avail_update", static_cast<int>(avail));
            }
            continue;
        }
        // A request larger than the buffer could never be met in full, so an empty buffer is
        // enough: 2000 frames asked of a 960-frame buffer returns at 960.
        if (static_cast<std::uint64_t>(avail) >= frames || static_cast<std::uint64_t>(avail) >= bufferFrames_) {
            return Result::kOk;
        }
        // A device that is only prepared plays nothing, so no room would ever appear and the wait
        // would end in a timeout.
        if (snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED) {
            return Result::kOk;  // not started yet: the next write starts it
        }
        const Result waited = waitForDevice(kDeviceTimeoutMs);
        if (waited != Result::kOk) {
            return waited;
        }
        // Kept in a member because the wait happens here but is judged by pace() at the end of the
        // next write.
        blockedSincePace_ = true;
    }
}

PcmStream::Result PcmStream::write(const std::int16_t* samples, std::uint64_t frames) {
    // The cast only lets both directions share one loop; its playback branch does no more than
    // read the samples.
    return transfer(const_cast<std::int16_t*>(samples), frames);
}

PcmStream::Result PcmStream::read(std::int16_t* samples, std::uint64_t frames) {
    return transfer(samples, frames);
}

// Moves the block in as many pieces as the device takes, waiting between them, and paces once at
// the end. An interrupt or failure part way returns without telling how many frames were moved.
PcmStream::Result PcmStream::transfer(std::int16_t* samples, std::uint64_t frames) {
    const bool playback = direction_ == Direction::kPlayback;
    const char* call = playback ? "snd_pcm_writei" : "snd_pcm_readi";
    if (handle_ == nullptr) {
        return fail(call, -EBADFD);
    }
    snd_pcm_t* pcm = pcmOf(handle_);
    std::uint64_t done = 0;
    while (done < frames) {
        if (interrupted_.load(std::memory_order_acquire)) {
            return Result::kInterrupted;
        }
        // Progress is counted in frames but the pointer moves in samples: after 100 stereo frames
        // it stands 200 samples in.
        std::int16_t* at = samples + done * static_cast<std::uint64_t>(channels_);
        const auto left = static_cast<snd_pcm_uframes_t>(frames - done);
        const snd_pcm_sframes_t n = playback ? snd_pcm_writei(pcm, at, left) : snd_pcm_readi(pcm, at, left);
        if (n >= 0) {
            done += static_cast<std::uint64_t>(n);
        } else if (n == -EAGAIN) {
            const Result waited = waitForDevice(kDeviceTimeoutMs);
            if (waited != Result::kOk) {
                return waited;
            }
            blockedSincePace_ = true;
        } else if (snd_pcm_recover(pcm, static_cast<int>(n), 1) < 0) {
            // When recovery works, the loop tries again from the same position, so frames the
            // device had not accepted are offered once more.
            return fail(call, static_cast<int>(n));
        } else if (!playback) {
            snd_pcm_start(pcm);  // a recovered capture waits for a start
        }
    }
    // Takes the flag and clears it, so each pacing step sees only waits since the last one,
    // including those made in waitForRoom.
    return pace(frames, std::exchange(blockedSincePace_, false));
}

}  // namespace platform
