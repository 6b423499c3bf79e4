// The DPAPI stand-in: AES-256-GCM under a per-user master key, checked
// against python3's cryptography package; and crash-safe file replacement.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/ProtectedData.h"
#include "support/FileContents.h"
#include "support/ScopedTempDir.h"
#include "support/ShellCommand.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using testsupport::readFile;
using testsupport::ScopedTempDir;
using testsupport::writeFile;

// The permission bits of the file, or 0 when stat fails, so a result of 0 also serves as "no such
// file".
unsigned modeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Points XDG_DATA_HOME at a fresh temporary folder for each test, so the first protectData of a
// test creates a new master key and the user's real one is never touched.
class ProtectedDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.ok());
        setenv("XDG_DATA_HOME", home_.file("data").c_str(), 1);
    }
    void TearDown() override { unsetenv("XDG_DATA_HOME"); }

    // Where the data folder is expected, spelled out here rather than asked of the code under
    // test.
    std::string folder() const { return home_.file("data/ondrix"); }

    ScopedTempDir home_;
};

TEST_F(ProtectedDataTest, SealsWithAesGcmUnderTheUsersMasterKey) {
    const std::string secret = "correct horse battery staple";
    Bytes blob;
    ASSERT_TRUE(platform::protectData(secret.data(), secret.size(), blob));
    EXPECT_EQ(platform::protectedDataFolder(), folder());
    // Format tag, nonce, ciphertext as long as the secret, authentication tag: 4 + 12 + 28 + 16 =
    // 60 bytes.
    EXPECT_EQ(blob.size(), 4 + 12 + secret.size() + 16);
    EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "ODP1");
    EXPECT_EQ(std::string(blob.begin(), blob.end()).find(secret), std::string::npos);

    const std::string keyFile = folder() + "/master.key";
    EXPECT_EQ(modeOf(keyFile), 0600u);
    EXPECT_EQ(modeOf(folder()), 0700u);
    EXPECT_EQ(readFile(keyFile).size(), 32u);

    // An independent AES-GCM implementation opens the blob with the key file.
    writeFile(home_.file("blob"), blob.data(), blob.size());
    // Bytes 4 to 15 are the nonce and the rest is ciphertext with its tag. The first four bytes go
    // in as associated data, so the format tag is authenticated too, though not encrypted.
    const std::string script =
        "import sys\n"
        "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
        "key = open(sys.argv[1], 'rb').read()\n"
        "blob = open(sys.argv[2], 'rb').read()\n"
        "sys.stdout.write(AESGCM(key).decrypt(blob[4:16], blob[16:], blob[:4]).decode())\n";
    writeFile(home_.file("open.py"), script);
    const testsupport::ShellResult decrypted = testsupport::runShell(
        "/usr/bin/python3 " + home_.file("open.py") + " " + keyFile + " " + home_.file("blob") + " </dev/null");
    EXPECT_EQ(decrypted.exitCode, 0);
    EXPECT_EQ(decrypted.output, secret);

    Bytes opened;
    ASSERT_TRUE(platform::unprotectData(blob.data(), blob.size(), opened));
    EXPECT_EQ(std::string(opened.begin(), opened.end()), secret);

    // Sealing twice gives different blobs (fresh nonce) under the same key.
    Bytes again;
    ASSERT_TRUE(platform::protectData(secret.data(), secret.size(), again));
    EXPECT_NE(again, blob);
    EXPECT_EQ(readFile(keyFile).size(), 32u);
}

TEST_F(ProtectedDataTest, EmptyDataRoundTrips) {
    Bytes blob;
    ASSERT_TRUE(platform::protectData(nullptr, 0, blob));
    // Filled beforehand to show that opening replaces the output instead of appending to it.
    Bytes opened = {1, 2, 3};
    EXPECT_TRUE(platform::unprotectData(blob.data(), blob.size(), opened));
    EXPECT_TRUE(opened.empty());
}

TEST_F(ProtectedDataTest, DamagedBlobsAndForeignKeysAreRefused) {
    const std::string secret = "secret bytes";
    Bytes blob;
    ASSERT_TRUE(platform::protectData(secret.data(), secret.size(), blob));
    // One flipped bit anywhere: format tag, nonce, ciphertext, tag.
    for (std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{20}, blob.size() - 1}) {
        Bytes damaged = blob;
        damaged[at] ^= 0x01;
        // A refusal must empty the output, so that a caller who misses the result finds no stale
        // or unverified bytes.
        Bytes opened = {9};
        EXPECT_FALSE(platform::unprotectData(damaged.data(), damaged.size(), opened)) << at;
        EXPECT_TRUE(opened.empty()) << at;
    }
    Bytes opened;
    // An empty secret already makes 4 + 12 + 16 = 32 bytes, so 31 cannot be a whole blob.
    EXPECT_FALSE(platform::unprotectData(blob.data(), 31, opened));
    EXPECT_FALSE(platform::unprotectData(nullptr, 0, opened));

    // Another user's key (here: another data folder) cannot open it.
    ScopedTempDir other;
    setenv("XDG_DATA_HOME", other.file("data").c_str(), 1);
    Bytes unused;
    // Makes a valid key in the other folder first; otherwise the refusal below could come from a
    // missing key instead of a wrong one.
    ASSERT_TRUE(platform::protectData("x", 1, unused));
    EXPECT_FALSE(platform::unprotectData(blob.data(), blob.size(), opened));
}

// Blobs sealed under a key are lost once it is overwritten, so a key file that cannot be used has
// to make calls fail, not start a new key.
TEST_F(ProtectedDataTest, AnUnusableMasterKeyIsNeverReplaced) {
    Bytes blob;
    ASSERT_TRUE(platform::protectData("x", 1, blob));
    const std::string keyFile = folder() + "/master.key";
    const std::string original = readFile(keyFile);

    // A truncated key file: refused for sealing and opening, left as it is.
    writeFile(keyFile, original.substr(0, 16));
    Bytes out;
    EXPECT_FALSE(platform::protectData("y", 1, out));
    EXPECT_FALSE(platform::unprotectData(blob.data(), blob.size(), out));
    EXPECT_EQ(readFile(keyFile).size(), 16u);

    // A symbolic link in its place is not followed.
    writeFile(home_.file("elsewhere.key"), original);
    ::unlink(keyFile.c_str());
    // The link leads to the right key, so only the refusal to follow links can make the next two
    // calls fail.
    ASSERT_EQ(::symlink(home_.file("elsewhere.key").c_str(), keyFile.c_str()), 0);
    EXPECT_FALSE(platform::unprotectData(blob.data(), blob.size(), out));
    EXPECT_FALSE(platform::protectData("y", 1, out));

    // A missing key is not recreated for opening.
    ::unlink(keyFile.c_str());
    EXPECT_FALSE(platform::unprotectData(blob.data(), blob.size(), out));
    EXPECT_EQ(modeOf(keyFile), 0u);
}

TEST_F(ProtectedDataTest, FolderFollowsTheEnvironment) {
    // Trailing slashes are dropped before the folder name is added: "slashes//" gives
    // "slashes/ondrix".
    setenv("XDG_DATA_HOME", (home_.file("slashes") + "//").c_str(), 1);
    EXPECT_EQ(platform::protectedDataFolder(), home_.file("slashes/ondrix"));

    // A relative XDG_DATA_HOME is ignored, as the XDG rules say.
    const char* savedHome = std::getenv("HOME");
    // Copied because the setenv of HOME below may invalidate the text getenv returned; afterwards
    // the pointer only tells whether HOME was set.
    const std::string keptHome = savedHome != nullptr ? savedHome : "";
    setenv("XDG_DATA_HOME", "relative/data", 1);
    setenv("HOME", home_.file("home").c_str(), 1);
    EXPECT_EQ(platform::protectedDataFolder(), home_.file("home/.local/share/ondrix"));
    EXPECT_EQ(platform::ensureProtectedDataFolder(), home_.file("home/.local/share/ondrix"));
    // Folders missing on the way are created as well, and private to the user.
    EXPECT_EQ(modeOf(home_.file("home/.local")), 0700u);
    if (savedHome != nullptr) {
        setenv("HOME", keptHome.c_str(), 1);
    } else {
        unsetenv("HOME");
    }
}

// All threads find no key file and may try to create one. If a thread sealed with a key that
// another's then replaced, its blob could not be opened afterwards.
TEST_F(ProtectedDataTest, ConcurrentFirstUsersAgreeOnOneKey) {
    constexpr int kThreads = 8;
    std::vector<Bytes> blobs(kThreads);
    std::atomic<int> sealed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            const std::string text = "secret " + std::to_string(i);
            // Each thread writes only its own element of a vector sized beforehand, so the blobs
            // need no lock.
            if (platform::protectData(text.data(), text.size(), blobs[i])) {
                ++sealed;
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    ASSERT_EQ(sealed, kThreads);
    for (int i = 0; i < kThreads; ++i) {
        Bytes opened;
        ASSERT_TRUE(platform::unprotectData(blobs[i].data(), blobs[i].size(), opened)) << i;
        EXPECT_EQ(std::string(opened.begin(), opened.end()), "secret " + std::to_string(i));
    }
    // The losers of the race must not leave temporary key files behind.
    EXPECT_EQ(testsupport::folderEntries(folder()), std::vector<std::string>{"master.key"});
}

TEST(AtomicFile, ReplacesWholeFilesWithTheGivenMode) {
    ScopedTempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("store.bin");
    ASSERT_TRUE(platform::writeFileAtomically(path, "first version", 13, 0600));
    EXPECT_EQ(readFile(path), "first version");
    EXPECT_EQ(modeOf(path), 0600u);
    // Shorter contents and another mode: nothing of the 13 bytes before may remain, and the mode
    // follows the call, not the old file.
    ASSERT_TRUE(platform::writeFileAtomically(path, "2", 1, 0640));
    EXPECT_EQ(readFile(path), "2");
    EXPECT_EQ(modeOf(path), 0640u);
    ASSERT_TRUE(platform::writeFileAtomically(path, nullptr, 0, 0600));
    EXPECT_EQ(readFile(path), "");
    // The only entry left is the target, so no temporary file outlives a write.
    EXPECT_EQ(testsupport::folderEntries(dir.file("")), std::vector<std::string>{"store.bin"});

    // A symbolic link at the target is replaced; its target stays untouched.
    writeFile(dir.file("victim"), "keep");
    ASSERT_EQ(::symlink(dir.file("victim").c_str(), dir.file("link").c_str()), 0);
    ASSERT_TRUE(platform::writeFileAtomically(dir.file("link"), "new", 3, 0600));
    EXPECT_EQ(readFile(dir.file("victim")), "keep");
    EXPECT_EQ(readFile(dir.file("link")), "new");

    // Missing parent folders are not created: the write fails, as it does for an empty path.
    EXPECT_FALSE(platform::writeFileAtomically(dir.file("missing/folder/file"), "x", 1, 0600));
    EXPECT_FALSE(platform::writeFileAtomically("", "x", 1, 0600));
}

}  // namespace
