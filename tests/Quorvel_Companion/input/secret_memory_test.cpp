// The password typed at the lock screen, the unlock request that carries it and the
// key derived from the pairing secret leave nothing of themselves in freed memory.
//
// This program's operator new and delete are replaced (below) so that, while a test
// watches, every block handed back is searched for pieces of the secret before it is
// freed. Outside the watch they are plain malloc and free.

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "Quorvel_Companion/input/input_injector.h"
#include "Quorvel_Companion/input/key_text.h"
#include "kit/connection/transport_parameters.h"
#include "kit/wire/wire_codec.h"
#include "platform/fake/recording_event_services.h"

namespace {

std::atomic<bool> watching{false};
std::mutex needlesMutex;
std::vector<std::string> needles;
std::atomic<int> blocksWithSecret{0};

void inspect(void* block, std::size_t size) {
    if (block == nullptr || !watching.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(needlesMutex);
    const auto* bytes = static_cast<const char*>(block);
    for (const std::string& needle : needles) {
        if (size < needle.size()) continue;
        for (std::size_t i = 0; i + needle.size() <= size; ++i) {
            if (std::memcmp(bytes + i, needle.data(), needle.size()) == 0) {
                ++blocksWithSecret;
                return;
            }
        }
    }
}

void* allocate(std::size_t size) {
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}

void release(void* block) {
    if (block == nullptr) return;
    inspect(block, malloc_usable_size(block));
    std::free(block);
}

}  // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* block) noexcept {
    release(block);
}
void operator delete[](void* block) noexcept {
    release(block);
}
void operator delete(void* block, std::size_t) noexcept {
    release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    release(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    release(block);
}

namespace quorvel {
namespace {

TEST(SecretMemory, TypingThePasswordLeavesNoPieceOfItInFreedMemory) {
    auto services = std::make_shared<RecordingEventServices>();
    auto layout = RecordingEventServices::usLayout();
    layout[19] = {u"\u00E9", u"2"};  // é on a key, so that lookup spellings are exercised
    services->setLayout(layout);
    auto injector =
        InputInjector::create(services, std::make_shared<ManualUptime>(), [](InputInjector::Seconds) {});
    injector->refreshLayout();
    services->setScreenLocked(true);

    // Characters of several bytes each, so that what a moved short string keeps of
    // itself (all but its first byte) is recognisable: the last three bytes of each.
    const std::vector<std::string> characters = {"\U0001F511", "\U0001F512",   "\U0001F5DD", "\U0001F510",
                                                 "\U0001F513", "\u6771\u4EAC", "e\u0301"};
    std::string password;
    {
        std::lock_guard lock(needlesMutex);
        for (const std::string& c : characters) {
            password += c;
            needles.push_back(c.substr(c.size() - 3));
        }
    }
    for (int round = 0; round < 3; ++round) password += password;  // long enough for the heap

    blocksWithSecret = 0;
    watching = true;
    injector->typeSecret(password);
    watching = false;
    EXPECT_TRUE(password.empty());
    EXPECT_EQ(blocksWithSecret.load(), 0);
    EXPECT_FALSE(services->keyboardEvents().empty());
    EXPECT_FALSE(services->textEvents().empty());
}

void watchFor(std::vector<std::string> pieces) {
    std::lock_guard lock(needlesMutex);
    needles = std::move(pieces);
    blocksWithSecret = 0;
}

TEST(SecretMemory, TheDerivedKeyIsOverwrittenBeforeItsMemoryIsFreed) {
    const Data secret = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                         0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
    const auto key = TransportParameters::deriveKey(secret);
    const std::string whole(key.begin(), key.end());
    watchFor({whole.substr(0, 12), whole.substr(10, 12), whole.substr(20, 12)});
    watching = true;
    for (int i = 0; i < 3; ++i) {
        auto parameters = TransportParameters::quorvel(secret);
        EXPECT_EQ(parameters->key(), key);
        (void)TransportParameters::deriveKey(secret);
    }
    watching = false;
    EXPECT_EQ(blocksWithSecret.load(), 0);
}

TEST(SecretMemory, DecodingTheUnlockRequestLeavesNoPieceOfThePasswordInFreedMemory) {
    // Long enough for the heap, with escapes and characters of several bytes, so that
    // both the written and the decoded form are looked for.
    std::string password;
    for (int i = 0; i < 8; ++i) password += "Tr0ub4dor&3-\u00E9t\u00E9-\U0001F511-";
    const std::string written = R"({"password":")" + password + R"(\u0041\n"})";
    watchFor({password.substr(0, 14), password.substr(40, 14), password.substr(password.size() - 14)});

    // The general reader leaves copies behind (the watch can see them) ...
    watching = true;
    {
        const Data payload(written.begin(), written.end());
        auto request = WireCodec::decode<UnlockRequest>(payload);
        KeyText::wipe(request.password);
        Data copy = payload;
        std::fill(copy.begin(), copy.end(), 0);
    }
    watching = false;
    EXPECT_GT(blocksWithSecret.load(), 0);

    // ... the unlock reader none, when its owner wipes the password it returns.
    const std::string expected = password + "A\n";
    watchFor({password.substr(0, 14), password.substr(40, 14), password.substr(password.size() - 14)});
    watching = true;
    {
        Data payload(written.begin(), written.end());
        auto request = WireCodec::decodeUnlockRequest(payload);
        EXPECT_TRUE(request.password == expected);
        EXPECT_TRUE(payload.empty());
        KeyText::wipe(request.password);
    }
    watching = false;
    EXPECT_EQ(blocksWithSecret.load(), 0);
}

}  // namespace
}  // namespace quorvel
