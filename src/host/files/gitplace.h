#pragma once

#include "host/files/projectroot.h"

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>

#include <memory>
#include <optional>

namespace kestrel::ProjectGit {

// How a git run is kept to the working copy it is for. git takes its folder's name (getcwd)
// and opens its files by names built on it, so a folder held open is not enough: a rename of
// the folder or one above it while git runs leads those names into another repository, whose
// configuration then runs (a clean filter, say). Pinned, git runs in a private mount namespace
// of its own where the working copy, held open, is bound at a fixed private path: no name git
// resolves leads through a folder a rename can change. As root the namespace is made directly;
// any other user makes it inside an unprivileged user namespace that maps the user to itself.
// Where neither is allowed, git runs on the held folder's descriptor, and the folder's identity
// is checked before and after each run instead.
enum class Pinning { mountNamespace, userNamespace, none };

// What this system allows, tried once in a child of its own; said once in the log when git
// runs unpinned.
Pinning systemPinning();
// Whether a child of this process can pin git that way (tried once per way).
bool pinningWorks(Pinning pinning);

// Where git runs for one folder held open (a project's root, or a folder held below it): the
// working copy it lies in, found by going up through "..", as the folder really lies. Copies
// share what they hold; safe to hand to a child process.
class GitPlace {
public:
    // Nothing when the folder lies in no working copy, or its working copy cannot be made out
    // as it lies now, or it no longer lies where it was held (moved meanwhile).
    static std::optional<GitPlace> of(const ProjectRoot &folder, Pinning pinning);

    Pinning pinning() const;
    // Where git is pointed (-C).
    const QString &directory() const;
    // The repository and work tree git is to use, at their pinned places; nothing unpinned.
    void addTo(QProcessEnvironment &environment) const;
    // In git's child between fork and exec: makes the namespace and binds the working copy.
    // Only system calls, no allocation. False when a step failed: git must not start then.
    bool enterInChild() const noexcept;
    // Unpinned: whether the folder's path still leads to the folder held. A run whose folder
    // was replaced before or after it is not to be believed. Always true when pinned.
    bool stillInPlace() const;
    // Pinned: the folder's path below its working copy's top, as git's --show-prefix gives it
    // there ("" at the top, else ending in "/"): git is pointed at both, so it can answer
    // nothing else. Nothing unpinned, where git finds its working copy by name.
    const std::optional<QString> &prefix() const;
    // A path git reported, as it really lies: its pinned prefix put back to the real folder's.
    QString unpinned(const QString &path) const;

    // The process's own folder for the private mount points; made (owner only) on first use.
    static QString mountFolder();

    // What a place holds; its own business.
    struct Held;

private:
    explicit GitPlace(std::shared_ptr<const Held> held) : m_held(std::move(held)) {}
    std::shared_ptr<const Held> m_held;
};

} // namespace kestrel::ProjectGit
