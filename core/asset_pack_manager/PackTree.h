#pragma once

// Internal to the pack installer: a folder opened once, and paths below it resolved
// and opened relative to it without ever following a link out of it.

#include <QString>

#include <functional>

#include <optional>
#include <string>
#include <vector>

namespace brimble::packfiles::detail {

using Components = std::vector<std::string>;

// An open file descriptor, closed when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : _fd(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : _fd(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept;
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd();
    int get() const { return _fd; }
    int release();
    // Closes now and reports whether the close succeeded (a late write error shows here).
    bool close();

private:
    int _fd = -1;
};

// "a/b/c" from components; "." for none.
std::string joinComponents(const Components &components);
// The parts of a slash-separated path, empty parts dropped.
Components splitPath(const std::string &path);
// "." and ".." applied to the written names alone; std::nullopt when ".." climbs above the start.
std::optional<Components> normaliseLexically(const Components &components);

QString describeErrno(int error);

// Calls `visit` with the name of each entry of the open folder (not "." and ".."); the
// folder's own descriptor stays usable. Throws PackFileError.
void forEachEntryAt(int folder, const QString &path, const std::function<void(const char *name)> &visit);

class Tree {
public:
    explicit Tree(QString root); // throws PackFileError when the folder cannot be opened
    const QString &root() const { return _root; }
    int fd() const { return _fd.get(); }
    QString pathOf(const Components &components) const;

    // Follows `relative` from the folder `start` (components below the root, free of
    // links), resolving links on disk; names that do not exist are taken as written.
    // std::nullopt when the path leaves the root, meets an absolute link, or passes
    // through too many links.
    std::optional<Components> resolve(const Components &start, const std::string &relative) const;

    // Opens the folder at `components` (free of links), creating missing folders when
    // asked. Never follows a link. Throws PackFileError.
    UniqueFd openDirectory(const Components &components, bool create) const;

private:
    QString _root;
    UniqueFd _fd;
};

} // namespace brimble::packfiles::detail
