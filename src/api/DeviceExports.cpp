// The device exports: application-defined audio and network devices, the
// audio device list, and file recording from a microphone. Register,
// unregister, read, write and the list run directly on the host's thread;
// refresh and recording are queued requests.
//
// The device exports reach the engine's registries; recordings the engine's
// recordings (Engine::beginFileRecording).
#include <ondrix/ondrix.h>

#include <string>
#include <type_traits>

#include "api/ApiLayer.h"
#include "api/ApiResult.h"
#include "api/ExportChecks.h"
#include "api/GlobalVars.h"
#include "api/ResultText.h"
#include "engine/Engine.h"
#include "foundation/Logger.h"
#include "foundation/StringUtils.h"

namespace {

using OndrixApi::checkExport;
using OndrixApi::copyArgument;
using OndrixApi::kInterfaceTag;

// Names for the second argument of checkExport. The queued requests pass this one; the calls that
// run directly on the host's thread pass the other, so devices can be registered before the engine
// is started.
constexpr bool kNeedsStarted = true;
constexpr bool kInitializedIsEnough = false;

}  // namespace

// The host's function pointer is handed to the engine without a cast. The public header and the
// engine each declare the type, and this stops the build when only one of them is changed.
static_assert(std::is_same_v<OndrixAudioDeviceControlFunction, AudioDeviceControlFunction>,
              "the engine calls the host's device-control function as the header declares it");

extern "C" ONDRIX_API int32_t ondrixAudioDeviceRegister(const char* audioDeviceDescriptorJson,
                                                        OndrixAudioDeviceControlFunction deviceControl) {
    // Anything but 0 from the check is returned to the host unchanged, before the engine is looked
    // up or the arguments are read.
    if (const ApiResult failed = checkExport("ondrixAudioDeviceRegister", kInitializedIsEnough); failed != arOk) {
        return failed;
    }
    // The copy serves the log line only; the engine is given the host's own pointer, which it
    // reads during this call.
    LOGD(kInterfaceTag, "ondrixAudioDeviceRegister(%s)", copyArgument(audioDeviceDescriptorJson).c_str());
    // Can be null although the check passed: the layer counts as initialized once the globals and
    // both executors exist, while the engine is created by a task on "apiCallQ". That case is
    // answered with -4.
    Engine* engine = OndrixApi::engine();
    return engine != nullptr ? engine->audioDeviceRegister(audioDeviceDescriptorJson, deviceControl) : arRequestFailed;
}

extern "C" ONDRIX_API int32_t ondrixAudioDeviceUnregister(uint16_t deviceId) {
    if (const ApiResult failed = checkExport("ondrixAudioDeviceUnregister", kInitializedIsEnough); failed != arOk) {
        return failed;
    }
    LOGD(kInterfaceTag, "ondrixAudioDeviceUnregister(%d)", static_cast<int>(deviceId));
    Engine* engine = OndrixApi::engine();
    // The engine's own result reaches the host as it is, which the direct calls can do because
    // they do not go through a queue.
    return engine != nullptr ? engine->audioDeviceUnregister(deviceId) : arRequestFailed;
}

// The buffer exchanges run for every audio frame and write no debug line.
extern "C" ONDRIX_API int32_t ondrixAudioDeviceReadBuffer(uint16_t deviceId, uint16_t instanceId, int16_t* samples,
                                                          int32_t sampleCount) {
    // Runs for every buffer too, so whatever is added to this check is paid for at the audio frame
    // rate.
    if (const ApiResult failed = checkExport("ondrixAudioDeviceReadBuffer", kInitializedIsEnough); failed != arOk) {
        return failed;
    }
    // Looked up on each call and not cached, because the engine can be destroyed and replaced
    // between two buffers.
    Engine* engine = OndrixApi::engine();
    return engine != nullptr ? engine->audioDeviceReadBuffer(deviceId, instanceId, samples, sampleCount)
                             : arRequestFailed;
}

extern "C" ONDRIX_API int32_t ondrixAudioDeviceWriteBuffer(uint16_t deviceId, uint16_t instanceId,
                                                           const int16_t* samples, int32_t sampleCount) {
    if (const ApiResult failed = checkExport("ondrixAudioDeviceWriteBuffer", kInitializedIsEnough); failed != arOk) {
        return failed;
    }
    Engine* engine = OndrixApi::engine();
    // The samples are passed through as a pointer, without a copy in this layer, so the host's
    // buffer must stay valid until the call returns.
    return engine != nullptr ? engine->audioDeviceWriteBuffer(deviceId, instanceId, samples, sampleCount)
                             : arRequestFailed;
}

// The same guard as for the audio control function: the transport pointer also goes to the engine
// without a cast.
static_assert(std::is_same_v<OndrixNetworkDeviceTransportFunction, HostTransportFunction>,
              "the engine calls the host's transport function as the header declares it");

extern "C" ONDRIX_API int32_t ondrixNetworkDeviceRegister(const char* networkDeviceDescriptorJson,
                                                          OndrixNetworkDeviceTransportFunction transport) {
    if (const ApiResult failed = checkExport("ondrixNetworkDeviceRegister", kInitializedIsEnough); failed != arOk) {
        return failed;
    }
    LOGD(kInterfaceTag, "ondrixNetworkDeviceRegister(%s)", copyArgument(networkDeviceDescriptorJson).c_str());
    Engine* engine = OndrixApi::engine();
    // As with audio devices, the engine's answer is returned directly and -4 stands for a missing
    // engine.
    return engine != nullptr ? engine->networkDeviceRegister(networkDeviceDescriptorJson, transport) : arRequestFailed;
}

extern "C" ONDRIX_API int32_t ondrixNetworkDeviceUnregister(uint16_t deviceId) {
    if (const ApiResult failed = checkExport("ondrixNetworkDeviceUnregister", kInitializedIsEnough); failed != arOk) {
        return failed;
    }
    LOGD(kInterfaceTag, "ondrixNetworkDeviceUnregister(%d)", static_cast<int>(deviceId));
    Engine* engine = OndrixApi::engine();
    return engine != nullptr ? engine->networkDeviceUnregister(deviceId) : arRequestFailed;
}

extern "C" ONDRIX_API const char* ondrixGetAudioDevices(void) {
    // This export returns a text, so it has no use for the result code of checkExport and makes
    // its own check. The layer is tested first, and the engine is asked for only when the layer
    // exists.
    Engine* engine = OndrixApi::layerInitialized() ? OndrixApi::engine() : nullptr;
    if (engine == nullptr) {
        // The quiet flag silences only the warning; the result is an empty text either way.
        if (!ProcessFlags::quiet) {
            LOGW(kInterfaceTag, "not initialized");
        }
        return OndrixApi::setResultText({});
    }
    // The text is kept in the calling thread's result text, so the host must copy it before its
    // next call on this thread that returns a text.
    return OndrixApi::setResultText(engine->getAudioDevicesJson());
}

extern "C" ONDRIX_API int32_t ondrixRefreshAudioDevices(void) {
    if (const ApiResult failed = checkExport("ondrixRefreshAudioDevices", kNeedsStarted); failed != arOk) {
        return failed;
    }
    LOGD(kInterfaceTag, "ondrixRefreshAudioDevices");
    // The 0 returned below means that the checks passed. The refresh itself runs later on
    // "apiCallQ", and its outcome is not part of the result.
    OndrixApi::submitApiCall("ondrixRefreshAudioDevices", [] {
        // The engine is looked up when the task runs, not captured when it is posted, since it may
        // be gone by then. Inside the task the pointer stays valid, because only tasks on
        // "apiCallQ" destroy the engine.
        if (Engine* engine = OndrixApi::engine(); engine != nullptr) {
            engine->refreshAudioDevices();
        }
    });
    return arOk;
}

extern "C" ONDRIX_API int32_t ondrixBeginFileRecording(const char* fileRecordingRequestJson) {
    if (const ApiResult failed = checkExport("ondrixBeginFileRecording", kNeedsStarted); failed != arOk) {
        return failed;
    }
    // Copied because the host may free or reuse its buffer as soon as this call returns, while the
    // task reads the text later. The lambda must capture it by value for the same reason; a
    // captured reference or the raw pointer would dangle.
    const std::string request = copyArgument(fileRecordingRequestJson);
    LOGD(kInterfaceTag, "ondrixBeginFileRecording(%s)", request.c_str());
    OndrixApi::submitApiCall("ondrixBeginFileRecording", [request] {
        if (Engine* engine = OndrixApi::engine(); engine != nullptr) {
            engine->beginFileRecording(request.c_str());
        }
    });
    return arOk;
}

extern "C" ONDRIX_API int32_t ondrixEndFileRecording(const char* recordingId) {
    if (const ApiResult failed = checkExport("ondrixEndFileRecording", kNeedsStarted); failed != arOk) {
        return failed;
    }
    // Also copied for the queued task, which outlives the host's argument.
    const std::string recording = copyArgument(recordingId);
    // Only the log line gets the escaped form; the task passes the id to the engine exactly as the
    // host gave it, so that it can match the recording.
    LOGD(kInterfaceTag, "ondrixEndFileRecording(%s)", Utils::escapedForLog(recording).c_str());
    OndrixApi::submitApiCall("ondrixEndFileRecording", [recording] {
        if (Engine* engine = OndrixApi::engine(); engine != nullptr) {
            engine->endFileRecording(recording.c_str());
        }
    });
    return arOk;
}
