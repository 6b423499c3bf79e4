// Engine members whose types only the engine's own files need.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "audio/LoadableModule.h"
#include "config/ExternalCodecDescriptor.h"
#include "engine/Engine.h"
#include "foundation/HighResolutionTimer.h"

// One core-timer interval: its timer thread and its registrants. Guarded by
// the engine's coreTimerLock_.
struct Engine::CoreTimer {
    CoreTimer(Engine* owner, std::uint64_t interval) : engine(owner), intervalNs(interval) {}

    Engine* const engine;
    const std::uint64_t intervalNs;
    bool running = false;
    HighResolutionTimer timer;
    // In registration order, each registrant once, with its tick value.
    std::vector<std::pair<IHighResTimerNotification*, std::uint64_t>> registrants;
};

// A loaded external codec module and the descriptor it reported.
struct Engine::CodecModule {
    std::unique_ptr<LoadableModule> module;
    // Attached to the module; lives as long as the module is loaded.
    std::unique_ptr<ConfigurationObjects::ExternalCodecDescriptor> descriptor;
};
