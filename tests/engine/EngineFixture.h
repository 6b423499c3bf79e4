// A fixture that owns one Engine in a temp data folder, with a recording
// process logger, and drives it the way the C-interface layer does.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "engine/Engine.h"
#include "engine/EngineTestSupport.h"
#include "foundation/RecordingLogger.h"

namespace enginetest {

class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(folder_.ok()); }

    void TearDown() override { destroyEngine(); }

    // Constructs and initialises the engine and applies `policyText`; the
    // setPolicy result.
    bool createEngine(const std::string& policyText) {
        engine_ = std::make_unique<Engine>();
        EXPECT_TRUE(engine_->performInitialization());
        engine_->setStopNotifier([this] { stopNotifications_.fetch_add(1); });
        engine_->storeInitializeArgument("third text");
        engine_->setIdentity(R"({"userId":"tester","displayName":"Engine Test"})");
        return engine_->setPolicy(policyText.c_str());
    }

    // createEngine with the test policy patched by `patch`, then start.
    void startEngine(const nlohmann::json& patch = nlohmann::json::object()) {
        ASSERT_TRUE(createEngine(testPolicy(folder_.path(), patch)));
        ASSERT_TRUE(engine_->start());
    }

    // The C-interface layer's shutdown: stop, clean up, destroy.
    void destroyEngine() {
        if (engine_ != nullptr) {
            engine_->stop();
            engine_->performCleanup();
            engine_.reset();
        }
    }

    std::size_t countLines(const std::string& text) const {
        std::size_t count = 0;
        for (const auto& line : log_.lines()) {
            count += line.message.find(text) != std::string::npos ? 1 : 0;
        }
        return count;
    }

    testsupport::RecordingLogger log_;
    testsupport::ScopedTempDir folder_;
    std::unique_ptr<Engine> engine_;
    std::atomic<int> stopNotifications_{0};
};

}  // namespace enginetest
