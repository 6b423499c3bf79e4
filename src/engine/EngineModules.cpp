// External codec modules: loaded and registered with the payload manager at
// every start, de-initialised and unloaded at every stop. Runs on
// "engineMainQ".
#include <nlohmann/json.hpp>

#include "audio/CodecModuleTable.h"
#include "audio/LoadableModule.h"
#include "config/ExternalCodecDescriptor.h"
#include "engine/Engine.h"
#include "engine/EngineInternal.h"
#include "engine/EngineTag.h"
#include "foundation/Logger.h"
#include "group/RtpPayloadManager.h"

namespace {

// De-initialises a module whose initialisation succeeded, so that a module
// given up half-way releases what it set up before it is unloaded.
void deinitialize(const LoadableModule& module) {
    const CodecModuleTable table = CodecModuleTable::read(&module);
    if (table.deinitializeModule != nullptr) {
        table.deinitializeModule();
    }
}

}  // namespace

bool Engine::loadExternalCodecModules() {
    ONDRIX_DCHECK_ON(engineMainQ_);
    for (const auto& entry : policy_.externalCodecs) {
        auto loaded = std::make_unique<CodecModule>();
        loaded->module = std::make_unique<LoadableModule>();
        LoadableModule& module = *loaded->module;
        module.entry() = entry;
        const char* file = entry.file.c_str();
        if (!module.load()) {
            LOGF(kEngineTag, "cannot load module '%s'", file);
            return false;
        }
        const CodecModuleTable table = CodecModuleTable::read(&module);
        const std::string configuration =
            entry.configuration.get().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (table.initializeModule == nullptr || table.initializeModule(configuration.c_str()) != 0) {
            LOGF(kEngineTag, "initializeModule() failed for module '%s'", file);
            return false;
        }
        const char* descriptorText = table.getModuleDescriptor != nullptr ? table.getModuleDescriptor() : nullptr;
        loaded->descriptor = std::make_unique<ConfigurationObjects::ExternalCodecDescriptor>();
        if (descriptorText == nullptr || !loaded->descriptor->deserialize(descriptorText)) {
            LOGF(kEngineTag, "getModuleDescriptor() failed for module '%s'", file);
            deinitialize(module);
            return false;
        }
        module.setDescriptor(loaded->descriptor.get());
        if (rtpPayloadManager_ == nullptr || !rtpPayloadManager_->registerExternalCodec(&module)) {
            LOGF(kEngineTag, "failed to register external codec module '%s'", file);
            deinitialize(module);
            return false;
        }
        LOGI(kEngineTag, "loaded module '%s'", file);
        externalModules_.push_back(std::move(loaded));
    }
    return true;
}

void Engine::unloadExternalCodecModules() {
    if (externalModules_.empty()) {
        return;
    }
    // The payload manager forgets the module codecs before their modules go,
    // so none of its definitions points at an unloaded module.
    if (rtpPayloadManager_ != nullptr) {
        rtpPayloadManager_->loadCodecDefinitions(policy_.rtpMap);
    }
    for (const auto& loaded : externalModules_) {
        deinitialize(*loaded->module);
        loaded->module->unload();
    }
    externalModules_.clear();
}
