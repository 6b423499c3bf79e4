// A fixture for tests that drive the engine as a host does: fresh library
// globals for every test, the recording callback table and log callback
// registered, notifications on, debug lines on, a temporary data folder.
#pragma once

#include <gtest/gtest.h>
#include <ondrix/ondrix.h>

#include <string>

#include "host/TestHost.h"

namespace testhost {

class HostFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.path().empty());
        // A previous test's shutdown leaves the logger disabled; rebuilding
        // the globals gives every test the state of a newly loaded library.
        ondrixWin32LibraryDeinit();
        ASSERT_EQ(1, ondrixWin32LibraryInit());
        ASSERT_EQ(0, ondrixSetLogLevel(4));
        ASSERT_EQ(0, ondrixSetLoggingOutputOverride(&recordLogLine));
        ASSERT_EQ(0, ondrixRegisterEventCallbacks(&recordingTable()));
        recorder().clear();
    }

    void TearDown() override {
        ondrixShutdown();
        ondrixEnableNotifications(1);
        ondrixRegisterEventCallbacks(&recordingTable());
        ondrixWin32LibraryDeinit();
    }

    // ondrixInitialize with the test policy patched by `patch`.
    int32_t initialize(const nlohmann::json& patch = nlohmann::json::object()) {
        policyText_ = testPolicy(folder_.path(), patch).dump();
        return ondrixInitialize(policyText_.c_str(), kTestUserIdentity, "host test argument");
    }

    static Recorder& recorder() { return Recorder::instance(); }

    std::string databaseFile() const { return folder_.file("ondrix-engine.sqlite"); }

    testsupport::ScopedTempDir folder_;
    std::string policyText_;
};

}  // namespace testhost
