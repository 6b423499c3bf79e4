// The Platform* exports around start-up, change notifications, hooks and
// trusted-root locations.
#include <gtest/gtest.h>
#include <ondrix/ondrix.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <string>

#include "platform/Abort.h"
#include "platform/PlatformInit.h"

namespace {

// Balances every init made so far, so counts start from 0.
void drainInits() {
    // The call returns the count still open: from 2 it gives 1, then 0, which ends the loop. At a
    // count of 0 it gives 0 again, so draining with nothing open ends after one call.
    while (PlatformDeinit() > 0) {
    }
}

TEST(PlatformInit, InitAndDeinitNestAndNeverGoBelowZero) {
    drainInits();
    EXPECT_EQ(platform::platformInitCount(), 0);
    EXPECT_TRUE(PlatformInit());
    EXPECT_TRUE(PlatformInit());
    EXPECT_EQ(platform::platformInitCount(), 2);
    EXPECT_EQ(PlatformDeinit(), 1);
    EXPECT_EQ(PlatformDeinit(), 0);
    // One call too many stays at 0; a count of -1 would make the next init look like none.
    EXPECT_EQ(PlatformDeinit(), 0);
}

TEST(PlatformInit, EachInitRereadsTheSwitches) {
    struct Case {
        const char* value;  // null: unset
        // The values that turn a switch on come first, so "no", the empty string and an unset
        // variable must each turn it off again, not just leave it off.
        bool on;
    } cases[] = {{"yes", true}, {"1", true}, {"True", true}, {"no", false}, {"", false}, {nullptr, false}};
    for (const Case& c : cases) {
        for (const char* name : {"ONDRIX_PLATFORM_DEBUG_ON_ABORT", "ONDRIX_PLATFORM_USE_FILE_SECRETS"}) {
            if (c.value != nullptr) {
                setenv(name, c.value, 1);
            } else {
                unsetenv(name);
            }
        }
        // The switches are compared only after an init, since that is what reads the environment;
        // the deinit below keeps the count level from case to case.
        PlatformInit();
        EXPECT_EQ(platform::debugOnAbort(), c.on) << (c.value ? c.value : "unset");
        EXPECT_EQ(platform::useFileSecrets(), c.on) << (c.value ? c.value : "unset");
        PlatformDeinit();
    }
    unsetenv("ONDRIX_PLATFORM_DEBUG_ON_ABORT");
    unsetenv("ONDRIX_PLATFORM_USE_FILE_SECRETS");
    // Reads the now unset variables, so tests that run later in this process find both switches
    // off.
    PlatformInit();
    PlatformDeinit();
}

TEST(PlatformChangeNotification, KnownNamesOnlyAndCaseMatters) {
    const char* known[] = {
        "ONDRIX_PLATFORM_CHANGE_APP_ACTIVATED",
        "ONDRIX_PLATFORM_CHANGE_APP_DEACTIVATED",
        "ONDRIX_PLATFORM_CHANGE_APP_TERMINATING",
        "ONDRIX_PLATFORM_CHANGE_APP_PAUSING",
        "ONDRIX_PLATFORM_CHANGE_APP_PAUSED",
        "ONDRIX_PLATFORM_CHANGE_APP_RESUMING",
        "ONDRIX_PLATFORM_CHANGE_APP_RESUMED",
        "ONDRIX_PLATFORM_CHANGE_APP_LOW_MEMORY_STATE_ON",
        "ONDRIX_PLATFORM_CHANGE_APP_LOW_MEMORY_STATE_OFF",
        "ONDRIX_PLATFORM_CHANGE_APP_LOW_POWER_STATE_ON",
        "ONDRIX_PLATFORM_CHANGE_APP_LOW_POWER_STATE_OFF",
        "ONDRIX_PLATFORM_CHANGE_APP_NETWORK_STATE_ON",
        "ONDRIX_PLATFORM_CHANGE_APP_NETWORK_STATE_OFF",
        "ONDRIX_PLATFORM_CHANGE_APP_NETWORK_LOW_BANDWIDTH_ON",
        "ONDRIX_PLATFORM_CHANGE_APP_NETWORK_LOW_BANDWIDTH_OFF",
        "ONDRIX_PLATFORM_CHANGE_APP_ENTERED_BACKGROUND_MODE",
        "ONDRIX_PLATFORM_CHANGE_APP_LEFT_BACKGROUND_MODE",
        "ONDRIX_PLATFORM_CHANGE_APP_AUDIO_SESSION_RECAPTURE",
        "ONDRIX_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_OFFLINE",
        "ONDRIX_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_ONLINE",
    };
    for (const char* name : known) {
        EXPECT_EQ(PlatformOnPlatformChangeNotification(name), 0) << name;
    }
    // Near misses: lower case, a trailing blank and a bare prefix show that the whole name is
    // compared, byte for byte. An empty and a null name are refused with a non-zero result as
    // well.
    const char* unknown[] = {
        "ondrix_platform_change_app_paused",
        "ONDRIX_PLATFORM_CHANGE_APP_PAUSED ",
        "ONDRIX_PLATFORM_CHANGE_APP",
        "ONDRIX_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_OFFLINE",  // handled by the engine, not here
        "",
        nullptr,
    };
    for (const char* name : unknown) {
        EXPECT_NE(PlatformOnPlatformChangeNotification(name), 0) << (name ? name : "null");
    }
}

// There is no result to compare; the test passes when each call comes back.
TEST(PlatformHooks, DoNothingAndReturn) {
    PlatformOnThreadStarted();
    PlatformOnProcessStarted();
    PlatformOnProcessEnded();
    PlatformEnableAec();
    PlatformDisableAec();
}

TEST(PlatformTrustedRoots, DefaultLocationIsAppendedWhenThereIsRoom) {
    const char* locations[2] = {"/etc/custom.pem", nullptr};
    // The arguments are the array, the entries in use and the capacity: with 1 of 2 used, "ROOT"
    // goes into slot 1 and the new count, 2, is returned.
    EXPECT_EQ(PlatformSetDefaultTrustedRootCertificateLocations(locations, 1, 2), 2u);
    EXPECT_STREQ(locations[0], "/etc/custom.pem");
    EXPECT_STREQ(locations[1], "ROOT");
    // A full array is left alone and its count returned unchanged; without an array the result is
    // 0, whatever capacity is claimed.
    EXPECT_EQ(PlatformSetDefaultTrustedRootCertificateLocations(locations, 2, 2), 2u);
    EXPECT_EQ(PlatformSetDefaultTrustedRootCertificateLocations(nullptr, 0, 4), 0u);
}

TEST(PlatformTrustedRoots, ExportReadsTheNamedLocations) {
    X509_STORE* store = X509_STORE_new();
    // None of these entries yields a certificate: a name that is not a known location, a path that
    // is not absolute, and null. Each is passed over and the store stays empty, which the count at
    // the end relies on.
    const char* none[] = {"CA", "relative.pem", nullptr};
    EXPECT_EQ(PlatformAddTrustedRootCertificates(store, none, 3), 0);
    EXPECT_EQ(PlatformAddTrustedRootCertificates(store, nullptr, 1), 0);
    EXPECT_EQ(PlatformAddTrustedRootCertificates(nullptr, none, 1), 0);
    const char* root[] = {"ROOT"};
    const int count = PlatformAddTrustedRootCertificates(store, root, 1);
    // A machine without a CA bundle is no failure of the export. GTEST_SKIP returns from the test,
    // so the store has to be freed before it.
    if (count == 0) {
        X509_STORE_free(store);
        GTEST_SKIP() << "no system CA bundle (install ca-certificates)";
    }
    // The returned count is the number of objects now in the store. The get0 call lends the
    // store's own list, which must not be freed here.
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), count);
    X509_STORE_free(store);
}

}  // namespace
