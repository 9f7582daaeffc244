/*
 * Drives a FileReceiver through offer, chunks and end against a fake file system, then checks
 * three things: the replies, the files left in the partial and Downloads folders, and the order of
 * the recorded operations. An offer or a chunk answers std::nullopt when there is nothing to
 * report, while the end of a transfer gives a FileResult with either a saved name or an error
 * text. Faults are injected by setting fields or hooks on the fake, at the stage where they should
 * strike. Table-driven tests mostly build a new fake and receiver for each case, so that files and
 * faults of one case cannot reach the next.
 */
#include "Quorvel_Companion/files/file_receiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

#include "kit/log/log.h"
#include "platform/fake/fake_file_system.h"
#include "tests/support/recording_log.h"

namespace quorvel {
namespace {

using Path = std::filesystem::path;

// The parse result is dereferenced without a check, so both literals have to stay valid UUIDs.
const Uuid kId = *Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
const Uuid kOtherId = *Uuid::parse("7C9E6679-7425-40DE-944B-E07FC1F90AE7");

// Byte i is seed + 7 * i, cut to eight bits: pattern(3) is 1, 8, 15. As 7 is odd, the values
// repeat only after 256 bytes, so a lost or swapped 100-byte chunk changes the contents. A shorter
// pattern with the same seed is a prefix of a longer one, which lets tests split one file over
// several calls.
Data pattern(std::size_t size, std::uint8_t seed = 1) {
    Data out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = std::uint8_t(seed + i * 7);
    return out;
}

// The generic category reads the value as an errno number, so the message of such a code is the
// system text, such as "Permission denied", that the expected replies end with.
std::error_code errnoCode(int value) {
    return {value, std::generic_category()};
}

// A result carries the id and then one of two optionals: the name the file was saved under, or the
// error text. These two helpers fill one and leave the other empty, so comparing with them also
// proves that the other is unset.
FileResult savedAs(const Uuid& id, std::string name) {
    return {id, std::move(name), std::nullopt};
}
FileResult failedWith(const Uuid& id, std::string text) {
    return {id, std::nullopt, std::move(text)};
}

// Offers a file to `receiver`, sends its bytes in chunks of `chunk`, and ends it.
FileResult receiveInto(FileReceiver& receiver, const std::string& name, const Data& data,
                       std::size_t chunk = 100, const Uuid& id = kId) {
    // EXPECT is used here because ASSERT needs a function returning void. A refused offer is
    // therefore reported, but the chunks and the end are still sent.
    EXPECT_EQ(receiver.beginTransfer({id, name, std::int64_t(data.size())}), std::nullopt);
    // Empty data skips the loop, so the end follows the offer directly. The last chunk may be
    // short: 777 bytes in chunks of 100 make seven full chunks and one of 77.
    for (std::size_t at = 0; at < data.size(); at += chunk) {
        const std::size_t n = std::min(chunk, data.size() - at);
        EXPECT_EQ(receiver.appendChunk(ByteView(data).subspan(at, n)), std::nullopt);
    }
    return receiver.finishTransfer(id);
}

// Gives each test its own fake and a receiver on top of it. The receiver is built before the test
// body runs, so files and faults added in the body come too late for its search for leftovers at
// start.
class FileReceiverTest : public ::testing::Test {
protected:
    // Must be declared before the receiver, which is initialised from it: members are built in the
    // order of their declaration.
    std::shared_ptr<FakeFileSystem> fs = std::make_shared<FakeFileSystem>();
    FileReceiver receiver{fs};

    Path partial(const Uuid& id = kId) const { return fs->partialPath / FileReceiver::partialName(id); }
    std::vector<std::string> downloads() const { return fs->namesIn(fs->downloadsPath); }
    std::vector<std::string> partials() const { return fs->namesIn(fs->partialPath); }

    // Offers a file, sends its bytes in chunks of `chunk`, and ends it.
    FileResult receive(const std::string& name, const Data& data, std::size_t chunk = 100,
                       const Uuid& id = kId) {
        return receiveInto(receiver, name, data, chunk, id);
    }
};

// Later tests spell this name out by hand, with a leading dot for the copy in Downloads, so a
// change of format has to be carried over to them.
TEST_F(FileReceiverTest, PartialFileIsNamedAfterTheUpperCaseId) {
    EXPECT_EQ(FileReceiver::partialName(kId), "quorvel-0F8FAD5B-D9CB-469F-A165-70867728950E.part");
}

// With an announced size of 0 the transfer is complete before any chunk arrives, and the end must
// still produce a file rather than an error.
TEST_F(FileReceiverTest, EmptyOfferFollowedByItsEndSavesAnEmptyFile) {
    EXPECT_EQ(receiver.beginTransfer({kId, "empty.txt", 0}), std::nullopt);
    EXPECT_EQ(receiver.finishTransfer(kId), savedAs(kId, "empty.txt"));
    EXPECT_EQ(fs->contents(fs->downloadsPath / "empty.txt"), Data{});
    EXPECT_TRUE(partials().empty());
    EXPECT_FALSE(receiver.incoming());
}

TEST_F(FileReceiverTest, ExactSizeLandsInDownloadsUnderItsCleanedNameAfterReachingTheDisk) {
    const Data data = pattern(1000);
    // Just the last component of the offered name survives, so the path in front of it cannot lead
    // out of Downloads.
    EXPECT_EQ(receiver.beginTransfer({kId, "../../etc/passwd", 1000}), std::nullopt);
    EXPECT_EQ(receiver.appendChunk(ByteView(data).subspan(0, 400)), std::nullopt);
    EXPECT_EQ(receiver.appendChunk({}), std::nullopt);  // empty chunks change nothing
    EXPECT_EQ(receiver.incoming()->received, 400);
    EXPECT_EQ(fs->contents(partial()), Data(data.begin(), data.begin() + 400));
    EXPECT_EQ(receiver.appendChunk(ByteView(data).subspan(400)), std::nullopt);
    EXPECT_EQ(receiver.finishTransfer(kId), savedAs(kId, "passwd"));

    EXPECT_EQ(fs->contents(fs->downloadsPath / "passwd"), data);
    EXPECT_EQ(downloads(), std::vector<std::string>{"passwd"});
    EXPECT_TRUE(partials().empty());
    EXPECT_TRUE(fs->nodes.at(fs->downloadsPath / "passwd").synced);
    // The file is synced, then moved, then the folder's entry is synced: only then saved.
    auto& ops = fs->operations;
    // Gives the index of the first matching operation, or ops.size() if there is none. The chain
    // of comparisons below therefore also proves that each step took place: a missing sync would
    // get the largest index and fail the first check, and the last check catches a missing folder
    // sync.
    const auto at = [&](const std::string& op) {
        return std::find(ops.begin(), ops.end(), op) - ops.begin();
    };
    const auto sync = at("sync " + partial().string());
    const auto move = at("move " + partial().string() + " " + (fs->downloadsPath / "passwd").string());
    const auto syncDir = at("syncdir " + fs->downloadsPath.string());
    EXPECT_LT(sync, move);
    EXPECT_LT(move, syncDir);
    EXPECT_LT(syncDir, std::ptrdiff_t(ops.size()));
}

// 6 bytes are in and 5 more would make 11 of 10. The whole chunk is refused, not cut to the 4
// bytes that would still fit, and the transfer ends at once with its partial file deleted.
TEST_F(FileReceiverTest, OneByteOverIsRefusedWithoutWritingTheChunk) {
    EXPECT_EQ(receiver.beginTransfer({kId, "a.bin", 10}), std::nullopt);
    EXPECT_EQ(receiver.appendChunk(pattern(6)), std::nullopt);
    // Forgets the write of the first chunk, so that the loop below sees just what the refused
    // chunk caused.
    fs->operations.clear();
    EXPECT_EQ(receiver.appendChunk(pattern(5)), failedWith(kId, "The file was larger than announced."));
    // rfind with position 0 can match only at the start, so the result is 0 exactly when the
    // operation begins with "write".
    for (const auto& op : fs->operations) EXPECT_NE(op.rfind("write", 0), 0u) << op;
    EXPECT_TRUE(partials().empty());
    EXPECT_FALSE(receiver.incoming());
    // Later chunks have no transfer: dropped without a reply.
    EXPECT_EQ(receiver.appendChunk(pattern(4)), std::nullopt);
    EXPECT_EQ(receiver.finishTransfer(kId), failedWith(kId, "The transfer was interrupted."));
    EXPECT_TRUE(downloads().empty());
}

TEST_F(FileReceiverTest, OversizeCheckDoesNotOverflowNearTheLargestSize) {
    // The fake's default limit of 1 << 44 bytes, tested further down, would already refuse the
    // offer.
    fs->largestFile = std::numeric_limits<std::uint64_t>::max();  // a disk that takes it
    EXPECT_EQ(receiver.beginTransfer({kId, "big", INT64_MAX}), std::nullopt);
    EXPECT_EQ(receiver.appendChunk(pattern(3)), std::nullopt);
    EXPECT_EQ(receiver.incoming()->received, 3);
}

TEST_F(FileReceiverTest, OneByteShortIsIncompleteAndSavesNothing) {
    EXPECT_EQ(receiver.beginTransfer({kId, "a.bin", 10}), std::nullopt);
    EXPECT_EQ(receiver.appendChunk(pattern(9)), std::nullopt);
    EXPECT_EQ(receiver.finishTransfer(kId), failedWith(kId, "The file arrived incomplete."));
    EXPECT_TRUE(downloads().empty());
    EXPECT_TRUE(partials().empty());
    EXPECT_FALSE(receiver.incoming());
}

// There is one transfer at a time. A new offer deletes the partial file of the old one and reports
// nothing about it; the sender learns of the loss when it ends the first id.
TEST_F(FileReceiverTest, SecondOfferDropsTheFirstSilently) {
    EXPECT_EQ(receiver.beginTransfer({kId, "first.txt", 10}), std::nullopt);
    EXPECT_EQ(receiver.appendChunk(pattern(5)), std::nullopt);
    EXPECT_EQ(receiver.beginTransfer({kOtherId, "second.txt", 3}), std::nullopt);
    EXPECT_FALSE(fs->exists(partial(kId)));
    EXPECT_EQ(partials(), std::vector<std::string>{FileReceiver::partialName(kOtherId)});
    // Seed 9 gives 9, 16, 23 instead of 1, 8, 15, so bytes left over from the first file would
    // show in the second.
    EXPECT_EQ(receiver.appendChunk(pattern(3, 9)), std::nullopt);
    EXPECT_EQ(receiver.finishTransfer(kOtherId), savedAs(kOtherId, "second.txt"));
    EXPECT_EQ(fs->contents(fs->downloadsPath / "second.txt"), pattern(3, 9));
    EXPECT_EQ(receiver.finishTransfer(kId), failedWith(kId, "The transfer was interrupted."));
}

// Chunks carry no id and go to the current transfer, but an end names its id. An end that doesn't
// match is answered for the id it named, and the running transfer keeps its count and its file.
TEST_F(FileReceiverTest, EndForAnotherIdLeavesTheTransferAlone) {
    EXPECT_EQ(receiver.beginTransfer({kId, "a.txt", 4}), std::nullopt);
    EXPECT_EQ(receiver.appendChunk(pattern(2)), std::nullopt);
    EXPECT_EQ(receiver.finishTransfer(kOtherId), failedWith(kOtherId, "The transfer was interrupted."));
    ASSERT_TRUE(receiver.incoming());
    EXPECT_EQ(receiver.incoming()->received, 2);
    // Bytes 2 and 3 of pattern(4) continue where pattern(2) stopped. The temporary lives until the
    // full expression ends, so the view stays valid during the call.
    EXPECT_EQ(receiver.appendChunk(ByteView(pattern(4)).subspan(2)), std::nullopt);
    EXPECT_EQ(receiver.finishTransfer(kId), savedAs(kId, "a.txt"));
    EXPECT_EQ(fs->contents(fs->downloadsPath / "a.txt"), pattern(4));
}

TEST_F(FileReceiverTest, EndOrChunkWithoutATransfer) {
    // Only the folders the receiver looked into for leftovers at its start exist.
    const auto paths = [&] {
        std::vector<Path> out;
        for (const auto& [path, node] : fs->nodes) {
            EXPECT_TRUE(node.directory) << path;
            out.push_back(path);
        }
        return out;
    };
    // Taken after the fixture built the receiver, so folders made at its start are in both lists
    // and any difference comes from the two calls below.
    const std::vector<Path> before = paths();
    EXPECT_EQ(receiver.appendChunk(pattern(3)), std::nullopt);
    EXPECT_EQ(receiver.finishTransfer(kId), failedWith(kId, "The transfer was interrupted."));
    EXPECT_EQ(paths(), before);
}

// The lowest free number from 2 up is taken, so a gap is filled: with "report.pdf" and "report
// 3.pdf" present the result is "report 2.pdf". The number goes before the last dot, except that a
// dot at the very end starts no extension and "file." becomes "file. 2".
TEST_F(FileReceiverTest, TakenNamesGetTheNextNumberBeforeTheExtension) {
    struct Case {
        std::string name;
        std::vector<std::string> present;
        std::string saved;
    };
    const std::vector<Case> cases = {
        {"report.pdf", {"report.pdf"}, "report 2.pdf"},
        {"report.pdf", {"report.pdf", "report 2.pdf"}, "report 3.pdf"},
        {"report.pdf", {"report.pdf", "report 3.pdf"}, "report 2.pdf"},
        {"notes", {"notes"}, "notes 2"},
        {"notes", {"notes", "notes 2", "notes 3"}, "notes 4"},
        {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar 2.gz"},
        {"file.", {"file."}, "file. 2"},
        {"a b.txt", {"a b.txt"}, "a b 2.txt"},
    };
    for (const auto& c : cases) {
        auto fake = std::make_shared<FakeFileSystem>();
        // The byte 9 differs from pattern(2), which is 1, 8, so a file that was replaced would
        // show.
        for (const auto& name : c.present) fake->addFile(fake->downloadsPath / name, {9});
        FileReceiver r(fake);
        ASSERT_EQ(r.beginTransfer({kId, c.name, 2}), std::nullopt);
        ASSERT_EQ(r.appendChunk(pattern(2)), std::nullopt);
        EXPECT_EQ(r.finishTransfer(kId), savedAs(kId, c.saved)) << c.name;
        for (const auto& name : c.present)
            EXPECT_EQ(fake->contents(fake->downloadsPath / name), Data{9}) << name;
        EXPECT_EQ(fake->contents(fake->downloadsPath / c.saved), pattern(2));
    }
}

// The plain name and the numbers 2 to 10000 make 10,000 candidates. With 9,999 of them taken the
// last one is still free; with all taken the save fails with the error for an existing file. Both
// cases end with 10,000 files in the folder, which is why one size check serves both.
TEST_F(FileReceiverTest, ACrowdedFolderIsTriedUpToTenThousandNames) {
    struct Case {
        int taken;  // report.pdf, then report 2.pdf up to report <taken>.pdf
        FileResult result;
    };
    const std::vector<Case> cases = {
        {9'999, savedAs(kId, "report 10000.pdf")},
        {10'000, failedWith(kId, "The Mac couldn't save the file: File exists")},
    };
    for (const auto& c : cases) {
        auto fake = std::make_shared<FakeFileSystem>();
        fake->addFile(fake->downloadsPath / "report.pdf", {9});
        for (int n = 2; n <= c.taken; ++n)
            fake->addFile(fake->downloadsPath / ("report " + std::to_string(n) + ".pdf"), {9});
        FileReceiver r(fake);
        ASSERT_EQ(r.beginTransfer({kId, "report.pdf", 2}), std::nullopt);
        ASSERT_EQ(r.appendChunk(pattern(2)), std::nullopt);
        EXPECT_EQ(r.finishTransfer(kId), c.result) << c.taken;
        EXPECT_TRUE(fake->namesIn(fake->partialPath).empty()) << c.taken;
        EXPECT_EQ(fake->contents(fake->downloadsPath / "report 9999.pdf"), Data{9}) << c.taken;
        // Nothing was replaced: the taken names, and the new file when there was room.
        EXPECT_EQ(fake->namesIn(fake->downloadsPath).size(), 10'000u) << c.taken;
    }
}

TEST_F(FileReceiverTest, AFolderUnderTheNameCountsAsTaken) {
    // Indexing creates the missing node, and the flag turns it into a folder.
    fs->nodes[fs->downloadsPath / "photos"].directory = true;
    EXPECT_EQ(receive("photos", pattern(5)), savedAs(kId, "photos 2"));
}

// The name is free when the move is asked for and taken when it happens. A check beforehand is
// thus not enough: the move itself must refuse an existing target, and the receiver must then go
// on to the next number.
TEST_F(FileReceiverTest, AFileThatAppearsBetweenCheckAndMoveIsNeverReplaced) {
    const Path planted = fs->downloadsPath / "report.pdf";
    fs->beforeMove = [&](const Path& to) {
        if (to == planted && !fs->exists(planted)) fs->addFile(planted, {42});
    };
    EXPECT_EQ(receive("report.pdf", pattern(300)), savedAs(kId, "report 2.pdf"));
    EXPECT_EQ(fs->contents(planted), Data{42});
    EXPECT_EQ(fs->contents(fs->downloadsPath / "report 2.pdf"), pattern(300));
}

TEST_F(FileReceiverTest, NegativeSizeCannotBeCreated) {
    EXPECT_EQ(receiver.beginTransfer({kId, "a.txt", -1}),
              failedWith(kId, "The Mac couldn't create the file."));
    EXPECT_FALSE(receiver.incoming());
    EXPECT_FALSE(fs->exists(partial()));
}

// The size is checked at the offer, before any chunk is sent. Both limits are inclusive: 1000
// bytes fit a disk with 1000 free but not one with 999. A diskSpace of nullopt sets no limit on
// free space.
TEST_F(FileReceiverTest, ASizeBeyondWhatTheDiskCanTakeCannotBeCreated) {
    const struct {
        std::int64_t size;
        std::optional<std::size_t> diskSpace;
        bool accepted;
    } cases[] = {
        {INT64_MAX, std::nullopt, false},             // beyond the largest file
        {std::int64_t(1) << 44, std::nullopt, true},  // the largest file itself
        {(std::int64_t(1) << 44) + 1, std::nullopt, false},
        {1000, 999, false},  // beyond the free space
        {1000, 1000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        auto fake = std::make_shared<FakeFileSystem>();
        fake->diskSpace = c.diskSpace;
        FileReceiver r(fake);
        const auto result = r.beginTransfer({kId, "big.bin", c.size});
        if (c.accepted) {
            EXPECT_EQ(result, std::nullopt);
        } else {
            EXPECT_EQ(result, failedWith(kId, "The Mac couldn't create the file."));
            EXPECT_FALSE(r.incoming());
            EXPECT_TRUE(fake->namesIn(fake->partialPath).empty());
        }
    }
}

TEST_F(FileReceiverTest, PartialFileThatCannotBeCreated) {
    fs->createError = errnoCode(EACCES);
    EXPECT_EQ(receiver.beginTransfer({kId, "a.txt", 1}),
              failedWith(kId, "The Mac couldn't create the file."));
    EXPECT_FALSE(receiver.incoming());
    // Cleared so that the second refusal can come only from the partial folder.
    fs->createError = {};
    fs->partialDirectoryError = errnoCode(ENOTDIR);
    EXPECT_EQ(receiver.beginTransfer({kId, "a.txt", 1}),
              failedWith(kId, "The Mac couldn't create the file."));
    EXPECT_FALSE(receiver.incoming());
}

TEST_F(FileReceiverTest, ALeftoverUnderThePartialNameIsReplaced) {
    // Added after the receiver's search at start, so the offer itself has to deal with it. The
    // leftover is longer than the new file, so old bytes that were kept would change the result.
    fs->addFile(partial(), pattern(50));
    EXPECT_EQ(receive("a.bin", pattern(3)), savedAs(kId, "a.bin"));
    EXPECT_EQ(fs->contents(fs->downloadsPath / "a.bin"), pattern(3));
}

TEST_F(FileReceiverTest, ConnectionEndingMidTransferDeletesThePartialFile) {
    EXPECT_EQ(receiver.beginTransfer({kId, "a.txt", 10}), std::nullopt);
    EXPECT_EQ(receiver.appendChunk(pattern(4)), std::nullopt);
    receiver.discardTransfer();
    EXPECT_FALSE(receiver.incoming());
    EXPECT_TRUE(partials().empty());
    EXPECT_EQ(receiver.appendChunk(pattern(4)), std::nullopt);
    receiver.discardTransfer();  // nothing to discard: nothing happens
    EXPECT_TRUE(downloads().empty());
}

// The inner scope ends with the transfer still open, so the cleanup has to come from the
// destructor. The fake is shared with the fixture and outlives it.
TEST_F(FileReceiverTest, ReceiverGoingAwayDeletesThePartialFile) {
    {
        FileReceiver shortLived(fs);
        EXPECT_EQ(shortLived.beginTransfer({kId, "a.txt", 10}), std::nullopt);
        EXPECT_EQ(shortLived.appendChunk(pattern(4)), std::nullopt);
    }
    EXPECT_TRUE(partials().empty());
}

TEST_F(FileReceiverTest, WriteFailureMidTransferEndsItAndLeavesNoPartialFile) {
    struct Case {
        std::optional<std::size_t> diskSpace;
        std::error_code writeError;
        std::string text;
    };
    const std::vector<Case> cases = {
        {150, {}, "The Mac couldn't write the file: No space left on device"},
        {std::nullopt, errnoCode(EIO), "The Mac couldn't write the file: Input/output error"},
    };
    for (const auto& c : cases) {
        auto fake = std::make_shared<FakeFileSystem>();
        FileReceiver r(fake);
        ASSERT_EQ(r.beginTransfer({kId, "big.bin", 400}), std::nullopt);
        ASSERT_EQ(r.appendChunk(pattern(100)), std::nullopt);
        // Set after the offer, since 400 announced bytes would be refused on a disk of 150. The
        // first chunk uses 100, so the second would need 200 and fails with no space left.
        fake->diskSpace = c.diskSpace;
        fake->writeError = c.writeError;
        EXPECT_EQ(r.appendChunk(pattern(100)), failedWith(kId, c.text));
        EXPECT_FALSE(r.incoming());
        EXPECT_TRUE(fake->namesIn(fake->partialPath).empty());
        EXPECT_EQ(fake->usedSpace(), 0u);
        EXPECT_EQ(r.appendChunk(pattern(100)), std::nullopt);
        EXPECT_EQ(r.finishTransfer(kId), failedWith(kId, "The transfer was interrupted."));
        EXPECT_TRUE(fake->namesIn(fake->downloadsPath).empty());
    }
}

// Each fault strikes at the end of the transfer, so the offer and the chunk still succeed. The
// reply joins a fixed text with the message of the error that stopped the save.
TEST_F(FileReceiverTest, SaveFailuresRemoveThePartialFileAndLeaveDownloadsEmpty) {
    struct Case {
        const char* what;
        std::function<void(FakeFileSystem&)> fault;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"move", [](FakeFileSystem& f) { f.moveError = errnoCode(EACCES); },
         "The Mac couldn't save the file: Permission denied"},
        {"downloads", [](FakeFileSystem& f) { f.downloadsError = errnoCode(ENOTDIR); },
         "The Mac couldn't save the file: Not a directory"},
        {"file sync", [](FakeFileSystem& f) { f.syncError = errnoCode(EIO); },
         "The Mac couldn't save the file: Input/output error"},
        {"cross-device copy",
         [](FakeFileSystem& f) {
             f.separateDevices = true;
             f.copyError = errnoCode(ENOSPC);
         },
         "The Mac couldn't save the file: No space left on device"},
        {"move after cross-device copy",
         [](FakeFileSystem& f) {
             f.separateDevices = true;
             // A save across devices tries more than one move. Setting the error from the start
             // would hit the first, direct one; waiting for the hidden copy makes the last rename
             // fail, so the copy in Downloads has to be removed too.
             f.beforeMove = [&f](const Path&) {
                 // Once the copy lies under its hidden name, moving it fails.
                 if (f.exists(f.downloadsPath / ("." + FileReceiver::partialName(kId))))
                     f.moveError = errnoCode(EROFS);
             };
         },
         "The Mac couldn't save the file: Read-only file system"},
    };
    for (const auto& c : cases) {
        auto fake = std::make_shared<FakeFileSystem>();
        c.fault(*fake);
        FileReceiver r(fake);
        ASSERT_EQ(r.beginTransfer({kId, "a.txt", 5}), std::nullopt) << c.what;
        ASSERT_EQ(r.appendChunk(pattern(5)), std::nullopt) << c.what;
        EXPECT_EQ(r.finishTransfer(kId), failedWith(kId, c.text)) << c.what;
        EXPECT_FALSE(r.incoming()) << c.what;
        EXPECT_TRUE(fake->namesIn(fake->partialPath).empty()) << c.what;
        EXPECT_TRUE(fake->namesIn(fake->downloadsPath).empty()) << c.what;
        // Ready for the next offer.
        EXPECT_EQ(r.beginTransfer({kOtherId, "b.txt", 0}), std::nullopt) << c.what;
    }
}

// Once the rename is done the file is in Downloads under its final name, so a failed folder sync
// is not reported to the sender as a failure. It leaves just a line in the log.
TEST_F(FileReceiverTest, AFolderSyncFailureAfterTheRenameKeepsTheFileAndIsLogged) {
    auto log = std::make_shared<test::RecordingLog>();
    setLogSink(log);
    fs->directorySyncError = errnoCode(EIO);
    const Data data = pattern(5);
    EXPECT_EQ(receive("a.txt", data), savedAs(kId, "a.txt"));
    // The sink is set through a free function and outlasts the fixture, so it is taken out again
    // to keep later tests from writing to this log.
    setLogSink(nullptr);
    EXPECT_EQ(fs->contents(fs->downloadsPath / "a.txt"), data);
    EXPECT_TRUE(partials().empty());
    EXPECT_EQ(log->lines(),
              std::vector<std::string>{"server: Saved a.txt, but the Downloads folder could not be synced: "
                                       "Input/output error"});
}

// A rename can't cross devices, so the bytes are first copied into Downloads under a dotted name
// and then renamed there. The final name thus appears with the whole file behind it. The folder is
// synced last, as it is the rename that has to reach the disk.
TEST_F(FileReceiverTest, MoveAcrossDevicesCopiesUnderAHiddenNameThenRenames) {
    fs->separateDevices = true;
    fs->addFile(fs->downloadsPath / "movie.mp4", {1});
    const Data data = pattern(777);
    EXPECT_EQ(receive("movie.mp4", data), savedAs(kId, "movie 2.mp4"));
    EXPECT_EQ(fs->contents(fs->downloadsPath / "movie 2.mp4"), data);
    // The space sorts before the dot, so the numbered name comes first.
    EXPECT_EQ(downloads(), (std::vector<std::string>{"movie 2.mp4", "movie.mp4"}));
    EXPECT_TRUE(partials().empty());
    const Path staging = fs->downloadsPath / ".quorvel-0F8FAD5B-D9CB-469F-A165-70867728950E.part";
    const auto& ops = fs->operations;
    const auto at = [&](const std::string& op) {
        return std::find(ops.begin(), ops.end(), op) - ops.begin();
    };
    EXPECT_LT(at("copy " + partial().string() + " " + staging.string()),
              at("move " + staging.string() + " " + (fs->downloadsPath / "movie 2.mp4").string()));
    EXPECT_LT(at("move " + staging.string() + " " + (fs->downloadsPath / "movie 2.mp4").string()),
              at("syncdir " + fs->downloadsPath.string()));
    EXPECT_LT(at("syncdir " + fs->downloadsPath.string()), std::ptrdiff_t(ops.size()));
}

// The last path component is taken, leading dots are dropped, and a name with nothing left becomes
// "File". Newline and colon turn into "-", and so does a lone "/".
TEST_F(FileReceiverTest, HostileNamesLandInDownloadsOnly) {
    struct Case {
        std::string name;
        std::string saved;
    };
    const std::vector<Case> cases = {
        {"../../../home/user/.bashrc", "bashrc"},
        {"..", "File"},
        {"...", "File"},
        {" . ", "File"},
        {"/", "-"},
        {"a\nb:c.txt", "a-b-c.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fake = std::make_shared<FakeFileSystem>();
        FileReceiver r(fake);
        EXPECT_EQ(receiveInto(r, c.name, pattern(1)), savedAs(kId, c.saved));
        // Looks at the whole fake disk, so a file written elsewhere or a partial file left behind
        // would fail as well.
        for (const auto& [path, node] : fake->nodes) {
            if (!node.directory) {
                EXPECT_EQ(path.parent_path(), fake->downloadsPath) << path;
            }
        }
    }
}

// Each unwanted character is replaced by its own "-", with runs not merged: the three invisible
// ones after "pal" give "---". Whether a joiner or tag stays depends on what comes before it, so
// the same joiner is kept between two emoji and replaced after "a".
TEST_F(FileReceiverTest, NamesThatWouldShowAsSomethingElseAreCleaned) {
    struct Case {
        const char* name;
        const char* saved;
    };
    // The literal with \x7f is split in two because a hex escape takes in all hex digits that
    // follow, and "b" is one.
    const Case cases[] = {
        // A right-to-left override shows this as "QVX-exe.txt".
        {"QVX-\u202etxt.exe", "QVX--txt.exe"},
        {"a\u202ab\u202cc\u2066d\u2067e\u2068f\u2069g\u200eh\u200fi\u061cj.txt", "a-b-c-d-e-f-g-h-i-j.txt"},
        // Zero-width and other invisible characters, at either end too.
        {"pay\u200bpal\u200c\u200d\u2060.pdf", "pay-pal---.pdf"},
        {"\ufeffnotes\u00ad.txt", "-notes-.txt"},
        {"a\u3164b", "a-b"},
        // DEL and C1 controls.
        {"a\x7f"
         "b\u0080c\u009bd",
         "a-b-c-d"},
        // Drawn like "/", so the name would look like a path.
        {"Downloads\u2215evil\u2044x\uff0fy\u29f8z.sh", "Downloads-evil-x-y-z.sh"},
        // Emoji keep their joiners and tags; a joiner after a letter does not.
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467.png", "\U0001F468\u200D\U0001F469\u200D\U0001F467.png"},
        {"\u2764\uFE0F\u200D\U0001F525 \U0001F469\U0001F3FD\u200D\U0001F4BB.jpg",
         "\u2764\uFE0F\u200D\U0001F525 \U0001F469\U0001F3FD\u200D\U0001F4BB.jpg"},
        {"\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F.gif",
         "\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F.gif"},
        {"a\u200D\U0001F525 x\U000E0067", "a-\U0001F525 x-"},
        // What the shared rule does still happens first; other text stays as it is.
        {"dir/\u202e.txt", "-.txt"},
        {"caf\u00e9 \u0645\u0631\u062d\u0628\u0627 \u65e5\u672c.txt",
         "caf\u00e9 \u0645\u0631\u062d\u0628\u0627 \u65e5\u672c.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fake = std::make_shared<FakeFileSystem>();
        FileReceiver r(fake);
        EXPECT_EQ(receiveInto(r, c.name, pattern(1)), savedAs(kId, c.saved));
        // Checks the name on disk as well as the one in the reply, as the two have to agree.
        EXPECT_EQ(fake->namesIn(fake->downloadsPath), std::vector<std::string>{c.saved});
    }
}

// The cut falls between characters, not inside one. With ".jpg" a 63rd emoji would make 252 + 4 =
// 256 bytes, one too many. With " 2" added, 62 emoji still fit: 248 + 2 + 4 = 254.
TEST_F(FileReceiverTest, NamesTooLongForTheFileSystemAreShortenedKeepingTheExtension) {
    std::string emoji;
    for (int i = 0; i < 100; ++i) emoji += "\U0001F600";  // 400 bytes, 100 characters
    // 62 whole emoji (248 bytes) and the extension fit the 255-byte limit, with a number too.
    EXPECT_EQ(receive(emoji + ".jpg", pattern(3)), savedAs(kId, emoji.substr(0, 62 * 4) + ".jpg"));
    EXPECT_EQ(receive(emoji + ".jpg", pattern(3)), savedAs(kId, emoji.substr(0, 62 * 4) + " 2.jpg"));
    EXPECT_EQ(downloads().size(), 2u);
}

// The mode is 0666 without the umask bits: 0644, 0640 and 0600 for the three masks. It has to be
// set before the move, or the file would show up under its final name with another mode for a
// moment.
TEST_F(FileReceiverTest, SavedFilesGetTheUsersModeBeforeTheirName) {
    for (const unsigned umask : {022u, 027u, 077u}) {
        SCOPED_TRACE(umask);
        fs->umask = umask;
        fs->operations.clear();
        // The mask is printed in decimal, so 022 gives "mode-18.txt". The names differ from round
        // to round, so none of them gets a number.
        const std::string name = "mode-" + std::to_string(umask) + ".txt";
        EXPECT_EQ(receive(name, pattern(10)), savedAs(kId, name));
        const unsigned expected = 0666 & ~umask;
        EXPECT_EQ(fs->nodes.at(fs->downloadsPath / name).mode, expected);
        const auto& ops = fs->operations;
        const auto chmod =
            std::find_if(ops.begin(), ops.end(), [](const auto& op) { return op.starts_with("chmod"); });
        const auto move =
            std::find_if(ops.begin(), ops.end(), [](const auto& op) { return op.starts_with("move"); });
        EXPECT_LT(chmod, move);
    }
    // Across devices the copy under the hidden name carries the mode.
    fs->separateDevices = true;
    fs->umask = 022;
    EXPECT_EQ(receive("far.txt", pattern(10)), savedAs(kId, "far.txt"));
    EXPECT_EQ(fs->nodes.at(fs->downloadsPath / "far.txt").mode, 0644u);
}

// Doesn't use the fixture, because the files must be in place before the receiver is built: the
// cleanup runs in its constructor. It covers both folders, with the plain name in the partial
// folder and the dotted one in Downloads.
TEST(FileReceiverLeftovers, StaleFilesOfAKilledCompanionGoAtStart) {
    auto fs = std::make_shared<FakeFileSystem>();
    using Clock = std::filesystem::file_time_type::clock;
    // Modification times are counted on the file clock, so the test's times must come from it too.
    const auto old = Clock::now() - std::chrono::hours(1);
    const Path partials = fs->partialPath, downloads = fs->downloadsPath;
    fs->addFile(partials / "quorvel-0F8FAD5B-D9CB-469F-A165-70867728950E.part", pattern(10), old);
    fs->addFile(downloads / ".quorvel-7C9E6679-7425-40DE-944B-E07FC1F90AE7.part", pattern(10), old);
    // Not ours, or not leftovers: they stay.
    fs->addFile(downloads / "quorvel-notes.part", pattern(3), old);  // the user's own, visible
    fs->addFile(downloads / "report.pdf", pattern(3), old);
    fs->addFile(partials / "quorvel-.part", pattern(3), old);
    fs->addFile(partials / "quorvel-new.part", pattern(3), Clock::now() + std::chrono::hours(1));
    // A companion still receiving holds its partial file open.
    std::error_code error;
    auto busy = fs->createFile(partials / "quorvel-busy.part", error);
    ASSERT_TRUE(busy);
    // Made as old as the stale files, so that its age can't be what keeps it. The handle must stay
    // in scope until the receiver has been built.
    fs->nodes.at(partials / "quorvel-busy.part").modified = old;

    FileReceiver receiver(fs);
    EXPECT_EQ(fs->namesIn(partials),
              (std::vector<std::string>{"quorvel-.part", "quorvel-busy.part", "quorvel-new.part"}));
    EXPECT_EQ(fs->namesIn(downloads), (std::vector<std::string>{"quorvel-notes.part", "report.pdf"}));
}

// The arguments are the name, the number and the limit in bytes; number 1 adds nothing. With a
// limit of 8, ".txt" leaves 4 bytes for "abcd", and " 2" takes two of those, leaving "ab".
TEST(FileReceiverNumberedName, NumbersAndShortensNames) {
    EXPECT_EQ(FileReceiver::numberedName("report.pdf", 1, 255), "report.pdf");
    EXPECT_EQ(FileReceiver::numberedName("report.pdf", 12, 255), "report 12.pdf");
    EXPECT_EQ(FileReceiver::numberedName("notes", 2, 255), "notes 2");
    EXPECT_EQ(FileReceiver::numberedName("abcdefgh.txt", 1, 8), "abcd.txt");
    EXPECT_EQ(FileReceiver::numberedName("abcdefgh.txt", 2, 8), "ab 2.txt");
    // An extension too long to keep: the whole name is shortened.
    EXPECT_EQ(FileReceiver::numberedName("a." + std::string(20, 'e'), 2, 8), "a.eeee 2");
}

}  // namespace
}  // namespace quorvel
