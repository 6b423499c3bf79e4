// The platform secret store: both back ends, the limits, password sealing on
// top (checked against the openssl CLI), and what reaches the disk.
#include <gtest/gtest.h>
#include <ondrix/ondrix.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "certstore/SecretStore.h"
#include "crypto/CryptoTestSupport.h"
#include "crypto/KeyDerivation.h"
#include "foundation/Encoding.h"
#include "foundation/RecordingLogger.h"

namespace {

using testsupport::ScopedTempDir;

// Uses lstat, so a symbolic link reports its own mode instead of its target's. The mask keeps the
// permission, set-id and sticky bits. A path that can't be read gives 0, so a missing file fails a
// comparison with 0600.
unsigned modeOf(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Fetches through the export and frees the copy.
struct Fetched {
    bool ok = false;
    std::string text;
};
// Leaving out hexKey passes null, which returns the stored text as it is, even for a secret that
// was sealed with a key. The KeyedSecrets test relies on this to see the Base64.
Fetched fetch(const char* id, const char* hexKey = nullptr) {
    Fetched result;
    // Starts as a non-null dummy so that the export has to write null itself on failure. If it
    // left the pointer alone, the copy below would read from address 1.
    char* secret = reinterpret_cast<char*>(1);
    result.ok = PlatformGetSecret(id, &secret, hexKey);
    if (secret != nullptr) {
        result.text = secret;
        std::free(secret);
    }
    EXPECT_EQ(result.ok, secret != nullptr);  // null on failure
    return result;
}

// Every test gets its own data folder and working folder.
class SecretStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.ok());
        std::filesystem::create_directories(root_.file("work"));
        // Both environment variables are settled before PlatformInit, so the back end starts from
        // this test's own folder and from the protected default.
        setenv("XDG_DATA_HOME", root_.file("data").c_str(), 1);
        unsetenv("ONDRIX_PLATFORM_USE_FILE_SECRETS");
        PlatformInit();
        previousDir_ = std::filesystem::current_path();
        std::filesystem::current_path(root_.file("work"));
    }
    void TearDown() override {
        // Steps out of the temporary tree before root_ is destroyed, so the process isn't left in
        // a folder that belongs to this test.
        std::filesystem::current_path(previousDir_);
        unsetenv("ONDRIX_PLATFORM_USE_FILE_SECRETS");
        // The extra init and deinit pair runs with the file-secrets variable already cleared, so a
        // test that chose the file back end doesn't pass that choice on to the next one.
        PlatformDeinit();
        PlatformInit();  // back to the protected back end
        PlatformDeinit();
        unsetenv("XDG_DATA_HOME");
    }

    std::string dataFolder() const { return root_.file("data/ondrix"); }
    std::string workFolder() const { return root_.file("work"); }

    ScopedTempDir root_;
    std::filesystem::path previousDir_;
};

TEST_F(SecretStoreTest, ProtectedSecretsRoundTripWithoutPlaintextOnDisk) {
    const std::string secret = "p@ssw0rd for the relay\nsecond line";
    ASSERT_TRUE(PlatformStoreSecret("relay-password", secret.c_str(), nullptr));
    EXPECT_EQ(protectedSecretFolder(), dataFolder());
    const std::string file = dataFolder() + "/relay-password.protected";
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(dataFolder() + "/master.key"), 0600u);
    EXPECT_EQ(cryptotest::readFile(file).find("p@ssw0rd"), std::string::npos);
    EXPECT_EQ(testsupport::folderEntries(dataFolder()),
              (std::vector<std::string>{"master.key", "relay-password.protected"}));

    Fetched got = fetch("relay-password");
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.text, secret);

    // Replacing keeps one file and no temporary ones.
    ASSERT_TRUE(PlatformStoreSecret("relay-password", "v2", ""));
    EXPECT_EQ(fetch("relay-password").text, "v2");
    EXPECT_EQ(testsupport::folderEntries(dataFolder()).size(), 2u);

    EXPECT_TRUE(PlatformDeleteSecret("relay-password"));
    EXPECT_FALSE(fetch("relay-password").ok);
    EXPECT_TRUE(PlatformDeleteSecret("relay-password"));  // already gone
    EXPECT_TRUE(PlatformDeleteSecret("never-stored"));
}

TEST_F(SecretStoreTest, IdsBecomeFileNamesInsideTheFolder) {
    // Each unsuitable byte becomes one underscore, counted in bytes and not characters: the two
    // UTF-8 bytes of the accented letter plus 0x7f give three. Dots are kept, so ".." plus
    // ".protected" yields three dots in a row, an ordinary file name.
    struct Case {
        std::string id;
        std::string file;
    } cases[] = {
        {"a/b:c", "a_b_c.protected"},
        {"with space", "with_space.protected"},
        {"../../escape", ".._.._escape.protected"},
        {"x\\y*?\"<>|z", "x_y______z.protected"},
        {"caf\xc3\xa9\x7f", "caf___.protected"},
        {"..", "...protected"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(protectedSecretFileName(c.id.c_str()), c.file);
        ASSERT_TRUE(PlatformStoreSecret(c.id.c_str(), "value", nullptr)) << c.id;
        EXPECT_EQ(modeOf(dataFolder() + "/" + c.file), 0600u) << c.id;
        EXPECT_EQ(fetch(c.id.c_str()).text, "value") << c.id;
    }
    // Nothing escaped the data folder.
    EXPECT_EQ(testsupport::folderEntries(root_.file("data")), std::vector<std::string>{"ondrix"});
    EXPECT_EQ(testsupport::folderEntries(root_.file("")), (std::vector<std::string>{"data", "work"}));
}

TEST_F(SecretStoreTest, ProtectedBackEndLimits) {
    const std::string id200(200, 'i');
    const std::string id513(513, 'i');
    EXPECT_TRUE(PlatformStoreSecret(id200.c_str(), "x", nullptr));
    EXPECT_EQ(fetch(id200.c_str()).text, "x");
    EXPECT_FALSE(PlatformStoreSecret(id513.c_str(), "x", nullptr));
    EXPECT_FALSE(PlatformStoreSecret("", "x", nullptr));
    EXPECT_FALSE(PlatformStoreSecret(nullptr, "x", nullptr));
    EXPECT_FALSE(PlatformStoreSecret("id", nullptr, nullptr));
    EXPECT_FALSE(fetch(id513.c_str()).ok);
    EXPECT_FALSE(fetch("").ok);
    EXPECT_FALSE(fetch(nullptr).ok);
    // An empty or null id is an error here, unlike a valid id that was never stored, whose
    // deletion succeeds.
    EXPECT_FALSE(PlatformDeleteSecret(""));
    EXPECT_FALSE(PlatformDeleteSecret(nullptr));

    EXPECT_TRUE(PlatformStoreSecret("big", std::string(4096, 's').c_str(), nullptr));
    EXPECT_EQ(fetch("big").text.size(), 4096u);
    EXPECT_FALSE(PlatformStoreSecret("bigger", std::string(4097, 's').c_str(), nullptr));
    // With a key the Base64 text must fit: 3055 bytes seal to 3072, 4096 in Base64.
    EXPECT_TRUE(PlatformStoreSecret("keyed", std::string(3055, 'k').c_str(), "0a1b"));
    EXPECT_EQ(fetch("keyed", "0a1b").text, std::string(3055, 'k'));
    // One byte more fills the last block, so padding adds a whole extra one: 3056 + 16 is 3072,
    // the IV makes it 3088, and Base64 turns that into 4120 characters, over the 4096 limit.
    EXPECT_FALSE(PlatformStoreSecret("keyed2", std::string(3056, 'k').c_str(), "0a1b"));

    // "big" exists, so only the null output pointer can cause this failure.
    EXPECT_FALSE(PlatformGetSecret("big", nullptr, nullptr));
}

TEST_F(SecretStoreTest, DamagedFilesAreRefused) {
    ASSERT_TRUE(PlatformStoreSecret("id", "value", nullptr));
    const std::string file = dataFolder() + "/id.protected";
    std::string blob = cryptotest::readFile(file);
    // Flips a single bit in the middle of the file, which leaves its length unchanged, so the
    // refusal has to come from the content.
    blob[blob.size() / 2] ^= 0x40;
    cryptotest::writeFile(file, blob);
    EXPECT_FALSE(fetch("id").ok);

    cryptotest::writeFile(file, std::string(12289, 'x'));  // larger than any sealed secret
    EXPECT_FALSE(fetch("id").ok);
    cryptotest::writeFile(file, "");
    EXPECT_FALSE(fetch("id").ok);

    // Storing again puts an intact file back, so the failure after the unlink can only come from
    // the missing master key.
    ASSERT_TRUE(PlatformStoreSecret("id", "value", nullptr));
    ::unlink((dataFolder() + "/master.key").c_str());
    EXPECT_FALSE(fetch("id").ok);
}

TEST_F(SecretStoreTest, KeyedSecretsAreCbcSealedBase64) {
    testsupport::RecordingLogger log;
    // Exactly 16 bytes, so padding adds a full second block: 16 for the IV plus 32 of ciphertext
    // makes the 48 checked below.
    const std::string secret = "sixteen byte txt";
    ASSERT_TRUE(PlatformStoreSecret("keyed", secret.c_str(), "ab"));
    EXPECT_EQ(fetch("keyed", "ab").text, secret);

    // Without the key the stored Base64 text comes back: IV + 2 blocks.
    const std::string stored = fetch("keyed").text;
    std::vector<std::uint8_t> sealed;
    ASSERT_TRUE(Utils::base64Decode(stored, sealed));
    ASSERT_EQ(sealed.size(), 48u);

    // openssl opens it with the PBKDF2-HMAC-SHA1 key of the hex password.
    std::string key =
        cryptotest::mustRun("openssl kdf -keylen 32 -kdfopt digest:SHA1 -kdfopt hexpass:ab -kdfopt salt:" +
                            std::string(kKeyDerivationSalt) + " -kdfopt iter:15000 PBKDF2");
    // The tool prints the key as colon-separated hex pairs with a newline, while -K wants bare
    // digits. 32 bytes leave 64 characters.
    key.erase(std::remove_if(key.begin(), key.end(), [](char c) { return c == ':' || c == '\n'; }), key.end());
    ASSERT_EQ(key.size(), 64u);
    // The first 16 bytes are the IV, which goes on the command line, so only the ciphertext after
    // it is written to the file.
    cryptotest::writeFile(root_.file("cipher.bin"), sealed.data() + 16, sealed.size() - 16);
    EXPECT_EQ(cryptotest::mustRun("openssl enc -d -aes-256-cbc -K " + key + " -iv " +
                                  cryptotest::toHex(sealed.data(), 16) + " -in " + root_.file("cipher.bin")),
              secret);

    // A wrong key fails (its padding check), or at worst gives other text.
    const Fetched wrong = fetch("keyed", "cd");
    // Random bytes end in valid padding about once in 256 tries, so demanding a plain failure
    // would make this test flaky.
    EXPECT_FALSE(wrong.ok && wrong.text == secret);
    if (!wrong.ok) {
        EXPECT_TRUE(log.has(ILogger::kWarning, "platformSecretTx", "decrypt: transform failed"));
    }
}

TEST_F(SecretStoreTest, SealingLayerWarnings) {
    testsupport::RecordingLogger log;
    // Three hex digits don't make whole bytes, so no key can be derived and nothing is stored.
    EXPECT_FALSE(PlatformStoreSecret("odd", "x", "abc"));
    EXPECT_TRUE(log.has(ILogger::kWarning, "platformSecretTx", "encrypt: failed to derive key from hex"));

    // Stored without a key, so the text is kept as it is and only the later keyed fetch tries to
    // decode it.
    ASSERT_TRUE(PlatformStoreSecret("plain", "not base64!", nullptr));
    EXPECT_FALSE(fetch("plain", "ab").ok);
    EXPECT_TRUE(log.has(ILogger::kWarning, "platformSecretTx", "decrypt: base64 decode failed"));

    ASSERT_TRUE(PlatformStoreSecret("keyed", "x", "ab"));
    EXPECT_FALSE(fetch("keyed", "xyz").ok);
    EXPECT_TRUE(log.has(ILogger::kWarning, "platformSecretTx", "decrypt: failed to derive key from hex"));

    // Too short to hold an IV and a block.
    ASSERT_TRUE(PlatformStoreSecret("short", Utils::base64Encode("0123456789", 10).c_str(), nullptr));
    EXPECT_FALSE(fetch("short", "ab").ok);
    // The recorder still holds the earlier lines, but the failures before this one logged other
    // messages, so this match belongs to the short secret.
    EXPECT_TRUE(log.has(ILogger::kWarning, "platformSecretTx", "decrypt: transform failed"));

    // Filled beforehand to show that a failing call clears the output.
    std::string out = "kept?";
    EXPECT_FALSE(encryptSecret(nullptr, "ab", out));
    EXPECT_EQ(out, "");
    // At this layer an empty or null key is an error, whereas PlatformStoreSecret takes either to
    // mean no sealing.
    EXPECT_FALSE(encryptSecret("x", "", out));
    EXPECT_FALSE(decryptSecret("x", nullptr, out));
}

TEST_F(SecretStoreTest, FileBackEndKeepsBytesInTheWorkingFolder) {
    setenv("ONDRIX_PLATFORM_USE_FILE_SECRETS", "1", 1);
    // SetUp has already initialised the protected back end; this second call makes the variable
    // set above take effect.
    PlatformInit();
    testsupport::RecordingLogger log;
    const std::string secret = "line one\nline two\n";
    ASSERT_TRUE(PlatformStoreSecret("a/b", secret.c_str(), nullptr));
    ASSERT_TRUE(PlatformStoreSecret("../up", "x", nullptr));
    const std::string file = workFolder() + "/ondrix_a_b.secret";
    EXPECT_EQ(cryptotest::readFile(file), secret);  // no CR inserted
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(testsupport::folderEntries(workFolder()),
              (std::vector<std::string>{"ondrix_.._up.secret", "ondrix_a_b.secret"}));
    // No "data" folder appears, so neither the initialisation in SetUp nor these stores touched
    // the protected location.
    EXPECT_EQ(testsupport::folderEntries(root_.file("")), (std::vector<std::string>{"work"}));

    int warnings = 0;
    for (const auto& line : log.lines()) {
        warnings += line.tag == "platformSecretTx" && line.message.find("unencrypted") != std::string::npos;
    }
    // Two secrets were stored above, yet the warning about unencrypted storage is logged once, not
    // per store.
    EXPECT_EQ(warnings, 1);

    EXPECT_EQ(fetch("a/b").text, secret);
    ASSERT_TRUE(PlatformStoreSecret("keyed", "hidden", "0102"));
    // Sealing with a key sits above the back end, so it hides the text here as well, although this
    // back end writes its input unchanged.
    EXPECT_EQ(cryptotest::readFile(workFolder() + "/ondrix_keyed.secret").find("hidden"), std::string::npos);
    EXPECT_EQ(fetch("keyed", "0102").text, "hidden");

    EXPECT_TRUE(PlatformDeleteSecret("a/b"));
    EXPECT_FALSE(fetch("a/b").ok);
    EXPECT_TRUE(PlatformDeleteSecret("never"));
    EXPECT_FALSE(PlatformStoreSecret("", "x", nullptr));
    EXPECT_FALSE(PlatformStoreSecret(std::string(513, 'i').c_str(), "x", nullptr));
}

// The data folder is new, so the threads also compete to create the shared master key. If two of
// them sealed under different keys, some of the fetches at the end would fail. Odd ids use a key
// and even ones don't, which runs both paths at once.
TEST_F(SecretStoreTest, ConcurrentWritersOfDifferentIds) {
    constexpr int kThreads = 6;
    std::atomic<int> stored{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // Takes i by value because the loop goes on changing it; the counter is shared by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, i] {
            const std::string id = "id" + std::to_string(i);
            const std::string value = "value" + std::to_string(i);
            if (PlatformStoreSecret(id.c_str(), value.c_str(), i % 2 == 0 ? nullptr : "a1b2")) {
                ++stored;
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    ASSERT_EQ(stored, kThreads);
    for (int i = 0; i < kThreads; ++i) {
        const std::string id = "id" + std::to_string(i);
        EXPECT_EQ(fetch(id.c_str(), i % 2 == 0 ? nullptr : "a1b2").text, "value" + std::to_string(i));
    }
}

}  // namespace
