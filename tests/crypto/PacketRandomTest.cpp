#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

#include "crypto/PacketRandom.h"
#include "crypto/Transformer.h"

namespace {

using Iv = std::array<unsigned char, 16>;

Iv drawIv() {
    Iv iv{};
    EXPECT_TRUE(Crypto::packetRandomBytes(iv.data(), iv.size()));
    return iv;
}

// Every thread has a generator of its own: a generator shared by mistake, or
// seeded alike, would repeat IVs across threads.
TEST(PacketRandom, IvsDifferAcrossThreadsAndDraws) {
    constexpr int kThreads = 6;
    constexpr int kDraws = 200;
    std::vector<std::vector<Iv>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&drawn, t] {
            for (int k = 0; k < kDraws; ++k) {
                drawn[t].push_back(drawIv());
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::set<Iv> distinct;
    for (const std::vector<Iv>& ivs : drawn) {
        distinct.insert(ivs.begin(), ivs.end());
    }
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kDraws));
}

// A child inherits its parent's generator state; the next IVs of parent and
// child must still differ, and so must the IVs of two children.
TEST(PacketRandom, IvsDifferBetweenParentAndChildrenAfterFork) {
    drawIv();  // the generator exists before the fork
    std::vector<Iv> childIvs;
    for (int child = 0; child < 2; ++child) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            Iv iv{};
            const bool ok = Crypto::packetRandomBytes(iv.data(), iv.size());
            const bool written = ok && write(fds[1], iv.data(), iv.size()) == static_cast<ssize_t>(iv.size());
            _exit(written ? 0 : 1);
        }
        close(fds[1]);
        Iv iv{};
        ASSERT_EQ(read(fds[0], iv.data(), iv.size()), static_cast<ssize_t>(iv.size()));
        close(fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        childIvs.push_back(iv);
    }
    const Iv parentIv = drawIv();
    EXPECT_NE(childIvs[0], childIvs[1]);
    EXPECT_NE(childIvs[0], parentIv);
    EXPECT_NE(childIvs[1], parentIv);
}

// Sealed packets carry fresh IVs: the same plaintext never seals alike, and
// each opens again.
TEST(PacketRandom, SealedPacketsCarryDistinctIvsAndOpen) {
    const std::uint8_t key[32] = {7};
    auto encryptor = newEncryptor(Crypto::Transformer::kAes256Cbc, key, 256);
    auto decryptor = newDecryptor(Crypto::Transformer::kAes256Cbc, key, 256);
    ASSERT_TRUE(encryptor && decryptor);
    const std::vector<std::uint8_t> plain(160, 0x42);
    std::set<Iv> ivs;
    for (int k = 0; k < 100; ++k) {
        std::vector<std::uint8_t> sealed(plain.size() + Crypto::Transformer::kEncryptOverhead);
        const std::uint64_t length = encryptor->process(plain.data(), plain.size(), 0, sealed.data());
        ASSERT_EQ(length, 16u + 176u);
        Iv iv{};
        std::copy_n(sealed.begin(), iv.size(), iv.begin());
        ivs.insert(iv);
        std::vector<std::uint8_t> opened(sealed.size());
        ASSERT_EQ(decryptor->process(sealed.data(), length, 0, opened.data()), plain.size());
        opened.resize(plain.size());
        EXPECT_EQ(opened, plain);
    }
    EXPECT_EQ(ivs.size(), 100u);
}

}  // namespace
