// The device exports: application-defined audio and network devices, the
// audio device list, and file recording from a microphone. Register,
// unregister, read, write and the list run directly on the host's thread;
// refresh and recording are queued requests.
//
// The network device exports reach the engine's registry. The audio device
// registry and recording are not in this build: after its checks (and debug
// line) each of their exports refuses (ExportChecks.h).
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

namespace {

using OndrixApi::checkExport;
using OndrixApi::copyArgument;
using OndrixApi::kInterfaceTag;
using OndrixApi::refuseUnavailable;

constexpr bool kNeedsStarted = true;
constexpr bool kInitializedIsEnough = false;

// The shared body of the exports that take a device id.
ApiResult deviceIdExport(const char* exportName, uint16_t deviceId) {
    if (const ApiResult failed = checkExport(exportName, kInitializedIsEnough); failed != arOk) {
        return failed;
    }
    LOGD(kInterfaceTag, "%s(%d)", exportName, static_cast<int>(deviceId));
    return refuseUnavailable(exportName);
}

// The shared body of the register exports, which log their descriptor.
ApiResult registerExport(const char* exportName, const char* descriptorJson) {
    if (const ApiResult failed = checkExport(exportName, kInitializedIsEnough); failed != arOk) {
        return failed;
    }
    const std::string descriptor = copyArgument(descriptorJson);
    LOGD(kInterfaceTag, "%s(%s)", exportName, descriptor.c_str());
    return refuseUnavailable(exportName);
}

// The buffer exchanges run for every audio frame and write no debug line.
ApiResult bufferExport(const char* exportName) {
    if (const ApiResult failed = checkExport(exportName, kInitializedIsEnough); failed != arOk) {
        return failed;
    }
    return refuseUnavailable(exportName);
}

}  // namespace

extern "C" ONDRIX_API int32_t ondrixAudioDeviceRegister(const char* audioDeviceDescriptorJson,
                                                        OndrixAudioDeviceControlFunction /*deviceControl*/) {
    return registerExport("ondrixAudioDeviceRegister", audioDeviceDescriptorJson);
}

extern "C" ONDRIX_API int32_t ondrixAudioDeviceUnregister(uint16_t deviceId) {
    return deviceIdExport("ondrixAudioDeviceUnregister", deviceId);
}

extern "C" ONDRIX_API int32_t ondrixAudioDeviceReadBuffer(uint16_t /*deviceId*/, uint16_t /*instanceId*/,
                                                          int16_t* /*samples*/, int32_t /*sampleCount*/) {
    return bufferExport("ondrixAudioDeviceReadBuffer");
}

extern "C" ONDRIX_API int32_t ondrixAudioDeviceWriteBuffer(uint16_t /*deviceId*/, uint16_t /*instanceId*/,
                                                           const int16_t* /*samples*/, int32_t /*sampleCount*/) {
    return bufferExport("ondrixAudioDeviceWriteBuffer");
}

static_assert(std::is_same_v<OndrixNetworkDeviceTransportFunction, HostTransportFunction>,
              "the engine calls the host's transport function as the header declares it");

extern "C" ONDRIX_API int32_t ondrixNetworkDeviceRegister(const char* networkDeviceDescriptorJson,
                                                          OndrixNetworkDeviceTransportFunction transport) {
    if (const ApiResult failed = checkExport("ondrixNetworkDeviceRegister", kInitializedIsEnough); failed != arOk) {
        return failed;
    }
    LOGD(kInterfaceTag, "ondrixNetworkDeviceRegister(%s)", copyArgument(networkDeviceDescriptorJson).c_str());
    Engine* engine = OndrixApi::engine();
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
    if (!OndrixApi::layerInitialized()) {
        if (!ProcessFlags::quiet) {
            LOGW(kInterfaceTag, "not initialized");
        }
        return OndrixApi::setResultText({});
    }
    return OndrixApi::refuseUnavailableText("ondrixGetAudioDevices");
}

extern "C" ONDRIX_API int32_t ondrixRefreshAudioDevices(void) {
    if (const ApiResult failed = checkExport("ondrixRefreshAudioDevices", kNeedsStarted); failed != arOk) {
        return failed;
    }
    LOGD(kInterfaceTag, "ondrixRefreshAudioDevices");
    return refuseUnavailable("ondrixRefreshAudioDevices");
}

extern "C" ONDRIX_API int32_t ondrixBeginFileRecording(const char* fileRecordingRequestJson) {
    if (const ApiResult failed = checkExport("ondrixBeginFileRecording", kNeedsStarted); failed != arOk) {
        return failed;
    }
    const std::string request = copyArgument(fileRecordingRequestJson);
    LOGD(kInterfaceTag, "ondrixBeginFileRecording(%s)", request.c_str());
    return refuseUnavailable("ondrixBeginFileRecording");
}

extern "C" ONDRIX_API int32_t ondrixEndFileRecording(const char* recordingId) {
    if (const ApiResult failed = checkExport("ondrixEndFileRecording", kNeedsStarted); failed != arOk) {
        return failed;
    }
    const std::string recording = copyArgument(recordingId);
    LOGD(kInterfaceTag, "ondrixEndFileRecording(%s)", recording.c_str());
    return refuseUnavailable("ondrixEndFileRecording");
}
