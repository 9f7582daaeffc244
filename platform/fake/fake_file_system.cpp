#include "platform/fake/fake_file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace quorvel {
namespace {

std::error_code errnoCode(int value) {
    return {value, std::generic_category()};
}

}  // namespace

// Refers to its file system, which must outlive it. After close() each call answers EBADF, a
// second close() included, so the destructor may close again without counting down twice.
class FakeFileSystem::Handle : public FileSystem::WriteHandle {
public:
    Handle(FakeFileSystem& owner, std::filesystem::path path) : owner_(owner), path_(std::move(path)) {
        // The count keeps removeStale() from deleting a file that is still open for writing.
        owner_.nodes[path_].openHandles++;
    }
    ~Handle() override { (void)close(); }

    std::error_code write(ByteView bytes) override {
        if (closed_) return errnoCode(EBADF);
        owner_.operations.push_back("write " + path_.string() + " " + std::to_string(bytes.size()));
        if (owner_.writeError) return owner_.writeError;
        return owner_.append(path_, bytes);
    }
    std::error_code sync() override {
        if (closed_) return errnoCode(EBADF);
        // The hook runs before the fault is read and the node is looked up, so this sync sees
        // whatever the hook changes.
        if (owner_.beforeSync) owner_.beforeSync();
        owner_.operations.push_back("sync " + path_.string());
        if (owner_.syncError) return owner_.syncError;
        const auto node = owner_.nodes.find(path_);
        if (node != owner_.nodes.end()) node->second.synced = true;
        return {};
    }
    std::error_code applyUserFileMode() override {
        if (closed_) return errnoCode(EBADF);
        const auto node = owner_.nodes.find(path_);
        if (node == owner_.nodes.end()) return errnoCode(ENOENT);
        // With the default umask 022 this gives 0666 & ~022 = 0644, logged as "644".
        node->second.mode = 0666 & ~owner_.umask;
        char octal[8];
        std::snprintf(octal, sizeof octal, "%o", node->second.mode);
        owner_.operations.push_back("chmod " + path_.string() + " " + octal);
        return {};
    }
    std::error_code close() override {
        if (closed_) return errnoCode(EBADF);
        closed_ = true;
        // The node may have been moved meanwhile; the handle then follows it no further.
        const auto node = owner_.nodes.find(path_);
        if (node != owner_.nodes.end() && node->second.openHandles > 0) node->second.openHandles--;
        return {};
    }

private:
    FakeFileSystem& owner_;
    std::filesystem::path path_;
    bool closed_ = false;
};

void FakeFileSystem::makeDirectories(const std::filesystem::path& path) {
    // Walks upwards, so "/home/user/Downloads" marks that folder, "/home/user" and "/home". The
    // root ends the walk and gets no node; a relative path ends when it is empty.
    for (auto p = path; !p.empty() && p != p.root_path(); p = p.parent_path()) nodes[p].directory = true;
}

void FakeFileSystem::addFile(const std::filesystem::path& path, Data contents) {
    makeDirectories(path.parent_path());
    Node node;
    node.data = std::move(contents);
    // A planted file counts as already durable, unlike one written through a handle, which needs
    // sync() first.
    node.synced = true;
    nodes[path] = std::move(node);
}

void FakeFileSystem::addFile(const std::filesystem::path& path, Data contents,
                             std::filesystem::file_time_type modified) {
    addFile(path, std::move(contents));
    nodes[path].modified = modified;
}

std::optional<Data> FakeFileSystem::contents(const std::filesystem::path& path) const {
    const auto node = nodes.find(path);
    // An empty file gives empty data, while a folder or an absent path gives none.
    if (node == nodes.end() || node->second.directory) return std::nullopt;
    return node->second.data;
}

std::vector<std::string> FakeFileSystem::namesIn(const std::filesystem::path& directory) const {
    std::vector<std::string> names;
    for (const auto& [path, node] : nodes) {
        // Only direct children match. The map is sorted by path, which gives the name order; an
        // unknown folder gives an empty list.
        if (path.parent_path() == directory) names.push_back(path.filename().string());
    }
    return names;
}

std::size_t FakeFileSystem::usedSpace() const {
    std::size_t used = 0;
    for (const auto& [path, node] : nodes) used += node.data.size();
    return used;
}

std::error_code FakeFileSystem::append(const std::filesystem::path& path, ByteView bytes) {
    const auto node = nodes.find(path);
    if (node == nodes.end()) return errnoCode(ENOENT);
    std::size_t room = bytes.size();
    // The inner min keeps the unsigned subtraction from wrapping when more is stored than the
    // limit allows. With a limit of 10, 8 bytes used and 5 to write, room is 10 - 8 = 2: two bytes
    // are stored and ENOSPC is returned, a short write as on a full disk.
    if (diskSpace) room = std::min(room, *diskSpace - std::min(*diskSpace, usedSpace()));
    node->second.data.insert(node->second.data.end(), bytes.begin(), bytes.begin() + std::ptrdiff_t(room));
    node->second.synced = false;
    return room < bytes.size() ? errnoCode(ENOSPC) : std::error_code();
}

bool FakeFileSystem::onPartialDevice(const std::filesystem::path& path) const {
    const auto text = path.string();
    const auto root = partialPath.string();
    return text.compare(0, root.size(), root) == 0;
}

std::filesystem::path FakeFileSystem::partialDirectory(std::error_code& error) {
    // Assigning first also clears an old error in the caller's variable. On a fault no folder is
    // created.
    error = partialDirectoryError;
    if (error) return {};
    makeDirectories(partialPath);
    return partialPath;
}

std::filesystem::path FakeFileSystem::downloadsDirectory(std::error_code& error) {
    error = downloadsError;
    if (error) return {};
    makeDirectories(downloadsPath);
    return downloadsPath;
}

std::unique_ptr<FileSystem::WriteHandle> FakeFileSystem::createFile(const std::filesystem::path& path,
                                                                    std::error_code& error) {
    // The first failure wins: the injected fault, then a taken name, a missing parent folder and
    // an overlong name. Nothing is added to the map unless all of them pass.
    error = createError;
    if (!error && nodes.count(path)) error = errnoCode(EEXIST);
    if (!error && !nodes.count(path.parent_path())) error = errnoCode(ENOENT);
    if (!error && path.filename().string().size() > nameLimit) error = errnoCode(ENAMETOOLONG);
    if (error) return nullptr;
    nodes[path] = Node{};
    return std::make_unique<Handle>(*this, path);
}

bool FakeFileSystem::exists(const std::filesystem::path& path) {
    return nodes.count(path) != 0;
}

std::error_code FakeFileSystem::remove(const std::filesystem::path& path) {
    operations.push_back("remove " + path.string());
    const auto node = nodes.find(path);
    if (node == nodes.end()) return errnoCode(ENOENT);
    if (node->second.directory) return errnoCode(EISDIR);
    nodes.erase(node);
    return {};
}

std::error_code FakeFileSystem::moveNoReplace(const std::filesystem::path& from,
                                              const std::filesystem::path& to) {
    operations.push_back("move " + from.string() + " " + to.string());
    // The hook comes before the checks, so a file it plants at the destination makes this move
    // fail with EEXIST.
    if (beforeMove) beforeMove(to);
    if (moveError) return moveError;
    if (!nodes.count(from)) return errnoCode(ENOENT);
    if (separateDevices && onPartialDevice(from) != onPartialDevice(to)) return errnoCode(EXDEV);
    if (nodes.count(to)) return errnoCode(EEXIST);
    if (!nodes.count(to.parent_path())) return errnoCode(ENOENT);
    if (to.filename().string().size() > nameLimit) return errnoCode(ENAMETOOLONG);
    // The whole node moves, so contents, mode, times and synced state stay as they were.
    nodes[to] = std::move(nodes[from]);
    nodes.erase(from);
    return {};
}

std::error_code FakeFileSystem::copyToNewFile(const std::filesystem::path& from,
                                              const std::filesystem::path& to) {
    operations.push_back("copy " + from.string() + " " + to.string());
    const auto source = contents(from);
    if (!source) return errnoCode(ENOENT);
    std::error_code error;
    auto handle = createFile(to, error);
    // Returns without erasing, because the file at the destination may be an older one that this
    // call did not make.
    if (error) return error;
    const ByteView all(*source);
    if (copyError) {
        (void)handle->write(all.subspan(0, all.size() / 2));
        // The half-written file is synced only on success, and is removed below like after any
        // other failure.
        error = copyError;
    } else {
        error = handle->write(all);
        nodes[to].mode = nodes[from].mode;
    }
    if (!error) error = handle->sync();
    (void)handle->close();
    // From here on the destination is this call's own new file, so a failed copy leaves nothing
    // behind.
    if (error) nodes.erase(to);
    return error;
}

std::uint64_t FakeFileSystem::roomForNewFile(const std::filesystem::path&) {
    if (!diskSpace) return largestFile;
    return std::min<std::uint64_t>(largestFile, *diskSpace - std::min(*diskSpace, usedSpace()));
}

std::size_t FakeFileSystem::maxNameLength(const std::filesystem::path&) {
    return nameLimit;
}

std::error_code FakeFileSystem::syncDirectory(const std::filesystem::path& path) {
    operations.push_back("syncdir " + path.string());
    return directorySyncError;
}

std::vector<std::string> FakeFileSystem::list(const std::filesystem::path& directory) {
    return namesIn(directory);
}

std::error_code FakeFileSystem::removeStale(const std::filesystem::path& path,
                                            std::filesystem::file_time_type modifiedBefore) {
    operations.push_back("removeStale " + path.string());
    const auto node = nodes.find(path);
    if (node == nodes.end()) return errnoCode(ENOENT);
    if (node->second.directory) return errnoCode(EISDIR);
    // Only files strictly older than the cutoff go; one modified exactly at it is still busy.
    if (node->second.modified >= modifiedBefore || node->second.openHandles > 0) return errnoCode(EBUSY);
    nodes.erase(node);
    return {};
}

}  // namespace quorvel
