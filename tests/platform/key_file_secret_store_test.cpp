/*
 * Tests the key-file secret store. It turns a value into "v1:" followed by base64 of a 12-byte
 * nonce, the sealed bytes and a 16-byte tag, using a 32-byte key kept in a private folder. Each
 * fixture test gets a new mkdtemp directory, but the store folder inside it is left uncreated.
 * That lets tests see that Protect creates the folder and key while Unprotect does not. The tests
 * cover round trips, fresh nonces, file modes, concurrent key creation, plain pass-through,
 * tampering, and refusal of keys or folders with an unsafe owner, mode or type.
 */
#include "platform/key_file_secret_store.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/base64.h"

namespace velquon::platform {
namespace {

namespace fs = std::filesystem;

// Reads the file in binary mode, so the 32 raw key bytes come back byte for byte.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// lstat reports a symbolic link's own mode rather than its target's. The mask keeps the
// permission, setuid, setgid and sticky bits and drops the file-type bits.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

class SecretStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so afterwards the buffer holds the created path.
        char pattern[] = "/tmp/velquon-secret-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        dir_ = root_ / "store";
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps TearDown from throwing if removal fails.
        fs::remove_all(root_, ec);
    }
    fs::path keyFile() const { return dir_ / KeyFileSecretStore::kKeyFileName; }

    fs::path root_;
    fs::path dir_;
};

TEST_F(SecretStoreTest, RoundTrips) {
    KeyFileSecretStore store(dir_);
    // Cases include an empty value, multi-byte UTF-8, an embedded NUL (with explicit length so it
    // is not cut there), a large value, and one already starting with "v1:". That last one must
    // still be sealed, not passed through.
    const std::string cases[] = {"",
                                 "secret",
                                 "密码 with spaces",
                                 std::string("nul\0inside", 10),
                                 std::string(10000, 'x'),
                                 "v1:looks-protected"};
    for (const auto& plain : cases) {
        auto text = store.Protect(plain);
        ASSERT_TRUE(text) << text.message();
        EXPECT_TRUE(text->starts_with("v1:"));
        // Searching for an empty string always matches at 0, so the leak check is skipped for
        // empty input.
        if (!plain.empty()) {
            EXPECT_EQ(text->find(plain), std::string::npos);
        }
        auto decoded = util::Base64Decode(std::string_view(*text).substr(3));
        ASSERT_TRUE(decoded);
        // The sealed size is nonce plus plaintext plus tag: "secret" gives 12 + 6 + 16 = 34 bytes,
        // and an empty value still gives 28.
        EXPECT_EQ(decoded->size(), 12 + plain.size() + 16);
        auto back = store.Unprotect(*text);
        ASSERT_TRUE(back) << back.message();
        EXPECT_EQ(*back, plain);
    }
}

TEST_F(SecretStoreTest, EveryValueGetsAFreshNonce) {
    KeyFileSecretStore store(dir_);
    auto a = store.Protect("same");
    auto b = store.Protect("same");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    // The first 12 decoded bytes are the nonce; two seals of the same value must not share it.
    EXPECT_NE(util::Base64Decode(a->substr(3))->substr(0, 12),
              util::Base64Decode(b->substr(3))->substr(0, 12));
    EXPECT_EQ(*store.Unprotect(*a), "same");
    EXPECT_EQ(*store.Unprotect(*b), "same");
}

TEST_F(SecretStoreTest, KeyIsCreatedPrivateAndKept) {
    // With umask 0 nothing is masked off, so the 0700 and 0600 checked below must come from the
    // store itself and not from the umask.
    mode_t old = umask(0);
    KeyFileSecretStore store(dir_);
    auto text = store.Protect("pw");
    umask(old);
    ASSERT_TRUE(text) << text.message();
    EXPECT_EQ(modeOf(dir_), 0700u);
    EXPECT_EQ(modeOf(keyFile()), 0600u);
    auto key = readFile(keyFile());
    EXPECT_EQ(key.size(), 32u);
    // The folder must hold only the key, with no leftover temporary file from writing it.
    std::vector<fs::path> entries(fs::directory_iterator(dir_), fs::directory_iterator{});
    EXPECT_EQ(entries, std::vector<fs::path>{keyFile()});

    // Another store on the same folder (a later run of the program) uses the same key.
    KeyFileSecretStore later(dir_);
    EXPECT_EQ(*later.Unprotect(*text), "pw");
    ASSERT_TRUE(later.Protect("again"));
    // Protecting again with a second store must reuse the key on disk, not regenerate it.
    EXPECT_EQ(readFile(keyFile()), key);
}

// Eight stores race to create the missing key. If any two used different keys, the reader, which
// loads the one key left on disk, could not unseal some texts. A failed Protect leaves its text
// empty; Unprotect returns that as a plain "", so the comparison fails.
TEST_F(SecretStoreTest, StoresRacingToCreateTheKeyAgreeOnIt) {
    constexpr int kStores = 8;
    std::vector<std::string> texts(kStores);
    std::vector<std::thread> threads;
    for (int i = 0; i < kStores; i++) {
        threads.emplace_back([&, i] {
            KeyFileSecretStore store(dir_);
            auto text = store.Protect("value " + std::to_string(i));
            if (text) texts[i] = *text;
        });
    }
    for (auto& t : threads) t.join();
    KeyFileSecretStore reader(dir_);
    for (int i = 0; i < kStores; i++) {
        auto back = reader.Unprotect(texts[i]);
        ASSERT_TRUE(back) << i << ": " << back.message();
        EXPECT_EQ(*back, "value " + std::to_string(i));
    }
}

TEST_F(SecretStoreTest, PlainValuesPassThrough) {
    KeyFileSecretStore store(dir_);
    // Only the exact lowercase "v1:" prefix marks a protected text. Anything else, including
    // another version, a capital V or a leading space, comes back unchanged.
    for (const char* plain : {"hunter2", "", "v2:abc", "V1:abc", " v1:abc", "v1"}) {
        auto back = store.Unprotect(plain);
        ASSERT_TRUE(back) << plain;
        EXPECT_EQ(*back, plain);
    }
    EXPECT_FALSE(fs::exists(dir_)) << "reading plain values makes no key";
}

TEST_F(SecretStoreTest, DamagedOrForeignTextsFail) {
    KeyFileSecretStore store(dir_);
    auto text = store.Protect("the password");
    ASSERT_TRUE(text);
    auto sealed = *util::Base64Decode(text->substr(3));
    // Flips the lowest bit of one sealed byte and re-encodes it, so the text stays valid base64
    // and only authentication can catch the change.
    auto withByteFlipped = [&](std::size_t at) {
        auto copy = sealed;
        copy[at] = static_cast<char>(copy[at] ^ 0x01);
        return "v1:" + util::Base64Encode(copy);
    };
    KeyFileSecretStore other(root_ / "other");
    auto foreign = other.Protect("the password");
    ASSERT_TRUE(foreign);

    // Offsets 0 and 12 hit the nonce and the first ciphertext byte; the last byte is in the tag.
    // 27 bytes is one short of the 28 that nonce and tag need. "the password" seals to 40 bytes,
    // or 56 base64 characters ending in padding, so dropping the last character leaves an
    // impossible length.
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"nonce changed", withByteFlipped(0)},
        {"ciphertext changed", withByteFlipped(12)},
        {"tag changed", withByteFlipped(sealed.size() - 1)},
        {"truncated", "v1:" + util::Base64Encode(sealed.substr(0, sealed.size() - 1))},
        {"too short for nonce and tag", "v1:" + util::Base64Encode(sealed.substr(0, 27))},
        {"prefix only", "v1:"},
        {"not base64", "v1:@@@@"},
        {"bad padding", text->substr(0, text->size() - 1)},
        {"protected with another key", *foreign},
    };
    for (const auto& c : cases) EXPECT_FALSE(store.Unprotect(c.text)) << c.name;
    // Failed attempts must leave the store able to unseal its own text.
    EXPECT_EQ(*store.Unprotect(*text), "the password");
}

TEST_F(SecretStoreTest, UnprotectWithoutAKeyFailsAndMakesNone) {
    KeyFileSecretStore store(dir_);
    KeyFileSecretStore other(root_ / "other");
    auto text = other.Protect("x");
    ASSERT_TRUE(text);
    // This store's folder has no key, so unsealing must fail without generating one.
    EXPECT_FALSE(store.Unprotect(*text));
    EXPECT_FALSE(fs::exists(dir_));
}

// Each case gets its own folder named after it, protects once so a good key exists, then spoils
// it. Both the store that made the key and a fresh store must refuse, so the checks hold on each
// use, not only on first load. The owner cases need the right to give the file to another user id.
TEST_F(SecretStoreTest, UnsafeKeyOrFolderIsRefused) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& dir, const fs::path& key)> spoil;
    } cases[] = {
        {"key readable by group", [](auto&, auto& key) { chmod(key.c_str(), 0640); }},
        {"key readable by others", [](auto&, auto& key) { chmod(key.c_str(), 0604); }},
        {"key owned by someone else", [](auto&, auto& key) { ASSERT_EQ(chown(key.c_str(), 4242, -1), 0); }},
        {"folder open to group", [](auto& dir, auto&) { chmod(dir.c_str(), 0750); }},
        {"folder searchable by others", [](auto& dir, auto&) { chmod(dir.c_str(), 0701); }},
        {"folder owned by someone else",
         [](auto& dir, auto&) { ASSERT_EQ(chown(dir.c_str(), 4242, -1), 0); }},
        {"key is a symbolic link",
         [](auto& dir, auto& key) {
             fs::rename(key, dir / "real.key");
             fs::create_symlink(dir / "real.key", key);
         }},
        {"key has the wrong size", [](auto&, auto& key) { fs::resize_file(key, 16); }},
        {"key is a folder",
         [](auto&, auto& key) {
             fs::remove(key);
             fs::create_directory(key);
             chmod(key.c_str(), 0700);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dir = root_ / c.name;
        auto key = dir / KeyFileSecretStore::kKeyFileName;
        KeyFileSecretStore store(dir);
        auto text = store.Protect("pw");
        ASSERT_TRUE(text) << text.message();
        c.spoil(dir, key);
        std::error_code ec;
        // In the folder case there is no regular file, so keyBefore stays empty and the rewrite
        // check is skipped. is_regular_file follows the link in the symbolic-link case, so the
        // target's bytes are compared.
        auto keyBefore = fs::is_regular_file(key, ec) ? readFile(key) : "";

        EXPECT_FALSE(store.Protect("pw"));
        EXPECT_FALSE(store.Unprotect(*text));
        EXPECT_FALSE(KeyFileSecretStore(dir).Unprotect(*text));
        if (!keyBefore.empty()) {
            EXPECT_EQ(readFile(key), keyBefore) << "the key is never rewritten";
        }
    }
}

TEST_F(SecretStoreTest, ExistingFolderOpenToOthersGetsNoKey) {
    ASSERT_TRUE(fs::create_directory(dir_));
    // The folder exists before the store first sees it and is open to others, so the store must
    // refuse rather than put a key in it.
    chmod(dir_.c_str(), 0755);
    KeyFileSecretStore store(dir_);
    EXPECT_FALSE(store.Protect("pw"));
    EXPECT_FALSE(fs::exists(keyFile()));
}

TEST(SecretStoreDefaults, FolderIsUnderTheHomeFromThePasswordDatabase) {
    // The expected home comes from the password database for the effective user, not from HOME. A
    // default-built store must use that same folder.
    const passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    fs::path expected = fs::path(pw->pw_dir) / ".config" / "velquon";
    auto dir = DefaultSecretDirectory();
    ASSERT_TRUE(dir) << dir.message();
    EXPECT_EQ(*dir, expected);
    EXPECT_EQ(KeyFileSecretStore().Directory(), expected);
}

}  // namespace
}  // namespace velquon::platform
