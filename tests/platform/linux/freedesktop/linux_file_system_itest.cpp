// The Linux file system behind the file receiver, on real directories: each test runs
// with a fresh temporary HOME and XDG directories and touches nothing else. No service
// is needed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "Quorvel_Companion/files/file_receiver.h"
#include "platform/linux/freedesktop/linux_file_system.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

const Uuid kId = *Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");

// Repeatable test bytes. The step 13 is odd, so all 256 byte values occur before the sequence
// repeats. From seed 3 it runs 3, 16, 29, and at index 20 the sum 263 wraps to 7.
Data pattern(std::size_t size, std::uint8_t seed = 3) {
    Data out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = std::uint8_t(seed + i * 13);
    return out;
}

// A file that cannot be opened gives empty data, the same result as an empty file.
Data readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Data(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask drops the
// file type and keeps the permission, set-id and sticky bits.
unsigned modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Gives an empty path on failure, which callers must check before they build other paths from it.
fs::path makeTempDirectory(const fs::path& under) {
    std::string pattern = (under / "quorvel-files-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return {};
    return pattern;
}

// Points HOME and the XDG variables at fresh directories, and puts them back after.
class LinuxFileSystemTest : public ::testing::Test {
protected:
    static constexpr const char* kVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                                 "XDG_RUNTIME_DIR"};

    void SetUp() override {
        // The old values are saved before the first assertion, because TearDown runs even when
        // SetUp fails and would otherwise have nothing to restore.
        for (const char* name : kVariables) {
            const char* value = std::getenv(name);
            saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
        }
        root = makeTempDirectory(fs::temp_directory_path());
        ASSERT_FALSE(root.empty());
        home = root / "home";
        runtime = root / "runtime";
        fs::create_directories(home / ".config");
        fs::create_directory(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        setenv("HOME", home.c_str(), 1);
        // With these two unset, the configuration and cache folders fall back to .config and
        // .cache under the temporary HOME.
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_CACHE_HOME");
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }

    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                // A variable that was unset has to become unset again; an empty string would be a
                // different state.
                unsetenv(name.c_str());
            }
        }
        // The error_code overload keeps a failed clean-up from throwing. The empty checks cover a
        // root that could not be made and the tests that do not use extra.
        std::error_code ignored;
        if (!root.empty()) fs::remove_all(root, ignored);
        if (!extra.empty()) fs::remove_all(extra, ignored);
    }

    fs::path downloads() {
        std::error_code error;
        fs::path path = files->downloadsDirectory(error);
        EXPECT_FALSE(error) << error.message();
        return path;
    }
    fs::path partials() {
        std::error_code error;
        fs::path path = files->partialDirectory(error);
        EXPECT_FALSE(error) << error.message();
        return path;
    }

    // Drives a whole transfer: the offer, chunks of at most 4096 bytes, then the finish, whose
    // result goes to the caller. An empty optional from the first two steps means no failure so
    // far. For example, 5000 bytes go as 4096 and 904, while empty data sends no chunk at all.
    FileResult receive(FileReceiver& receiver, const std::string& name, const Data& data,
                       const Uuid& id = kId) {
        EXPECT_EQ(receiver.beginTransfer({id, name, std::int64_t(data.size())}), std::nullopt);
        for (std::size_t at = 0; at < data.size(); at += 4096) {
            EXPECT_EQ(receiver.appendChunk(
                          ByteView(data).subspan(at, std::min<std::size_t>(4096, data.size() - at))),
                      std::nullopt);
        }
        return receiver.finishTransfer(id);
    }

    fs::path root, home, runtime, extra;
    // Constructed before SetUp changes the environment, and some tests change the variables again
    // between calls. The expected paths therefore hold only if the variables are looked up on each
    // call.
    std::shared_ptr<LinuxFileSystem> files = std::make_shared<LinuxFileSystem>();

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(LinuxFileSystemTest, DownloadsComesFromUserDirsWithHomeExpandedAndIsCreated) {
    struct Case {
        std::string userDirs;  // empty: no file
        fs::path expected;     // relative: under home
    };
    // The rules in order: no file means Downloads, HOME is expanded, the last of two assignments
    // wins and escaped quotes are unescaped. A relative path, HOME itself, a missing closing quote
    // and a commented line each fall back to Downloads.
    const std::vector<Case> cases = {
        {"", "Downloads"},
        {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched files/new\"\n",
         "Fetched files/new"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/first\"\n  XDG_DOWNLOAD_DIR=\"$HOME/second\"\n", "second"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/with \\\"quote\\\"\"\n", "with \"quote\""},
        {"XDG_DOWNLOAD_DIR=\"relative/path\"\n", "Downloads"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "Downloads"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/unterminated\n", "Downloads"},
        {"#XDG_DOWNLOAD_DIR=\"$HOME/commented\"\n", "Downloads"},
    };
    for (const auto& c : cases) {
        // Removes the previous case's file, so that the case without one really runs without it.
        fs::remove(home / ".config/user-dirs.dirs");
        if (!c.userDirs.empty()) writeFile(home / ".config/user-dirs.dirs", c.userDirs);
        EXPECT_EQ(downloads(), home / c.expected) << c.userDirs;
        EXPECT_TRUE(fs::is_directory(home / c.expected)) << c.userDirs;
    }
    // An absolute path, and a config folder named by XDG_CONFIG_HOME.
    fs::create_directories(root / "config");
    // The file under HOME from the last case is still there, so the result also shows that
    // XDG_CONFIG_HOME takes precedence over it.
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    writeFile(root / "config/user-dirs.dirs",
              "XDG_DOWNLOAD_DIR=\"" + (root / "elsewhere/dl").string() + "\"\n");
    EXPECT_EQ(downloads(), root / "elsewhere/dl");
    EXPECT_TRUE(fs::is_directory(root / "elsewhere/dl"));
}

TEST_F(LinuxFileSystemTest, DownloadsThatIsAFileIsAnError) {
    // No user-dirs file exists here, so the fallback is home/Downloads, and a regular file already
    // holds that name.
    writeFile(home / "Downloads", "not a folder");
    std::error_code error;
    files->downloadsDirectory(error);
    EXPECT_TRUE(error);
}

TEST_F(LinuxFileSystemTest, PartialDirectoryIsPrivateAndNeverTheSharedTmp) {
    // The cache home, created owner-only with its parents; the runtime directory (a
    // small RAM disk on desktops) is not used.
    EXPECT_EQ(partials(), home / ".cache/quorvel");
    EXPECT_EQ(modeOf(home / ".cache/quorvel"), 0700u);
    EXPECT_EQ(modeOf(home / ".cache"), 0700u);
    EXPECT_FALSE(fs::exists(runtime / "quorvel"));
    setenv("XDG_CACHE_HOME", (root / "cache/deeper").c_str(), 1);
    EXPECT_EQ(partials(), root / "cache/deeper/quorvel");
    EXPECT_EQ(modeOf(root / "cache/deeper/quorvel"), 0700u);
    // A relative XDG_CACHE_HOME is ignored.
    setenv("XDG_CACHE_HOME", "relative", 1);
    EXPECT_EQ(partials(), home / ".cache/quorvel");
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);

    // A folder left open to others is closed again.
    fs::create_directories(root / "cache/quorvel");
    // Opens the folder to everyone (0777), so the 0700 expected below can only come from the next
    // call tightening an existing folder.
    fs::permissions(root / "cache/quorvel", fs::perms::all);
    EXPECT_EQ(partials(), root / "cache/quorvel");
    EXPECT_EQ(modeOf(root / "cache/quorvel"), 0700u);

    // A link in its place is refused, not followed.
    fs::remove(root / "cache/quorvel");
    fs::create_directories(root / "target");
    fs::create_directory_symlink(root / "target", root / "cache/quorvel");
    std::error_code error;
    files->partialDirectory(error);
    EXPECT_TRUE(error);
    // Only the group and other bits are compared. With the usual umask 022 they are 055, as the
    // folder was created; a chmod that went through the link would have left them at 0.
    EXPECT_EQ(modeOf(root / "target") & 077, 0755u & 077);
}

TEST_F(LinuxFileSystemTest, CreatedFilesAreOwnerOnlyAndNeverFollowALink) {
    const fs::path dir = partials();
    std::error_code error;
    auto handle = files->createFile(dir / "new.part", error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(modeOf(dir / "new.part"), 0600u);
    const Data data = pattern(10000);
    // These calls return an error code, which converts to true only on failure, so EXPECT_FALSE
    // means success here and in the tests below.
    EXPECT_FALSE(handle->write(data));
    EXPECT_FALSE(handle->sync());
    EXPECT_FALSE(handle->close());
    EXPECT_EQ(readFile(dir / "new.part"), data);

    writeFile(root / "victim", "keep me");
    fs::create_symlink(root / "victim", dir / "link.part");
    EXPECT_EQ(files->createFile(dir / "link.part", error), nullptr);
    EXPECT_EQ(error, std::errc::file_exists);
    EXPECT_TRUE(files->exists(dir / "link.part"));
    // A dangling link is the harder case: a check that follows links would call the name free, and
    // a create that follows them would make root/missing.
    fs::create_symlink(root / "missing", dir / "dangling.part");
    EXPECT_TRUE(files->exists(dir / "dangling.part"));
    EXPECT_EQ(files->createFile(dir / "dangling.part", error), nullptr);
    EXPECT_FALSE(fs::exists(root / "missing"));
    // Removing the name has to take away the link alone; the victim's text is read afterwards to
    // prove it.
    EXPECT_FALSE(files->remove(dir / "link.part"));
    EXPECT_EQ(readFile(root / "victim"), (Data{'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
}

TEST_F(LinuxFileSystemTest, MovesAndCopiesNeverReplace) {
    const fs::path dl = downloads();
    writeFile(dl / "a", "a");
    writeFile(dl / "b", "b");
    // Both operations must refuse a taken name and leave b as it was. The source a must survive
    // too, since the later copy and move still use it.
    EXPECT_EQ(files->moveNoReplace(dl / "a", dl / "b"), std::errc::file_exists);
    EXPECT_EQ(files->copyToNewFile(dl / "a", dl / "b"), std::errc::file_exists);
    EXPECT_EQ(readFile(dl / "b"), Data{'b'});
    EXPECT_EQ(files->copyToNewFile(dl / "missing", dl / "c"), std::errc::no_such_file_or_directory);
    // A copy that fails because its source is missing must not leave an empty destination behind.
    EXPECT_FALSE(files->exists(dl / "c"));
    EXPECT_FALSE(files->copyToNewFile(dl / "a", dl / "c"));
    EXPECT_EQ(readFile(dl / "c"), Data{'a'});
    EXPECT_FALSE(files->moveNoReplace(dl / "a", dl / "d"));
    EXPECT_FALSE(files->exists(dl / "a"));
    EXPECT_FALSE(files->syncDirectory(dl));
    EXPECT_GE(files->maxNameLength(dl), 255u);
}

TEST_F(LinuxFileSystemTest, ReceivedFilesLandInDownloadsUnderFreeNames) {
    writeFile(home / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n");
    FileReceiver receiver(files);
    const Data data = pattern(100'000);
    // The folder parts of an offered name are dropped. Joined unchanged to home/Incoming, this one
    // would resolve to root/report.pdf, which is why that path is checked at the end.
    EXPECT_EQ(receive(receiver, "../../report.pdf", data), (FileResult{kId, "report.pdf", std::nullopt}));
    // The name is taken by now, so a number goes in before the extension.
    EXPECT_EQ(receive(receiver, "report.pdf", pattern(5)), (FileResult{kId, "report 2.pdf", std::nullopt}));
    // Nothing usable remains of a name made only of dots, so the fallback name is used. The empty
    // data also covers a transfer without chunks.
    EXPECT_EQ(receive(receiver, "...", {}), (FileResult{kId, "File", std::nullopt}));
    EXPECT_EQ(readFile(home / "Incoming/report.pdf"), data);
    EXPECT_EQ(readFile(home / "Incoming/report 2.pdf"), pattern(5));
    EXPECT_EQ(readFile(home / "Incoming/File"), Data{});
    EXPECT_TRUE(fs::is_empty(home / ".cache/quorvel"));
    // Nothing was written outside the temporary home and runtime directories.
    EXPECT_FALSE(fs::exists(root / "report.pdf"));
}

TEST_F(LinuxFileSystemTest, AnOfferBeyondTheFreeSpaceCannotBeCreated) {
    const fs::path partialFolder = partials();
    struct statvfs info {};
    ASSERT_EQ(::statvfs(partialFolder.c_str(), &info), 0);
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. Widening before
    // the multiplication keeps a large disk from overflowing a narrower type.
    const std::uint64_t free = std::uint64_t(info.f_bavail) * info.f_frsize;
    const std::uint64_t room = files->roomForNewFile(partialFolder);
    // Other writers on the disk move the figure a little between the two looks.
    EXPECT_NEAR(double(room), double(free), 64.0 * 1024 * 1024);

    FileReceiver receiver(files);
    // INT64_MAX tests the top of the size range, and room plus 2^30 lies 1 GiB over the limit,
    // well beyond the drift allowed above. The single byte shows that the refusals depend on size.
    const struct {
        std::int64_t size;
        bool accepted;
    } cases[] = {{INT64_MAX, false}, {std::int64_t(room + (std::uint64_t(1) << 30)), false}, {1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const auto result = receiver.beginTransfer({kId, "big.bin", c.size});
        EXPECT_EQ(result, c.accepted ? std::nullopt
                                     : std::optional(FileResult{kId, std::nullopt,
                                                                "The Mac couldn't create the file."}));
        // Closes the accepted transfer and removes its partial file; it also runs after each
        // refused offer.
        receiver.discardTransfer();
    }
}

TEST_F(LinuxFileSystemTest, ALinkPlantedAtThePartialNameIsReplacedNotFollowed) {
    const fs::path partial = partials() / FileReceiver::partialName(kId);
    writeFile(root / "victim", "keep me");
    fs::create_symlink(root / "victim", partial);
    // Constructing a receiver sweeps leftovers but leaves links alone, as a later test shows, so
    // the planted link is still in place when the transfer begins.
    FileReceiver receiver(files);
    EXPECT_EQ(receive(receiver, "x.bin", pattern(5000)), (FileResult{kId, "x.bin", std::nullopt}));
    EXPECT_EQ(readFile(root / "victim"), (Data{'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    EXPECT_EQ(readFile(home / "Downloads/x.bin"), pattern(5000));
    EXPECT_FALSE(fs::is_symlink(home / "Downloads/x.bin"));
}

TEST_F(LinuxFileSystemTest, ConnectionEndingRemovesThePartialFile) {
    FileReceiver receiver(files);
    EXPECT_EQ(receiver.beginTransfer({kId, "x.bin", 100}), std::nullopt);
    EXPECT_EQ(receiver.appendChunk(pattern(50)), std::nullopt);
    // The bytes must be readable while the transfer is still open, which also proves that there is
    // a partial file for the discard to remove.
    EXPECT_EQ(readFile(home / ".cache/quorvel" / FileReceiver::partialName(kId)), pattern(50));
    receiver.discardTransfer();
    EXPECT_TRUE(fs::is_empty(home / ".cache/quorvel"));
    EXPECT_TRUE(fs::is_empty(downloads()));
}

TEST_F(LinuxFileSystemTest, MoveAcrossFileSystemsCopiesAndLeavesNoHalfFile) {
    // Partial files on a RAM disk, Downloads on the disk: a real EXDEV.
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    extra = makeTempDirectory("/dev/shm");
    ASSERT_FALSE(extra.empty());
    // The device numbers decide whether the two folders are on different file systems. On a shared
    // one a plain rename would succeed and the copying path would not be tested.
    struct stat shm {
    }, disk{};
    ASSERT_EQ(::stat(extra.c_str(), &shm), 0);
    ASSERT_EQ(::stat(home.c_str(), &disk), 0);
    if (shm.st_dev == disk.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system";
    setenv("XDG_CACHE_HOME", extra.c_str(), 1);

    FileReceiver receiver(files);
    // 3 MiB, which receive sends as 768 chunks of 4096 bytes.
    const Data data = pattern(3 << 20);
    EXPECT_EQ(receive(receiver, "big.iso", data), (FileResult{kId, "big.iso", std::nullopt}));
    EXPECT_EQ(readFile(home / "Downloads/big.iso"), data);
    // Only the file: no staging copy, and the partial file is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(home / "Downloads"), fs::directory_iterator()), 1);
    // The cache home was pointed at extra, so the partial file was written in this folder.
    EXPECT_TRUE(fs::is_empty(extra / "quorvel"));
}

TEST_F(LinuxFileSystemTest, SavedFilesGetTheUsersModeAndPartialFilesStayPrivate) {
    // The umask belongs to the whole process, so it is put back before the test ends. A new file's
    // usual 0666 without the bits of 027 gives the 0640 expected of the saved file.
    const mode_t saved = ::umask(027);
    FileReceiver receiver(files);
    EXPECT_EQ(receiver.beginTransfer({kId, "shared.txt", 5}), std::nullopt);
    // The umask alone would allow 0640, so 0600 shows that the partial file is created with a
    // narrower mode of its own.
    EXPECT_EQ(modeOf(partials() / FileReceiver::partialName(kId)), 0600u);
    EXPECT_EQ(receiver.appendChunk(pattern(5)), std::nullopt);
    EXPECT_EQ(receiver.finishTransfer(kId), (FileResult{kId, "shared.txt", std::nullopt}));
    EXPECT_EQ(LinuxFileSystem::currentUmask(), 027u);
    ::umask(saved);
    EXPECT_EQ(modeOf(home / "Downloads/shared.txt"), 0640u);
}

TEST_F(LinuxFileSystemTest, LeftoversAreRemovedButNotFilesInUseOrLinks) {
    const fs::path partialDir = partials();
    const fs::path dl = downloads();
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    // Writes a file and then dates it an hour back; the order matters, because writing would renew
    // the time.
    const auto plant = [&](const fs::path& path) {
        writeFile(path, "left over");
        fs::last_write_time(path, old);
    };
    const fs::path stalePartial = partialDir / FileReceiver::partialName(kId);
    // A staging file in Downloads has the partial name with a leading dot. It gets a different id
    // from the stale partial, so neither belongs to the same transfer.
    const fs::path staleStaging =
        dl / ("." + FileReceiver::partialName(*Uuid::parse("7C9E6679-7425-40DE-944B-E07FC1F90AE7")));
    plant(stalePartial);
    plant(staleStaging);
    // Still being written by another companion (another open file, so another lock).
    std::error_code error;
    const fs::path inUse = partialDir / "quorvel-in-use.part";
    auto writer = std::make_shared<LinuxFileSystem>()->createFile(inUse, error);
    ASSERT_TRUE(writer) << error.message();
    // Dated back like the real leftovers, so only the open writer can be what saves it from
    // removal.
    fs::last_write_time(inUse, old);
    // A link under a leftover's name is never followed, nor is what it points to touched.
    writeFile(root / "victim", "keep me");
    fs::create_symlink(root / "victim", partialDir / "quorvel-link.part");
    // Newer than this start: not a leftover.
    writeFile(partialDir / "quorvel-fresh.part", "new");
    fs::last_write_time(partialDir / "quorvel-fresh.part",
                        fs::file_time_type::clock::now() + std::chrono::hours(1));

    // The sweep happens in the constructor, so everything has to be planted before this line and
    // can be checked straight after it.
    FileReceiver receiver(files);
    EXPECT_FALSE(fs::exists(stalePartial));
    EXPECT_FALSE(fs::exists(staleStaging));
    EXPECT_TRUE(fs::exists(inUse));
    EXPECT_TRUE(fs::is_symlink(partialDir / "quorvel-link.part"));
    EXPECT_TRUE(fs::exists(root / "victim"));
    EXPECT_TRUE(fs::exists(partialDir / "quorvel-fresh.part"));

    // Once its writer is done, the file in use is a leftover like any other.
    EXPECT_FALSE(writer->close());
    // A second receiver is needed because the sweep belongs to construction. The writer has closed
    // its file by now, and the old date makes it eligible.
    FileReceiver next(files);
    EXPECT_FALSE(fs::exists(inUse));
}

}  // namespace
}  // namespace quorvel
