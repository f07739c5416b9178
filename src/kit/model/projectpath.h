#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace kestrel {

// Turning a path a client gave into one inside a project root.
//
// `components` is purely lexical: it never looks at the disk, so a symbolic link inside
// the project can still point outside it. Code that opens files must open the result
// relative to the root held open, never by a path string: `resolveOnDisk` only tells where
// a path leads at the moment it looks.
namespace ProjectPath {

// The path's pieces with empty pieces and "." dropped and ".." applied (ignored at the top).
QStringList normalize(QStringView path);

// The path relative to `root`, joined with "/" ("" for the root itself), or nothing when it
// lies outside. Absolute paths are normalised first, so one that climbs above "/" and comes
// back under the root is accepted; a relative path that climbs above the root is refused.
std::optional<QString> components(const QString &path, const QString &root);

// The enclosing folders of a root-relative path, outermost first ("a/b/c" gives a, a/b).
QStringList ancestors(const QString &relative);

// Where `relative` (a result of `components`) really lives on disk, with every symbolic
// link on the way resolved, or nothing when a link leads outside the real root, dangles,
// or the root does not exist. A missing tail (a file about to be created) is allowed.
// Checks the disk as it is now: a link swapped in afterwards is not caught.
std::optional<QString> resolveOnDisk(const QString &root, const QString &relative);

} // namespace ProjectPath

} // namespace kestrel
