/*
 * Keeps values secret with AES-256-GCM under a 32-byte key read from a private key file. loadKey
 * opens the folder, checks that it and the key file belong to the effective user with no group or
 * other access, optionally creates both, and reads exactly 32 bytes. Protect loads the key,
 * creating it when missing, and seals the value under a fresh nonce; Unprotect passes unprefixed
 * text through and otherwise only loads, never creates, the key. The mutex keeps key creation to
 * one thread at a time in the process, while the exclusive link in createKey settles a race
 * between processes. Keys and opened plaintext sit in Wiped buffers that are cleared when they
 * leave scope.
 */
#include "platform/key_file_secret_store.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "util/base64.h"

namespace velquon::platform {

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Fed to GCM as associated data, so the tag also covers this label and a value sealed under any
// other label does not open.
constexpr std::string_view kAad = "v1";

std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

util::Error failed(const std::string& what) { return util::Error::Failed(what); }

util::Error failedErrno(const std::string& what, int err) {
    return util::Error::Failed(what + ": " + errnoText(err));
}

// Wipes a key from memory when it goes out of scope.
struct Wiped {
    std::string bytes;
    // Runs on every return path, including early failures.
    ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Closes its descriptor when it leaves scope, so no return path leaks it.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    // Closes the descriptor held before taking the new one.
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytesOf(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Owned by the effective user and closed to group and others.
std::optional<std::string> checkPrivate(const struct stat& st, const char* what) {
    // Compared against the effective user, the same one DefaultSecretDirectory looks up.
    if (st.st_uid != geteuid()) return std::string(what) + " is not owned by the current user";
    // Any group or other bit fails: mode 0640 is refused, 0600 and 0700 pass.
    if ((st.st_mode & 077) != 0) return std::string(what) + " is accessible by other users";
    return std::nullopt;
}

bool writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        // Interrupted writes are retried; a write of zero bytes counts as failure so the loop
        // cannot spin.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes a fresh key under a temporary name, then links it into place; linking never replaces
// a key that another process made first.
util::Status createKey(int dirFd) {
    Wiped key{std::string(kKeySize, '\0')};
    if (RAND_bytes(bytesOf(key.bytes), static_cast<int>(kKeySize)) != 1)
        return failed("no random bytes for the key");
    unsigned char suffix[8];
    if (RAND_bytes(suffix, sizeof suffix) != 1) return failed("no random bytes for the key");
    // Key name + ".tmp." + pid + "." + 16 hex digits from the random suffix, so concurrent
    // creators never share a temporary name.
    std::string tmp =
        std::string(KeyFileSecretStore::kKeyFileName) + ".tmp." + std::to_string(getpid()) + ".";
    // Each suffix byte becomes two hex digits, high nibble first.
    for (unsigned char c : suffix) tmp += "0123456789abcdef"[c >> 4], tmp += "0123456789abcdef"[c & 15];

    {
        // O_EXCL never reuses an existing name and O_NOFOLLOW never follows a symlink.
        Fd fd(::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.ok()) return failedErrno("cannot create the secret key file", errno);
        // fchmod sets exactly 0600, since the umask could have removed bits from the mode given to
        // openat; fsync puts the key on disk before it is linked into place.
        bool ok = ::fchmod(fd.get(), 0600) == 0 && writeAll(fd.get(), key.bytes) && ::fsync(fd.get()) == 0;
        // Saved before unlinkat can overwrite errno.
        int err = errno;
        if (!ok) {
            ::unlinkat(dirFd, tmp.c_str(), 0);
            return failedErrno("cannot write the secret key file", err);
        }
    }
    // linkat fails with EEXIST when a key file is already in place; the temporary copy is then
    // discarded and the existing key wins.
    int rc = ::linkat(dirFd, tmp.c_str(), dirFd, KeyFileSecretStore::kKeyFileName, 0);
    int err = errno;
    ::unlinkat(dirFd, tmp.c_str(), 0);
    // EEXIST counts as success: loadKey reopens and reads whichever key is in place.
    if (rc != 0 && err != EEXIST) return failedErrno("cannot create the secret key file", err);
    ::fsync(dirFd);
    return util::Status::Ok();
}

}  // namespace

util::Result<std::filesystem::path> DefaultSecretDirectory() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may give -1 for no limit; 16 KiB is used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    int rc;
    // On ERANGE the buffer doubles, 16 KiB, 32 KiB and so on, until 1 MiB; past that the ERANGE
    // stays in rc and the lookup fails.
    while ((rc = getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (rc != 0) return failedErrno("cannot read the password database", rc);
    // Only an absolute home directory is accepted.
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        return failed("the current user has no home directory");
    }
    return std::filesystem::path(found->pw_dir) / ".config" / "velquon";
}

KeyFileSecretStore::KeyFileSecretStore(std::filesystem::path directory) : directory_(std::move(directory)) {
    // A directory given explicitly is used as it is.
    if (!directory_.empty()) return;
    auto dir = DefaultSecretDirectory();
    if (dir) {
        directory_ = std::move(*dir);
    } else {
        // Kept so every later loadKey reports why no folder exists.
        directoryError_ = dir.message();
    }
}

util::Result<std::string> KeyFileSecretStore::loadKey(bool create) {
    if (directory_.empty()) return failed(directoryError_.empty() ? "no secret folder" : directoryError_);
    util::MutexLock lock(mu_);

    if (create) {
        std::error_code ec;
        // Parents get default modes; errors here are ignored because mkdir below reports them.
        if (directory_.has_parent_path()) std::filesystem::create_directories(directory_.parent_path(), ec);
        // Only the last folder is created 0700; an existing one is left as it is and checked
        // below.
        if (::mkdir(directory_.c_str(), 0700) == 0) {
            // The umask may have taken bits away; the folder is ours, so set exactly 0700.
            if (::chmod(directory_.c_str(), 0700) != 0)
                return failedErrno("cannot set up the secret folder", errno);
        } else if (errno != EEXIST) {
            // EEXIST is fine: the folder is still checked for ownership and mode below.
            return failedErrno("cannot create the secret folder", errno);
        }
    }

    // O_NOFOLLOW refuses a symlink as the folder, and everything after works through this
    // descriptor, so the folder checked is the one used.
    Fd dir(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.ok()) {
        int err = errno;
        // Reached when reading without create: no folder means no key yet.
        if (err == ENOENT) return util::Error::NotFound("no secret key");
        return failedErrno("cannot open the secret folder", err);
    }
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return failedErrno("cannot read the secret folder", errno);
    if (auto bad = checkPrivate(st, "the secret folder")) return failed(*bad);

    Fd file(::openat(dir.get(), kKeyFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // A key is created only when the file is missing; other open errors are reported below.
    if (!file.ok() && errno == ENOENT && create) {
        auto made = createKey(dir.get());
        if (!made) return made.error();
        // Reopened by name so the key read is whichever one won the link.
        file.reset(::openat(dir.get(), kKeyFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!file.ok()) {
        int err = errno;
        if (err == ENOENT) return util::Error::NotFound("no secret key");
        return failedErrno("cannot open the secret key file", err);
    }
    if (::fstat(file.get(), &st) != 0) return failedErrno("cannot read the secret key file", errno);
    if (!S_ISREG(st.st_mode)) return failed("the secret key file is not a regular file");
    if (auto bad = checkPrivate(st, "the secret key file")) return failed(*bad);
    // Exactly 32 bytes; any other size is treated as damage.
    if (st.st_size != static_cast<off_t>(kKeySize)) return failed("the secret key file is damaged");

    std::string key(kKeySize, '\0');
    std::size_t got = 0;
    while (got < kKeySize) {
        ssize_t n = ::read(file.get(), key.data() + got, kKeySize - got);
        if (n < 0 && errno == EINTR) continue;
        // A short read is damage too; the partly read key is wiped before returning.
        if (n <= 0) {
            OPENSSL_cleanse(key.data(), key.size());
            return failed("the secret key file is damaged");
        }
        got += static_cast<std::size_t>(n);
    }
    return key;
}

util::Result<std::string> KeyFileSecretStore::Protect(const std::string& plain) {
    auto loaded = loadKey(true);
    if (!loaded) return loaded.error();
    Wiped key{std::move(*loaded)};
    // Keeps every length passed to OpenSSL inside int.
    if (plain.size() > static_cast<std::size_t>(INT32_MAX / 2)) return failed("value too long to protect");

    // Layout nonce | ciphertext | tag; a 5-byte value takes 12 + 5 + 16 = 33 bytes before base64.
    std::string sealed(kNonceSize + plain.size() + kTagSize, '\0');
    // Points at the start of the buffer: the nonce occupies the first 12 bytes, the ciphertext
    // follows at +12 and the tag at +12 + plain.size().
    unsigned char* nonce = bytesOf(sealed);
    // Every call draws a new nonce, so the same value sealed twice gives different text.
    if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return failed("no random bytes for the nonce");

    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0;
    // The IV length is set before the key and nonce are supplied; the second init call then uses
    // them.
    bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytesOf(key.bytes), nonce) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytesOf(kAad), static_cast<int>(kAad.size())) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nonce + kNonceSize, &len, bytesOf(plain),
                          static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), nonce + kNonceSize + len, &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            nonce + kNonceSize + plain.size()) == 1;
    if (!ok) return failed("encryption failed");
    // "v1:" followed by the base64 of the sealed bytes.
    return std::string(kPrefix) + util::Base64Encode(sealed);
}

util::Result<std::string> KeyFileSecretStore::Unprotect(const std::string& text) {
    std::string_view prefix(kPrefix);
    // Text without the prefix is returned unchanged, so values that were never protected still
    // read.
    if (!text.starts_with(prefix)) return text;
    auto sealed = util::Base64Decode(std::string_view(text).substr(prefix.size()));
    // At least 28 bytes: nonce and tag; an empty ciphertext is allowed.
    if (!sealed || sealed->size() < kNonceSize + kTagSize) return failed("the protected value is malformed");

    // Never creates a key; a missing folder or key file gives NotFound.
    auto loaded = loadKey(false);
    if (!loaded) return loaded.error();
    Wiped key{std::move(*loaded)};

    const unsigned char* nonce = bytesOf(std::string_view(*sealed));
    std::size_t cipherSize = sealed->size() - kNonceSize - kTagSize;
    // The last 16 bytes are the tag.
    std::string tag = sealed->substr(kNonceSize + cipherSize);
    Wiped plain{std::string(cipherSize, '\0')};

    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0;
    int tail = 0;
    bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytesOf(key.bytes), nonce) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytesOf(kAad), static_cast<int>(kAad.size())) == 1 &&
        EVP_DecryptUpdate(ctx.get(), bytesOf(plain.bytes), &len, nonce + kNonceSize,
                          static_cast<int>(cipherSize)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), bytesOf(plain.bytes) + len, &tail) == 1;
    // GCM checks the tag in the final step, so a wrong key, altered bytes or a different label all
    // end here with no plaintext returned.
    if (!ok) return failed("the protected value cannot be opened");
    // The copy is returned; the Wiped buffer is cleared when it goes out of scope.
    return std::string(plain.bytes);
}

}  // namespace velquon::platform
